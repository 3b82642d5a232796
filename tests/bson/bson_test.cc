#include "bson/bson.h"

#include <gtest/gtest.h>

#include "support/bson_builder.h"

namespace qv::bson {
namespace {

using testsupport::Doc;

TEST(Bson, SmallestAndCorruptFrames) {
  D d{{"x", Null{}}};
  EXPECT_FALSE(Unmarshal(Bytes{5, 0, 0, 0, 0}, &d));
  EXPECT_TRUE(d.empty());
  struct Case {
    const char* name;
    Bytes in;
  } bad[] = {
      {"length 4", {4, 0, 0, 0, 0}},
      {"length beyond input", {6, 0, 0, 0, 0}},
      {"last byte not zero", {5, 0, 0, 0, 1}},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0}},
      {"length shorter than content", {0x0B, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0, 0}},
      {"length longer than content", {0x0D, 0, 0, 0, 0x0A, 'a', 0, 0, 0, 0, 0, 0, 0}},
      {"string length 0", {0x0D, 0, 0, 0, 0x02, 'a', 0, 0, 0, 0, 0, 0, 0}},
      {"string past end", {0x0E, 0, 0, 0, 0x02, 'a', 0, 0x7F, 0, 0, 0, 'x', 0, 0}},
      {"unterminated name", {0x08, 0, 0, 0, 0x0A, 'a', 'b', 0}},
      {"empty", {}},
  };
  for (auto& c : bad) {
    D out;
    EXPECT_EQ(Unmarshal(c.in, &out).Text(), "Document is corrupted") << c.name;
    M m;
    EXPECT_EQ(Unmarshal(c.in, &m).Text(), "Document is corrupted") << c.name;
    EXPECT_EQ(Check(c.in).Text(), "Document is corrupted") << c.name;
  }
  Bytes unknown = Doc().Raw(0x14, "d", Bytes(16, 0));
  D out;
  EXPECT_EQ(Unmarshal(unknown, &out).Text(), "Unknown element kind (0x14)");
  EXPECT_EQ(Check(unknown).Text(), "Unknown element kind (0x14)");
  // A Decimal128 cut short is corrupted, not read past its document.
  Bytes shortDecimal = Doc().Raw(0x13, "d", Bytes(15, 0));
  EXPECT_EQ(Check(shortDecimal).Text(), "Document is corrupted");
}

// Decimal128 values decode, and print in their canonical text.
TEST(Bson, Decimal128) {
  struct Case {
    uint64_t high, low;
    const char* text;
  } cases[] = {
      {0x3040000000000000, 0, "0"},
      {0xB040000000000000, 0, "-0"},
      {0x3040000000000000, 1, "1"},
      {0x303A000000000000, 1234, "1.234"},
      {0x3034000000000000, 1, "0.000001"},
      {0x3034000000000000, 1234, "0.001234"},
      {0x3032000000000000, 1, "1E-7"},
      {0x3042000000000000, 1, "1E+1"},
      {0xB106000000000000, 15, "-1.5E+100"},
      {0x30383CDE6FFF9732, 0xDE825CD07E96AFF2, "123456789012345678901234567890.1234"},
      {0x5FFFED09BEAD87C0, 0x378D8E63FFFFFFFF, "9.999999999999999999999999999999999E+6144"},
      {0x7800000000000000, 0, "Infinity"},
      {0xF800000000000000, 0, "-Infinity"},
      {0x7C00000000000000, 0, "NaN"},
      {0x6C10000000000000, 5, "0"},  // non-canonical significand: zero
  };
  for (auto& c : cases) {
    Bytes v(16);
    for (int i = 0; i < 8; ++i) {
      v[static_cast<size_t>(i)] = static_cast<uint8_t>(c.low >> (8 * i));
      v[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(c.high >> (8 * i));
    }
    Bytes doc = Doc().Raw(0x13, "d", v);
    EXPECT_FALSE(Check(doc)) << c.text;
    D out;
    ASSERT_FALSE(Unmarshal(doc, &out)) << c.text;
    auto* d = out[0].Val.As<Decimal128>();
    ASSERT_NE(d, nullptr) << c.text;
    EXPECT_EQ(d->String(), c.text);
    EXPECT_EQ(out[0].Val.TypeName(), "bson.Decimal128");
  }
}

TEST(Bson, NestedContainersFollowTheDestination) {
  Bytes in = Doc()
                 .Sub("a", Doc().Int32("b", 1))
                 .Array("l", Doc().Sub("0", Doc().Str("s", "x")).Int64("1", 7));
  D d;
  ASSERT_FALSE(Unmarshal(in, &d));
  ASSERT_EQ(d.size(), 2u);
  ASSERT_TRUE(d[0].Val.Doc());
  EXPECT_EQ(d[0].Val.Doc()->at(0).Name, "b");
  EXPECT_EQ(d[0].Val.Doc()->at(0).Val.As<Int32>()->v, 1);
  const List* l = d[1].Val.Arr();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_TRUE((*l)[0].Doc());
  EXPECT_EQ(*(*l)[1].As<int64_t>(), 7);
  M m;
  ASSERT_FALSE(Unmarshal(in, &m));
  EXPECT_TRUE(m["a"].As<std::shared_ptr<M>>());
  EXPECT_TRUE((*m["l"].Arr())[0].As<std::shared_ptr<M>>());

  // Array keys are not checked.
  Bytes oddKeys = Doc().Array("l", Doc().Int32("x", 1).Int32("y", 2));
  D o;
  ASSERT_FALSE(Unmarshal(oddKeys, &o));
  EXPECT_EQ(o[0].Val.Arr()->size(), 2u);
}

TEST(Bson, ScalarKinds) {
  Bytes in = Doc()
                 .Bool("t", true)
                 .Bool("two", false, 2)
                 .Date("zero", -62135596800000LL)
                 .Date("d", 1500)
                 .Bin("old", 0x02, {4, 0, 0, 0, 'a', 'b', 'c', 'd'})
                 .Bin("user", 0x80, {1, 2})
                 .Bin("plain", 0x00, {9})
                 .Oid("id", "abcdefghijkl")
                 .Null("n")
                 .Double("f", 2.5)
                 .Raw(0x7F, "max", {})
                 .Raw(0xFF, "min", {})
                 .Raw(0x06, "u", {})
                 .Raw(0x11, "ts", Bytes(8, 1));
  D d;
  ASSERT_FALSE(Unmarshal(in, &d));
  // Walked in place: the same elements, each value's bytes whole.
  ASSERT_FALSE(Check(in));
  std::vector<std::pair<std::string, size_t>> walked;
  ForEachElem(in, [&](const RawElem& e) { walked.emplace_back(e.Name, e.Val.size()); });
  std::vector<std::pair<std::string, size_t>> want = {
      {"t", 1},    {"two", 1}, {"zero", 8}, {"d", 8},   {"old", 13}, {"user", 7}, {"plain", 6},
      {"id", 12},  {"n", 0},   {"f", 8},    {"max", 0}, {"min", 0},  {"u", 0},    {"ts", 8}};
  EXPECT_EQ(walked, want);
  EXPECT_EQ(*d[0].Val.As<bool>(), true);
  EXPECT_EQ(*d[1].Val.As<bool>(), false);
  EXPECT_TRUE(d[2].Val.As<Time>()->zero);
  EXPECT_EQ(d[3].Val.As<Time>()->ms, 1500);
  EXPECT_EQ(*d[4].Val.As<Bytes>(), (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(d[5].Val.As<Binary>()->Kind, 0x80);
  EXPECT_EQ(*d[6].Val.As<Bytes>(), Bytes{9});
  EXPECT_EQ(d[7].Val.As<ObjectId>()->String(), "ObjectIdHex(\"6162636465666768696a6b6c\")");
  EXPECT_TRUE(d[8].Val.IsNull());
  EXPECT_EQ(d[9].Val.TypeName(), "float64");
  EXPECT_TRUE(d[10].Val.As<MaxKey>());
  EXPECT_TRUE(d[11].Val.As<MinKey>());
  EXPECT_TRUE(d[12].Val.As<Undefined>());
  EXPECT_TRUE(d[13].Val.As<MongoTimestamp>());
}

TEST(Bson, DuplicatesMapAndSort) {
  Bytes in = Doc().Int32("b", 1).Int32("a", 2).Int32("b", 3);
  D d;
  ASSERT_FALSE(Unmarshal(in, &d));
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(Map(d)["b"].As<Int32>()->v, 3);
  M m;
  ASSERT_FALSE(Unmarshal(in, &m));
  EXPECT_EQ(m["b"].As<Int32>()->v, 3);
  Sort(d);
  EXPECT_EQ(d[0].Name, "a");
}

TEST(Bson, DeepNestingIsCorruptionNotACrash) {
  auto nest = [](int levels) {
    Doc inner = Doc().Int32("x", 1);
    for (int i = 0; i < levels; ++i) inner = Doc().Sub("a", inner);
    return Bytes(inner);
  };
  D ok;
  EXPECT_FALSE(Unmarshal(nest(100), &ok));
  D deep;
  EXPECT_EQ(Unmarshal(nest(kMaxDepth + 5), &deep).Text(), "Document is corrupted");
  EXPECT_FALSE(Check(nest(100)));
  EXPECT_EQ(Check(nest(kMaxDepth + 5)).Text(), "Document is corrupted");
  // A hand-made document nested far beyond any limit.
  Bytes huge;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    uint32_t len = static_cast<uint32_t>(5 + 3 * (n - i));
    for (int k = 0; k < 4; ++k) huge.push_back(static_cast<uint8_t>(len >> (8 * k)));
    huge.push_back(0x03);
    huge.push_back('a');
    huge.push_back(0);
  }
  Bytes tail = {5, 0, 0, 0, 0};
  huge.insert(huge.end(), tail.begin(), tail.end());
  huge.insert(huge.end(), static_cast<size_t>(n), 0);
  D h;
  EXPECT_TRUE(Unmarshal(huge, &h));
  EXPECT_TRUE(Check(huge));
}

}  // namespace
}  // namespace qv::bson

namespace qv::bson {
namespace {

// The element walk checks what it reaches and nothing more.
TEST(Iter, ChecksWhatItReaches) {
  auto walk = [](const std::vector<uint8_t>& doc, std::vector<std::string>* names) {
    Iter it;
    if (!Iter::Init(doc, &it)) return false;
    RawElem e;
    while (it.Next(&e)) names->push_back(std::string(e.Name));
    return !it.Corrupt();
  };
  // A whole document: every element, as the in-place reader sees them.
  std::vector<uint8_t> good = testsupport::Doc().Str("a", "x").Sub("b", testsupport::Doc().Int32("c", 1)).Int64("d", 2);
  std::vector<std::string> names;
  EXPECT_TRUE(walk(good, &names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d"}));
  // A corrupt nested document is no fault until it is opened.
  std::vector<uint8_t> nested = good;
  nested[4 + 1 + 2 + 6 + 1 + 2 + 4] = 0x77;  // the kind of b's element c
  names.clear();
  EXPECT_TRUE(walk(nested, &names));
  Iter top, inner;
  ASSERT_TRUE(Iter::Init(nested, &top));
  RawElem e;
  ASSERT_TRUE(top.Next(&e));
  ASSERT_TRUE(top.Next(&e));
  ASSERT_TRUE(Iter::Open(e, &inner));
  EXPECT_FALSE(inner.Next(&e));
  EXPECT_TRUE(inner.Corrupt());
  // A value running past its document, an unknown kind, a frame that lies.
  struct Case {
    const char* name;
    std::vector<uint8_t> doc;
  } bad[] = {
      {"string too long", [&] { auto d = good; d[4 + 1 + 2] = 0x40; return d; }()},
      {"unknown kind", [&] { auto d = good; d[4] = 0x14; return d; }()},
      {"early end", [&] { auto d = good; d[4 + 1 + 2 + 6] = 0; return d; }()},
  };
  for (auto& c : bad) {
    names.clear();
    EXPECT_FALSE(walk(c.doc, &names)) << c.name;
  }
  std::vector<uint8_t> unterminated = good;
  unterminated.back() = 1;
  Iter it;
  EXPECT_FALSE(Iter::Init(unterminated, &it));
}

// Checking and finding in one walk: the first top-level element of the
// name, never one inside a nested document; nothing from a corrupt one.
TEST(DocView, MakeFindingIsMakeThenFind) {
  std::vector<uint8_t> doc = Doc().Sub("x", Doc().Str("$db", "inner")).Str("$db", "shop").Str("$db", "again");
  DocView v;
  RawElem e;
  bool found = false;
  ASSERT_TRUE(DocView::MakeFinding(doc, "$db", &v, &e, &found));
  ASSERT_TRUE(found);
  EXPECT_EQ(RawString(e.Val), "shop");
  EXPECT_EQ(v.Size(), doc.size());
  ASSERT_TRUE(DocView::MakeFinding(doc, "$d", &v, &e, &found));
  EXPECT_FALSE(found);
  auto corrupt = doc;
  corrupt[4] = 0x14;  // an unknown kind
  EXPECT_FALSE(DocView::MakeFinding(corrupt, "$db", &v, &e, &found));
  EXPECT_FALSE(found);
}

}  // namespace
}  // namespace qv::bson
