#pragma once
// Sampling filters: whether a query event gives a sample of its full text,
// and whether that sample is important. An event passes through a chain of
// filters; each looks at the event and the verdict so far and returns a new
// verdict (most only add flags). A verdict with Drop ends the chain.
//
// Time is passed in (`now`, the wall clock when the chain runs), and the
// probability filter's random source can be given, so minute and second
// rules are tested without waiting.
//
// Thread-safety: a chain and its filters belong to the sampler's one
// thread; they take no locks.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "analytics/lastseen.h"
#include "core/error.h"
#include "core/query_event.h"

namespace qv::analytics {

// A verdict: a set of flags; 0 is "no opinion" (pass-through).
struct Result {
  static constexpr uint8_t kDrop = 0x01;         // no sample; the chain stops
  static constexpr uint8_t kSample = 0x02;       // capture a sample
  static constexpr uint8_t kImportant = 0x04;    // longer text, own rate limit
  static constexpr uint8_t kAudit = 0x0C;        // matched the audit pattern (implies important)
  static constexpr uint8_t kRateLimited = 0x10;  // held back by a rate limit

  uint8_t bits = 0;

  bool Has(uint8_t flag) const { return (bits & flag) == flag; }
  bool Drop() const { return Has(kDrop); }
  bool Sample() const { return Has(kSample); }
  bool Important() const { return Has(kImportant); }
  bool Audit() const { return Has(kAudit); }
  bool RateLimited() const { return Has(kRateLimited); }
  Result With(uint8_t flags) const { return Result{static_cast<uint8_t>(bits | flags)}; }
  Result Without(uint8_t flags) const { return Result{static_cast<uint8_t>(bits & ~flags)}; }
  // "[PASSTHROUGH]", or "[" + the names of the flags set, in the order DROP,
  // SAMPLE, IMPORTANT, AUDIT, RATELIMITED, joined by "|" + "]".
  std::string String() const;
  bool operator==(const Result&) const = default;
};

using Clock = std::chrono::system_clock;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(Clock::time_point now, query::QueryEvent& e, Result r) = 0;
  // A filter with nothing to do (the chain leaves it out).
  virtual bool IsDummy() const { return false; }
};

class DummyFilter : public Filter {
 public:
  Result Check(Clock::time_point, query::QueryEvent&, Result r) override { return r; }
  bool IsDummy() const override { return true; }
};

// Events that ran longer than the threshold (seconds) are important samples.
class LongRunningFilter : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;

 private:
  double threshold_;
};

// Only queries and executions with a text, outside cursors and explains,
// may give samples.
class EligibleFilter : public Filter {
 public:
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;
};

// Events with an error or warnings are important samples.
class ErrorFilter : public Filter {
 public:
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;
};

class DebugQueriesFilter : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// A matching blacklist drops; a whitelist that does not match drops.
class PatternFilter : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<RE2> whitelist_, blacklist_;
};

// Queries whose text matches the audit pattern: audited, at most one
// sample per second each.
class AuditFilter : public Filter {
 public:
  AuditFilter(std::unique_ptr<RE2> pattern, std::unique_ptr<lastseen32::Sketch> sampled)
      : pattern_(std::move(pattern)), sampled_(std::move(sampled)) {}
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<RE2> pattern_;
  std::unique_ptr<lastseen32::Sketch> sampled_;
  std::unordered_map<uint64_t, bool> audited_;
};

// A query seen again after d seconds is sampled with probability
// min(1, d / interval); a query first seen always.
class ProbabilityFilter : public Filter {
 public:
  // A uniform number in [0, 1).
  using Random = std::function<double()>;
  ProbabilityFilter(double interval, std::unique_ptr<lastseen32::Sketch> sketch, Random random)
      : interval_(interval), sketch_(std::move(sketch)), random_(std::move(random)) {}
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;

 private:
  double interval_;
  std::unique_ptr<lastseen32::Sketch> sketch_;
  Random random_;
  // Families the sketch holds at this very second, in slots by their id.
  // While the clock does not go back, the sketch's cells only take this
  // second from now on, so such a family's lookup gives this second again:
  // a family seen many times a second is looked up in the sketch once. A
  // clock that goes back empties the slots.
  struct ThisSecond {
    uint64_t id = 0;
    uint32_t second = 0;
  };
  std::array<ThisSecond, 256> thisSecond_{};
  uint32_t lastSecond_ = 0;
};

// Each minute at most `max` audited and `max` other important samples,
// and at most one important sample per minute of each query not audited.
class LimitFilter : public Filter {
 public:
  LimitFilter(uint32_t max, std::unique_ptr<lastseen32::Sketch> sampled)
      : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}
  Result Check(Clock::time_point now, query::QueryEvent& e, Result r) override;

 private:
  std::unique_ptr<lastseen32::Sketch> sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_, auditedRemaining_, max_;
};

// The default pseudo-random source: a uniform number in [0, 1), from a
// generator of the calling thread (safe from any thread, never locked).
double ProcessRandom();

// Constructors that may have nothing to do give a DummyFilter.
namespace pattern {
// Errors: "Invalid whitelist pattern: " / "Invalid blacklist pattern: " and
// the engine's text (the whitelist is compiled first).
std::unique_ptr<Filter> New(const std::string& whitelist, const std::string& blacklist,
                            Error* err);
}  // namespace pattern
namespace audit {
// Error: "Invalid audit pattern: " and the engine's text.
std::unique_ptr<Filter> New(const std::string& pattern, Error* err);
}  // namespace audit
namespace debug_queries {
std::unique_ptr<Filter> New(const std::unordered_map<uint64_t, bool>& ids);
}  // namespace debug_queries
namespace probability {
// A size the sketch does not support is refused ("NewSketch unsupported size").
std::unique_ptr<Filter> New(double interval, int sketchSize, Error* err,
                            ProbabilityFilter::Random random = ProcessRandom);
}  // namespace probability
namespace limit {
std::unique_ptr<Filter> New(int perMinute);
}  // namespace limit

class FilterChain {
 public:
  // The filters in order, without the absent ones and without every
  // DummyFilter.
  explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters);
  Result Check(Clock::time_point now, query::QueryEvent& e);
  const std::vector<std::unique_ptr<Filter>>& Filters() const { return filters_; }

 private:
  std::vector<std::unique_ptr<Filter>> filters_;
};

}  // namespace qv::analytics
