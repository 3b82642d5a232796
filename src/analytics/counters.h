#pragma once
// The agent's own counters: the sampler's outcomes as running totals,
// turned into a telemetry sample on every tick.
#include <chrono>
#include <cstdint>
#include <functional>

#include "analytics/sampler.h"
#include "core/capture_stats.h"
#include "core/channel.h"
#include "tcp/handler.h"
#include "telemetry/telemetry.h"

namespace qv::analytics {

// Reports the sampler's outcomes: on every tick puts a sample of the nine
// running totals (agents.<name>.samples_sent.tput, ... .digests_discarded.tput,
// .query_log_dropped.tput, type 'd', stamped with `now`) on `out` unless
// dryRun. Samples the queue refused are said at WARN at most once a minute
// (by `now`), those not said yet at the end. Ends when the ticker closes, or
// when `done` closes, after a last sample of the totals (stamped with the
// next whole second).
void TrackDroppedSamples(
    const SampleOutcomes& outcomes, Channel<int>& done,
    Channel<std::chrono::system_clock::time_point>& ticker, Channel<telemetry::Sample>& out,
    const std::string& agentMetricName, uint64_t hostID, bool dryRun,
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    });

// Reports the capture loops' connection counts: on every tick puts the
// running totals (agents.<name>.connections.open/close/dropped_idle/evicted
// .tput, 'd') and the connections now tracked (.connections.tracked.count,
// 'g').
// Ends when the ticker closes, or when `done` closes, after a last sample.
void SampleSnifferEvents(
    const tcp::ConnectionEventCounts& counts, Channel<int>& done,
    Channel<std::chrono::system_clock::time_point>& ticker, Channel<telemetry::Sample>& out,
    const std::string& agentMetricName, uint64_t hostID, bool dryRun,
    std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    });

// SYN-to-first-response times: on every tick (stamped with the tick's
// time) host.connections.tput, .time_us and, when there were any,
// .latency_us (type 'c'); counts restart each tick.
void SampleSynResponseEvents(Channel<Duration>& inbound,
                             Channel<std::chrono::system_clock::time_point>& ticker,
                             Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun);

// Login events: 0 blocked, 1 failed, anything else other.
using LoginEvent = uint8_t;
inline constexpr LoginEvent kLoginBlocked = 0, kLoginFailure = 1;
// The process-wide queue of login events (64); nothing in this program
// decodes logins, so nothing puts events on it.
Channel<LoginEvent>& LoginEvents();

// On every tick (stamped with the tick's time) host.auth.blocked/failure/
// other.tput (type 'g'); counts restart each tick. When `inbound` closes,
// `done` (if given) is closed and the task ends.
void SampleLoginFailureEvents(Channel<LoginEvent>& inbound,
                              Channel<std::chrono::system_clock::time_point>& ticker,
                              Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun,
                              Channel<int>* done);

// On every tick, the capture library's packet totals of one capture loop
// (libpcap.<interface>.packets_received/captured/dropped/ifdropped.tput,
// 'd'). A loop without a packet source any more ends the task; another
// error is a warning ("PacketStats: ...") and no sample that tick.
void SamplePacketStats(
    const std::string& interfaceName, CaptureStats& loop,
    Channel<std::chrono::system_clock::time_point>& ticker, Channel<telemetry::Sample>& out,
    uint64_t hostID, bool dryRun, std::function<std::chrono::system_clock::time_point()> now = [] {
      return std::chrono::system_clock::now();
    });

}  // namespace qv::analytics
