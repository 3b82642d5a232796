#pragma once
// Settings of the query analytics (metrics, sampler, counters, query log),
// written once by option processing before any task starts.
#include <cstdint>
#include <set>
#include <string>

#include "core/text.h"

namespace qv::analytics {

inline std::string MetricsAgentName;      // the sibling metrics agent
inline std::string QueryAgentMetricName;  // middle word of the agent's own metric names
// Queries at least this long take part in the per-second metrics.
inline Duration MinimumDuration{0};
inline bool DisableTagging = false;
inline bool DisableDbMetrics = false;
inline bool DisableUserMetrics = false;
inline bool DisableCallerMetrics = false;
inline bool BlockFanout = false;
inline bool DisableSampling = false;
inline bool DryRun = false;
inline double SampleInterval = 360;
inline double SampleMinFamilyTime = 1;
inline int64_t MaxSampleSlots = 7500;
inline int64_t MaxQuerySlots = 5000;
inline int64_t MaxImportantSampleLength = 16384;
inline int64_t MaxSampleMsgLength = 8192;
inline std::string QueryWhitelistPattern;
inline std::string QueryBlacklistPattern;
inline std::string QueryAuditPattern;
inline std::string QueryLogFileName;  // the query log is on when not empty
inline int64_t QueryLogBufferSize = 4096;
// Query identifiers whose samples are always debugged.
inline std::set<uint64_t> DebugQueries;
// Important samples per minute (no option sets it).
inline constexpr int kSampleRateLimit = 120;
// Per-second counts are multiplied by this (2**capture-subsampling).
inline uint64_t SubsamplingScalingFactor = 1;

}  // namespace qv::analytics
