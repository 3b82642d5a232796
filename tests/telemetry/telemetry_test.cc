#include "telemetry/telemetry.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace qv::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Telemetry, ScrubMetricNameComponent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"My-DB.Name", "my_db_name"}, {"__a__b__", "a_b_"}, {"\xC3\x84rger", "rger"},
               {"x?y", "x?y"},               {"", ""},             {"10.0.0.7", "10_0_0_7"}};
  for (auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.out) << c.in;
}

TEST(Telemetry, Samples) {
  Sample a(42, 1000);
  a.Add({"x", 1, kCounter});
  a.Add({"x", 2, kCounter});
  EXPECT_EQ(a.GetNumMetrics(), 1u);
  EXPECT_EQ(a.Get("x").Value, 2);
  EXPECT_EQ(a.Get("nope").Value, 0);
  Sample b(7, 5);
  b.Add({"x", 2, kCounter});
  EXPECT_TRUE(a.Equal(b));
  b.Add({"y", 1, kGauge});
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(b.Equal(a));
  auto obs = b.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Host, 7u);
  EXPECT_EQ(obs[0].Timestamp, 5u);
  EXPECT_EQ(obs[0].Rate, 0);

  Sample m;
  m.Add({"a.b", 1, kCounter});
  m.Add({"a.", 1, kCounter});
  m.Add({"a.b.c", 1, kCounter});
  auto matches = m.GetMatches("a.%");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].Match.Name, "a.b");
  EXPECT_EQ(matches[0].Substring, "b");
  EXPECT_EQ(m.GetMatches("a.%.c").size(), 1u);
}

// Names given in parts or in runs under one start, mostly ascending as the
// per-second metrics add them, some out of order and some again (bytes
// above 0x7f among them): the sample holds each name once, with its last
// value, in byte order (a std::map is the reference), and so do its copies.
TEST(Telemetry, SampleKeepsNamesOrderedAndUnique) {
  Sample s(1, 2);
  std::map<std::string, double> want;
  uint32_t r = 12345;
  auto next = [&r] { return r = r * 1103515245 + 12345, (r >> 16) % 50; };
  for (int i = 0; i < 2000; ++i) {
    std::string base = "host.q." + std::to_string(i < 1000 ? i / 10 + 100 : next() + 100);
    if (next() % 5 == 0) base.insert(9, next() % 2 ? "\xc3\xa9" : "a");
    const std::string suffix = next() % 2 ? ".tput" : ".errors.e" + std::to_string(next() % 3);
    const double v = i;
    if (i % 7 == 0) {
      s.Put(base + suffix, Point{v, kCounter});
    } else if (i % 7 == 3) {
      const std::string_view run[] = {".a", ".b.c", ".b.d", suffix, ".zz"};
      const size_t n = 5;
      const Point points[] = {{v, kCounter}, {v + 1, kGauge}, {v + 2, kCounter}, {v + 3, kCounter}, {v + 4, kDelta}};
      s.AppendUnder(base, run, points, n);
      for (size_t k = 0; k < n; ++k) want[base + std::string(run[k])] = v + static_cast<double>(k);
      continue;
    } else {
      s.Append({base, suffix}, Point{v, kCounter});
    }
    want[base + suffix] = v;
  }
  Sample copy(s);
  Sample moved(std::move(copy));
  for (const Sample* each : {&s, &moved}) {
    ASSERT_EQ(each->GetNumMetrics(), want.size());
    auto it = want.begin();
    for (const auto& [name, p] : *each) {
      EXPECT_EQ(name, it->first);
      EXPECT_EQ(p.Value, it->second) << name;
      ++it;
    }
    EXPECT_EQ(each->Find("host.q.1"), nullptr);
    EXPECT_EQ(each->Get(want.rbegin()->first).Value, want.rbegin()->second);
  }
}

TEST(Telemetry, Timestamps) {
  EXPECT_EQ(Ceil(1000, 60), 1020u);
  EXPECT_EQ(Ceil(960, 60), 960u);
  EXPECT_EQ(Floor(1000, 60), 960u);
  EXPECT_EQ(Yesterday(90000), 0u);
  EXPECT_EQ(Tomorrow(90000), 172800u);
  std::set<Ts> within;
  for (Ts t = 6000; t < 6060; ++t) within.insert(RandomlyWithin(t, 60));
  ASSERT_EQ(within.size(), 1u);
  EXPECT_GE(*within.begin(), 6000u);
  EXPECT_LT(*within.begin(), 6060u);
  uint32_t e1 = 1, e2 = 2;
  EXPECT_EQ(RandomlyWithin(6000, 60, &e1), RandomlyWithin(6059, 60, &e1));
  (void)e2;
  auto noon = Clock::time_point(std::chrono::hours(24 * 19700 + 12));
  EXPECT_EQ(NextBoundary(noon, 1min), noon);
  EXPECT_EQ(NextBoundary(noon + 1ms, 1min), noon + 1min);
  EXPECT_EQ(FromTime(Clock::time_point(1500ms)), 1u);
}

TEST(Telemetry, MovingAverages) {
  auto v = NewMovingAverage(5);
  for (int i = 1; i <= 10; ++i) {
    v->Add(i);
    EXPECT_EQ(v->Value(), 0);
  }
  v->Add(100);
  EXPECT_DOUBLE_EQ(v->Value(), 5.5);
  v->Add(8.5);
  EXPECT_DOUBLE_EQ(v->Value(), 6.5);
  auto s = NewMovingAverage();
  s->Add(10);
  s->Add(20);
  EXPECT_DOUBLE_EQ(s->Value(), 10 + (20 - 10) * 2.0 / 31);
  auto w = NewMovingAverage(5);
  w->Set(3);
  EXPECT_EQ(w->Value(), 3);
}

TEST(Telemetry, RandomIdentifiers) {
  auto a = Rand();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_NE(Rand(), Rand());
}

}  // namespace
}  // namespace qv::telemetry
