#pragma once
// The query sampler: reads the second copy of the query events and, for
// each one, registers query families not seen lately (their digest offered
// for upload, their first event written to the query log), runs the event
// through the sampling filters and, when they say so, offers a QuerySample
// with its full text (shortened to the sample limits) for the metrics
// agent. Every outcome is reported as a SampleState.
//
// The digest and samples queues are offered to without waiting: a slow
// backend or metrics agent costs samples and digests, never sampler time.
// The outcome queue is the only place where the sampler waits.
//
// The full text is rendered only for events that are logged, sampled or
// matched against a pattern.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "analytics/filters.h"
#include "analytics/metrics.h"
#include "analytics/query_log.h"
#include "core/channel.h"
#include "core/records.h"

namespace qv::analytics {

enum class SampleState : uint8_t {
  kSampleSent = 0,         // a sample was queued
  kSampleFailedSend = 1,   // the samples queue was full
  kSampleAudit = 2,        // the verdict has Audit
  kSampleImportant = 3,    // the verdict has Important
  kSampleRateLimited = 4,  // the verdict has RateLimited
  kSampleDropped = 5,      // the verdict has Drop
  kDigestSent = 6,         // a family was queued for upload
  kDigestDiscarded = 7,    // the digest queue was full
  kQueryLogDropped = 8,    // a query-log record the file would not take
};
inline constexpr size_t kSampleStates = 9;

// The sampler's outcomes as running totals by SampleState: counted by the
// sampler as they happen, read by whoever reports them (a queue and a
// reader per outcome cost more than the outcome, and a full queue held up
// the sampler).
class SampleOutcomes {
 public:
  // An unknown state is said (debug) and not counted.
  void Count(SampleState s, uint64_t n = 1);
  uint64_t Total(SampleState s) const {
    return totals_[static_cast<size_t>(s)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint64_t>, kSampleStates> totals_{};
};

// Puts a copy of the family on the digest queue when there is room; false
// at once when it is full.
bool QueueQueryDigest(records::Query q, Channel<records::Query>& digests);

// The sampler's settings (max-query-slots, max-sample-slots,
// max-sample-length, max-important-sample-length, sample-interval,
// sample-min-family-time).
struct SamplerSettings {
  int64_t maxQuerySlots = 5000;              // families remembered (at least 1)
  int64_t maxSampleSlots = 7500;             // families with sample data kept at once
  int64_t maxSampleLength = 4096;            // ordinary samples; 0 = no limit
  int64_t maxImportantSampleLength = 16384;  // important samples; 0 = no limit
  double sampleInterval = 360;               // seconds between mandatory samples of a family
  double sampleMinFamilyTime = 1;            // a family's total time, in seconds, to be sampled
};

// What one run of the sampler takes: its settings (of which SampleStats
// reads the slots and lengths; the intervals go into its filters) and what
// it is connected to.
struct SamplerSetup : SamplerSettings {
  uint64_t hostID = 0;
  QueryLog* queryLog = nullptr;  // the query log, when on
  // The chain's filters, in order (see DefaultSampleChain).
  std::vector<std::unique_ptr<Filter>> filters;
  // The wall clock the chain runs at.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The chain's filters as the sampler assembles them: long-running (when
// minFamilyTime > 0), eligible, the filters option processing built,
// probability, error, limit. Takes the option-built filters out of `fromOptions`.
std::vector<std::unique_ptr<Filter>> DefaultSampleFilters(
    double minFamilyTime, std::vector<std::unique_ptr<Filter>>& fromOptions, double interval,
    int sampleSlots, int rateLimit, Error* err);

// Runs until `inbound` is closed and drained. `samples` absent: sampling
// is off (families and the query log still work).
void SampleStats(EventQueue& inbound, Channel<records::Query>& apiQuery,
                 Channel<records::QuerySample>* samples, SampleOutcomes& outcomes,
                 SamplerSetup setup);

}  // namespace qv::analytics
