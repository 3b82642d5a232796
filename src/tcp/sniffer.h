#pragma once
// The capture loop of one device (or capture file) and its connection table.
// Each packet is classified as a request (to a monitored server) or a
// response, its client connection is found or created in an LRU-bounded
// table, and the packet goes to the connection's ordering, on the capture
// thread or through the connection's own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/devices.h"
#include "capture/pcap.h"
#include "containers/list.h"
#include "core/capture_stats.h"
#include "core/channel.h"
#include "core/text.h"
#include "tcp/conn_table.h"
#include "tcp/connection.h"
#include "tcp/handler.h"

namespace qv::tcp {

using tcpConnectionKey = uint64_t;

// 48-bit hash of an IPv6 address (from its bytes, or from the four raw words).
uint64_t ipv6hash48(const uint8_t b[16]);
uint64_t ipv6hash48_comp(const uint32_t words[4]);
// The key of an endpoint: (address word << 16) | port for IPv4, the IPv6
// hash in place of the word otherwise.
tcpConnectionKey KeyOf(const capture::TcpAddr& a);
tcpConnectionKey SrcKey(const TcpPacket& p);
tcpConnectionKey DstKey(const TcpPacket& p);

// Set whenever a request or response with payload is seen (read and reset by
// the capture watchdog).
extern std::atomic<uint64_t> sniffedRequest;
extern std::atomic<uint64_t> sniffedResponse;

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer>, public CaptureStats {
 public:
  // Runs the capture loop until it is stopped, the file ends or the library
  // fails. When it ends, every other running sniffer is stopped too.
  void Run(int64_t maxConnections);
  void SetSyncMode(CapSyncMode m) { syncMode = m; }
  // Called on Run's thread whenever the capture loop has handed over what
  // the library had ready and may wait for more (see
  // capture::Pcap::SetBurstEnd): where the connections' handlers pass on
  // what they gathered from the packets so far. A fault it raises ends Run
  // as a handler's fault does. Set before Run.
  void SetBurstEnd(std::function<void()> f) { burstEnd_ = std::move(f); }
  void ReportIncompletePayload(bool on) { reportIncompletePayload = on; }
  std::unique_ptr<capture::Stat> GetPacketStats(Error* err);
  // The loss counters and packet totals, for the samplers.
  LossTotals Loss() const override;
  std::optional<PacketTotals> Packets(Error* err) override;
  // Removes a connection whose thread failed (under the table lock).
  void removeConnection(tcpConnectionKey key);

  ConnTable connections;
  std::unique_ptr<containers::List> idleConnByUsage;
  std::atomic<int32_t> activeAsyncConns{0};
  TcpConnectionHandlerFactory handlerFactory;
  // What its connections may buffer; the agent hands every sniffer the
  // process's one budget before Run, a sniffer on its own has a default one.
  std::shared_ptr<StreamBudget> budget = std::make_shared<StreamBudget>();
  std::shared_ptr<capture::TcpPacketGenerator> handle;
  bool supportIPv6 = false;
  std::string bindingsRaw;
  std::vector<capture::TcpAddr> bindings;
  std::string device;
  ConnectionEventCounts* ConnectionEvents = nullptr;  // counted when set
  Channel<Duration>* synResponseChan = nullptr;
  bool reportIncompletePayload = false;
  CapSyncMode syncMode = CapSync;
  bool captureResponses = true;
  // What this loop could not read (see StreamCounters), and the packet
  // source's count of undecoded frames once the source is closed.
  StreamCounters counters;
  std::atomic<uint64_t> undecodedAtClose{0};
  // Why the packet source's reading ended early (a truncated capture
  // file), or ""; set when Run ends.
  std::string loopError;
  // Frames of the packet source that did not decode as TCP over IP, while
  // it is open and after it closed.
  uint64_t UndecodedFrames() const {
    auto h = std::atomic_load(&handle);
    return h ? h->UndecodedFrames() : undecodedAtClose.load();
  }
  // Packets dropped because memory ran short while handling them.
  std::atomic<uint64_t> outOfMemoryDrops{0};

 private:
  std::function<void()> burstEnd_;
  bool onPacket(TcpPacket& p);
  // Evicts the connection under key to make room for one under newKey;
  // called with the table lock held (released meanwhile). Returns the
  // evicted connection renewed as the new one (see TcpConnection::Renew),
  // or null when the caller must make one.
  std::shared_ptr<TcpConnection> lruConnection(tcpConnectionKey key, tcpConnectionKey newKey,
                                               std::unique_lock<std::mutex>& lock);
  void sendConn(ConnectionState s);

  std::vector<tcpConnectionKey> serverKeys_;
  // Ports bound on any address (a capture file's unspecified binding): a
  // packet to such a port is a request, whatever its address.
  std::vector<uint16_t> anyAddressPorts_;
};

// The table lock shared by all sniffers and their registry.
std::mutex& runningSniffersMux();
// Breaks the loop of every registered sniffer.
void nukeAllSniffers();

// How a live capture reads its device (capture-buflen, capture-snaplen,
// capture-timeout).
struct LiveCaptureSettings {
  int64_t buflen = 8388608;  // the kernel buffer, bytes
  int64_t snaplen = 65535;   // raised to the device's largest frame
  int64_t timeoutMs = 0;     // libpcap's read timeout
};

// A live capture on a device, with the filter for the bindings installed.
std::shared_ptr<TcpConnectionSniffer> NewTcpConnectionSniffer(
    const std::string& device, const std::string& bindings, const LiveCaptureSettings& live,
    bool supportIPv6, bool captureResponses, uint8_t captureSubsampling,
    Channel<Duration>* synResponseChan, TcpConnectionHandlerFactory factory, Error* err);
// A capture file, matched against the test device's addresses.
std::shared_ptr<TcpConnectionSniffer> NewTcpDumpSniffer(
    const std::string& dumpfile, const std::string& bindings, bool supportIPv6,
    bool captureResponses, uint8_t captureSubsampling, Channel<Duration>* synResponseChan,
    TcpConnectionHandlerFactory factory, Error* err);
// Resolves the bindings on the device, installs the filter and fills the sniffer.
Error setup(TcpConnectionSniffer& s, const std::string& bindingsRaw, bool supportIPv6,
            TcpConnectionHandlerFactory factory, uint8_t captureSubsampling,
            bool captureResponses, const std::string& device);

}  // namespace qv::tcp
