#include "containers/list.h"

#include <gtest/gtest.h>

namespace qv::containers {
namespace {

TEST(List, CapacityZeroIsAFault) {
  EXPECT_THROW(
      {
        try {
          List l(0);
        } catch (const ContainerFault& e) {
          EXPECT_STREQ(e.what(), "invalid list capacity");
          throw;
        }
      },
      ContainerFault);
}

TEST(List, OrderIndicesAndReuse) {
  List l(3);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_EQ(l.Front(), 0u);
  EXPECT_EQ(l.Back(), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0);

  l.MoveToBack(0);  // the front moves: only the first index changes
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(l.GetAllElements(), (std::vector<ElemType>{20, 30, 10, 10, 30, 20}));

  EXPECT_EQ(l.Remove(1), 20u);
  EXPECT_EQ(l.PushBack(50), 1u);  // the freed index is reused first
  EXPECT_EQ(l.GetAllElements(), (std::vector<ElemType>{30, 10, 50, 50, 10, 30}));

  auto f = l.ForceBack(40);  // evicts the front (30, index 2)
  EXPECT_EQ(f.evictedIdx, 2u);
  EXPECT_EQ(f.evictedElem, 30u);
  EXPECT_EQ(f.idx, 2u);
  EXPECT_EQ(l.GetAllElements(), (std::vector<ElemType>{10, 50, 40, 40, 50, 10}));

  auto g = l.ForceFront(5);  // evicts the back (40)
  EXPECT_EQ(g.evictedElem, 40u);
  EXPECT_EQ(l.GetAllElements(), (std::vector<ElemType>{5, 10, 50, 50, 10, 5}));

  l.MoveToFront(l.Back());
  EXPECT_EQ(l.GetAllElements(), (std::vector<ElemType>{50, 5, 10, 10, 5, 50}));
  l.MoveToBack(l.Back());  // already the back: nothing
  EXPECT_EQ(l.Get(l.Back()), 10u);
}

TEST(List, RemovingTheOnlyElementAndFaults) {
  List l(2);
  auto idx = l.PushBack(7);
  EXPECT_EQ(l.Back(), idx);
  l.Remove(idx);
  EXPECT_EQ(l.Front(), kInvalid);
  EXPECT_EQ(l.Back(), kInvalid);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_THROW(l.Remove(idx), ContainerFault);
  EXPECT_THROW(l.Get(idx), ContainerFault);
  l.PushBack(1);
  EXPECT_THROW(l.Remove(1), ContainerFault);  // a free node
}

TEST(Lru, PushStatusesAndEviction) {
  Lru lru(2);
  EXPECT_EQ(lru.Push(1).status, PushStatus::PushNew);
  EXPECT_EQ(lru.Push(2).status, PushStatus::PushNew);
  EXPECT_EQ(lru.Push(1).status, PushStatus::PushExisting);
  auto p = lru.Push(3);
  EXPECT_EQ(p.status, PushStatus::PushEvicted);
  EXPECT_EQ(p.evicted, 2u);  // 1 was refreshed
  EXPECT_TRUE(lru.Exists(1));
  EXPECT_FALSE(lru.Exists(2));
  EXPECT_FALSE(lru.Evict(42));
  EXPECT_EQ(lru.Len(), 2u);
  EXPECT_TRUE(lru.Evict(1));
  EXPECT_EQ(lru.Push(4).status, PushStatus::PushNew);
  EXPECT_EQ(lru.Len(), 2u);
  // Touch refreshes what is held, as Push does, and adds nothing.
  Lru t(2);
  t.Push(1);
  t.Push(2);
  EXPECT_FALSE(t.Touch(9));
  EXPECT_FALSE(t.Exists(9));
  EXPECT_TRUE(t.Touch(1));
  EXPECT_EQ(t.Push(3).evicted, 2u);
}

}  // namespace
}  // namespace qv::containers
