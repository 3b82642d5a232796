#include "capture/pcap.h"
#include "capture/devices.h"
#include "core/thread.h"

#include <stdio_ext.h>

#include "core/channel.h"
#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <thread>

#include <fmt/format.h>

namespace qv::capture {

namespace {

void AllocHandler(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  reinterpret_cast<Pcap*>(user)->OnFrame(hdr, bytes, false);
}

// Reading ahead overlaps reading and decoding only when the process may run
// on more than one processor (see num-procs); on one it would only add a copy.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void AlloclessHandler(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  reinterpret_cast<Pcap*>(user)->OnFrame(hdr, bytes, true);
}

}  // namespace

std::string Stat::String() const {
  return fmt::format("Captured: {}\nReceived: {}\nDropped: {}\nIfDropped: {}", Captured, Received,
                     Dropped, IfDropped);
}

std::string Stat::JsonString() const {
  return fmt::format(R"("stat":{{"captured":{},"received":{},"dropped":{},"ifDropped":{}}})",
                     Captured, Received, Dropped, IfDropped);
}

std::string canonicDevice(const std::string& name) {
  if (!name.empty() && name[0] == '\\') return name;
  return "\\Device\\NPF_" + name;
}

Pcap::~Pcap() { Close(); }

std::shared_ptr<Pcap> Pcap::Create(const std::string& device, Error* err) {
  auto h = std::make_shared<Pcap>();
  // libpcap names devices as the system lists them.
  h->Device = device;
  char ebuf[PCAP_ERRBUF_SIZE] = {0};
  h->cptr_ = pcap_create(device.c_str(), ebuf);
  if (!h->cptr_ && err) *err = Error(ebuf);
  return h;
}

// Copies a stream source (a pipe, a FIFO, standard input) into a pipe the
// capture library reads, until the source ends or a stop is asked for. Both
// waits (for data, and for room in the pipe) also wait on the stop's
// eventfd, so a silent or absent writer never holds the process.
struct StreamPump {
  int src = -1;
  int stop = -1;
  int out = -1;   // our pipe's write end, closed when the pump ends
  Thread t;
  ~StreamPump() {
    Stop();
    if (t.joinable()) t.join();
    if (stop >= 0) ::close(stop);
  }
  void Stop() const {
    const uint64_t one = 1;
    if (stop >= 0) (void)!::write(stop, &one, sizeof one);
  }
  // Waits for `events` on fd; false when the stop came first.
  bool Wait(int fd, short events) const {
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    while (true) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }
  void Run() {
    // A reader gone early gives EPIPE here, not a signal to the process.
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    std::vector<char> buf(1 << 16);
    while (Wait(src, POLLIN)) {
      const ssize_t n = ::read(src, buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // the writer is done (or the source failed)
      for (ssize_t off = 0; off < n;) {
        if (!Wait(out, POLLOUT)) goto done;
        const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w <= 0) goto done;  // the reader closed
        off += w;
      }
    }
  done:
    ::close(out);
    out = -1;
    ::close(src);
    src = -1;
  }
};

namespace {
std::mutex& PumpsMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<StreamPump>>& Pumps() {
  static std::vector<std::weak_ptr<StreamPump>> v;
  return v;
}
bool pumpsStopped = false;

// A pump for a stream source, or none for a regular file (or a name that
// does not open: the library then says why in its own words).
std::shared_ptr<StreamPump> StartPump(const std::string& name, int* readFd) {
  int src = -1;
  if (name == "-") {
    struct stat st {};
    if (fstat(0, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    src = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  } else {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    // Not blocking: a FIFO without a writer yet opens at once.
    src = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (src < 0) return nullptr;
  ::fcntl(src, F_SETFL, ::fcntl(src, F_GETFL) | O_NONBLOCK);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::close(src);
    return nullptr;
  }
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  auto pump = std::make_shared<StreamPump>();
  pump->src = src;
  pump->out = p[1];
  pump->stop = ::eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(PumpsMutex());
    auto& all = Pumps();
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& w) { return w.expired(); }),
              all.end());
    all.push_back(pump);
    if (pumpsStopped) pump->Stop();
  }
  pump->t = Thread("capture pump", [pump = pump.get()] {
    pump->Run();
  });
  *readFd = p[0];
  return pump;
}
}  // namespace

void InterruptStreamReads() {
  std::lock_guard<std::mutex> lock(PumpsMutex());
  pumpsStopped = true;
  for (auto& w : Pumps()) {
    if (auto p = w.lock()) p->Stop();
  }
}

std::shared_ptr<Pcap> Pcap::OpenOffline(const std::string& file, Error* err) {
  auto h = std::make_shared<Pcap>();
  h->FileName = file;
  Error e = h->OpenFile();
  if (e && err) *err = e;
  return h;
}

Error Pcap::OpenFile() {
  char ebuf[PCAP_ERRBUF_SIZE] = {0};
  constexpr size_t kFileBuf = 1 << 20;
  int pumped = -1;
  if (auto pump = StartPump(FileName, &pumped)) {
    FILE* fp = ::fdopen(pumped, "rb");
    if (!fp) {
      ::close(pumped);
      return Error(fmt::format("{}: {}", FileName, std::strerror(errno)));
    }
    pump_ = std::move(pump);
    cptr_ = pcap_fopen_offline(fp, ebuf);
    if (!cptr_) {
      std::fclose(fp);
      pump_.reset();
      return Error(ebuf);
    }
    Snaplen = pcap_snapshot(cptr_);
    return {};
  }
  if (FileName != "-") {
    if (FILE* fp = std::fopen(FileName.c_str(), "rb")) {
      auto buf = std::make_unique_for_overwrite<char[]>(kFileBuf);  // stdio fills it
      // Only the capture thread reads the file: stdio's per-call lock (two
      // calls per packet) buys nothing.
      __fsetlocking(fp, FSETLOCKING_BYCALLER);
      if (std::setvbuf(fp, buf.get(), _IOFBF, kFileBuf) == 0) {
        cptr_ = pcap_fopen_offline(fp, ebuf);
        if (cptr_) {
          fileBuf_ = std::move(buf);
          Snaplen = pcap_snapshot(cptr_);
          return {};
        }
      }
      std::fclose(fp);
    }
  }
  // Standard input, or a file the library reports on in its own words.
  cptr_ = pcap_open_offline(FileName.c_str(), ebuf);
  if (!cptr_) return Error(ebuf);
  Snaplen = pcap_snapshot(cptr_);
  return {};
}

Error Pcap::Open() {
  char ebuf[PCAP_ERRBUF_SIZE] = {0};
  cptr_ = pcap_open_live(Device.c_str(), Snaplen, Promisc, Timeout, ebuf);
  if (!cptr_) return Error(ebuf);
  return {};
}

Error Pcap::ResultError(int code) { return Error(fmt::format("(errnum={})", code)); }

Error Pcap::SetSnaplen(int32_t snaplen) {
  if (int r = pcap_set_snaplen(cptr_, snaplen); r != 0) return ResultError(r);
  Snaplen = snaplen;
  return {};
}

Error Pcap::SetPromisc(bool promisc) {
  if (int r = pcap_set_promisc(cptr_, promisc ? 1 : 0); r != 0) return ResultError(r);
  Promisc = promisc ? 1 : 0;
  return {};
}

Error Pcap::SetTimeout(int32_t ms) {
  if (int r = pcap_set_timeout(cptr_, ms); r != 0) return ResultError(r);
  Timeout = ms;
  return {};
}

Error Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return Error("negative buffer size");
  if (int r = pcap_set_buffer_size(cptr_, bytes); r < 0) return ResultError(r);
  return {};
}

Error Pcap::Activate() {
  activateResult_ = pcap_activate(cptr_);
  if (activateResult_ != 0) return ResultError(activateResult_);
  return {};
}

std::string Pcap::LibraryError() {
  std::lock_guard<std::mutex> lock(m_);
  return cptr_ ? pcap_geterr(cptr_) : "";
}

void FilterShortcut::Set(const std::vector<TcpAddr>& bindings, uint8_t captureSubsampling) {
  anyAddress_.clear();
  v4_.clear();
  // As BuildFilter: the low bits of the client's port select the frames of
  // a binding to one IPv4 address.
  const uint8_t n = std::min(captureSubsampling, kMaxSubsampling);
  mask_ = static_cast<uint8_t>((1u << n) - 1);
  for (const auto& b : bindings) {
    if (b.ip.IsUnspecified()) {
      anyAddress_.push_back(b.port);
    } else if (b.ip.Is4()) {
      Bound v{{b.ip.b[0], b.ip.b[1], b.ip.b[2], b.ip.b[3]}, b.port};
      v4_.push_back(v);
    }  // an IPv6 address matches no IPv4 frame
  }
  active_ = true;
}

bool FilterShortcut::Accepts(int32_t linkType, const pcap_pkthdr& hdr, const uint8_t* f) const {
  if (!active_) return false;
  size_t off = 0;
  switch (linkType) {
    case DLT_EN10MB:  // the EtherType, no VLAN tag
      if (hdr.caplen < 14 || f[12] != 0x08 || f[13] != 0x00) return false;
      off = 14;
      break;
    case DLT_LINUX_SLL:
      if (hdr.caplen < 16 || f[14] != 0x08 || f[15] != 0x00) return false;
      off = 16;
      break;
    case DLT_LINUX_SLL2:
      if (hdr.caplen < 20 || f[0] != 0x08 || f[1] != 0x00) return false;
      off = 20;
      break;
    default:
      return false;
  }
  if (hdr.caplen < off + 20) return false;
  const uint8_t* ip = f + off;
  const size_t ihl = size_t{ip[0] & 0x0fu} * 4;
  if (ip[0] >> 4 != 4 || ihl < 20 || ip[9] != 6 || (ip[6] & 0x1f) != 0 || ip[7] != 0) return false;
  if (hdr.caplen < off + ihl + 4) return false;
  const uint8_t* tcp = ip + ihl;
  const uint16_t sport = static_cast<uint16_t>(tcp[0] << 8 | tcp[1]);
  const uint16_t dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
  for (uint16_t p : anyAddress_) {
    if (p == sport || p == dport) return true;
  }
  for (const Bound& b : v4_) {
    if (dport == b.port && std::memcmp(ip + 16, b.addr, 4) == 0 && (tcp[1] & mask_) == 0) {
      return true;
    }
    if (sport == b.port && std::memcmp(ip + 12, b.addr, 4) == 0 && (tcp[3] & mask_) == 0) {
      return true;
    }
  }
  return false;
}

Error Pcap::Setfilter(const std::string& expr) {
  shortcut_.Clear();
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  if (!FileName.empty()) {
    // A capture file's frames are filtered here (FileFrameWanted).
    Filters.push_back(expr);
    if (hasFileFilter_) pcap_freecode(&fileFilter_);
    fileFilter_ = prog;
    hasFileFilter_ = true;
    return {};
  }
  if (pcap_setfilter(cptr_, &prog) == -1) {
    pcap_freecode(&prog);
    return GetErr();
  }
  Filters.push_back(expr);
  pcap_freecode(&prog);
  return {};
}

namespace {

// The bytes before the IP header in a frame of the link type.
size_t LinkHeaderLength(int32_t linkType) {
  switch (linkType) {
    case 1: return 14;
    case 113: return 16;
    case 276: return 20;
    case 0: return 4;
    default: return 0;
  }
}

}  // namespace

bool Pcap::FileFrameWanted(const pcap_pkthdr& hdr, const u_char* bytes) const {
  if (!hasFileFilter_) return true;
  if (shortcut_.Accepts(datalinkType_, hdr, bytes) || pcap_offline_filter(&fileFilter_, &hdr, bytes) != 0) {
    return true;
  }
  // Cut before an IPv4 and a TCP header could end: the filter read past
  // what was captured.
  return hdr.caplen < hdr.len && hdr.caplen < LinkHeaderLength(datalinkType_) + 40;
}

int32_t Pcap::Datalink() { return pcap_datalink(cptr_); }

Error Pcap::GetErr() { return Error(pcap_geterr(cptr_)); }

bool Pcap::IsOpen() {
  std::lock_guard<std::mutex> lock(m_);
  return cptr_ != nullptr;
}

uint64_t Pcap::UndecodedTotal() const {
  uint64_t n = 0;
  for (const auto& c : undecoded_) n += c.load(std::memory_order_relaxed);
  return n;
}

void Pcap::Undecodable(const pcap_pkthdr& hdr, DecodeFault why) {
  auto k = static_cast<size_t>(why);
  undecoded_[k].store(undecoded_[k].load(std::memory_order_relaxed) + 1,
                      std::memory_order_relaxed);
  if (warned_[k]) return;
  warned_[k] = true;
  switch (why) {
    case DecodeFault::Cut:
      log::Warnf("[{}] capture: frames cut by the snapshot length are skipped (the first had {} of "
                 "{} bytes); {}",
                 Name(), hdr.caplen, hdr.len,
                 FileName.empty() ? "raise capture-snaplen"
                                  : "capture again without cutting frames (tcpdump -s 0)");
      break;
    case DecodeFault::LinkType:
      log::Warnf("[{}] capture: link type {} is not decoded: its frames are skipped", Name(),
                 datalinkType_);
      break;
    case DecodeFault::Encapsulation:
      log::Warnf("[{}] capture: frames that carry neither IPv4 nor IPv6 (link type {}) are skipped",
                 Name(), datalinkType_);
      break;
    default:
      log::Warnf("[{}] capture: frames that do not decode as TCP over IP are skipped (the first: "
                 "{} bytes)",
                 Name(), hdr.caplen);
      break;
  }
}

void Pcap::ReportLoopEnd(int rc, const std::string& err) {
  if (rc == -1 && breakRequested_.load()) return;  // a stop cut the last record short
  if (rc == -1) {
    loopError_ = err;
    log::Warnf("[{}] capture: reading stopped at an error after {} frames: {}", Name(), PktCount(),
               err);
  }
}

void Pcap::OnFrame(const pcap_pkthdr* hdr, const u_char* bytes, bool allocless, bool judged) {
  if (datalinkType_ == -1) datalinkType_ = Datalink();
  if (!judged && hasFileFilter_ && !FileFrameWanted(*hdr, bytes)) return;
  CountFrame();
  bool stop;
  DecodeFault why;
  if (allocless) {
    if (!NewPacketAllocless(*hdr, bytes, datalinkType_, &packet_, &why)) {
      Undecodable(*hdr, why);
      return;
    }
    stop = loopCallback_(packet_);
  } else {
    auto p = std::make_shared<TcpPacket>();
    if (!NewPacketAllocless(*hdr, bytes, datalinkType_, p.get(), &why)) {
      Undecodable(*hdr, why);
      return;
    }
    stop = loopCallback_(*p);
  }
  if (stop) BreakLoop();
}

void Pcap::LoopWithCallback(int count, PacketCallback cb) {
  loopCallback_ = std::move(cb);
  int rc = pcap_loop(cptr_, count, AllocHandler, reinterpret_cast<u_char*>(this));
  ReportLoopEnd(rc, rc == -1 ? pcap_geterr(cptr_) : "");
}

namespace {

// Read ahead only from a regular file: a pipe or a FIFO delivers as traffic
// happens, and frames held back for a batch would land in later seconds.
bool RegularFile(pcap_t* p) {
  FILE* f = pcap_file(p);
  struct stat st {};
  return f && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback cb) {
  loopCallback_ = std::move(cb);
  breakRequested_ = false;
  if (!FileName.empty() && count <= 0 && RegularFile(cptr_)) {
    if (UsableProcessors() > 1) {
      ReadAheadLoop();
      if (burstEnd_) burstEnd_();
      return;
    }
    // Otherwise the library reads on from where the direct reading stopped:
    // the rest of the file, or nothing (a clean end), or the record it did
    // not take, which the library reads, or refuses in its own words.
    if (DirectLoop()) {
      if (burstEnd_) burstEnd_();
      return;
    }
  }
  int rc = burstEnd_ ? DispatchLoop(count)
                     : pcap_loop(cptr_, count, AlloclessHandler, reinterpret_cast<u_char*>(this));
  ReportLoopEnd(rc, rc == -1 ? pcap_geterr(cptr_) : "");
}

int Pcap::DispatchLoop(int count) {
  // A live device hands over a block of frames per call (or nothing, at a
  // time-out); a regular file is read to its end in one call; a pipe one
  // frame per call, since the next may be long in coming.
  const bool file = pcap_file(cptr_) != nullptr;
  const int per = file && !RegularFile(cptr_) ? 1 : -1;
  int left = count;  // <= 0: no limit
  while (true) {
    int cnt = per;
    if (left > 0 && (cnt < 0 || cnt > left)) cnt = left;
    const int n = pcap_dispatch(cptr_, cnt, AlloclessHandler, reinterpret_cast<u_char*>(this));
    burstEnd_();
    if (n < 0) return n;           // an error, or BreakLoop
    if (n == 0 && file) return 0;  // the end of the file
    if (left > 0 && (left -= n) <= 0) return 0;
  }
}

namespace {

// Frames copied out of the library's buffer, handed from the reading thread
// to the decoding thread and back.
struct FrameBatch {
  std::vector<pcap_pkthdr> hdrs;
  std::vector<size_t> offsets;
  std::vector<u_char> bytes;
  void Clear() {
    hdrs.clear();
    offsets.clear();
    bytes.clear();
  }
  // Full enough to hand over.
  bool Ready() const { return hdrs.size() >= 512 || bytes.size() >= (512u << 10); }
};

struct ReadAhead {
  const Pcap* pcap = nullptr;  // whose filter judges the frames read
  Channel<FrameBatch*> full{12};
  Channel<FrameBatch*> empty{16};
  FrameBatch* filling = nullptr;
  bool failed = false;
};

// The reader never blocks on the decoding thread: when it is far enough
// ahead it sleeps a while. (A blocked reader would be woken by the decoding
// thread, and the scheduler tends to run a woken thread on the waker's core,
// taking it from the decoding thread.)
constexpr auto kReaderPause = std::chrono::microseconds(500);

void CopyFrame(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  auto* ra = reinterpret_cast<ReadAhead*>(user);
  if (!ra->pcap->FileFrameWanted(*hdr, bytes)) return;
  FrameBatch* b = ra->filling;
  b->hdrs.push_back(*hdr);
  b->offsets.push_back(b->bytes.size());
  b->bytes.insert(b->bytes.end(), bytes, bytes + hdr->caplen);
  if (b->Ready()) {
    while (!ra->full.TrySendAll(&b, &b + 1)) std::this_thread::sleep_for(kReaderPause);
    FrameBatch* next = nullptr;
    while (ra->empty.TryRecv(&next) != Channel<FrameBatch*>::Status::Value) {
      std::this_thread::sleep_for(kReaderPause);
    }
    ra->filling = next;
    ra->filling->Clear();
  }
}

}  // namespace

namespace {

// The classic capture file format as this machine writes it: microsecond
// time stamps, version 2.4. (Other byte orders, nanosecond files and pcapng
// are left to the library.)
constexpr uint32_t kPcapMagic = 0xa1b2c3d4;
constexpr size_t kFileHeader = 24, kRecordHeader = 16;
// The largest frame the library accepts for any link type.
constexpr uint32_t kMaxCaplen = 262144;
constexpr size_t kDirectBuffer = 1u << 20;
static_assert(kDirectBuffer >= kRecordHeader + kMaxCaplen);

uint32_t U32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// On a single processor the records of a capture file are read here, in
// large reads into one buffer, and handed on from where they lie: the
// library's reading copies every frame twice (into the C library's buffer,
// then into its own) in two calls per frame. Only the records that are
// plainly well formed are taken here. At the first one that is not (cut
// short by the end of the file, longer than the snapshot length) reading
// stops, the file's position is set to that record, and the library goes on
// from there with its own checks, errors and messages.
bool Pcap::DirectLoop() {
  FILE* f = pcap_file(cptr_);
  if (f == nullptr || pcap_is_swapped(cptr_) != 0 ||
      pcap_get_tstamp_precision(cptr_) != PCAP_TSTAMP_PRECISION_MICRO ||
      ftello(f) != static_cast<off_t>(kFileHeader)) {
    return false;
  }
  const int fd = fileno(f);
  thread_local std::unique_ptr<uint8_t[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kDirectBuffer);  // read into before use
  if (pread(fd, buf.get(), kFileHeader, 0) != static_cast<ssize_t>(kFileHeader) ||
      U32At(buf.get()) != kPcapMagic) {
    return false;
  }
  const uint32_t snap = static_cast<uint32_t>(std::max(pcap_snapshot(cptr_), 0));
  if (datalinkType_ == -1) datalinkType_ = Datalink();

  uint64_t off = kFileHeader;  // the file offset of the next record
  uint64_t bufAt = off;        // the file offset of buf[0]
  size_t filled = 0;
  bool atEnd = false;
  // At least n bytes from `off` in the buffer, unless the file ends first.
  auto have = [&](size_t n) {
    size_t at = static_cast<size_t>(off - bufAt);
    if (filled - at >= n) return true;
    if (atEnd) return false;
    std::memmove(buf.get(), buf.get() + at, filled - at);
    filled -= at;
    bufAt = off;
    while (filled < n) {
      const ssize_t got = pread(fd, buf.get() + filled, kDirectBuffer - filled,
                                static_cast<off_t>(bufAt + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        atEnd = true;  // the end, or an error the library meets again
        return false;
      }
      filled += static_cast<size_t>(got);
    }
    return true;
  };
  while (!breakRequested_.load(std::memory_order_relaxed)) {
    if (!have(kRecordHeader)) break;
    const uint8_t* rh = buf.get() + (off - bufAt);
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = static_cast<time_t>(U32At(rh));
    hdr.ts.tv_usec = static_cast<suseconds_t>(U32At(rh + 4));
    hdr.caplen = U32At(rh + 8);
    hdr.len = U32At(rh + 12);
    if (hdr.caplen > snap || hdr.caplen > kMaxCaplen) break;
    if (!have(kRecordHeader + hdr.caplen)) break;
    const u_char* bytes = buf.get() + (off - bufAt) + kRecordHeader;
    off += kRecordHeader + hdr.caplen;
    OnFrame(&hdr, bytes, true);
  }
  if (breakRequested_.load(std::memory_order_relaxed)) return true;
  if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) {
    ReportLoopEnd(-1, fmt::format("cannot seek to byte {}: {}", off, std::strerror(errno)));
    return true;
  }
  return false;
}

void Pcap::ReadAheadLoop() {
  constexpr int kBatches = 16;
  std::vector<std::unique_ptr<FrameBatch>> batches;
  ReadAhead ra;
  ra.pcap = this;
  if (datalinkType_ == -1) datalinkType_ = Datalink();
  for (int i = 0; i < kBatches; ++i) {
    batches.push_back(std::make_unique<FrameBatch>());
    if (i > 0) ra.empty.Send(batches.back().get());
  }
  ra.filling = batches[0].get();
  int rc = 0;
  std::string err;
  Thread reader("capture read", [this, &ra, &rc, &err] {
    try {
      rc = pcap_loop(cptr_, 0, CopyFrame, reinterpret_cast<u_char*>(&ra));
      if (rc == -1) err = pcap_geterr(cptr_);
    } catch (const std::exception& e) {
      log::Warnln("capture file reader:", e.what());
    }
    if (!ra.filling->hdrs.empty()) {
      while (!ra.full.TrySendAll(&ra.filling, &ra.filling + 1)) {
        std::this_thread::sleep_for(kReaderPause);
      }
    }
    ra.full.Close();
  });
  // Whatever happens here, the reader is stopped and joined.
  struct Join {
    Pcap* pcap;
    ReadAhead& ra;
    Thread& t;
    bool joined = false;
    ~Join() {
      if (joined) return;
      if (!ra.full.Closed()) pcap->BreakLoop();  // stopped early: stop reading
      while (auto b = ra.full.Recv()) ra.empty.Send(*b);
      t.join();
    }
  } join{this, ra, reader};
  while (auto b = ra.full.Recv()) {
    FrameBatch* batch = *b;
    for (size_t i = 0; i < batch->hdrs.size(); ++i) {
      if (breakRequested_.load(std::memory_order_relaxed)) break;
      OnFrame(&batch->hdrs[i], batch->bytes.data() + batch->offsets[i], true, true);
    }
    ra.empty.Send(batch);
    if (burstEnd_) burstEnd_();
    if (breakRequested_.load(std::memory_order_relaxed)) break;
  }
  if (ra.full.Closed()) {
    // The reader is done: its result is settled.
    reader.join();
    ReportLoopEnd(rc, err);
    join.joined = true;
  }
}

int32_t Pcap::NextEx2(TcpPacket* out) {
  pcap_pkthdr* hdr = nullptr;
  const u_char* bytes = nullptr;
  int code;
  if (datalinkType_ == -1) datalinkType_ = Datalink();
  do {
    code = pcap_next_ex(cptr_, &hdr, &bytes);
    if (code != 1) return code;
  } while (hasFileFilter_ && !FileFrameWanted(*hdr, bytes));
  CountFrame();
  if (!NewPacketAllocless(*hdr, bytes, datalinkType_, out)) return 0;
  return 1;
}

void Pcap::BreakLoop() {
  // pcap_breakloop only raises a flag (and wakes a blocked read), so it is
  // called directly; the handle's mutex keeps it clear of a concurrent Close.
  breakRequested_ = true;
  std::lock_guard<std::mutex> lock(m_);
  if (cptr_) pcap_breakloop(cptr_);
  // A read waiting on a silent pipe ends at its pump.
  if (pump_) pump_->Stop();
}

void Pcap::DelayBreakLoop(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  BreakLoop();
}

std::unique_ptr<Stat> Pcap::Getstats(Error* err) {
  std::lock_guard<std::mutex> lock(m_);
  if (!cptr_) {
    if (err) *err = Error("capture handle closed");
    return nullptr;
  }
  pcap_stat ps{};
  if (pcap_stats(cptr_, &ps) == -1) {
    if (err) *err = Error(pcap_geterr(cptr_));
    return nullptr;
  }
  auto s = std::make_unique<Stat>();
  s->Captured = PktCount();
  s->Received = ps.ps_recv;
  s->Dropped = ps.ps_drop;
  s->IfDropped = ps.ps_ifdrop;
  return s;
}

void Pcap::Close() {
  std::lock_guard<std::mutex> lock(m_);
  if (!cptr_) return;
  pump_.reset();  // first: it must not write to a pipe nobody reads
  pcap_close(cptr_);
  cptr_ = nullptr;
  fileBuf_.reset();
  if (hasFileFilter_) {
    pcap_freecode(&fileFilter_);
    hasFileFilter_ = false;
  }
}

TcpPacketRef LibpcapTcpPacketGenerator::GetPacket(Error* err) {
  auto p = std::make_shared<TcpPacket>();
  while (true) {
    int32_t code = h_->NextEx2(p.get());
    if (code == 1) {
      p->Save();  // the library's buffer is reused by the next read
      return p;
    }
    if (code < 0) {
      if (err) *err = ErrEOF();
      return nullptr;
    }
  }
}

}  // namespace qv::capture
