#pragma once
// The live view's table: query events gathered per family over one refresh
// interval, then taken whole for display and started afresh. A family is
// what the report and the per-second metrics call one (its action and query
// id), counted by the same rules: an operation counts, and its time with it,
// unless it follows up a cursor; rows and errors count for every operation.
//
// Thread-safe: the decoding side adds while the display side takes.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/latency_sketch.h"
#include "core/query_event.h"

namespace qv::analytics {

enum class TopSort { kTime, kCount, kErrors, kRows };
// "time", "count", "errors", "rows".
const char* TopSortName(TopSort s);
// The next sort of the cycle time, count, errors, rows, time, ...
TopSort NextTopSort(TopSort s);

struct TopFamily {
  char action = 0;
  uint64_t id = 0;
  std::string text;
  uint64_t calls = 0, errors = 0, rows = 0;
  double totalNs = 0;
  LatencySketch latency;  // the operations a reply timed
  std::map<std::string, uint64_t> applications;
};

struct TopSnapshot {
  std::vector<TopFamily> families;
  uint64_t operations = 0, errors = 0;
};

class TopTable {
 public:
  // Operations counted as the per-second metrics count them: longer than
  // `minimum` (see CountsAsOperation).
  explicit TopTable(Duration minimum = Duration(0)) : minimum_(minimum) {}
  void Add(query::QueryEvent& e);
  // The interval's families, and a fresh interval.
  TopSnapshot Take();

 private:
  const Duration minimum_;
  std::mutex mu_;
  std::unordered_map<uint64_t, TopFamily> families_;  // by action and id
  uint64_t operations_ = 0, errors_ = 0;
};

// The snapshot's families in the order of `sort`, most first; with
// byApplication, one line per application instead (its calls, errors, rows
// and time over all families).
std::vector<TopFamily> RankTop(const TopSnapshot& s, TopSort sort, bool byApplication);

// The column header and one line per family (at most `maxLines`), each cut
// to `width`: rank, share of time, calls, operations/s, mean and p99 latency,
// errors/s, rows/s, text.
std::vector<std::string> TopLines(const std::vector<TopFamily>& ranked, double seconds, size_t width,
                                  size_t maxLines);

}  // namespace qv::analytics
