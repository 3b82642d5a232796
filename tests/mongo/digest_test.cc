#include "mongo/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "mongo/commands.h"
#include "mongo/settings.h"
#include "support/bson_builder.h"

namespace qv::mongo {
namespace {

using testsupport::Doc;
using Bytes = std::vector<uint8_t>;

Bytes B(const Doc& d) { return d; }

// The levels the texts below are made under.
DigestLevels tLevels;

struct Levels {
  Levels(uint8_t sort, uint8_t strip) : saved(tLevels) { tLevels = {sort, strip}; }
  ~Levels() { tLevels = saved; }
  DigestLevels saved;
};

TEST(Digest, SkipHexAndDigestString) {
  EXPECT_EQ(skipHex("0a"), 2u);
  EXPECT_EQ(skipHex("0ag"), 0u);
  EXPECT_EQ(skipHex("0a.x"), 2u);
  EXPECT_EQ(skipHex(""), 0u);
  EXPECT_EQ(skipHex("x"), 0u);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"userId", "userid"}, {"user.name", "user.name"}, {"tags.0", "tags.?"},
      {"a.5f3a.b", "a.?.?"}, {"a.5f3a.bar", "a.?.bar"}, {"price2", "price?"},
      {"_id", "_id"},       {"$in", "$in"},             {"$add", "$?"},
      {"x_abc", "x_?"},     {"my collection", "my?"},    {"A_B", "a_?"},
      {"user_id", "user_id"}, {"", ""},                  {"9lives", "?"},
  };
  for (auto& c : cases) EXPECT_EQ(digestString(c.in), c.out) << c.in;
}

TEST(Digest, QueryIds) {
  EXPECT_EQ(IDFromString("insert"), 0xE0DF5F3DFD2650AEull);
  EXPECT_EQ(IDFromString("insert"), 16203774704147124398ull);
  EXPECT_EQ(IDFromString("kill cursors"), 0xE059BFB297BDE0ECull);
  EXPECT_EQ(IDFromString(""), 0xD41D8CD98F00B204ull);
  // Many digests in turn (more than the per-thread memory holds): each keeps
  // its own id.
  std::map<std::string, uint64_t> first;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      std::string d = "orders.find(f" + std::to_string(i * 7919 % 300) + ":?)";
      uint64_t id = IDFromString(d);
      auto [it, fresh] = first.emplace(d, id);
      EXPECT_EQ(it->second, id) << d;
    }
  }
  std::set<uint64_t> distinct;
  for (auto& [d, id] : first) distinct.insert(id);
  EXPECT_EQ(distinct.size(), 300u);
  EXPECT_EQ(IDFromString("insert"), 0xE0DF5F3DFD2650AEull);
}

std::string Find(const Bytes& q) { return getQuery(q, true, tLevels).text; }
std::string Cmd(const Bytes& q) { return getQuery(q, false, tLevels).text; }

TEST(Digest, TextsUnderTheLevels) {
  Bytes find = Doc().Str("status", "A").Sub("qty", Doc().Int32("$gt", 5));
  Bytes insert = Doc()
                     .Str("insert", "users")
                     .Array("documents", Doc().Sub("0", Doc().Oid("_id", "abcdefghijkl").Str("name", "x")))
                     .Bool("ordered", true);
  {
    Levels l(SortAggressive, StripAggressive);
    EXPECT_EQ(Find(find), "find(qty:{$gt:?}, status:?)");
    EXPECT_EQ(Cmd(Doc().Str("count", "users").Sub("query", Doc().Sub("age", Doc().Int32("$gt", 5)))),
              "users.count(query:{age:{$gt:?}})");
    EXPECT_EQ(Cmd(Doc().Int32("isMaster", 1)), "ismaster()");
    EXPECT_EQ(Cmd(insert), "users.insert(documents:?, ordered:?)");
    EXPECT_EQ(Find(Doc()), "find()");
    // A Decimal128 is shown as any number is.
    Bytes decimal(16, 0);
    decimal[14] = 0x40, decimal[15] = 0x30;
    EXPECT_EQ(Find(Doc().Sub("price", Doc().Raw(0x13, "$gt", decimal))),
              Find(Doc().Sub("price", Doc().Double("$gt", 1.5))));
    EXPECT_EQ(Cmd(Doc()), "{}");
    auto sasl = getQuery(B(Doc().Int32("saslStart", 1).Str("mechanism", "SCRAM").Bin("payload", 0, {1, 2})),
                         false);
    EXPECT_EQ(sasl.text, "saslstart(mechanism:?, payload:...");
    EXPECT_EQ(sasl.command, "");
    EXPECT_EQ(Cmd(Doc().Int32("count", 1)), "");  // no collection name
    auto auth = getQuery(B(Doc().Int32("authenticate", 1).Str("nonce", "n")), false);
    EXPECT_EQ(auth.text, "");
    auto good = getQuery(B(Doc().Int32("authenticate", 1).Str("user", "  bob ").Str("key", "k")), false);
    EXPECT_EQ(good.text, "authenticate(user:?, key:?)");  // known, no written data: not sorted
    EXPECT_EQ(good.args, "bob");
    EXPECT_EQ(good.command, "authenticate");
    // A binary value as the only argument of a find.
    auto bin = getQuery(B(Doc().Bin("b", 0, {1})), true);
    EXPECT_EQ(bin.text, "find(b:...");
    EXPECT_EQ(bin.command, "");
    EXPECT_GT(bin.length, 0u);
    // Unknown commands are digested and fully sorted.
    EXPECT_EQ(Cmd(Doc().Int32("frobNicate2", 1).Int32("z", 1).Int32("a", 2)), "frobnicate?(a:?, z:?)");
    EXPECT_EQ(Find(Doc().Sub("s", Doc().Array("$in", Doc().Str("0", "a").Str("1", "b")))),
              "find(s:{$in:?, ?})");
    EXPECT_EQ(Find(Doc().Array("e", Doc())), "find(e:?)");
  }
  {
    Levels l(SortNone, StripAggressive);
    EXPECT_EQ(Find(find), "find(status:?, qty:{$gt:?})");
  }
  {
    Levels l(SortAggressive, StripPolite);
    EXPECT_EQ(Cmd(insert), "users.insert(documents:{_id:?, name:?}, ordered:?)");
  }
  {
    Levels l(SortAggressive, StripNone);
    EXPECT_EQ(Cmd(Doc().Str("insert", "u").Array("documents", Doc().Sub("0", Doc().Sub("b", Doc().Int32("y", 1).Int32("x", 1))))),
              "u.insert(documents:{b:{x:?, y:?}})");
  }
}

TEST(Digest, FieldOrderAndTheSortLevel) {
  Bytes a = Doc().Int32("x", 1).Int32("y", 2);
  Bytes b = Doc().Int32("y", 2).Int32("x", 1);
  {
    Levels l(SortAggressive, StripAggressive);
    EXPECT_EQ(Find(a), Find(b));
  }
  {
    Levels l(SortNone, StripAggressive);
    EXPECT_NE(Find(a), Find(b));
  }
}

// Texts are kept by the shape of their document: every document must still
// get the text a fresh parse gives it, whatever came before it.
TEST(Digest, KeptTextsMatchAFreshParse) {
  struct Case {
    bool find;
    Bytes doc;
  };
  const Case cases[] = {
      {true, Doc().Str("status", "A").Int32("n", 1)},
      {true, Doc().Str("status", "a much longer value").Int32("n", 2)},  // same shape
      {true, Doc().Str("status", "A").Sub("n", Doc().Int32("x", 1))},    // nested, not scalar
      {true, Doc().Str("status", "A").Sub("n", Doc())},                  // empty nested
      {true, Doc().Sub("s", Doc().Array("$in", Doc().Int32("0", 1).Int32("1", 2)))},
      {true, Doc().Sub("s", Doc().Array("$in", Doc().Int32("0", 1).Int32("1", 2).Int32("2", 3)))},
      {true, Doc().Bin("b", 0, {1})},  // byte data stops the text
      {true, Doc().Bin("b", 4, {1})},  // a UUID does not
      {false, Doc().Str("count", "users").Sub("query", Doc().Int32("age", 1))},
      {false,
       Doc().Str("count", "orders").Sub("query", Doc().Int32("age", 1))},  // other collection
      {false, Doc().Int32("authenticate", 1).Str("user", "bob").Str("key", "k")},
      {false,
       Doc().Int32("authenticate", 1).Str("user", "alice").Str("key", "k")},  // args read values
      {false, Doc().Int32("frobNicate", 1).Int32("z", 1)},
      // What drivers add is left out of the shape, but a leading string is
      // still the collection, whatever its name.
      {false, Doc().Str("$db", "shop").Str("find", "x")},
      {false, Doc().Str("$db", "bank").Str("find", "x")},
      {false, Doc().Sub("lsid", Doc().Int32("id", 1)).Str("find", "x")},
      {false, Doc().Str("find", "x").Sub("lsid", Doc().Sub("id", Doc().Int32("a", 1)))},
      {false, Doc().Str("find", "x").Sub("filter", Doc().Sub("id", Doc().Int32("a", 1)))},
  };
  int withIds = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      QueryText fresh;
      parseBSON(c.doc, fresh.text, c.find, &fresh, tLevels);
      QueryText got = getQuery(c.doc, c.find, tLevels);
      SCOPED_TRACE(fresh.text);
      EXPECT_EQ(got.text, fresh.text);
      EXPECT_EQ(got.collection, fresh.collection);
      EXPECT_EQ(got.command, fresh.command);
      EXPECT_EQ(got.args, fresh.args);
      EXPECT_EQ(got.length, c.doc.size());
      // A command's kept text carries its id; a find's needs its namespace.
      if (got.textId != 0) {
        ++withIds;
        EXPECT_FALSE(c.find);
        EXPECT_EQ(got.textId, IDFromString(got.text));
      }
    }
  }
  EXPECT_GT(withIds, 0);
  // The levels in force are part of what is kept.
  Bytes d = Doc().Int32("y", 1).Int32("x", 2);
  std::string sorted = Find(d);
  {
    Levels l(SortNone, StripAggressive);
    EXPECT_EQ(Find(d), "find(y:?, x:?)");
  }
  EXPECT_EQ(Find(d), sorted);
}

// A driver's session and cluster time repeat from one command to the next:
// a copy of one seen before passes the check without a walk, and anything
// else, even of the same length, is checked in full.
TEST(Digest, DriverFieldsSeenBeforeAreCheckedByTheirBytes) {
  auto command = [](uint8_t session) {
    return B(Doc()
                 .Str("find", "orders")
                 .Sub("filter", Doc().Int32("n", 1))
                 .Sub("lsid", Doc().Bin("id", 4, Bytes(16, session)))
                 .Sub("$clusterTime",
                      Doc().Int64("clusterTime", 7).Sub("signature", Doc().Bin("hash", 0, Bytes(20, 1))))
                 .Str("$db", "shop"));
  };
  // The signature's length, one more than it is: the same number of bytes.
  auto corrupt = [](Bytes d) {
    const std::string name = "signature";
    auto at = std::search(d.begin(), d.end(), name.begin(), name.end()) - d.begin();
    d[static_cast<size_t>(at) + name.size() + 1]++;
    return d;
  };
  const Bytes good = command(1), bad = corrupt(good), otherSession = command(2);
  ASSERT_EQ(good.size(), bad.size());
  bson::DocView doc;
  QueryTextView view;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(checkQueryView(good, false, tLevels, &doc, &view));
    EXPECT_EQ(view.parts->text, "orders.find(filter:{n:?})");
    EXPECT_FALSE(checkQueryView(bad, false, tLevels, &doc, &view));
    EXPECT_TRUE(checkQueryView(otherSession, false, tLevels, &doc, &view));
    EXPECT_FALSE(bson::Check(good));
    EXPECT_TRUE(bson::Check(bad));
  }
}

TEST(Digest, Documents) {
  EXPECT_EQ(getDocument(B(Doc().Int32("b", 1).Int32("a", 1)), true).first, "[a,b]");
  EXPECT_EQ(getDocument(B(Doc().Int32("b", 1).Int32("a", 1)), false).first, "[b,a]");
  EXPECT_EQ(getDocument(B(Doc()), true).first, "");
  EXPECT_EQ(getDocument(Bytes{1, 2}, true), (std::pair<std::string, size_t>{"corrupt doc", 0}));
  EXPECT_EQ(getQuery(Bytes{9, 0, 0, 0}, true).text, "corrupt query");
}

TEST(FullText, JsonRendering) {
  struct Case {
    const char* name;
    Bytes doc;
    std::string want;
  } cases[] = {
      {"sorted keys", Doc().Int32("b", 1).Sub("a", Doc().Int32("d", 2).Int32("c", 3)),
       R"({"a":{"c":3,"d":2},"b":1})"},
      {"escapes", Doc().Str("s", "a\"b\\c\n\r\t<>&\xE2\x80\xA8\xFF"),
       R"({"s":"a\"b\\c\n\r\u0009\u003c\u003e\u0026\u2028\ufffd"})"},
      {"floats", Doc().Double("a", 123456).Double("b", 1234567).Double("c", 1.5e-7).Double("d", 0.25),
       R"({"a":123456,"b":1.234567e+06,"c":1.5e-07,"d":0.25})"},
      {"kinds", Doc().Bin("b", 0, {'h', 'i'}).Oid("o", "abcdefghijkl").Null("n").Bool("t", true).Int64("l", -5),
       R"({"b":"aGk=","l":-5,"n":null,"o":"6162636465666768696a6b6c","t":true})"},
      {"typed", Doc().Bin("x", 0x80, {1}).Raw(0x06, "u", {}).Raw(0x7F, "m", {}),
       R"({"m":9223372036854775807,"u":{},"x":{"Kind":128,"Data":"AQ=="}})"},
      {"time", Doc().Date("t", 1706745541500), R"({"t":"2024-01-31T23:59:01.5Z"})"},
      {"list", Doc().Array("l", Doc().Int32("0", 1).Str("1", "x")), R"({"l":[1,"x"]})"},
      {"decimal", Doc().Raw(0x13, "p", {0xD2, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x30}),
       R"({"p":{"$numberDecimal":"1.234"}})"},
      {"nan", Doc().Double("x", NAN), ""},
      {"year 10000", Doc().Date("t", 253402300800000LL), ""},
      {"corrupt", Bytes{6, 0, 0, 0, 0}, ""},
      {"empty input", Bytes{}, ""},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  for (auto& c : cases) EXPECT_EQ(FullText(c.doc), c.want) << c.name;
}

TEST(Commands, Table) {
  // 161 of the legacy servers and 24 of the servers since 3.2.
  EXPECT_EQ(CommandCount(), 185u);
  EXPECT_TRUE(LookupCommand("find")->hasCollection);
  EXPECT_FALSE(LookupCommand("getmore")->hasCollection);
  ASSERT_TRUE(LookupCommand("updateuser"));
  ASSERT_TRUE(LookupCommand("dropuser"));
  EXPECT_FALSE(LookupCommand("updateUser"));
  EXPECT_EQ(LookupCommand("insert")->troublesomeField, "documents");
  EXPECT_TRUE(LookupCommand("insert")->hasCollection);
  EXPECT_TRUE(LookupCommand("replsetgetstatus")->ignoreWarnings);
  EXPECT_TRUE(LookupCommand("mapreduce.shardedfinish"));
  EXPECT_FALSE(LookupCommand("ping")->hasCollection);
  int withCollection = 0;
  for (auto n : {"aggregate", "count", "indexstats", "datasize", "touch"}) {
    withCollection += LookupCommand(n)->hasCollection;
  }
  EXPECT_EQ(withCollection, 5);
}

}  // namespace
}  // namespace qv::mongo
