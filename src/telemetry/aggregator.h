#pragma once
// The aggregator client: carries telemetry samples to the local aggregator
// agent over UDP, as text lines or as binary record batches.
#include <netdb.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace qv::telemetry {

class Client {
 public:
  virtual ~Client() = default;
  virtual Error Close() = 0;
  virtual Error SendMessage(std::span<const uint8_t> m) = 0;
  // The address datagrams go to, as text ("" for the in-memory client).
  virtual std::string Destination() const { return ""; }
};

// The address that selects the in-memory client.
inline constexpr const char* kDummyAddr = "STA_test_dummy";

// Where and how the per-second samples go (aggr-uri, aggr-bin-proto,
// sample-batch-size).
struct AggregatorSettings {
  std::string uri = "127.0.0.1:8032";
  bool binary = false;     // the gob stream instead of text lines
  int64_t batchSize = 50;  // samples per binary datagram (at least 1)
};
// What the in-memory client was given, newline-terminated per message.
std::string& DummyClientPayload();

// "udp", "udp4" or "udp6" (anything else is a programming fault), or the
// in-memory client for kDummyAddr.
std::unique_ptr<Client> NewClient(const std::string& network, const std::string& addr, Error* err);
// A UDP socket on an ephemeral port and the resolved destination.
std::unique_ptr<Client> UDPClient(const std::string& network, const std::string& addr, Error* err);
// Of a name's resolved addresses, the one datagrams go to: the first IPv4
// one, else the first (as the agents' common resolver chooses, so that a
// name like localhost with both families reaches an aggregator on IPv4).
const addrinfo* PreferIPv4(const addrinfo* list);

// The text form of one observation, appended to out (no newline).
void AppendObservationLine(std::string& out, const Observation& o);
// Plain decimal, no exponent, fewest digits that read back; NaN, +Inf, -Inf.
std::string PlainFloat(double v);

// The largest datagram a UDP socket sends (IPv4: 65,535 less the IP and UDP
// headers); a larger one is refused by the system and lost whole.
inline constexpr size_t kMaxDatagram = 65507;
// The longest metric name sent: a longer one (a runaway namespace) is
// dropped rather than taking the rest of its datagram with it.
inline constexpr size_t kMaxMetricName = 1024;

struct SenderOptions {
  Ts staleSampleTime = 10;
  std::function<Ts()> now = TsNow;  // replaceable by tests
  // When not empty: the name under which the count of metrics dropped for
  // their name's length goes out with every sample (a running total).
  std::string refusedNamesMetric;
};

// The text-form task: sends every sample of `outbound` until it is closed,
// then puts 1 on `quit`. When the client cannot be made it returns at once
// with "unable to create UDP client: <why>" (fatal to its caller).
Error SendToAggregator(Channel<Sample>& outbound, Channel<int>* quit, const std::string& uri,
                       log::Logger& l, SenderOptions opts = {});
// The binary-form task, in batches of batchSize observations per datagram
// (fewer when a batch would not fit in one datagram).
Error SendBinaryToAggregator(Channel<Sample>& outbound, Channel<int>* quit,
                             const std::string& uri, log::Logger& l, int64_t batchSize,
                             SenderOptions opts = {});

}  // namespace qv::telemetry
