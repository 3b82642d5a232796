// The sampling filters and the chain the sampler assembles.
#include "analytics/filters.h"

#include "analytics/lastseen.h"

#include <gtest/gtest.h>

#include "support/fake_event.h"

namespace qv::analytics {
namespace {

using testsupport::FakeEvent;
using testsupport::Word;
using namespace std::chrono_literals;

Clock::time_point At(int64_t unixSeconds, int64_t ms = 0) {
  return Clock::time_point(std::chrono::seconds(unixSeconds) + std::chrono::milliseconds(ms));
}

// The chain as the sampler assembles it with no option set, around the
// filters option processing built, with a given random source.
FilterChain DefaultChain(std::vector<std::unique_ptr<Filter>> fromOptions, double* random,
                         double minFamilyTime = 1, double interval = 360) {
  std::vector<std::unique_ptr<Filter>> fs;
  if (minFamilyTime > 0) {
    fs.push_back(std::make_unique<LongRunningFilter>(minFamilyTime));
  } else {
    fs.push_back(std::make_unique<DummyFilter>());
  }
  fs.push_back(std::make_unique<EligibleFilter>());
  for (auto& f : fromOptions) fs.push_back(std::move(f));
  Error err;
  fs.push_back(probability::New(interval, 7500, &err, [random] { return *random; }));
  fs.push_back(std::make_unique<ErrorFilter>());
  fs.push_back(limit::New(120));
  return FilterChain(std::move(fs));
}

TEST(Filters, ResultText) {
  struct Case {
    uint8_t bits;
    const char* want;
  } cases[] = {{0, "[PASSTHROUGH]"}, {0x06, "[SAMPLE|IMPORTANT]"}, {0x0E, "[SAMPLE|IMPORTANT|AUDIT]"},
               {0x12, "[SAMPLE|RATELIMITED]"}, {0x08, "[]"}, {0x07, "[DROP|SAMPLE|IMPORTANT]"},
               {0x14, "[IMPORTANT|RATELIMITED]"}};
  for (auto& c : cases) EXPECT_EQ(Result{c.bits}.String(), c.want) << int(c.bits);
}

TEST(Filters, ChainsLeaveOutWhatHasNothingToDo) {
  double r = 0;
  EXPECT_EQ(DefaultChain({}, &r).Filters().size(), 5u);
  EXPECT_EQ(DefaultChain({}, &r, 0).Filters().size(), 4u);       // sample-min-family-time 0
  EXPECT_EQ(DefaultChain({}, &r, 1, 0.5).Filters().size(), 4u);  // sample-interval 0.5
  EXPECT_TRUE(debug_queries::New({{0, true}})->IsDummy());
  EXPECT_TRUE(debug_queries::New({{5, false}})->IsDummy());
  EXPECT_FALSE(debug_queries::New({{5, true}})->IsDummy());
  Error err;
  EXPECT_TRUE(pattern::New("", "", &err)->IsDummy());
  EXPECT_TRUE(limit::New(0)->IsDummy());
  // Sizes the sketch cannot hold are refused, not used.
  EXPECT_FALSE(probability::New(360, 45806, &err));
  EXPECT_EQ(err.Text(), "NewSketch unsupported size");
}

TEST(Filters, DefaultChainVerdicts) {
  double r = 0.5;
  auto chain = DefaultChain({}, &r);
  const int64_t t0 = 1765843200;  // a whole minute
  FakeEvent q;
  q.query = 7;
  q.duration = 10ms;
  EXPECT_EQ(chain.Check(At(t0, 100), q).String(), "[SAMPLE]");        // first seen
  EXPECT_EQ(chain.Check(At(t0, 900), q).String(), "[PASSTHROUGH]");   // same second
  // 36 s later: sampled with probability 0.1, i.e. when r >= 0.9.
  r = 0.85;
  EXPECT_EQ(chain.Check(At(t0 + 36), q).String(), "[PASSTHROUGH]");
  r = 0.95;
  EXPECT_EQ(chain.Check(At(t0 + 72), q).String(), "[SAMPLE]");
  // Not a query: dropped, and the chain stops (a slow one keeps the flags
  // the long-running filter gave before).
  FakeEvent close;
  close.action = Word("close");
  EXPECT_EQ(chain.Check(At(t0), close).String(), "[DROP]");
  close.duration = 2s;
  EXPECT_EQ(chain.Check(At(t0), close).String(), "[DROP|SAMPLE|IMPORTANT]");
  for (auto f : {+[](FakeEvent& e) { e.cursorOp = true; }, +[](FakeEvent& e) { e.text.clear(); },
                 +[](FakeEvent& e) { e.tags = {{"qvopts", "sampleexplain"}}; }}) {
    FakeEvent e;
    f(e);
    EXPECT_EQ(chain.Check(At(t0), e).String(), "[DROP]");
  }
  // Errors and warnings are important.
  FakeEvent bad;
  bad.query = 8;
  bad.errors = "11000";
  EXPECT_EQ(chain.Check(At(t0 + 5), bad).String(), "[SAMPLE|IMPORTANT]");
  // Nothing renders the full text in the default chain.
  EXPECT_EQ(q.renders + bad.renders, 0);
}

TEST(Filters, ImportantSamplesAreRateLimited) {
  double r = 0;
  auto chain = DefaultChain({}, &r);
  const int64_t t0 = 1765843200;
  for (uint64_t id = 100; id < 220; ++id) {
    FakeEvent slow;
    slow.query = id;
    slow.duration = 2s;
    ASSERT_EQ(chain.Check(At(t0, static_cast<int64_t>(id)), slow).String(), "[SAMPLE|IMPORTANT]") << id;
  }
  FakeEvent next;
  next.query = 500;
  next.duration = 2s;
  EXPECT_EQ(chain.Check(At(t0 + 30), next).String(), "[IMPORTANT|RATELIMITED]");  // the 121st
  // A new minute: the budget is back, but one query gives one per minute.
  EXPECT_EQ(chain.Check(At(t0 + 60), next).String(), "[SAMPLE|IMPORTANT]");
  EXPECT_EQ(chain.Check(At(t0 + 61), next).String(), "[IMPORTANT|RATELIMITED]");
}

// The probability filter against the rule it keeps, with a sketch of its
// own: families seen many times a second (some sharing a slot of the
// filter's memory of this second), seconds that pass, and a clock that goes
// back and forth, in a sketch small enough that families share its cells.
// Every verdict, and every draw of the random source, matches.
TEST(Filters, ProbabilityFilterFollowsItsSketch) {
  uint64_t draws = 0, refDraws = 0;
  uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 8; };
  Error err;
  auto filter = probability::New(360, 3, &err, [&draws] { return static_cast<double>(++draws % 10) / 10; });
  auto sketch = lastseen32::NewSketch(3, &err);
  ASSERT_TRUE(filter && sketch);
  auto reference = [&](uint64_t id, uint32_t now) {
    const uint32_t last = sketch->Lookup(id);
    if (now == last) return false;
    const double p = static_cast<double>(now - last) / 360;
    const bool sampled = p >= 1 - static_cast<double>(++refDraws % 10) / 10;
    sketch->Update(id, now);
    return sampled;
  };
  int64_t t = 1765843200;
  int sampled = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t step = next() % 100;
    if (step < 3) t += 1 + next() % (step ? 3 : 400);  // seconds pass
    else if (step == 3) t -= 1 + next() % 3;          // the clock goes back
    FakeEvent e;
    e.query = 1000 + next() % 40 + (next() % 3) * 256;  // some share a slot
    const Result got = filter->Check(At(t, next() % 1000), e, Result{});
    const bool want = reference(e.query, static_cast<uint32_t>(t));
    ASSERT_EQ(got.Sample(), want) << i;
    sampled += want;
  }
  EXPECT_EQ(draws, refDraws);
  EXPECT_GT(sampled, 100);
}

TEST(Filters, AuditPatternAndDebugQueries) {
  Error err;
  std::vector<std::unique_ptr<Filter>> fromOptions;
  fromOptions.push_back(audit::New("secret_table", &err));
  fromOptions.push_back(pattern::New("orders|secret", "drop_me", &err));
  fromOptions.push_back(debug_queries::New({{42, true}}));
  double r = 0;
  auto chain = DefaultChain(std::move(fromOptions), &r);
  const int64_t t0 = 1765843200;
  FakeEvent audited;
  audited.query = 9;
  audited.text = "{\"find\":\"secret_table\"}";
  EXPECT_EQ(chain.Check(At(t0, 10), audited).String(), "[SAMPLE|IMPORTANT|AUDIT]");
  EXPECT_EQ(chain.Check(At(t0, 500), audited).String(), "[IMPORTANT|AUDIT|RATELIMITED]");
  // A matching blacklist beats a matching whitelist; a whitelist that does
  // not match drops.
  FakeEvent both;
  both.query = 10;
  both.text = "{\"orders\":\"drop_me\"}";
  EXPECT_EQ(chain.Check(At(t0), both).String(), "[DROP]");
  FakeEvent other;
  other.query = 11;
  other.text = "{\"users\":1}";
  EXPECT_EQ(chain.Check(At(t0), other).String(), "[DROP]");
  FakeEvent debug;
  debug.query = 42;
  debug.text = "{\"orders\":1}";
  EXPECT_EQ(chain.Check(At(t0), debug).String(), "[SAMPLE|IMPORTANT]");
  // Constructor errors.
  EXPECT_FALSE(audit::New("(", &err));
  EXPECT_EQ(err.Text().rfind("Invalid audit pattern: ", 0), 0u) << err.Text();
  EXPECT_FALSE(pattern::New("(", "", &err));
  EXPECT_EQ(err.Text().rfind("Invalid whitelist pattern: ", 0), 0u) << err.Text();
  EXPECT_FALSE(pattern::New("", "[", &err));
  EXPECT_EQ(err.Text().rfind("Invalid blacklist pattern: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace qv::analytics
