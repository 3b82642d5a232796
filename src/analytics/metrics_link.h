// This agent's link to the sibling metrics agent: query samples go out on
// it (forwardSamples) and the metrics agent's server-variable records come
// back (collectServerVars), over the connection that telemetry/link.h
// keeps alive at «run-dir»/«metrics agent name»_«host-id»/ipc.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/channel.h"
#include "core/records.h"
#include "telemetry/link.h"

namespace qv::analytics {

// One record of the metrics agent; Type 0 marks an empty one (ignored).
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

// The size of the queue collectServerVars fills (its owner makes it).
// Nothing in this agent reads it.
inline constexpr size_t kMetricsStateSize = 256;

// Sends each sample of `samples` on the connection, the record definitions
// first (one encoder per connection); the samples queued at a wake-up go
// out together, in writes of about kSampleWriteBytes. Returns kReconnect
// when `restart` closes or a write fails ("error encoding sample:" warning,
// the samples of that write lost), kStop when `samples` is closed and
// drained.
inline constexpr size_t kSampleWriteBytes = 64 * 1024;
// The samples queue between the sampler and forwardSamples: room for two
// of the sampler's batches of events sampled whole (a burst at 50,000
// operations a second, every one sampled, needs one), so that a metrics
// agent that keeps up loses none. At most 2048 × max-sample-length of text.
inline constexpr size_t kSampleQueueLength = 2048;
uint8_t forwardSamples(const std::shared_ptr<telemetry::pipe::PipeConn>& conn,
                       Channel<int>& restart, Channel<records::QuerySample>& samples,
                       const telemetry::StatusFn& status);

// Reads MetricAgentData records from the connection and offers them to
// `metricState` without waiting; a change between "queued" and "queue
// full" is logged once. A read or decoding error: warning "error reading
// server vars:", kReconnect.
uint8_t collectServerVars(const std::shared_ptr<telemetry::pipe::PipeConn>& conn,
                          Channel<int>& restart, Channel<MetricAgentData>& metricState,
                          const telemetry::StatusFn& status);

// The link of this agent: collectServerVars (when metricState is given)
// and forwardSamples (when samples is given) on the socket of the metrics
// agent `agentName` for `hostID` under `runDir`. Runs until the link stops:
// a value on (or the closing of) `exitRequest`, every function finished,
// or one asking to stop it (forwardSamples, once `samples` is closed);
// then 1 goes on `quit`. An exit request that finds `samples` closed and
// the agent connected waits up to kSampleDrainAtExit for the samples still
// queued to go out. A socket path that does not resolve returns its error
// at once (fatal to the agent) and puts nothing on `quit`.
inline constexpr std::chrono::seconds kSampleDrainAtExit{2};
// The metrics agent's socket: «runDir»/«agentName»_«hostID»/ipc.
std::string MetricsSocketPath(const std::string& runDir, const std::string& agentName,
                              uint64_t hostID);

Error ConnectToMetrics(Channel<int>& quit, const std::string& runDir, const std::string& agentName,
                       uint64_t hostID, Channel<int>& exitRequest,
                       Channel<MetricAgentData>* metricState,
                       Channel<records::QuerySample>* samples, telemetry::Runner runner,
                       telemetry::StatusFn status, telemetry::LinkTimings timings = {});

}  // namespace qv::analytics
