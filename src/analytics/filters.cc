#include "analytics/filters.h"

#include <random>

#include "log/log.h"

namespace qv::analytics {

namespace {

uint32_t UnixSeconds(Clock::time_point now) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

std::unique_ptr<RE2> Compile(const std::string& pattern, const char* what, Error* err) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) {
    *err = Error(std::string(what) + re->error());
    return nullptr;
  }
  return re;
}

}  // namespace

std::string Result::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

Result LongRunningFilter::Check(Clock::time_point, query::QueryEvent& e, Result r) {
  const auto d = e.GetDuration();
  const double secs = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(d).count()) +
                      static_cast<double>((d % std::chrono::seconds(1)).count()) * 1e-9;
  return secs > threshold_ ? r.With(Result::kSample | Result::kImportant) : r;
}

Result EligibleFilter::Check(Clock::time_point, query::QueryEvent& e, Result r) {
  const std::string_view action = e.Action();  // compared by length first
  if (action != "query" && action != "execute") return r.With(Result::kDrop);
  if (e.IsCursorOp() || e.TextIsEmpty()) return r.With(Result::kDrop);
  for (const auto& t : e.Tags()) {
    if (t.Name == "qvopts" && t.Value == "sampleexplain") return r.With(Result::kDrop);
  }
  return r;
}

Result ErrorFilter::Check(Clock::time_point, query::QueryEvent& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
  return r;
}

Result DebugQueriesFilter::Check(Clock::time_point, query::QueryEvent& e, Result r) {
  return ids_.count(e.QueryID()) ? r.With(Result::kImportant | Result::kSample) : r;
}

Result PatternFilter::Check(Clock::time_point, query::QueryEvent& e, Result r) {
  std::string text;
  bool fetched = false;
  auto fetch = [&]() -> const std::string& {
    if (!fetched) text = e.Text();
    fetched = true;
    return text;
  };
  if (blacklist_ && RE2::PartialMatch(fetch(), *blacklist_)) return r.With(Result::kDrop);
  if (whitelist_ && !RE2::PartialMatch(fetch(), *whitelist_)) return r.With(Result::kDrop);
  return r;
}

Result AuditFilter::Check(Clock::time_point now, query::QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  bool eligible = audited_.count(id) > 0;
  if (!eligible && RE2::PartialMatch(e.Text(), *pattern_)) {
    audited_[id] = true;
    eligible = true;
  }
  if (!eligible) return r;
  r = r.With(Result::kAudit);
  const uint32_t now32 = UnixSeconds(now);
  if (sampled_->Lookup(id) < now32) {
    sampled_->Update(id, now32);
    return r.With(Result::kSample);
  }
  return r.With(Result::kRateLimited);
}

Result ProbabilityFilter::Check(Clock::time_point now, query::QueryEvent& e, Result r) {
  const uint64_t id = e.QueryID();
  const uint32_t nowUnix = UnixSeconds(now);
  if (nowUnix < lastSecond_) thisSecond_.fill({});
  lastSecond_ = nowUnix;
  ThisSecond& known = thisSecond_[id % thisSecond_.size()];
  if (known.second == nowUnix && known.id == id) return r;  // the sketch holds nowUnix
  // Looked up, and written when the family was not seen this second: its
  // cells are found once for both.
  auto cells = sketch_->CellsOf(id);
  const uint32_t last = cells.Min();
  known = {id, nowUnix};
  if (nowUnix == last) return r;
  const double p = static_cast<double>(nowUnix - last) / interval_;
  if (p >= 1 - random_()) r = r.With(Result::kSample);
  cells.Set(nowUnix);
  return r;
}

Result LimitFilter::Check(Clock::time_point now, query::QueryEvent& e, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  uint32_t& counter = r.Audit() ? auditedRemaining_ : remaining_;
  const uint32_t minute = UnixSeconds(now) / 60;
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", e.QueryID(), e.Action());
    return r.Without(Result::kSample).With(Result::kRateLimited);
  }
  if (r.Audit()) {
    --counter;
    return r;
  }
  const uint64_t id = e.QueryID();
  if (sampled_->Lookup(id) == last_) return r.Without(Result::kSample).With(Result::kRateLimited);
  sampled_->Update(id, last_);
  --counter;
  return r;
}

double ProcessRandom() {
  // A generator of each thread's own, seeded apart: a draw takes no lock
  // (with thousands of families a second, nearly every event draws).
  thread_local std::mt19937_64 gen{std::random_device{}()};
  thread_local std::uniform_real_distribution<double> dist(0.0, 1.0);
  return dist(gen);
}

namespace pattern {
std::unique_ptr<Filter> New(const std::string& whitelist, const std::string& blacklist,
                            Error* err) {
  if (whitelist.empty() && blacklist.empty()) return std::make_unique<DummyFilter>();
  std::unique_ptr<RE2> w, b;
  if (!whitelist.empty() && !(w = Compile(whitelist, "Invalid whitelist pattern: ", err))) {
    return nullptr;
  }
  if (!blacklist.empty() && !(b = Compile(blacklist, "Invalid blacklist pattern: ", err))) {
    return nullptr;
  }
  return std::make_unique<PatternFilter>(std::move(w), std::move(b));
}
}  // namespace pattern

namespace audit {
std::unique_ptr<Filter> New(const std::string& pattern, Error* err) {
  auto re = Compile(pattern, "Invalid audit pattern: ", err);
  if (!re) return nullptr;
  Error serr;
  return std::make_unique<AuditFilter>(std::move(re), lastseen32::NewSketch(128, &serr));
}
}  // namespace audit

namespace debug_queries {
std::unique_ptr<Filter> New(const std::unordered_map<uint64_t, bool>& ids) {
  std::unordered_set<uint64_t> set;
  for (const auto& [id, on] : ids) {
    if (on && id != 0) set.insert(id);
  }
  if (set.empty()) return std::make_unique<DummyFilter>();
  return std::make_unique<DebugQueriesFilter>(std::move(set));
}
}  // namespace debug_queries

namespace probability {
std::unique_ptr<Filter> New(double interval, int sketchSize, Error* err,
                            ProbabilityFilter::Random random) {
  if (interval < 1.0 || sketchSize <= 0) return std::make_unique<DummyFilter>();
  auto sketch = lastseen32::NewSketch(sketchSize, err);
  if (!sketch) return nullptr;
  return std::make_unique<ProbabilityFilter>(interval, std::move(sketch), std::move(random));
}
}  // namespace probability

namespace limit {
std::unique_ptr<Filter> New(int perMinute) {
  if (perMinute <= 0) return std::make_unique<DummyFilter>();
  Error err;
  auto sketch = lastseen32::NewSketch(perMinute, &err);
  if (!sketch) return std::make_unique<DummyFilter>();
  return std::make_unique<LimitFilter>(static_cast<uint32_t>(perMinute), std::move(sketch));
}
}  // namespace limit

FilterChain::FilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  for (auto& f : filters) {
    if (f && !f->IsDummy()) filters_.push_back(std::move(f));
  }
}

Result FilterChain::Check(Clock::time_point now, query::QueryEvent& e) {
  Result r;
  for (auto& f : filters_) {
    r = f->Check(now, e, r);
    if (r.Drop()) return r;
  }
  return r;
}

}  // namespace qv::analytics
