#include "analytics/report.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/metrics.h"
#include "analytics/settings.h"
#include "core/text.h"

namespace qv::analytics {

namespace {

// " (by reason: opcode 3, payload 1)" after the count of corrupted
// messages, or nothing when none was.
std::string CorruptedReasons(const ReportLoss& loss) {
  if (loss.corruptedByReason.empty()) return "";
  std::string out = " (by reason:";
  const char* sep = " ";
  for (const auto& [reason, n] : loss.corruptedByReason) {
    out += fmt::format("{}{} {}", sep, reason, n);
    sep = ", ";
  }
  return out + ")";
}

int64_t MicrosOf(query::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// 2024-05-01T12:00:01.123Z
std::string Iso(int64_t us) {
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  if (us < 0 && us % 1000000 != 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const int64_t ms = ((us % 1000000) + 1000000) % 1000000 / 1000;
  return fmt::format("{}.{:03d}Z", buf, ms);
}

// A duration for reading: 850 us, 12.3 ms, 4.56 s.
std::string Human(double ns) {
  if (ns < 1e3) return fmt::format("{:.0f} ns", ns);
  if (ns < 1e6) return fmt::format("{:.3g} us", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3g} ms", ns / 1e6);
  return fmt::format("{:.3g} s", ns / 1e9);
}

std::string Id(uint64_t id) { return fmt::format("{:016x}", id); }

std::string Joined(const std::set<std::string, std::less<>>& s) {
  std::string out;
  for (const auto& v : s) {
    if (!out.empty()) out += ",";
    out += v;
  }
  return out;
}

std::string SortName(ReportSort s) {
  switch (s) {
    case ReportSort::kCount: return "count";
    case ReportSort::kErrors: return "errors";
    case ReportSort::kRows: return "rows";
    default: return "time";
  }
}

// A CSV field, quoted when it must be.
std::string Field(const std::string& v) {
  if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Notes a value among a family's distinct ones: looked up without a copy
// (most operations repeat a value already seen), kept up to kMaxDistinct;
// `capped` (if given) is set when one more could not be kept.
void Distinct(std::set<std::string, std::less<>>& seen, bool* capped, std::string_view v) {
  if (v.empty() || seen.contains(v)) return;
  if (seen.size() < Report::kMaxDistinct) {
    seen.emplace(v);
  } else if (capped) {
    *capped = true;
  }
}

// The same, counting each value's operations.
void Counted(std::map<std::string, uint64_t, std::less<>>& seen, bool* capped, std::string_view v) {
  if (v.empty()) return;
  if (auto it = seen.find(v); it != seen.end()) {
    ++it->second;
  } else if (seen.size() < Report::kMaxDistinct) {
    seen.emplace(v, 1);
  } else if (capped) {
    *capped = true;
  }
}

// The n values with the most operations, most first (ties by name).
std::vector<std::pair<std::string, uint64_t>> Top(const std::map<std::string, uint64_t, std::less<>>& m,
                                                  size_t n) {
  std::vector<std::pair<std::string, uint64_t>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (v.size() > n) v.resize(n);
  return v;
}

std::string TopText(const std::map<std::string, uint64_t, std::less<>>& m) {
  std::string out;
  for (const auto& [name, n] : Top(m, 5)) out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", name, n);
  return out.empty() ? "-" : out;
}


}  // namespace

void Report::Add(query::QueryEvent& e) {
  const char letter = FamilyLetter(e);
  if (letter == 0) return;
  const std::string& action = e.Action();
  const auto facts = familyStats::EventFacts::Of(e);
  bool explain = false;
  for (const auto& t : e.Tags()) {
    if (t.Name == "qvopts" && t.Value == "sampleexplain") explain = true;
  }
  const bool worthy = CountsAsOperation(e, letter, o_.minimumDuration);
  auto [slot, isNew] = families_.try_emplace(Key{letter, e.QueryID()});
  Family& f = slot->second;
  const int64_t at = MicrosOf(e.GetTimestamp());
  if (isNew) {
    f.action = letter;
    f.id = e.QueryID();
    f.digest = e.Digest();
    f.actionName = action;
    f.verb = e.Verb();
    f.firstUs = f.lastUs = at;
    // The first full text seen; rendered once per family.
    f.example = o_.redact ? e.Digest() : e.Text();
  }
  f.firstUs = std::min(f.firstUs, at);
  f.lastUs = std::max(f.lastUs, at);
  if (operations_ == 0) firstUs_ = lastUs_ = at;
  firstUs_ = std::min(firstUs_, at);
  lastUs_ = std::max(lastUs_, at);
  ++operations_;
  if (worthy) {
    ++f.count;
    if (e.HasDuration()) {
      const double ns = static_cast<double>(facts.duration);
      f.totalNs += ns;
      totalNs_ += ns;
      f.latency.Add(ns);
      if (o_.series) f.latencyPerSecond[at / 1000000].Add(ns);
    } else {
      // No reply timed it: counted, but no latency of 0 in the figures.
      ++f.unmeasured;
    }
    if (o_.series) ++f.perSecond[at / 1000000];
  } else {
    ++f.cursorOps;
  }
  f.rows += facts.affectedRows;
  std::string_view origin = e.Origin();
  if (size_t colon = origin.rfind(':'); colon != std::string_view::npos) origin = origin.substr(0, colon);
  Distinct(f.databases, nullptr, e.Database());
  Counted(f.dbCounts, nullptr, e.Database());
  Counted(f.clients, &f.clientsCapped, origin);
  Counted(f.users, &f.usersCapped, e.User());
  Counted(f.applications, nullptr, e.Application());
  if (explain) return;
  f.warnings += facts.warnings;
  if (facts.errorCode.empty()) return;
  ++f.errors;
  auto it = f.errorCodes.find(facts.errorCode);
  if (it != f.errorCodes.end()) {
    ++it->second;
  } else if (f.errorCodes.size() < kMaxCodes) {
    f.errorCodes.emplace(facts.errorCode, 1);
    if (!e.ErrorName().empty()) f.errorNames.emplace(facts.errorCode, e.ErrorName());
  } else {
    ++f.errorCodes["other"];
  }
}

std::vector<const Report::Family*> Report::Ranked() const {
  std::vector<const Family*> all;
  all.reserve(families_.size());
  for (const auto& [k, f] : families_) all.push_back(&f);
  auto key = [&](const Family* f) -> double {
    switch (o_.sort) {
      case ReportSort::kCount: return static_cast<double>(f->count);
      case ReportSort::kErrors: return static_cast<double>(f->errors);
      case ReportSort::kRows: return static_cast<double>(f->rows);
      default: return f->totalNs;
    }
  };
  // Largest first; ties by count, then by id, so the order is stable.
  std::sort(all.begin(), all.end(), [&](const Family* a, const Family* b) {
    const double ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    if (a->count != b->count) return a->count > b->count;
    if (a->id != b->id) return a->id < b->id;
    return a->action < b->action;
  });
  if (o_.top > 0 && all.size() > o_.top) all.resize(o_.top);
  return all;
}

void Report::Write(const std::function<void(std::string_view)>& out) const {
  switch (o_.format) {
    case ReportFormat::kJson: return Json(out);
    case ReportFormat::kCsv: return Csv(out);
    case ReportFormat::kHtml: return Html(out);
    default: return Text(out);
  }
}

std::string Report::Render() const {
  std::string all;
  Write([&](std::string_view piece) { all.append(piece); });
  return all;
}

void Report::Text(const std::function<void(std::string_view)>& emit) const {
  std::string out;
  const double span = static_cast<double>(lastUs_ - firstUs_) / 1e6;
  out += fmt::format("qv-mongo-query report: {} file{}, {} operations in {} families over {:.3f} s",
                     files_.size(), files_.size() == 1 ? "" : "s", operations_, families_.size(), span);
  if (operations_ > 0) out += fmt::format(" ({} to {})", Iso(firstUs_), Iso(lastUs_));
  if (operations_ == 0) {
    out += "\nno MongoDB operations found: does --binding name the servers' address and port?";
  }
  // The overall line, then one line per family, then a block per family.
  out += fmt::format("\noverall: {} operations, {} families, {:.3f} s, total time {}, {:.1f} ops/s\n",
                     operations_, families_.size(), span, Human(totalNs_),
                     span > 0 ? static_cast<double>(operations_) / span : 0.0);
  const std::vector<const Family*> ranked = Ranked();
  out += fmt::format("\ntop {} by {} (latency percentiles within {:g}%)\n",
                     o_.top == 0 ? families_.size() : std::min(o_.top, families_.size()),
                     SortName(o_.sort), LatencySketch::kRelativeError * 100);
  if (!ranked.empty()) {
    const std::string head = fmt::format("{:>4}  {:<16}  {:>9}  {:>6}  {:>8}  {:>9}  {:>9}  {:>6}  ", "rank",
                                         "family", "time", "share", "calls", "mean", "p95", "errors");
    const size_t room = o_.width > head.size() + 10 ? o_.width - head.size() : 10;
    out += "\n" + head + "query\n";
    int r = 0;
    for (const Family* f : ranked) {
      const uint64_t timed = f->latency.Count();
      const double share = totalNs_ > 0 ? 100 * f->totalNs / totalNs_ : 0;
      out += fmt::format("{:>4}  {:<16}  {:>9}  {:>5.1f}%  {:>8}  {:>9}  {:>9}  {:>6}  {}\n", ++r, Id(f->id),
                         Human(f->totalNs), share, f->count,
                         timed ? Human(f->totalNs / static_cast<double>(timed)) : "-",
                         timed ? Human(f->latency.Quantile(0.95)) : "-", f->errors,
                         CutText(f->digest.empty() ? "(no text)" : f->digest, room, "..."));
    }
  }
  emit(out);
  out.clear();
  int rank = 0;
  for (const Family* f : ranked) {
    ++rank;
    const double share = totalNs_ > 0 ? 100 * f->totalNs / totalNs_ : 0;
    out += fmt::format("\n#{} {}\n", rank, f->digest.empty() ? "(no text)" : f->digest);
    out += fmt::format("   id {}  {}/{}  db {}\n", Id(f->id), f->actionName, f->verb,
                       f->databases.empty() ? "-" : Joined(f->databases));
    // Latencies are those of the operations a reply timed; the others are
    // counted beside them.
    const uint64_t timed = f->latency.Count();
    auto human = [&](double ns) { return timed ? Human(ns) : std::string("-"); };
    out += fmt::format("   count {}  time {} ({:.1f}%)  mean {}{}\n", f->count, Human(f->totalNs), share,
                       human(timed ? f->totalNs / static_cast<double>(timed) : 0),
                       f->unmeasured ? fmt::format("  ({} without a reply to time them)", f->unmeasured)
                                     : std::string());
    out += fmt::format("   p50 {}  p95 {}  p99 {}  max {}\n", human(f->latency.Quantile(0.5)),
                       human(f->latency.Quantile(0.95)), human(f->latency.Quantile(0.99)),
                       human(f->latency.Max()));
    std::string errors;
    for (const auto& [code, n] : f->errorCodes) {
      auto name = f->errorNames.find(code);
      errors += fmt::format("{}{}{}{}: {}", errors.empty() ? " (" : ", ", code,
                            name == f->errorNames.end() ? "" : " ",
                            name == f->errorNames.end() ? "" : name->second, n);
    }
    if (!errors.empty()) errors += ")";
    out += fmt::format("   rows {}  errors {}{}  warnings {}", f->rows, f->errors, errors, f->warnings);
    if (f->cursorOps) out += fmt::format("  cursor follow-ups {}", f->cursorOps);
    out += fmt::format("\n   clients {}{}  users {}{}  first {}  last {}\n", f->clients.size(),
                       f->clientsCapped ? "+" : "", f->users.size(), f->usersCapped ? "+" : "",
                       Iso(f->firstUs), Iso(f->lastUs));
    out += fmt::format("   top clients: {}\n   top users: {}\n   top databases: {}\n", TopText(f->clients),
                       TopText(f->users), TopText(f->dbCounts));
    if (!f->applications.empty()) out += fmt::format("   top applications: {}\n", TopText(f->applications));
    out += fmt::format("   example: {}\n", f->example.empty() ? "(no text)" : f->example);
    if (o_.series) {
      out += "   per second:";
      for (const auto& [sec, n] : f->perSecond) out += fmt::format(" {}={}", Iso(sec * 1000000), n);
      out += "\n";
    }
    emit(out);
    out.clear();
  }
  out += fmt::format("\ntotals: operations {}, families {}, connections {}, time {}\n", operations_,
                     families_.size(), connections_, Human(totalNs_));
  out += fmt::format(
      "not read: {} bytes never seen, {} bytes over the memory bound, {} bytes of messages cut off "
      "by their connection's end, {} corrupted messages{}, {} "
      "messages read from their head only, {} compressed messages that did not decompress, {} "
      "unmatched replies, {} requests unanswered at their connection's end, {} connections first "
      "seen mid-stream, {} undecodable frames\n",
      loss_.gapBytes, loss_.droppedBytes, loss_.truncatedBytes, loss_.corrupted, CorruptedReasons(loss_),
      loss_.overLimit, loss_.decompressFailed,
      loss_.unmatchedReplies, loss_.unanswered, loss_.midStream, loss_.undecodableFrames);
  emit(out);
}

namespace {
// The latency histogram's bins, in nanoseconds: below 10 us, then 1-2-5 steps
// up to 10 s and beyond.
const std::vector<double>& HistogramEdges() {
  static const std::vector<double> edges = {0,   1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6, 2e6, 5e6,
                                            1e7, 2e7, 5e7, 1e8, 2e8, 5e8, 1e9, 2e9, 5e9, 1e10};
  return edges;
}
// A bin's label: "<10 us", "10-20 us", ..., ">=10 s".
std::string BinLabel(size_t k) {
  const auto& e = HistogramEdges();
  auto unit = [](double ns) {
    if (ns >= 1e9) return fmt::format("{:g} s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{:g} ms", ns / 1e6);
    return fmt::format("{:g} us", ns / 1e3);
  };
  if (k == 0) return "<" + unit(e[1]);
  if (k + 2 == e.size()) return ">=" + unit(e[k]);
  return unit(e[k]) + "-" + unit(e[k + 1]);
}
nlohmann::json HistogramJson(const LatencySketch& s) {
  const auto& e = HistogramEdges();
  const auto counts = s.Binned(e);
  nlohmann::json out = nlohmann::json::array();
  for (size_t k = 0; k < counts.size(); ++k) {
    out.push_back({{"label", BinLabel(k)}, {"fromSeconds", e[k] / 1e9}, {"count", counts[k]}});
  }
  return out;
}
// The top five as [{"name", "count"}].
nlohmann::json TopJson(const std::map<std::string, uint64_t, std::less<>>& m) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, n] : Top(m, 5)) out.push_back({{"name", name}, {"count", n}});
  return out;
}
// A latency figure in seconds, or null when no operation was timed.
nlohmann::json Seconds(uint64_t timed, double ns) {
  if (timed == 0) return nullptr;
  return ns / 1e9;
}
// The same for a CSV field: empty when nothing was timed.
std::string CsvSeconds(uint64_t timed, double ns) {
  return timed == 0 ? std::string() : fmt::format("{:.9f}", ns / 1e9);
}
}  // namespace

void Report::Json(const std::function<void(std::string_view)>& emit) const {
  using nlohmann::json;
  // The document without its families, then the families one per line.
  json doc = {
      {"schema", "qv-mongo-query-report/1"},
      {"files", files_},
      {"sort", SortName(o_.sort)},
      {"top", o_.top},
      {"percentileRelativeError", LatencySketch::kRelativeError},
      {"totals",
       {{"operations", operations_},
        {"families", families_.size()},
        {"connections", connections_},
        {"first", operations_ ? Iso(firstUs_) : ""},
        {"last", operations_ ? Iso(lastUs_) : ""},
        {"spanSeconds", static_cast<double>(lastUs_ - firstUs_) / 1e6},
        {"timeSeconds", totalNs_ / 1e9}}},
      {"notRead",
       {{"gapBytes", loss_.gapBytes},
        {"droppedBytes", loss_.droppedBytes},
        {"truncatedBytes", loss_.truncatedBytes},
        {"corruptedMessages", loss_.corrupted},
        {"headOnlyMessages", loss_.overLimit},
        {"decompressFailed", loss_.decompressFailed},
        {"unmatchedReplies", loss_.unmatchedReplies},
        {"unansweredRequests", loss_.unanswered},
        {"midStreamConnections", loss_.midStream},
        {"undecodableFrames", loss_.undecodableFrames}}},
  };
  if (!loss_.corruptedByReason.empty()) doc["notRead"]["corruptedByReason"] = loss_.corruptedByReason;
  std::string head = doc.dump();
  head.pop_back();  // its closing brace
  emit(head + ",\"families\":[");
  bool first = true;
  for (const Family* f : Ranked()) {
    json codes = json::object();
    for (const auto& [code, n] : f->errorCodes) codes[code] = n;
    json fam = {
        {"id", Id(f->id)},
        {"digest", f->digest},
        {"action", f->actionName},
        {"verb", f->verb},
        {"databases", f->databases},
        {"count", f->count},
        {"cursorFollowUps", f->cursorOps},
        {"totalSeconds", f->totalNs / 1e9},
        {"unmeasured", f->unmeasured},
        {"meanSeconds", Seconds(f->latency.Count(), f->totalNs / static_cast<double>(std::max<uint64_t>(1, f->latency.Count())))},
        {"p50Seconds", Seconds(f->latency.Count(), f->latency.Quantile(0.5))},
        {"p95Seconds", Seconds(f->latency.Count(), f->latency.Quantile(0.95))},
        {"p99Seconds", Seconds(f->latency.Count(), f->latency.Quantile(0.99))},
        {"maxSeconds", Seconds(f->latency.Count(), f->latency.Max())},
        {"errors", f->errors},
        {"errorCodes", codes},
        {"errorNames", f->errorNames},
        {"warnings", f->warnings},
        {"rows", f->rows},
        {"example", f->example},
        {"topClients", TopJson(f->clients)},
        {"topUsers", TopJson(f->users)},
        {"topDatabases", TopJson(f->dbCounts)},
        {"topApplications", TopJson(f->applications)},
        {"histogram", HistogramJson(f->latency)},
        {"clients", f->clients.size()},
        {"clientsAtLeast", f->clientsCapped},
        {"users", f->users.size()},
        {"usersAtLeast", f->usersCapped},
        {"first", Iso(f->firstUs)},
        {"last", Iso(f->lastUs)},
    };
    if (o_.series) {
      json series = json::array();
      for (const auto& [sec, n] : f->perSecond) {
        auto lat = f->latencyPerSecond.find(sec);
        const uint64_t timed = lat == f->latencyPerSecond.end() ? 0 : lat->second.Count();
        series.push_back({{"second", sec},
                          {"time", Iso(sec * 1000000)},
                          {"count", n},
                          {"p50Seconds", Seconds(timed, timed ? lat->second.Quantile(0.5) : 0)},
                          {"p99Seconds", Seconds(timed, timed ? lat->second.Quantile(0.99) : 0)}});
      }
      fam["series"] = series;
    }
    emit((first ? "\n" : ",\n") + fam.dump());
    first = false;
  }
  emit("\n]}\n");
}


void Report::Csv(const std::function<void(std::string_view)>& emit) const {
  std::string out =
      "rank,id,action,verb,databases,count,unmeasured,total_s,mean_s,p50_s,p95_s,p99_s,max_s,errors,"
      "warnings,rows,clients,users,first,last,digest\n";
  int rank = 0;
  for (const Family* f : Ranked()) {
    const uint64_t timed = f->latency.Count();
    out += fmt::format("{},{},{},{},{},{},{},{:.9f},{},{},{},{},{},{},{},{},{},{},{},{},{}\n",
                       ++rank, Id(f->id), Field(f->actionName), Field(f->verb),
                       Field(Joined(f->databases)), f->count, f->unmeasured, f->totalNs / 1e9,
                       CsvSeconds(timed, f->totalNs / static_cast<double>(std::max<uint64_t>(1, timed))),
                       CsvSeconds(timed, f->latency.Quantile(0.5)), CsvSeconds(timed, f->latency.Quantile(0.95)),
                       CsvSeconds(timed, f->latency.Quantile(0.99)), CsvSeconds(timed, f->latency.Max()), f->errors,
                       f->warnings, f->rows, f->clients.size(), f->users.size(), Iso(f->firstUs),
                       Iso(f->lastUs), Field(f->digest));
    emit(out);
    out.clear();
  }
  if (o_.series) {
    out += "\nid,action,second,count\n";
    for (const Family* f : Ranked()) {
      for (const auto& [sec, n] : f->perSecond) {
        out += fmt::format("{},{},{},{}\n", Id(f->id), Field(f->actionName), sec, n);
      }
      emit(out);
      out.clear();
    }
  }
  emit(out);
}

namespace {

// Text for HTML element content and attribute values.
std::string Esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A bar chart as inline SVG: one bar per (label, value), each carrying its
// value in data-value (and in its title, shown on hover); labels under the
// bars when they fit. Scales to its container's width.
std::string SvgBars(const std::string& title, const std::vector<std::pair<std::string, double>>& bars,
                    const std::string& unit) {
  const double w = 640, h = 180, top = 10, bottom = 40, left = 48;
  double max = 0;
  for (const auto& b : bars) max = std::max(max, b.second);
  std::string out = fmt::format(
      "<svg class=\"chart\" viewBox=\"0 0 {:g} {:g}\" role=\"img\" aria-label=\"{}\"><title>{}</title>\n", w, h,
      Esc(title), Esc(title));
  out += fmt::format("<line x1=\"{:g}\" y1=\"{:g}\" x2=\"{:g}\" y2=\"{:g}\" class=\"axis\"/>\n", left, h - bottom,
                     w, h - bottom);
  out += fmt::format("<text x=\"{:g}\" y=\"{:g}\" class=\"tick\" text-anchor=\"end\">{:g}</text>\n", left - 4,
                     top + 8, max);
  out += fmt::format("<text x=\"{:g}\" y=\"{:g}\" class=\"tick\" text-anchor=\"end\">0</text>\n", left - 4,
                     h - bottom);
  const size_t n = std::max<size_t>(bars.size(), 1);
  const double slot = (w - left) / static_cast<double>(n);
  const size_t labelEvery = std::max<size_t>(1, static_cast<size_t>(std::ceil(60.0 / slot)));
  for (size_t i = 0; i < bars.size(); ++i) {
    const double v = bars[i].second;
    const double bh = max > 0 ? (h - top - bottom) * v / max : 0;
    const double x = left + slot * static_cast<double>(i) + slot * 0.1;
    out += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" data-label=\"{}\" data-value=\"{:g}\">"
        "<title>{}: {:g}{}</title></rect>\n",
        x, h - bottom - bh, slot * 0.8, bh, Esc(bars[i].first), v, Esc(bars[i].first), v, Esc(unit));
    if (i % labelEvery == 0) {
      out += fmt::format("<text x=\"{:.1f}\" y=\"{:g}\" class=\"tick\" text-anchor=\"middle\">{}</text>\n",
                         x + slot * 0.4, h - bottom + 14, Esc(bars[i].first));
    }
  }
  return out + "</svg>\n";
}

// Lines over time as inline SVG: one polyline per series, each point a
// circle carrying its value in data-value (and data-series); the labels
// under the points when they fit.
std::string SvgLines(const std::string& title, const std::vector<std::string>& labels,
                     const std::vector<std::pair<std::string, std::vector<double>>>& series) {
  const double w = 640, h = 180, top = 10, bottom = 40, left = 48, right = 60;
  double max = 0;
  for (const auto& s : series) {
    for (double v : s.second) max = std::max(max, v);
  }
  std::string out = fmt::format(
      "<svg class=\"chart\" viewBox=\"0 0 {:g} {:g}\" role=\"img\" aria-label=\"{}\"><title>{}</title>\n", w, h,
      Esc(title), Esc(title));
  out += fmt::format("<line x1=\"{:g}\" y1=\"{:g}\" x2=\"{:g}\" y2=\"{:g}\" class=\"axis\"/>\n", left, h - bottom,
                     w - right, h - bottom);
  out += fmt::format("<text x=\"{:g}\" y=\"{:g}\" class=\"tick\" text-anchor=\"end\">{:.3g}</text>\n", left - 4,
                     top + 8, max);
  const size_t n = std::max<size_t>(labels.size(), 1);
  const double step = n > 1 ? (w - left - right) / static_cast<double>(n - 1) : 0;
  auto x = [&](size_t i) { return n > 1 ? left + step * static_cast<double>(i) : (left + w - right) / 2; };
  auto y = [&](double v) { return max > 0 ? h - bottom - (h - top - bottom) * v / max : h - bottom; };
  const char* const styles[] = {"line1", "line2", "line3"};
  for (size_t s = 0; s < series.size(); ++s) {
    const auto& [name, values] = series[s];
    std::string points;
    for (size_t i = 0; i < values.size(); ++i) points += fmt::format("{}{:.1f},{:.1f}", i ? " " : "", x(i), y(values[i]));
    out += fmt::format("<polyline class=\"{}\" points=\"{}\"/>\n", styles[s % 3], points);
    for (size_t i = 0; i < values.size(); ++i) {
      out += fmt::format(
          "<circle class=\"{}\" cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"3\" data-series=\"{}\" data-value=\"{:g}\">"
          "<title>{} {}: {:g}</title></circle>\n",
          styles[s % 3], x(i), y(values[i]), Esc(name), values[i], Esc(name), Esc(labels[i]), values[i]);
    }
    if (!values.empty()) {
      out += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"tick\">{}</text>\n", x(values.size() - 1) + 6,
                         y(values.back()) + 3, Esc(name));
    }
  }
  const size_t labelEvery = std::max<size_t>(1, static_cast<size_t>(std::ceil(60.0 / std::max(step, 1.0))));
  for (size_t i = 0; i < labels.size(); i += labelEvery) {
    out += fmt::format("<text x=\"{:.1f}\" y=\"{:g}\" class=\"tick\" text-anchor=\"middle\">{}</text>\n", x(i),
                       h - bottom + 14, Esc(labels[i]));
  }
  return out + "</svg>\n";
}

}  // namespace

void Report::Html(const std::function<void(std::string_view)>& emit) const {
  const double span = static_cast<double>(lastUs_ - firstUs_) / 1e6;
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>qv-mongo-query report</title>\n<style>\n"
      "body{font-family:system-ui,sans-serif;margin:1em auto;max-width:72em;padding:0 1em;color:#222}\n"
      "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:2em;word-break:break-all}\n"
      "table{border-collapse:collapse;width:100%;font-size:.9em}th,td{padding:.2em .5em;text-align:right;"
      "border-bottom:1px solid #ddd;vertical-align:top}th{background:#f4f4f4}\n"
      "td,th{white-space:nowrap}td.q,th.q{text-align:left;white-space:normal;word-break:break-all;min-width:14em}"
      "code{word-break:break-all}.scroll{overflow-x:auto}\n"
      ".chart{width:100%;max-width:40em;height:auto;display:block;margin:.5em 0}.chart rect{fill:#3a6ea5}"
      ".chart .axis{stroke:#888}.chart .tick{font-size:10px;fill:#555}"
      ".chart polyline{fill:none;stroke-width:2}.chart .line1{stroke:#3a6ea5;fill:#3a6ea5}"
      ".chart .line2{stroke:#c0504d;fill:#c0504d}.chart polyline.line1,.chart polyline.line2{fill:none}\n"
      "dl{display:grid;grid-template-columns:max-content auto;gap:.1em 1em}dt{color:#555}dd{margin:0}\n"
      "@media (max-width:40em){.wide{display:none}}\n"
      "@media print{body{max-width:none}section{page-break-inside:avoid}a{color:inherit;text-decoration:none}}\n"
      "</style>\n</head>\n<body>\n";
  out += "<h1>qv-mongo-query report</h1>\n";
  out += fmt::format("<p class=\"overall\">{} operation{} in {} famil{} over {:.3f} s{}; total time {}, {:.1f} ops/s; "
                     "{} connection{}.</p>\n",
                     operations_, operations_ == 1 ? "" : "s", families_.size(), families_.size() == 1 ? "y" : "ies",
                     span, operations_ ? " (" + Iso(firstUs_) + " to " + Iso(lastUs_) + ")" : std::string(),
                     Human(totalNs_), span > 0 ? static_cast<double>(operations_) / span : 0.0, connections_,
                     connections_ == 1 ? "" : "s");
  if (operations_ == 0) {
    out += "<p>No MongoDB operations found: does --binding name the servers' address and port?</p>\n";
  }
  const auto ranked = Ranked();
  out += fmt::format("<h2>Top {} by {}</h2>\n<div class=\"scroll\"><table class=\"ranked\">\n<tr><th>#</th>"
                     "<th class=\"wide\">family</th><th>time</th><th class=\"wide\">share</th><th>calls</th>"
                     "<th class=\"wide\">mean</th><th>p95</th><th>errors</th><th class=\"q\">query</th></tr>\n",
                     ranked.size(), SortName(o_.sort));
  int rank = 0;
  for (const Family* f : ranked) {
    const uint64_t timed = f->latency.Count();
    out += fmt::format(
        "<tr><td>{}</td><td class=\"wide\"><code>{}</code></td><td>{}</td><td class=\"wide\">{:.1f}%</td><td>{}</td>"
        "<td class=\"wide\">{}</td>"
        "<td>{}</td><td>{}</td><td class=\"q\"><a href=\"#f{}{}\"><code>{}</code></a></td></tr>\n",
        ++rank, Id(f->id), Human(f->totalNs), totalNs_ > 0 ? 100 * f->totalNs / totalNs_ : 0, f->count,
        timed ? Human(f->totalNs / static_cast<double>(timed)) : "-", timed ? Human(f->latency.Quantile(0.95)) : "-",
        f->errors, f->action, Id(f->id), Esc(f->digest.empty() ? "(no text)" : f->digest));
  }
  out += "</table></div>\n";
  emit(out);
  out.clear();
  rank = 0;
  for (const Family* f : ranked) {
    ++rank;
    const uint64_t timed = f->latency.Count();
    auto human = [&](double ns) { return timed ? Human(ns) : std::string("-"); };
    // A family is its action and id (a query and the follow-ups of its
    // cursor share the id).
    const std::string key = std::string(1, f->action) + Id(f->id);
    out += fmt::format("<section id=\"f{}\">\n<h2>#{} <code>{}</code></h2>\n<dl>\n", key, rank,
                       Esc(f->digest.empty() ? "(no text)" : f->digest));
    auto row = [&](std::string_view k, const std::string& v) {
      out += fmt::format("<dt>{}</dt><dd>{}</dd>\n", k, v);
    };
    row("id", "<code>" + Id(f->id) + "</code>");
    row("action/verb", Esc(f->actionName + "/" + f->verb));
    row("databases", Esc(f->databases.empty() ? "-" : Joined(f->databases)));
    row("calls", fmt::format("{}{}", f->count,
                             f->unmeasured ? fmt::format(" ({} without a reply to time them)", f->unmeasured) : ""));
    row("time", fmt::format("{} ({:.1f}%), mean {}", Human(f->totalNs), totalNs_ > 0 ? 100 * f->totalNs / totalNs_ : 0,
                            human(timed ? f->totalNs / static_cast<double>(timed) : 0)));
    row("latency", fmt::format("p50 {}, p95 {}, p99 {}, max {}", human(f->latency.Quantile(0.5)),
                               human(f->latency.Quantile(0.95)), human(f->latency.Quantile(0.99)),
                               human(f->latency.Max())));
    row("rows, warnings", fmt::format("{}, {}", f->rows, f->warnings));
    row("top clients", Esc(TopText(f->clients)));
    row("top users", Esc(TopText(f->users)));
    if (!f->applications.empty()) row("top applications", Esc(TopText(f->applications)));
    row("first, last", Iso(f->firstUs) + ", " + Iso(f->lastUs));
    row("example", "<code>" + Esc(f->example.empty() ? "(no text)" : f->example) + "</code>");
    out += "</dl>\n";
    if (timed) {
      const auto counts = f->latency.Binned(HistogramEdges());
      size_t lo = 0, hi = counts.size();
      while (lo < hi && counts[lo] == 0) ++lo;
      while (hi > lo && counts[hi - 1] == 0) --hi;
      std::vector<std::pair<std::string, double>> bars;
      for (size_t k = lo; k < hi; ++k) bars.emplace_back(BinLabel(k), static_cast<double>(counts[k]));
      out += "<h3>Latency</h3>\n" + SvgBars("latency histogram of " + key, bars, " operations");
    }
    if (o_.series && !f->perSecond.empty()) {
      // Every second from the family's first to its last, idle ones at 0
      // (for spans up to an hour; beyond that the seconds that had any).
      std::vector<std::pair<std::string, double>> bars;
      const int64_t first = f->perSecond.begin()->first, last = f->perSecond.rbegin()->first;
      if (last - first <= 3600) {
        for (int64_t sec = first; sec <= last; ++sec) {
          auto it = f->perSecond.find(sec);
          bars.emplace_back(Iso(sec * 1000000).substr(11, 8), it == f->perSecond.end() ? 0 : it->second);
        }
      } else {
        for (const auto& [sec, n] : f->perSecond) bars.emplace_back(Iso(sec * 1000000).substr(11, 8), n);
      }
      out += "<h3>Operations per second</h3>\n" + SvgBars("operations per second of " + key, bars, " ops/s");
      // p50 and p99 of each second that timed an operation.
      std::vector<std::string> labels;
      std::vector<double> p50, p99;
      for (const auto& [sec, sk] : f->latencyPerSecond) {
        if (sk.Count() == 0) continue;
        labels.push_back(Iso(sec * 1000000).substr(11, 8));
        p50.push_back(sk.Quantile(0.5) / 1e6);
        p99.push_back(sk.Quantile(0.99) / 1e6);
      }
      if (!labels.empty()) {
        out += "<h3>Latency per second (ms)</h3>\n" +
               SvgLines("p50 and p99 per second of " + key, labels, {{"p50", p50}, {"p99", p99}});
      }
    }
    if (!f->errorCodes.empty()) {
      out += "<h3>Errors</h3>\n<table class=\"errors\"><tr><th class=\"q\">code</th><th>operations</th></tr>\n";
      for (const auto& [code, n] : f->errorCodes) {
        auto name = f->errorNames.find(code);
        out += fmt::format("<tr><td class=\"q\">{}{}</td><td>{}</td></tr>\n", Esc(code),
                           name == f->errorNames.end() ? "" : " " + Esc(name->second), n);
      }
      out += "</table>\n";
    }
    out += "</section>\n";
    emit(out);
    out.clear();
  }
  out += fmt::format(
      "<h2>Not read</h2>\n<p>{} bytes never seen, {} bytes over the memory bound, {} bytes cut off by a "
      "connection's end, {} corrupted messages{}, {} messages read from their head only, {} compressed messages "
      "that did not decompress, {} unmatched replies, {} requests unanswered, {} connections first seen "
      "mid-stream, {} undecodable frames.</p>\n</body>\n</html>\n",
      loss_.gapBytes, loss_.droppedBytes, loss_.truncatedBytes, loss_.corrupted, CorruptedReasons(loss_),
      loss_.overLimit,
      loss_.decompressFailed, loss_.unmatchedReplies, loss_.unanswered, loss_.midStream, loss_.undecodableFrames);
  emit(out);
}

}  // namespace qv::analytics
