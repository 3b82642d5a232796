#pragma once
// Settings of the per-second query metrics and of the agent's own counters:
// filled once from the options and handed to the tasks that use them
// (SampleMetrics, the counters, the loss samples) and to the views that
// count as the metrics do (the report, top).
#include <cstdint>
#include <string>

#include "core/text.h"

namespace qv::analytics {

struct MetricsSettings {
  // The middle word of the agent's own metric names (agents.<name>.…).
  std::string agentMetricName;
  // Queries longer than this take part in the per-second metrics (below
  // zero: every query).
  Duration minimumDuration{0};
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  // Per-second counts are multiplied by this (2**capture-subsampling).
  uint64_t subsamplingScalingFactor = 1;
};

// Important samples per minute (no option sets it).
inline constexpr int kSampleRateLimit = 120;

}  // namespace qv::analytics
