// The string table against a reference map: keys of every length around the
// hash's word and tail boundaries, keys that differ in one byte or only in
// length, embedded zero bytes, through the growth steps.
#include "containers/string_table.h"

#include <gtest/gtest.h>

#include <map>

namespace qv::containers {
namespace {

TEST(StringTable, AgreesWithAMap) {
  std::vector<std::string> keys{""};
  for (size_t len = 1; len <= 40; ++len) {
    std::string k(len, 'a');
    keys.push_back(k);
    for (size_t pos : {size_t{0}, len / 2, len - 1}) {
      std::string v = k;
      v[pos] = 'b';
      keys.push_back(v);
    }
    keys.push_back(std::string(len - 1, 'a') + '\0');
  }
  StringTable<int> t;
  std::map<std::string, int> ref;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (ref.count(keys[i])) continue;
    EXPECT_EQ(t.Put(keys[i], static_cast<int>(i)), static_cast<int>(i));
    ref[keys[i]] = static_cast<int>(i);
  }
  ASSERT_EQ(t.size(), ref.size());
  for (auto& [k, v] : ref) {
    int* found = t.Find(k);
    ASSERT_NE(found, nullptr) << Quote(k);
    EXPECT_EQ(*found, v) << Quote(k);
  }
  EXPECT_EQ(t.Find("zz"), nullptr);
  // Putting again replaces.
  t.Put("aaa", -1);
  EXPECT_EQ(*t.Find("aaa"), -1);
  EXPECT_EQ(t.size(), ref.size());
  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.Find("aaa"), nullptr);
  EXPECT_EQ(t.Find(""), nullptr);
}

}  // namespace
}  // namespace qv::containers
