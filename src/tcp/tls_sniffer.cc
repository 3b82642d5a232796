#include "tcp/tls_sniffer.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/memory.h"
#include "log/log.h"

namespace qv::tcp {

namespace {

// Initial sequence numbers of the made-up handshake: the first byte of each
// direction is sequence number 1.
constexpr uint32_t kIsn = 0;
// A gap larger than this is given up in several steps (sequence numbers
// compare modulo 2^32).
constexpr uint64_t kMaxGapStep = uint64_t{1} << 30;

uint64_t SessionKey(const qv_tls_event& ev) {
  return ev.ssl ^ (uint64_t{ev.tgid} << 48) ^ (uint64_t{ev.tgid} >> 16);
}

std::chrono::nanoseconds ClockOffset() {
  timespec mono{}, real{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  auto ns = [](const timespec& t) {
    return std::chrono::nanoseconds(int64_t{t.tv_sec} * 1000000000 + t.tv_nsec);
  };
  return ns(real) - ns(mono);
}

void CopyAddr(uint32_t out[4], const uint8_t in[16], bool v4) {
  std::memcpy(out, in, v4 ? 4 : 16);
  if (v4) out[1] = out[2] = out[3] = 0;
}

}  // namespace

struct TlsSniffer::Session {
  std::shared_ptr<TcpConnection> conn;
  uint32_t tgid = 0;
  uint16_t clientPort = 0;
  bool v4 = true;
  uint32_t client[4] = {0, 0, 0, 0};
  uint32_t server[4] = {0, 0, 0, 0};
  uint16_t serverPort = 0;
  uint32_t next[2] = {kIsn + 1, kIsn + 1};  // [1] requests, [0] responses
  capture::Timestamp last{};

  TcpPacket Packet(bool isRequest, capture::Timestamp ts) const {
    TcpPacket p;
    p.IsIPv4 = v4;
    std::memcpy(p.SrcAddr, isRequest ? client : server, sizeof p.SrcAddr);
    std::memcpy(p.DstAddr, isRequest ? server : client, sizeof p.DstAddr);
    p.Source = isRequest ? clientPort : serverPort;
    p.Dest = isRequest ? serverPort : clientPort;
    p.IsRequest = isRequest;
    p.Seq = next[isRequest];
    p.AckSeq = next[!isRequest];
    p.Flags = capture::kACK | capture::kPSH;
    p.Ts = ts;
    return p;
  }
  bool Same(const qv_tls_event& ev) const {
    return ev.remote_port == clientPort && ev.local_port == serverPort &&
           std::memcmp(client, ev.remote_addr, v4 ? 4 : 16) == 0;
  }
};

TlsSniffer::TlsSniffer(std::unique_ptr<capture::TlsProbe> probe, TlsSnifferSettings settings,
                       TcpConnectionHandlerFactory factory, std::shared_ptr<StreamBudget> budget)
    : probe_(std::move(probe)),
      settings_(std::move(settings)),
      factory_(std::move(factory)),
      budget_(std::move(budget)) {}

TlsSniffer::~TlsSniffer() = default;

LossTotals TlsSniffer::Loss() const { return counters.Totals(); }

std::optional<PacketTotals> TlsSniffer::Packets(Error* err) {
  *err = Error("TLS capture has no packet source");
  return std::nullopt;
}

void TlsSniffer::Rescan() {
  clockOffset_ = ClockOffset();
  // The processes' descriptors are read again only when the listening
  // sockets changed or a followed process ended: a database host has many
  // of them.
  auto inodes = capture::ListeningInodes(settings_.ports);
  bool same = scanned_ && inodes == inodes_;
  for (int pid : probe_->Followed()) {
    same = same && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  if (same) return;
  scanned_ = true;
  inodes_ = inodes;
  auto servers = capture::FindTlsServers(inodes, settings_.procRoot);
  std::set<int> alive;
  bool followedNew = false;
  for (const auto& s : servers) {
    alive.insert(s.pid);
    if (probe_->Follows(s.pid)) continue;
    if (s.libssl.empty()) {
      if (said_.insert(s.pid).second) {
        log::Warnf(
            "TLS capture: server process {} ({}) maps no shared libssl: its TLS connections are "
            "not covered (another TLS library, or one linked in statically)",
            s.pid, s.exe);
      }
      continue;
    }
    if (Error e = probe_->Follow(s)) {
      if (said_.insert(s.pid).second) {
        log::Warnf("TLS capture: server process {} ({}) cannot be followed: {}", s.pid, s.exe,
                   e.Text());
      }
      continue;
    }
    said_.erase(s.pid);
    followedNew = true;
    log::Printf("TLS capture: following server process {} ({}) through {}", s.pid, s.exe, s.libssl);
  }
  // Attaching read the library's symbols: what that took goes back.
  if (followedNew) ReleaseFreeMemory();
  for (int pid : probe_->Followed()) {
    if (alive.count(pid)) continue;
    log::Printf("TLS capture: server process {} is gone or no longer listens", pid);
    probe_->Unfollow(pid);
    std::vector<uint64_t> ended;
    for (const auto& [key, s] : sessions_) {
      if (s->tgid == static_cast<uint32_t>(pid)) ended.push_back(key);
    }
    for (uint64_t key : ended) End(key);
  }
  for (auto it = said_.begin(); it != said_.end();) {
    it = alive.count(*it) ? std::next(it) : said_.erase(it);
  }
}

void TlsSniffer::Run() {
  Rescan();
  auto nextScan = std::chrono::steady_clock::now() + settings_.rescan;
  const capture::TlsProbe::RecordFn fn = [this](const qv_tls_event& ev, size_t) { OnRecord(ev); };
  while (!stop_.load()) {
    Error err;
    // The probes wake the loop only when much waits: it drains the ring
    // every 20 ms otherwise.
    if (probe_->Poll(std::chrono::milliseconds(20), fn, &err) < 0) {
      log::Warnf("TLS capture ends: {}", err.Text());
      break;
    }
    if (auto now = std::chrono::steady_clock::now(); now >= nextScan) {
      Rescan();
      EndIdle(std::chrono::system_clock::now());
      nextScan = now + settings_.rescan;
    }
  }
  // What is still in the ring buffer, then every session.
  Error err;
  probe_->Poll(std::chrono::milliseconds(0), fn, &err);
  while (!sessions_.empty()) End(sessions_.begin()->first);
  probe_.reset();
}

TlsSniffer::Session* TlsSniffer::Find(const qv_tls_event& ev) {
  const uint64_t key = SessionKey(ev);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    // A session pointer freed without our seeing its end, reused.
    if (it->second->Same(ev)) return it->second.get();
    End(key);
  }
  if (ev.kind != QV_TLS_DATA) return nullptr;
  if (ev.family != 2 && ev.family != 10) return nullptr;  // no socket known
  if (!settings_.ports.count(ev.local_port)) return nullptr;  // not a monitored server port
  if (sessions_.size() >= settings_.maxSessions) {
    auto oldest = sessions_.begin();
    for (auto i = sessions_.begin(); i != sessions_.end(); ++i) {
      if (i->second->last < oldest->second->last) oldest = i;
    }
    End(oldest->first);
  }
  auto s = std::make_unique<Session>();
  s->tgid = ev.tgid;
  s->v4 = ev.family == 2;
  CopyAddr(s->client, ev.remote_addr, s->v4);
  CopyAddr(s->server, ev.local_addr, s->v4);
  s->clientPort = ev.remote_port;
  s->serverPort = ev.local_port;
  auto handler = factory_ ? factory_() : nullptr;
  if (handler) handler->counters = &counters;
  s->conn = std::make_shared<TcpConnection>(key, std::move(handler), budget_.get());
  if (ev.fresh) {
    // A session whose TLS handshake was seen starts at a message: a TCP
    // handshake of its own making says so, and both directions start at
    // byte 1. One that was under way before it was followed starts
    // mid-stream, as a connection first seen mid-stream does.
    const auto ts = TimeOf(ev);
    for (bool isRequest : {true, false}) {
      TcpPacket syn = s->Packet(isRequest, ts);
      syn.Seq = kIsn;
      syn.Flags = capture::kSYN | (isRequest ? 0 : capture::kACK);
      s->conn->pushPacket(syn);
    }
  } else {
    StreamCounters::Add(counters.midStream);
  }
  Session* out = s.get();
  sessions_.emplace(key, std::move(s));
  open_.store(sessions_.size());
  if (connectionEvents) connectionEvents->Count(ConnOpen);
  return out;
}

capture::Timestamp TlsSniffer::TimeOf(const qv_tls_event& ev) const {
  return capture::Timestamp(std::chrono::duration_cast<capture::Timestamp::duration>(
      std::chrono::nanoseconds(ev.ts_ns) + clockOffset_));
}

void TlsSniffer::OnRecord(const qv_tls_event& ev) {
  Session* s = Find(ev);
  if (!s) return;
  const auto ts = TimeOf(ev);
  s->last = ts;
  if (ev.kind == QV_TLS_END) {
    if (ev.lost > 0) StreamCounters::Add(counters.gapBytes, ev.lost);
    End(SessionKey(ev));
    return;
  }
  const bool isRequest = ev.read != 0;
  try {
    for (uint64_t lost = ev.lost; lost > 0;) {
      const uint64_t step = std::min(lost, kMaxGapStep);
      s->conn->SkipLost(isRequest, step, ts);
      s->next[isRequest] += static_cast<uint32_t>(step);
      lost -= step;
    }
    TcpPacket p = s->Packet(isRequest, ts);
    p.SetBorrowedPayload(ev.data, ev.len);
    s->next[isRequest] += ev.len;
    s->conn->pushPacket(p);
  } catch (const std::bad_alloc&) {
    StreamCounters::Add(counters.droppedBytes, ev.len);
  }
}

void TlsSniffer::End(uint64_t key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto s = std::move(it->second);
  sessions_.erase(it);
  open_.store(sessions_.size());
  s->conn->close();
  if (connectionEvents) connectionEvents->Count(ConnClose);
}

void TlsSniffer::EndIdle(capture::Timestamp now) {
  std::vector<uint64_t> idle;
  for (const auto& [key, s] : sessions_) {
    if (now - s->last > settings_.idle) idle.push_back(key);
  }
  for (uint64_t key : idle) End(key);
}

}  // namespace qv::tcp
