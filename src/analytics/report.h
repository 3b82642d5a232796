#pragma once
// The offline query report: the query events of one or more capture files
// gathered per query family, for a reader rather than for the aggregator.
//
// A family is what the per-second metrics call one (its action and query
// id), and it is counted by the same rules: an operation counts, and its
// time with it, when it is not the follow-up of a cursor (those add their
// rows only); rows, warnings and errors count for every operation. So the
// report's counts, errors and rows equal what the agent sends for the same
// file. Durations and times are the capture's own (packet time stamps).
//
// Memory: per family its texts, a latency sketch (latency_sketch.h, at most
// kMaxBuckets counters), at most kMaxDistinct clients and users (beyond that
// the count says "at least"), at most kMaxCodes error codes (the rest under
// "other"), and with `series` one counter per second of the capture in which
// the family ran. Nothing per operation.
//
// Not thread-safe: one thread adds the events and renders.
#include <cstdint>
#include <functional>
#include <string_view>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/latency_sketch.h"
#include "core/query_event.h"

namespace qv::analytics {

enum class ReportSort { kTime, kCount, kErrors, kRows };
enum class ReportFormat { kText, kJson, kCsv, kHtml };

struct ReportOptions {
  ReportSort sort = ReportSort::kTime;
  size_t top = 20;  // 0: every family
  ReportFormat format = ReportFormat::kText;
  bool series = false;  // a per-second count per family
  bool redact = false;  // examples show the family's text, never a value
  size_t width = 120;   // of the text form's lines (the ranked table's query is cut to it)
  // Operations counted as the per-second metrics count them (see
  // CountsAsOperation): longer than this.
  Duration minimumDuration{0};
};

// What the capture could not read (the capture loops' loss counters).
struct ReportLoss {
  uint64_t gapBytes = 0, droppedBytes = 0, corrupted = 0, unmatchedReplies = 0, overLimit = 0,
           midStream = 0, decompressFailed = 0, undecodableFrames = 0,
           unanswered = 0, truncatedBytes = 0;
  // The corrupted messages by the decoder's reason ("opcode", "payload", ...).
  std::map<std::string, uint64_t> corruptedByReason;
};

class Report {
 public:
  static constexpr size_t kMaxDistinct = 1024;
  static constexpr size_t kMaxCodes = 32;

  explicit Report(ReportOptions o) : o_(o) {}

  void Add(query::QueryEvent& e);
  void AddConnections(uint64_t n) { connections_ += n; }
  void AddFile(const std::string& name) { files_.push_back(name); }
  ReportLoss& Loss() { return loss_; }

  uint64_t Operations() const { return operations_; }
  size_t Families() const { return families_.size(); }

  // Writes the report in pieces (a family at a time), so that all families
  // of a large capture never sit in memory as text at once.
  void Write(const std::function<void(std::string_view)>& out) const;
  // The whole report as one text.
  std::string Render() const;

 private:
  struct Family {
    char action = 0;
    uint64_t id = 0;
    std::string digest, actionName, verb;
    std::set<std::string, std::less<>> databases;
    std::string example;  // the first full text seen (values included)
    uint64_t count = 0, cursorOps = 0, rows = 0, warnings = 0, errors = 0;
    uint64_t unmeasured = 0;  // counted operations no reply timed (not in the latencies)
    double totalNs = 0;
    LatencySketch latency;
    std::map<std::string, uint64_t> errorCodes;
    std::map<std::string, std::string> errorNames;  // code -> its name, where one was given
    // Operations per client, user and database, up to kMaxDistinct of each.
    std::map<std::string, uint64_t, std::less<>> clients, users, dbCounts, applications;
    bool clientsCapped = false, usersCapped = false;
    int64_t firstUs = 0, lastUs = 0;
    std::map<int64_t, uint32_t> perSecond;  // only with series
    std::map<int64_t, LatencySketch> latencyPerSecond;  // only with series: the timed operations
  };
  struct Key {
    char action;
    uint64_t id;
    bool operator==(const Key& o) const { return action == o.action && id == o.id; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.id ^ (uint64_t(k.action) << 56)); }
  };

  std::vector<const Family*> Ranked() const;
  void Text(const std::function<void(std::string_view)>& out) const;
  void Json(const std::function<void(std::string_view)>& out) const;
  void Csv(const std::function<void(std::string_view)>& out) const;
  void Html(const std::function<void(std::string_view)>& out) const;

  const ReportOptions o_;
  std::unordered_map<Key, Family, KeyHash> families_;
  std::vector<std::string> files_;
  ReportLoss loss_;
  uint64_t operations_ = 0, connections_ = 0;
  int64_t firstUs_ = 0, lastUs_ = 0;
  double totalNs_ = 0;
};

}  // namespace qv::analytics
