#include "analytics/top.h"

#include <algorithm>

#include <fmt/format.h>

#include "analytics/metrics.h"
#include "core/text.h"

namespace qv::analytics {

namespace {
// A duration for a narrow column: 850us, 12.3ms, 4.56s.
std::string Short(double ns) {
  if (ns < 1e6) return fmt::format("{:.0f}us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3g}ms", ns / 1e6);
  return fmt::format("{:.3g}s", ns / 1e9);
}
}  // namespace

const char* TopSortName(TopSort s) {
  switch (s) {
    case TopSort::kCount: return "count";
    case TopSort::kErrors: return "errors";
    case TopSort::kRows: return "rows";
    default: return "time";
  }
}

TopSort NextTopSort(TopSort s) {
  switch (s) {
    case TopSort::kTime: return TopSort::kCount;
    case TopSort::kCount: return TopSort::kErrors;
    case TopSort::kErrors: return TopSort::kRows;
    default: return TopSort::kTime;
  }
}

void TopTable::Add(query::QueryEvent& e) {
  const char letter = FamilyLetter(e);
  if (letter == 0) return;
  const auto facts = familyStats::EventFacts::Of(e);
  const bool worthy = CountsAsOperation(e, letter, minimum_);
  const uint64_t key = e.QueryID() ^ (uint64_t(static_cast<unsigned char>(letter)) << 56);
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, isNew] = families_.try_emplace(key);
  TopFamily& f = it->second;
  if (isNew) {
    f.action = letter;
    f.id = e.QueryID();
    f.text = e.Digest();
  }
  ++operations_;
  if (worthy) {
    ++f.calls;
    if (e.HasDuration()) {
      f.totalNs += static_cast<double>(facts.duration);
      f.latency.Add(static_cast<double>(facts.duration));
    }
  }
  f.rows += facts.affectedRows;
  if (!facts.errorCode.empty()) {
    ++f.errors;
    ++errors_;
  }
  if (!e.Application().empty() && f.applications.size() < 64) ++f.applications[std::string(e.Application())];
}

TopSnapshot TopTable::Take() {
  TopSnapshot s;
  std::lock_guard<std::mutex> lock(mu_);
  s.families.reserve(families_.size());
  for (auto& [k, f] : families_) s.families.push_back(std::move(f));
  families_.clear();
  s.operations = operations_;
  s.errors = errors_;
  operations_ = errors_ = 0;
  return s;
}

std::vector<TopFamily> RankTop(const TopSnapshot& s, TopSort sort, bool byApplication) {
  std::vector<TopFamily> out;
  if (byApplication) {
    std::map<std::string, TopFamily> apps;
    for (const auto& f : s.families) {
      // A family's figures go to its applications in proportion to their
      // operations; one without a name is "(unnamed)".
      uint64_t named = 0;
      for (const auto& [a, n] : f.applications) named += n;
      auto share = [&](const std::string& name, double part) {
        TopFamily& t = apps[name];
        t.text = name;
        t.calls += static_cast<uint64_t>(static_cast<double>(f.calls) * part + 0.5);
        t.errors += static_cast<uint64_t>(static_cast<double>(f.errors) * part + 0.5);
        t.rows += static_cast<uint64_t>(static_cast<double>(f.rows) * part + 0.5);
        t.totalNs += f.totalNs * part;
        t.latency.Merge(f.latency);
      };
      if (named == 0) {
        share("(unnamed)", 1);
        continue;
      }
      for (const auto& [a, n] : f.applications) share(a, static_cast<double>(n) / static_cast<double>(named));
    }
    for (auto& [name, f] : apps) out.push_back(std::move(f));
  } else {
    out = s.families;
  }
  auto key = [sort](const TopFamily& f) -> double {
    switch (sort) {
      case TopSort::kCount: return static_cast<double>(f.calls);
      case TopSort::kErrors: return static_cast<double>(f.errors);
      case TopSort::kRows: return static_cast<double>(f.rows);
      default: return f.totalNs;
    }
  };
  std::stable_sort(out.begin(), out.end(), [&](const TopFamily& a, const TopFamily& b) {
    if (key(a) != key(b)) return key(a) > key(b);
    return a.text < b.text;
  });
  return out;
}

std::vector<std::string> TopLines(const std::vector<TopFamily>& ranked, double seconds, size_t width,
                                  size_t maxLines) {
  std::vector<std::string> out;
  const std::string head = fmt::format("{:>4} {:>6} {:>7} {:>8} {:>8} {:>8} {:>7} {:>8}  ", "#", "time%", "calls",
                                       "ops/s", "mean", "p99", "err/s", "rows/s");
  out.push_back(CutText(head + "query", width));
  double total = 0;
  for (const auto& f : ranked) total += f.totalNs;
  const double secs = seconds > 0 ? seconds : 1;
  size_t rank = 0;
  for (const auto& f : ranked) {
    if (out.size() > maxLines) break;
    const uint64_t timed = f.latency.Count();
    std::string line = fmt::format(
        "{:>4} {:>5.1f}% {:>7} {:>8.1f} {:>8} {:>8} {:>7.1f} {:>8.1f}  ", ++rank, total > 0 ? 100 * f.totalNs / total : 0,
        f.calls, static_cast<double>(f.calls) / secs, timed ? Short(f.totalNs / static_cast<double>(timed)) : "-",
        timed ? Short(f.latency.Quantile(0.99)) : "-", static_cast<double>(f.errors) / secs,
        static_cast<double>(f.rows) / secs);
    out.push_back(CutText(line + (f.text.empty() ? "(no text)" : f.text), width));
  }
  return out;
}

}  // namespace qv::analytics
