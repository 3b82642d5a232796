#pragma once
// From query events to telemetry: the fan-out that copies every event to
// several consumers, the per-group counters, and the per-second metrics task.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analytics/settings.h"
#include "core/channel.h"
#include "core/task_state.h"
#include "core/thread.h"
#include "core/query_event.h"
#include "telemetry/telemetry.h"

namespace qv::analytics {

using EventQueue = Channel<query::QueryEventRef>;

// Copies every event of `in` to `size` new queues of capacity `buffer`
// (waiting on full queues when `block`, else dropping), on a thread of its
// own, which is handed to `worker` (the caller joins it); closes them when
// `in` is closed and drained, and the thread then ends. Events it drops are
// added to *dropped (which outlives the thread).
std::vector<std::shared_ptr<EventQueue>> FanOut(EventQueue& in, int size, size_t buffer, bool block,
                                                std::atomic<uint64_t>* dropped, Thread* worker);

struct errorStat {
  std::string code;
  uint32_t count = 0;
};

struct familyStats {
  uint64_t Count = 0;
  int64_t Duration = 0;  // nanoseconds
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;

  void Accumulate(const query::QueryEvent& e, bool worthy, bool explain);
  void reset();
  // Nothing counted since the last sample, and not waiting to be sent.
  bool Idle() const { return Count == 0 && !touched; }

  // What the per-second sample needs to name the group without a search
  // (set by the metrics task): updated since the last sample; the family's
  // letter and id, or the group's name and its kind, or the tag.
  bool touched = false;
  bool emitNow = false;  // in the sample being built
  char family = 0;
  uint64_t id = 0;
  const std::string* name = nullptr;
  const void* owner = nullptr;
  const std::pair<std::string, std::string>* tag = nullptr;
  // Its metric names' common start, made at its first sample (the group's
  // identity above never changes).
  std::string metricBase;
  // metricBase's bytes 5 to 28 (after "host."; zero bytes past its end) as
  // three big-endian words: comparing them orders two groups as their
  // names would, unless all three are equal (then the names decide).
  uint64_t sortKey[3] = {0, 0, 0};

  // What Accumulate reads of an event, read once for all its groups.
  struct EventFacts {
    int64_t duration = 0;
    uint64_t affectedRows = 0;
    uint32_t warnings = 0;
    bool slow = false, badIndex = false, noIndex = false;
    std::string errorCode;  // the cleaned error, "" for none
    static EventFacts Of(const query::QueryEvent& e);
  };
};

// The per-second metrics' rules, for the views that count as they do (the
// report, top): an event belongs to the family of its action letter ('c',
// 'e', 'p' or 'q'; 0: none, also for a blacklisted event), and counts as an
// operation of it (its time included) unless it follows up a cursor or is
// not above `minimum` (MetricsSettings::minimumDuration); a close always
// counts.
char FamilyLetter(const query::QueryEvent& e);
bool CountsAsOperation(const query::QueryEvent& e, char letter, Duration minimum);

// Writes the group's specimens under `base` into the sample, counts
// multiplied by `scale`, and resets it.
void addSpecimens(const std::string& base, familyStats& stats, telemetry::Sample& sample,
                  uint64_t scale = 1);

// Check-in reporting of the tasks (the check-in table fills it in).
using CheckinFn = TaskStatusFn;

// The per-second query metrics task. Returns when `inbound` is closed (after
// emitting what the last, partial second accumulated), or in dry run after a
// 1-second tick carrying the zero time once the input closed.
void SampleMetrics(const MetricsSettings& settings, EventQueue& inbound,
                   Channel<telemetry::Sample>& outTelemetry, uint64_t hostID,
                   Channel<std::chrono::system_clock::time_point>& sec,
                   Channel<std::chrono::system_clock::time_point>& min, bool dryRun,
                   const CheckinFn& checkin = nullptr,
                   const std::atomic<uint64_t>* fanOutDropped = nullptr);

}  // namespace qv::analytics
