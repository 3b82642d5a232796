#include "tcp/tls_sniffer.h"

#include <signal.h>
#include <unistd.h>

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
// Bytes given up or skipped in one step (sequence numbers compare modulo
// 2^32).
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

bool Unspecified(const capture::IP& ip) { return ip.len == 0 || ip.IsUnspecified(); }

// Whether a listener on `local` serves `server`.
bool Serves(const capture::TcpAddr& local, const capture::TcpAddr& server) {
  return local.port == server.port && (Unspecified(local.ip) || local.ip == server.ip);
}

// Moves a direction past n bytes, in steps, with `step`.
template <typename F>
void InSteps(uint64_t n, F step) {
  while (n > 0) {
    const uint64_t s = std::min(n, kMaxGapStep);
    step(s);
    n -= s;
  }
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

std::string TlsSniffer::Who(int pid) const {
  auto it = exes_.find(pid);
  return fmt::format("server process {} ({})", pid, it == exes_.end() ? "?" : it->second);
}

void TlsSniffer::Start() {
  if (Error e = probe_->SetEndpoints(settings_.endpoints)) {
    log::Warnf("TLS capture: {}", e.Text());
  }
  Rescan();
}

void TlsSniffer::Rescan() {
  clockOffset_ = ClockOffset();
  // The processes' descriptors are read again only when the listening
  // sockets changed or a followed process ended: a database host has many
  // of them.
  auto listeners = capture::ListeningSockets(settings_.endpoints);
  bool same = scanned_ && listeners.size() == listeners_.size();
  for (size_t i = 0; same && i < listeners.size(); ++i) same = listeners[i].inode == listeners_[i].inode;
  for (int pid : probe_->Followed()) {
    same = same && (::kill(pid, 0) == 0 || errno == EPERM);
  }
  if (same) return;
  scanned_ = true;
  listeners_ = listeners;
  auto servers = capture::FindTlsServers(listeners, settings_.procRoot);
  std::set<int> alive;
  std::vector<Listener> coverage;
  std::set<uint64_t> seen;
  bool followedNew = false;
  for (const auto& s : servers) {
    alive.insert(s.pid);
    exes_[s.pid] = s.exe;
    Error why;
    if (!probe_->Follows(s.pid)) {
      why = probe_->Follow(s, settings_.procRoot);
      if (!why) {
        said_.erase(s.pid);
        followedNew = true;
        log::Printf("TLS capture: following server process {} ({}) through {}", s.pid, s.exe,
                    s.libssl.path);
        if (probe_->TieOf(s.pid) == capture::TlsProbe::Tie::kThread) {
          log::Printf("TLS capture: {}: the layout of its libssl is not known here: its sessions are "
                      "tied to their sockets through its threads' socket calls",
                      Who(s.pid));
        }
        log::Debugf("TLS capture: probes of process {}: {}", s.pid, probe_->ProbesOf(s.pid));
      } else if (said_.insert(s.pid).second) {
        log::Warnf("TLS capture: server process {} ({}): its TLS sessions are not covered: {}", s.pid,
                   s.exe, why.Text());
      }
    }
    for (const auto& l : s.listeners) {
      seen.insert(l.inode);
      coverage.push_back({l.local, !why, why.Text(), l.inode});
    }
  }
  // Listeners whose process is not visible.
  const bool allSeen = capture::CanSeeOtherUsersProcesses();
  for (const auto& l : listeners) {
    if (seen.count(l.inode)) continue;
    std::string why;
    if (allSeen) {
      why = "its process cannot be seen (another PID namespace?)";
    } else if (l.uid != ::geteuid()) {
      why = fmt::format("its process (user {}) cannot be seen: seeing another user's processes needs "
                        "CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH",
                        l.uid);
    } else {
      why = "its process cannot be seen: seeing a process with rights this agent lacks needs "
            "CAP_SYS_PTRACE";
    }
    if (saidHidden_.insert(l.inode).second) {
      log::Warnf("TLS capture: the server listening on {}: its TLS sessions are not covered: {}",
                 l.local.String(), why);
    }
    coverage.push_back({l.local, false, why, l.inode});
  }
  {
    std::lock_guard<std::mutex> lock(coverageMu_);
    coverage_ = std::move(coverage);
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
    UntiedEnded(static_cast<uint32_t>(pid));
  }
  for (auto it = said_.begin(); it != said_.end();) {
    it = alive.count(*it) ? std::next(it) : said_.erase(it);
  }
  for (auto it = exes_.begin(); it != exes_.end();) {
    it = alive.count(it->first) ? std::next(it) : exes_.erase(it);
  }
  for (auto it = saidHidden_.begin(); it != saidHidden_.end();) {
    bool listening = false;
    for (const auto& l : listeners) listening = listening || l.inode == *it;
    it = listening ? std::next(it) : saidHidden_.erase(it);
  }
}

void TlsSniffer::OnEncryptedConnection(const capture::TcpAddr& server) {
  bool say = false;
  {
    std::lock_guard<std::mutex> lock(coverageMu_);
    bool known = false;
    for (const auto& l : coverage_) {
      if (!Serves(l.local, server)) continue;
      if (l.covered) return;
      known = true;  // its server was said, with the reason
      break;
    }
    say = !known && saidNotCovered_.insert(server.String()).second;
  }
  StreamCounters::Add(counters.tlsNotCovered);
  if (say) {
    log::Warnf("TLS capture: encrypted connections to {} are not read: no server process of this "
               "host was found listening there",
               server.String());
  }
}

void TlsSniffer::Run() {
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
  for (int pid : probe_->Followed()) UntiedEnded(static_cast<uint32_t>(pid));
  log::Printf("TLS capture: {} records ({} bytes) read from the probes; sessions of endpoints not "
              "monitored, not copied: {}",
              records_, bytes_, probe_->Count(QV_TLS_IGNORED));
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
  StreamCounters::Add(counters.tlsCovered);
  if (log::CurrentLevel() >= log::DEBUG) {
    capture::TcpPacket p = s->Packet(true, {});
    log::Debugf("TLS capture: session {:#x} of process {}: {} -> {}, {}, tied through {}", ev.ssl, ev.tgid,
                p.GetSrc(), p.GetDst(), ev.fresh ? "from its handshake" : "mid-stream",
                ev.via == QV_TLS_VIA_BIO ? "its BIO" : "its thread");
  }
  NoteTie(ev.tgid, ev.via);
  Session* out = s.get();
  sessions_.emplace(key, std::move(s));
  open_.store(sessions_.size());
  return out;
}

capture::Timestamp TlsSniffer::TimeOf(const qv_tls_event& ev) const {
  return capture::Timestamp(std::chrono::duration_cast<capture::Timestamp::duration>(
      std::chrono::nanoseconds(ev.ts_ns) + clockOffset_));
}

void TlsSniffer::OnRecord(const qv_tls_event& ev) {
  ++records_;
  bytes_ += ev.len;
  const uint64_t key = SessionKey(ev);
  const auto ts = TimeOf(ev);
  if (ev.kind == QV_TLS_UNTIED) {
    untied_[key] = {ev.tgid, ts};
    NoteTie(ev.tgid, 0);
    return;
  }
  if (!untied_.empty() && untied_.erase(key) > 0 && ev.kind == QV_TLS_END && !sessions_.count(key)) {
    StreamCounters::Add(counters.tlsNotCovered);
    if (saidUntied_.insert(static_cast<int>(ev.tgid)).second) {
      log::Warnf("TLS capture: {}: a TLS session ended that could not be tied to its connection "
                 "(its TLS calls run on a thread that made no socket call): not covered",
                 Who(static_cast<int>(ev.tgid)));
    }
    return;
  }
  Session* s = Find(ev);
  if (!s) return;
  s->last = ts;
  if (ev.kind == QV_TLS_END) {
    if (ev.lost > 0) StreamCounters::Add(counters.gapBytes, ev.lost);
    End(key);
    return;
  }
  const bool isRequest = ev.read != 0;
  try {
    if (ev.kind == QV_TLS_SKIP) {
      InSteps(ev.lost, [&](uint64_t n) {
        s->conn->NotCopied(isRequest, n, ts);
        s->next[isRequest] += static_cast<uint32_t>(n);
      });
      return;
    }
    InSteps(ev.lost, [&](uint64_t n) {
      s->conn->SkipLost(isRequest, n, ts);
      s->next[isRequest] += static_cast<uint32_t>(n);
    });
    TcpPacket p = s->Packet(isRequest, ts);
    p.SetBorrowedPayload(ev.data, ev.len);
    s->next[isRequest] += ev.len;
    s->conn->pushPacket(p);
  } catch (const std::bad_alloc&) {
    StreamCounters::Add(counters.droppedBytes, ev.len);
  }
}

void TlsSniffer::NoteTie(uint32_t tgid, uint8_t via) {
  const int pid = static_cast<int>(tgid);
  const auto before = probe_->TieOf(pid);
  if (!before || *before == capture::TlsProbe::Tie::kThread) return;
  if (before == capture::TlsProbe::Tie::kBio && via == QV_TLS_VIA_BIO) return;
  Error e = probe_->Tied(pid, via);
  if (e) {
    log::Warnf("TLS capture: {}: sessions without a socket BIO cannot be tied to their connections: {}",
               Who(pid), e.Text());
  } else if (probe_->TieOf(pid) == capture::TlsProbe::Tie::kBio) {
    log::Printf("TLS capture: {} ties its sessions to their sockets through their BIOs: no hook on "
                "the host's socket calls for it",
                Who(pid));
  } else {
    log::Printf("TLS capture: {} has sessions without a socket BIO: they are tied to their sockets "
                "through its threads' socket calls, hooked while it is followed",
                Who(pid));
  }
}

void TlsSniffer::UntiedEnded(uint32_t tgid, capture::Timestamp before) {
  uint64_t n = 0;
  for (auto it = untied_.begin(); it != untied_.end();) {
    if (it->second.first != tgid || it->second.second >= before) {
      ++it;
      continue;
    }
    ++n;
    it = untied_.erase(it);
  }
  if (n == 0) return;
  StreamCounters::Add(counters.tlsNotCovered, n);
  if (saidUntied_.insert(static_cast<int>(tgid)).second) {
    log::Warnf("TLS capture: {}: {} TLS session(s) could not be tied to their connections (their TLS "
               "calls run on threads that made no socket call): not covered",
               Who(static_cast<int>(tgid)), n);
  }
}

void TlsSniffer::End(uint64_t key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  log::Debugf("TLS capture: session {:#x} ends", key);
  auto s = std::move(it->second);
  sessions_.erase(it);
  open_.store(sessions_.size());
  s->conn->close();
}

void TlsSniffer::EndIdle(capture::Timestamp now) {
  std::vector<uint64_t> idle;
  for (const auto& [key, s] : sessions_) {
    if (now - s->last > settings_.idle) idle.push_back(key);
  }
  for (uint64_t key : idle) End(key);
  std::set<uint32_t> stale;
  for (const auto& [key, u] : untied_) {
    if (now - u.second > settings_.idle) stale.insert(u.first);
  }
  for (uint32_t tgid : stale) UntiedEnded(tgid, now - settings_.idle);
}

}  // namespace qv::tcp
