// The last-seen sketch and its table of primes.
#include "analytics/lastseen.h"

#include <gtest/gtest.h>

#include <random>

namespace qv::analytics {
namespace {

using lastseen::GetPrimesFrom;
using lastseen32::NewSketch;

bool IsPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(LastSeen, TableIsTheOddPrimesBelow65536) {
  for (uint32_t j = 0; j < 512; ++j) {
    for (uint32_t b = 0; b < 64; ++b) {
      const uint32_t n = 128 * j + 2 * b + 1;
      ASSERT_EQ((lastseen::kBitPrimes[j] >> b & 1) != 0, IsPrime(n)) << n;
    }
  }
}

TEST(LastSeen, PrimesFrom) {
  struct Case {
    uint16_t from;
    int count;
    std::vector<uint16_t> want;
  } cases[] = {
      {0, 3, {2, 3, 5}},
      {2, 1, {2}},
      {3, 2, {3, 5}},
      {4, 2, {5, 7}},
      {183, 7, {191, 193, 197, 199, 211, 223, 227}},
      {65520, 7, {65521}},
      {10, 0, {}},
  };
  for (auto& c : cases) EXPECT_EQ(GetPrimesFrom(c.from, c.count), c.want) << c.from;
}

TEST(LastSeen, SketchSizes) {
  struct Case {
    int n;
    std::vector<size_t> rows;
    int capacity;
  } cases[] = {
      {1, {2, 3, 5, 7, 11, 13, 17}, 5},
      {120, {173, 179, 181, 191, 193, 197, 199}, 131},
      {128, {191, 193, 197, 199, 211, 223, 227}, 144},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}, 7522},
  };
  for (auto& c : cases) {
    Error err;
    auto s = NewSketch(c.n, &err);
    ASSERT_TRUE(s) << c.n << ": " << err.Text();
    std::vector<size_t> rows;
    for (const auto& r : s->Rows()) rows.push_back(r.size());
    EXPECT_EQ(rows, c.rows) << c.n;
    EXPECT_EQ(s->Capacity(), c.capacity) << c.n;
  }
  for (int n : {0, -5, 45806}) {
    Error err;
    EXPECT_FALSE(NewSketch(n, &err)) << n;
    EXPECT_EQ(err.Text(), "NewSketch unsupported size") << n;
  }
  Error err;
  auto biggest = NewSketch(45805, &err);
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->Rows()[0].size(), 65437u);  // the first prime >= 65436
}

// The division-free remainder equals %, for every row size a sketch can
// have and for keys near the edges and at random.
TEST(LastSeen, FastRemainderIsExact) {
  std::mt19937_64 rng(20261216);
  std::vector<uint64_t> divisors = {1, 2, 3, 65521, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
  for (uint16_t p : lastseen::GetPrimesFrom(2, 6600)) divisors.push_back(p);
  for (uint64_t d : divisors) {
    const lastseen32::FastMod mod(d);
    std::vector<uint64_t> keys = {0, 1, d - 1, d, d + 1, 2 * d - 1, ~uint64_t{0}, ~uint64_t{0} - d,
                                  ~uint64_t{0} / d * d, (~uint64_t{0} / d) * d - 1};
    for (int i = 0; i < 64; ++i) keys.push_back(rng());
    for (uint64_t k : keys) ASSERT_EQ(mod(k), k % d) << k << " % " << d;
  }
}

TEST(LastSeen, RecordsOverwritesAndTakesTheMinimum) {
  Error err;
  auto s = NewSketch(1, &err);  // rows 2, 3, 5, 7, 11, 13, 17
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Lookup(42), 0u);
  EXPECT_FALSE(s->Update(42, 100));
  EXPECT_TRUE(s->Update(42, 50));
  EXPECT_EQ(s->Lookup(42), 50u);  // overwritten, not maximised
  // A key that shares every cell cannot be told apart.
  const uint64_t product = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  EXPECT_EQ(s->Lookup(42 + product), 50u);
  // A key with cells of its own keeps its own value beside it.
  const uint64_t other = 43;
  EXPECT_EQ(s->Lookup(other), 0u);
  EXPECT_FALSE(s->Update(other, 70));
  EXPECT_EQ(s->Lookup(other), 70u);
  EXPECT_EQ(s->Lookup(42), 50u);
  // LookupAndUpdate: the minimum, zeros included, then the new value.
  EXPECT_EQ(s->LookupAndUpdate(1000003, 9), 0u);
  EXPECT_EQ(s->Lookup(1000003), 9u);
  EXPECT_EQ(s->LookupAndUpdate(1000003, 11), 9u);
}

TEST(LastSeen, CountsDistinctKeysAndPrints) {
  Error err;
  auto s = NewSketch(128, &err);
  ASSERT_TRUE(s);
  for (uint64_t k = 1; k <= 20; ++k) s->Update(k * 1000003, k <= 10 ? 5 : 9);
  EXPECT_EQ(s->CountDistinct(0), 20);
  EXPECT_EQ(s->CountDistinct(5), 10);
  EXPECT_EQ(s->CountDistinct(9), 0);
  auto small = NewSketch(1, &err);
  small->Update(3, 7);
  EXPECT_EQ(small->String(),
            "Modulus 2: [0 7]\nModulus 3: [7 0 0]\nModulus 5: [0 0 0 7 0]\n"
            "Modulus 7: [0 0 0 7 0 0 0]\nModulus 11: [0 0 0 7 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 0 0 7 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 0 0 7 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

}  // namespace
}  // namespace qv::analytics
