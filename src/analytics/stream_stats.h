#pragma once
// What each capture loop could not read, sent every second with the agent's
// own metrics, so that "no traffic" can be told from "traffic that could not
// be decoded". Running totals since the loop started (type 'd'), named
//   agents.<agent>.stream.<interface>.<counter>.tput
// with the interface name cleaned as a metric name component:
//   gap_bytes              bytes never captured (gaps given up)
//   dropped_bytes          bytes captured but not kept (the memory bound)
//   truncated_bytes        bytes of a message its connection's end cut off
//   corrupted              messages that did not decode
//   unmatched_replies      replies that answered no pending request
//   over_limit             messages too large to buffer, decoded from their head
//   midstream_connections  connections first seen after their start
//   unanswered_requests    requests whose connection ended before their reply
//   undecoded_frames       frames of link types or encapsulations not decoded
//   tls_connections        connections that speak TLS: seen, not decoded (the
//                          TLS capture loop, interface "tls", decodes them)
//   tls_sessions_covered   (interface "tls") TLS sessions read through the probes
//   tls_sessions_not_covered  (interface "tls") TLS sessions to monitored
//                          servers that the probes cannot read: a server not
//                          followed (another TLS library, a static one, its
//                          process not visible), or a session not tied to
//                          its connection
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/capture_stats.h"
#include "core/channel.h"
#include "telemetry/telemetry.h"

namespace qv::analytics {

// The sample of one capture loop's loss counters at `ts`.
telemetry::Sample StreamLossSample(const std::string& interfaceName, const CaptureStats& s,
                                   const std::string& agentMetricName, uint64_t hostID,
                                   telemetry::Ts ts);

// On every tick sends the loop's sample on `out` (unless dryRun); when the
// ticks end, sends one last sample, so that counts of the final partial
// second are not lost, and returns.
void SampleStreamLoss(const std::string& interfaceName, std::shared_ptr<const CaptureStats> loop,
                      Channel<std::chrono::system_clock::time_point>& ticker,
                      Channel<telemetry::Sample>& out, const std::string& agentMetricName,
                      uint64_t hostID, bool dryRun);

}  // namespace qv::analytics
