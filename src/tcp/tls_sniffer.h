#pragma once
// The TLS capture loop: the plaintext of the monitored servers' TLS
// connections, from the TLS probes (capture/tls_probe.h), fed to the same
// per-connection reassembly and protocol handler a libpcap loop feeds.
//
// Each TLS session becomes one TcpConnection, opened with a client SYN and a
// server SYN-ACK of its own making when its handshake was seen (a session
// under way before its server was followed starts mid-stream, counted in
// midstream_connections), and then fed every record as an in-order
// segment of its direction (what the server read is the request direction,
// what it wrote the response direction), with the session's real addresses
// and ports, so the handler sees what live capture would show. Bytes the
// probes could not deliver (no room in the ring buffer, a call larger than
// the copy bound) are a gap of that direction: counted in gap_bytes, and
// the handler resynchronises as after any gap.
//
// Sessions on a port that is not monitored (the server's own outgoing TLS
// connections) are ignored. A session ends with SSL_shutdown or SSL_free, when
// its process is no longer followed, or after an hour without a record.
//
// The loop looks for servers every few seconds: a process that starts
// listening on a monitored port is followed from then on, one that ends is
// let go (a restarted server is followed again). Each server is said once:
// followed, or why not (no shared libssl: another TLS library, or a static
// one, which these probes do not cover).
//
// Thread-safety: Run on one thread; Stop, Loss and Packets from any.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "capture/tls_probe.h"
#include "core/capture_stats.h"
#include "core/channel.h"
#include "tcp/budget.h"
#include "tcp/connection.h"
#include "tcp/handler.h"

namespace qv::tcp {

struct TlsSnifferSettings {
  std::set<uint16_t> ports;  // the monitored ports (any address)
  // How often the servers on those ports are looked for.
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

  // Runs until Stop; then ends every open session (what they hold is
  // flushed to the handler) and detaches the probes.
  void Run();
  void Stop() { stop_.store(true); }

  // Connection opened and closed events, like a libpcap loop's.
  ConnectionEventCounts* connectionEvents = nullptr;

  LossTotals Loss() const override;
  // There is no packet source: *err is kFailed.
  std::optional<PacketTotals> Packets(Error* err) override;
  // The counters the handlers count into.
  StreamCounters counters;
  // Sessions open now (tests, the debug line).
  size_t OpenSessions() const { return open_.load(); }

 private:
  struct Session;
  void Rescan();
  void OnRecord(const qv_tls_event& ev);
  // A record's time on the capture clock.
  capture::Timestamp TimeOf(const qv_tls_event& ev) const;
  Session* Find(const qv_tls_event& ev);
  void End(uint64_t key);
  void EndIdle(capture::Timestamp now);

  std::unique_ptr<capture::TlsProbe> probe_;
  TlsSnifferSettings settings_;
  TcpConnectionHandlerFactory factory_;
  std::shared_ptr<StreamBudget> budget_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> open_{0};
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;
  std::set<int> said_;  // servers already reported
  // The listening sockets when the processes were last looked for.
  std::set<uint64_t> inodes_;
  bool scanned_ = false;
  // The capture clock (the system clock) minus the probes' monotonic one.
  std::chrono::nanoseconds clockOffset_{0};
};

}  // namespace qv::tcp
