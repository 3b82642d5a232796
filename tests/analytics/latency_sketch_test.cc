// The latency sketch against exact percentiles: every quantile within the
// stated relative error, merging equal to adding, memory bounded.
#include "analytics/latency_sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace qv::analytics {
namespace {

// Nearest rank: the ceil(q * n)-th smallest (the first for q = 0).
double Exact(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double r = std::ceil(q * static_cast<double>(v.size()) - 1e-9);
  return v[r < 1 ? 0 : static_cast<size_t>(r) - 1];
}

TEST(LatencySketch, QuantilesWithinTheRelativeError) {
  std::mt19937_64 rng(7);
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  std::vector<Case> cases;
  {
    std::lognormal_distribution<double> d(13, 2);  // around half a millisecond, in ns, wide
    Case c{"log-normal", {}};
    for (int i = 0; i < 200000; ++i) c.values.push_back(d(rng));
    cases.push_back(c);
  }
  {
    Case c{"two modes, with zeros", {}};
    std::uniform_real_distribution<double> fast(1e5, 2e5), slow(5e8, 6e8);
    for (int i = 0; i < 50000; ++i) c.values.push_back(i % 10 == 0 ? slow(rng) : fast(rng));
    for (int i = 0; i < 1000; ++i) c.values.push_back(0);
    cases.push_back(c);
  }
  cases.push_back({"one value", {1234567}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatencySketch s;
    for (double v : c.values) s.Add(v);
    EXPECT_EQ(s.Count(), c.values.size());
    for (double q : {0.0, 0.01, 0.25, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0}) {
      const double want = Exact(c.values, q), got = s.Quantile(q);
      EXPECT_LE(std::abs(got - want), LatencySketch::kRelativeError * want + 1e-9) << q;
    }
    EXPECT_EQ(s.Max(), *std::max_element(c.values.begin(), c.values.end()));
  }
  EXPECT_EQ(LatencySketch().Quantile(0.5), 0);
  // Small samples: the p99 of five values is the largest, the p50 the third,
  // the p95 of twenty the nineteenth.
  LatencySketch five;
  for (double v : {1e6, 2e6, 3e6, 4e6, 5e6}) five.Add(v);
  EXPECT_EQ(five.Quantile(0.99), 5e6);
  EXPECT_NEAR(five.Quantile(0.5), 3e6, 3e6 * LatencySketch::kRelativeError);
  LatencySketch twenty;
  for (int i = 1; i <= 20; ++i) twenty.Add(i * 1e6);
  EXPECT_NEAR(twenty.Quantile(0.95), 19e6, 19e6 * LatencySketch::kRelativeError);
}

TEST(LatencySketch, MergeEqualsAddingAndMemoryIsBounded) {
  std::mt19937_64 rng(3);
  std::lognormal_distribution<double> d(12, 3);
  LatencySketch a, b, all;
  for (int i = 0; i < 100000; ++i) {
    const double v = d(rng);
    (i % 3 ? a : b).Add(v);
    all.Add(v);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  for (double q : {0.1, 0.5, 0.99}) EXPECT_EQ(a.Quantile(q), all.Quantile(q)) << q;

  // Values over twenty orders of magnitude: the lowest buckets merge, the
  // bucket count stays at the bound and the upper quantiles stay exact to it.
  LatencySketch wide;
  std::vector<double> values;
  for (int e = 0; e < 200; ++e) {
    for (int k = 1; k <= 100; ++k) values.push_back(std::pow(10.0, e / 10.0) * (1 + k / 100.0));
  }
  for (double v : values) wide.Add(v);
  EXPECT_LE(wide.Buckets(), LatencySketch::kMaxBuckets);
  for (double q : {0.5, 0.9, 0.99}) {
    const double want = Exact(values, q);
    EXPECT_LE(std::abs(wide.Quantile(q) - want), LatencySketch::kRelativeError * want) << q;
  }
}

}  // namespace
}  // namespace qv::analytics
