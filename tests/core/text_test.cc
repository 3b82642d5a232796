#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeTheConventions) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c\n\t\x01\xC3\xA9\xFF", R"("a\"b\\c\n\t\x01)" "\xC3\xA9" R"(\xff")"},
      {"= ", R"("= ")"},
      {"", R"("")"},
      {"\a\b\f\r\v\x7f", R"("\a\b\f\r\v\x7f")"},
      {"\xC2\x85 \xC2\xA0", R"("\u0085 \u00a0")"},       // C1 control, no-break space
      {"\xE2\x80\xA8x", R"("\u2028x")"},                 // line separator
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},       // printable astral
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},             // encoded surrogate is invalid
      {"\xE2\x82", R"("\xe2\x82")"},                     // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatFloat, ShortestWithExponentRule) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {50, "50"},         {360, "360"},         {0.25, "0.25"},         {0.1, "0.1"},
      {0.0001, "0.0001"}, {123456, "123456"},   {1e-05, "1e-05"},       {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {8388608, "8.388608e+06"}, {1e8, "1e+08"}, {1e20, "1e+20"},
      {1e21, "1e+21"},    {-2.5, "-2.5"},       {0, "0"},               {1e-300, "1e-300"},
      {1, "1"},           {123456.5, "123456.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
  EXPECT_EQ(FormatFloat(NAN), "NaN");
  EXPECT_EQ(FormatFloat(INFINITY), "+Inf");
  EXPECT_EQ(FormatFloat(-INFINITY), "-Inf");
}

TEST(Duration, FormatsAndParsesRoundTrip) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-5s, "-5s"},
      {500ms, "500ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  EXPECT_EQ(FormatDuration(Duration(INT64_MIN)), "-2562047h47m16.854775808s");
}

TEST(Duration, ParsesUnitsAndRejectsBadTexts) {
  struct Good {
    const char* text;
    Duration want;
  } good[] = {
      {"1h30m", 90min},        {"300ms", 300ms},     {"2h45m0.5s", 2h + 45min + 500ms},
      {"0", 0ns},              {"+5s", 5s},          {"-2m", -2min},
      {"1us", 1us},            {"1\xCE\xBCs", 1us},  {"1\xC2\xB5s", 1us},
      {".5s", 500ms},          {"1.s", 1s},          {"10ns", 10ns},
  };
  for (const auto& g : good) {
    auto d = ParseDuration(g.text);
    ASSERT_TRUE(d) << g.text;
    EXPECT_EQ(*d, g.want) << g.text;
  }
  struct Bad {
    const char* text;
    const char* err;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& b : bad) {
    std::string err;
    EXPECT_FALSE(ParseDuration(b.text, &err)) << b.text;
    EXPECT_EQ(err, b.err);
  }
}

TEST(Numbers, ParseWithPrefixesAndRanges) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("-42"), -42);
  EXPECT_EQ(ParseInt("0x1f"), 31);
  EXPECT_EQ(ParseInt("010"), 8);
  EXPECT_EQ(ParseInt("0b101"), 5);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  std::string err;
  EXPECT_FALSE(ParseInt("9223372036854775808", &err));
  EXPECT_EQ(err, "value out of range");
  EXPECT_FALSE(ParseInt("8.388608e+06", &err));
  EXPECT_EQ(err, "parse error");
  EXPECT_FALSE(ParseInt("", &err));
  EXPECT_FALSE(ParseInt("08", &err));
  EXPECT_EQ(ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("-1", &err));
  EXPECT_EQ(ParseFloat("1.5"), 1.5);
  EXPECT_EQ(ParseFloat("1e3"), 1000);
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
  EXPECT_FALSE(ParseFloat(" 1", &err));
  EXPECT_FALSE(ParseFloat("1e999", &err));
  EXPECT_EQ(err, "value out of range");
  EXPECT_FALSE(ParseFloat("nan(1)"));
  EXPECT_EQ(ParseDecimalUint("0012"), 12u);
  EXPECT_FALSE(ParseDecimalUint("12,34", &err));
  EXPECT_EQ(err, "strconv.ParseUint: parsing \"12,34\": invalid syntax");
  EXPECT_EQ(ParseDecimalUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseDecimalUint("18446744073709551609"), UINT64_MAX - 6);
  for (const char* big : {"18446744073709551616", "18446744073709551620", "99999999999999999999"}) {
    EXPECT_FALSE(ParseDecimalUint(big, &err)) << big;
    EXPECT_EQ(err, fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", big));
  }
  EXPECT_EQ(ParseBool("T"), true);
  EXPECT_EQ(ParseBool("False"), false);
  EXPECT_FALSE(ParseBool("yes"));
}

TEST(Styles, PrintAndLine) {
  EXPECT_EQ(PrintText("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
  EXPECT_EQ(PrintText(1, 2), "1 2");
  EXPECT_EQ(PrintText("a", 1), "a1");
  EXPECT_EQ(LineText("a", 1), "a 1\n");
  EXPECT_EQ(PrintText(std::vector<std::string>{"eth0", "lo"}), "[eth0 lo]");
  EXPECT_EQ(PrintText(std::vector<int>{1, 2}), "[1 2]");
  EXPECT_EQ(PrintText(Duration(90s)), "1m30s");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(Text, CutTextKeepsUtf8WholeAndMarksTheCut) {
  struct Case {
    std::string in;
    size_t width;
    std::string mark, want;
  } cases[] = {
      {"short", 10, "...", "short"},
      {"abcdefghij", 8, "...", "abcde..."},
      {"abcdefghij", 8, "", "abcdefgh"},
      {"ab\xc3\xa9" "cd", 3, "", "ab"},          // é is not split
      {"ab\xc3\xa9" "cdef", 6, "...", "ab..."},  // nor before the mark
      {"abcdef", 2, "...", "ab"},                // no room for the mark
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.width, c.mark), c.want) << c.in << " " << c.width;
}

}  // namespace
}  // namespace qv
