// The connection table against a reference map, through long runs of
// inserts and removals (the removals shift entries back across the end of
// the array and through the growth steps).
#include "tcp/conn_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tcp/connection.h"

namespace qv::tcp {
namespace {

std::shared_ptr<TcpConnection> NewConn(uint64_t key) {
  static StreamBudget budget;  // nothing is buffered: never charged
  return std::make_shared<TcpConnection>(key, nullptr, &budget);
}

void ExpectSame(const ConnTable& t, const std::map<uint64_t, std::shared_ptr<TcpConnection>>& ref,
                uint64_t keySpace) {
  ASSERT_EQ(t.size(), ref.size());
  for (uint64_t k = 0; k < keySpace; ++k) {
    auto it = ref.find(k);
    TcpConnection* want = it == ref.end() ? nullptr : it->second.get();
    ASSERT_EQ(t.Find(k), want) << "key " << k;
    auto* owner = t.FindOwner(k);
    ASSERT_EQ(owner == nullptr ? nullptr : owner->get(), want) << "key " << k;
  }
  size_t seen = 0;
  t.ForEach([&](const std::shared_ptr<TcpConnection>& c) {
    ++seen;
    EXPECT_EQ(ref.at(c->key).get(), c.get());
  });
  EXPECT_EQ(seen, ref.size());
}

TEST(ConnTable, AgreesWithAMapThroughInsertsAndRemovals) {
  // Small key spaces crowd the runs; the large one grows the table.
  for (uint64_t keySpace : {5, 40, 300, 3000}) {
    SCOPED_TRACE(keySpace);
    ConnTable t;
    std::map<uint64_t, std::shared_ptr<TcpConnection>> ref;
    std::mt19937_64 rng(keySpace);
    for (int step = 0; step < 20000; ++step) {
      uint64_t k = rng() % keySpace;
      if (rng() % 3 != 0) {
        auto c = NewConn(k);
        ref[k] = c;
        t.Insert(k, c);
      } else {
        auto it = ref.find(k);
        auto out = t.Erase(k);
        EXPECT_EQ(out.get(), it == ref.end() ? nullptr : it->second.get());
        if (it != ref.end()) ref.erase(it);
      }
      if (step % 2500 == 0) ExpectSame(t, ref, keySpace);
    }
    ExpectSame(t, ref, keySpace);
    // Emptied in a random order, nothing is left behind.
    std::vector<uint64_t> keys;
    for (auto& [k, c] : ref) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (uint64_t k : keys) ASSERT_TRUE(t.Erase(k));
    ref.clear();
    ExpectSame(t, ref, keySpace);
  }
}

TEST(ConnTable, HoldsTheOnlyReferenceUntilErased) {
  ConnTable t;
  std::weak_ptr<TcpConnection> w;
  {
    auto c = NewConn(7);
    w = c;
    t.Insert(7, std::move(c));
  }
  EXPECT_FALSE(w.expired());
  auto out = t.Erase(7);
  EXPECT_FALSE(w.expired());
  out.reset();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(t.Erase(7), nullptr);
  t.Insert(8, NewConn(8));
  t.clear();
  EXPECT_EQ(t.Find(8), nullptr);
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace qv::tcp
