#include "capture/bindings.h"

#include <gtest/gtest.h>

namespace qv::capture {
namespace {

TEST(Bindings, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:27017", "[::]:27017"},
      {"::1:27017", "[::1]:27017"},
      {"[fe80::1]:27017", "[fe80::1]:27017"},
      {"[FE80:0:0::1]:27017", "[fe80::1]:27017"},
      {"localhost:27017", ""},
      {"1.2.3.4:70000", ""},
      {"1.2.3.4:027017", "1.2.3.4:27017"},  // any decimal number below 65536
      {"1.2.3.4:0000000000080", "1.2.3.4:80"},
      {"1.2.3.4:065536", ""},
      {"1.2.3:80", ""},
      {"0:1", "[::]:1"},
      {"127.0.0.1:27017", "127.0.0.1:27017"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"::ffff:10.0.0.5:27017", "10.0.0.5:27017"},
      {"[::ffff:10.0.0.5]:27017", "10.0.0.5:27017"},
      {"01.2.3.4:80", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+80", ""},
      {"[]:80", ""},
      {"[::]:80", "[::]:80"},
      {"2001:db8:0:0:1:0:0:1:27017", "[2001:db8::1:0:0:1]:27017"},
      {"fe80::1%eth0:27017", ""},
      {"27018", ""},
      {"0:", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
  EXPECT_FALSE(getIPandPort("0:27017", false).first);
  EXPECT_TRUE(getIPandPort("0:27017", true).first);
  EXPECT_FALSE(getIPandPort("0:1", false).first);
  EXPECT_FALSE(GetIP("1"));
  EXPECT_EQ(GetIP("[::1]")->String(), "::1");
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->len, 4);
}

TEST(Bindings, ParseBindings) {
  auto b = ParseBindings("127.0.0.1:27017,[::1]:27018");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bind.size(), 2u);
  EXPECT_EQ(b->GetNamespace(), "");
  EXPECT_EQ(b->GetBinds(), "127.0.0.1:27017,[::1]:27018");
  EXPECT_TRUE(SetupNetNamespace(*b));

  auto ns = ParseBindings("ns1@(0.0.0.0:27017)");
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->GetNamespace(), "ns1");
  EXPECT_EQ(ns->String(), "ns1@(0.0.0.0:27017)");
  EXPECT_FALSE(SetupNetNamespace(*ns));
  EXPECT_FALSE(ns->Equal(*b));
  EXPECT_TRUE(ns->Equal(*ParseBindings("ns1@(0.0.0.0:27017)")));

  auto canonical = ParseBindings("0:27017,::1:27018");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->String(), "[::]:27017,[::1]:27018");

  for (auto bad : {"@(0.0.0.0:27017)", "ns1@0.0.0.0:27017", "ns1@(0.0.0.0:27017", "",
                   "1.2.3.4:27017,db:27017", "1.2.3.4:27017,", "a@(b)@(c)", "ns@()"}) {
    EXPECT_FALSE(ParseBindings(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::capture
