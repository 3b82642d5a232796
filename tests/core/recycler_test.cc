#include "core/recycler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

struct Item {
  std::string text;
  int resets = 0;
  void Reset() {
    text.clear();
    ++resets;
  }
};

TEST(Recycler, DroppedObjectsComeBackResetWithTheirCapacity) {
  auto a = Recycler<Item>::Make();
  a->text.assign(200, 'x');
  Item* raw = a.get();
  // Dropped on another thread, as the analytics threads drop events.
  std::thread([p = std::move(a)]() mutable { p.reset(); }).join();

  // Other objects may be waiting too; the dropped one is among the next few.
  std::vector<std::shared_ptr<Item>> taken;
  bool found = false;
  for (int i = 0; i < 8 && !found; ++i) {
    taken.push_back(Recycler<Item>::Make());
    if (taken.back().get() == raw) {
      found = true;
      EXPECT_TRUE(raw->text.empty());
      EXPECT_GE(raw->text.capacity(), 200u);
      EXPECT_EQ(raw->resets, 1);
    }
  }
  EXPECT_TRUE(found);

  // An aliasing pointer keeps the object until it too is dropped.
  auto b = Recycler<Item>::Make();
  std::shared_ptr<std::string> field(b, &b->text);
  b.reset();
  field->assign("still here");
  EXPECT_EQ(*field, "still here");
}

}  // namespace
}  // namespace qv
