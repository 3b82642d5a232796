#pragma once
// The TLS capture loop: the plaintext of the monitored servers' TLS
// connections, from the TLS probes (capture/tls_probe.h), fed to the same
// per-connection reassembly and protocol handler a libpcap loop feeds.
//
// Each TLS session becomes one TcpConnection, opened with a client SYN and a
// server SYN-ACK of its own making when its handshake was seen (a session
// under way before its server was followed starts mid-stream, counted in
// midstream_connections: its handler reads it again from the first record
// that starts a message), and then fed every record as an in-order
// segment of its direction (what the server read is the request direction,
// what it wrote the response direction), with the session's real addresses
// and ports, so the handler sees what live capture would show. Bytes the
// probes could not deliver (no room in the ring buffer) are a gap of that
// direction: counted in gap_bytes, and the handler resynchronises as after
// any gap. The tail of a call beyond the probes' copy bound is not a loss:
// the message it ends is decoded from its head and timed by its last byte
// (TcpConnection::NotCopied).
//
// The probes copy only sessions of the monitored endpoints. A session ends
// with SSL_shutdown or SSL_free, when its process is no longer followed, or
// after an hour without a record. Its TCP connection is counted by the
// libpcap loop that sees it, not here.
//
// The loop looks for servers every few seconds: a process that starts
// listening on a monitored endpoint (its address and port, or the port on
// every address) is followed from then on, one that ends is let go (a
// restarted server is followed again). Each server is said once: followed,
// or why its sessions are not covered (no shared libssl: another TLS
// library, or a static one; a library file that may not be used; its
// process not visible without CAP_SYS_PTRACE). Sessions are counted as
// covered (tls_sessions_covered) or not (tls_sessions_not_covered: the
// encrypted connections a libpcap loop sees to a server not followed, and
// sessions that could not be tied to their connection).
//
// Thread-safety: Start, then Run on one thread; Stop, Loss, Packets and
// OnEncryptedConnection from any.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/tls_probe.h"
#include "core/capture_stats.h"
#include "tcp/budget.h"
#include "tcp/connection.h"
#include "tcp/handler.h"

namespace qv::tcp {

struct TlsSnifferSettings {
  // The monitored endpoints (an unspecified address: every address of the port).
  std::vector<capture::TcpAddr> endpoints;
  // How often the servers on those endpoints are looked for.
  std::chrono::milliseconds rescan{2000};
  // Sessions at most; the least recently used ends beyond it.
  size_t maxSessions = 65536;
  std::chrono::seconds idle{3600};
  // Where /proc is (tests).
  std::string procRoot = "/proc";
};

class TlsSniffer : public CaptureStats {
 public:
  TlsSniffer(std::unique_ptr<capture::TlsProbe> probe, TlsSnifferSettings settings,
             TcpConnectionHandlerFactory factory, std::shared_ptr<StreamBudget> budget);
  ~TlsSniffer() override;

  // Looks for the servers a first time (before the capture loops start,
  // so that the encrypted connections they see are judged by it).
  void Start();
  // Runs until Stop; then ends every open session (what they hold is
  // flushed to the handler) and detaches the probes.
  void Run();
  void Stop() { stop_.store(true); }

  // A capture loop saw an encrypted connection to `server`: when no
  // followed server serves it, it is counted as not covered (the loop's
  // counters), and said once per server.
  void OnEncryptedConnection(const capture::TcpAddr& server);

  LossTotals Loss() const override;
  // There is no packet source: *err is kFailed.
  std::optional<PacketTotals> Packets(Error* err) override;
  // The counters the handlers count into.
  StreamCounters counters;
  // Sessions open now (tests, the debug line).
  size_t OpenSessions() const { return open_.load(); }

 private:
  struct Session;
  // A listener on a monitored endpoint, as the last scan found it.
  struct Listener {
    capture::TcpAddr local;
    bool covered = false;
    std::string why;  // when not covered
    uint64_t inode = 0;
  };
  void Rescan();
  void OnRecord(const qv_tls_event& ev);
  // A record's time on the capture clock.
  capture::Timestamp TimeOf(const qv_tls_event& ev) const;
  Session* Find(const qv_tls_event& ev);
  void End(uint64_t key);
  void EndIdle(capture::Timestamp now);
  // The sessions of a process told untied (QV_TLS_UNTIED) before `before`
  // and never tied since end: not covered.
  void UntiedEnded(uint32_t tgid, capture::Timestamp before = capture::Timestamp::max());
  std::string Who(int pid) const;
  // How a session of the process was tied (QV_TLS_VIA_*, 0: it could not
  // be): the probes learn how the server's sessions are tied.
  void NoteTie(uint32_t tgid, uint8_t via);

  std::unique_ptr<capture::TlsProbe> probe_;
  TlsSnifferSettings settings_;
  TcpConnectionHandlerFactory factory_;
  std::shared_ptr<StreamBudget> budget_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;
  // Sessions told untied and not seen since: their process and when.
  std::unordered_map<uint64_t, std::pair<uint32_t, capture::Timestamp>> untied_;
  std::set<int> said_;            // servers already reported
  std::set<uint64_t> saidHidden_;  // listeners whose process could not be seen, reported
  std::set<int> saidUntied_;      // servers whose untied sessions were reported
  std::map<int, std::string> exes_;  // followed servers' programs
  // The listening sockets when the processes were last looked for.
  std::vector<capture::TlsListener> listeners_;
  bool scanned_ = false;
  // What the capture loops judge encrypted connections by.
  mutable std::mutex coverageMu_;
  std::vector<Listener> coverage_;
  std::set<std::string> saidNotCovered_;
  // The capture clock (the system clock) minus the probes' monotonic one.
  std::chrono::nanoseconds clockOffset_{0};
  uint64_t records_ = 0, bytes_ = 0;
};

}  // namespace qv::tcp
