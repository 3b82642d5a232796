#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qv::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A record with one option of each kind, all bound to members.
struct Fixture {
  Config c;
  bool b = false;
  int64_t i = 7;
  uint64_t u = 0;
  double f = 1;
  std::string s = "def";
  Duration d = 5s;
  StringChoose word =
      StringChoose::NewMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  StringSlice list{{"temp_", "tmp_"}};

  explicit Fixture(std::string files = "") {
    c.Name = "prog";
    c.Version = "1.2.3";
    c.Synopsis = "a test program";
    c.ConfigFile = std::move(files);
    c.EnvPrefix = "QVTEST";
    c.Init();
    c.Add(&b, "flag-b", "a bool");
    c.Add(&i, "num-i", "an int");
    c.Add(&u, "num-u", "a uint");
    c.Add(&f, "num-f", "a float");
    c.Add(&s, "str", "a string");
    c.Add(&d, "dur", "a duration");
    c.Add(&word, "word", "a word");
    c.Add(&list, "list", "a list");
  }
};

TEST(FlagParsing, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: success
    std::vector<std::string> rest;
  } cases[] = {
      {{"-num-i", "5", "--str=x", "-flag-b", "tail", "-num-u", "3"}, "", {"tail", "-num-u", "3"}},
      {{"--flag-b=false", "--", "-num-i"}, "", {"-num-i"}},
      {{"-num-i=0x10", "-dur", "1m30s", "-num-f", "2.5"}, "", {}},
      {{"-", "-num-i", "1"}, "", {"-", "-num-i", "1"}},
      {{"-nope"}, "flag provided but not defined: -nope", {}},
      {{"-num-i"}, "flag needs an argument: -num-i", {}},
      {{"-num-i", "x"}, "invalid value \"x\" for flag -num-i: parse error", {}},
      {{"-num-i", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -num-i: value out of range",
       {}},
      {{"-flag-b=maybe"}, "invalid boolean value \"maybe\" for -flag-b: parse error", {}},
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"-word", "everything"},
       "invalid value \"everything\" for flag -word: value not allowed",
       {}},
      {{"-list", ","}, "invalid value \",\" for flag -list: empty list", {}},
      {{"-dur", "5"}, "invalid value \"5\" for flag -dur: parse error", {}},
      {{"-str", std::string(64 * 1024 + 1, 'x')},
       "the value for flag -str is longer than 65536 bytes",
       {}},
      {{"-list=" + std::string(64 * 1024 + 1, ',')},
       "the value for flag -list is longer than 65536 bytes",
       {}},
  };
  for (const auto& c : cases) {
    Fixture fx;
    Error err = fx.c.flags->Parse(c.args);
    EXPECT_EQ(err.Text(), c.err) << c.args[0];
    if (!err) {
      EXPECT_EQ(fx.c.flags->Args(), c.rest) << c.args[0];
    }
  }
  Fixture fx;
  ASSERT_FALSE(fx.c.flags->Parse({"-num-i", "5", "--str=x", "-flag-b", "-dur", "1m30s", "-word",
                                  "polite", "-list", ",a,,b,", "-num-f", "1e3"}));
  EXPECT_EQ(fx.i, 5);
  EXPECT_EQ(fx.s, "x");
  EXPECT_TRUE(fx.b);
  EXPECT_EQ(fx.d, 90s);
  EXPECT_EQ(fx.word.Int(), 1);
  EXPECT_EQ(fx.list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fx.f, 1000);
}

TEST(Values, StringChooseAndSlice) {
  auto c = StringChoose::New("auto", {"false", "true"});
  EXPECT_EQ(c.String(), "auto");
  EXPECT_EQ(c.Set("TRUE").Text(), "value not allowed");
  EXPECT_TRUE(c.Is("auto"));
  EXPECT_FALSE(c.Set("true"));
  EXPECT_TRUE(c.Is("true"));
  StringSlice s{{"x"}};
  EXPECT_EQ(s.Set(",,").Text(), "empty list");
  EXPECT_TRUE(s.items.empty());
  EXPECT_FALSE(s.Set(",a,,b,"));
  EXPECT_EQ(s.String(), "a,b");
  std::string many;
  for (size_t n = 0; n <= StringSlice::kMaxItems; n++) many += "a,";
  EXPECT_EQ(s.Set(many).Text(), "more than 4096 entries");
  EXPECT_FALSE(s.Set(many.substr(2)));
  EXPECT_EQ(s.items.size(), StringSlice::kMaxItems);
  EXPECT_DEATH(StringChoose::NewMap({{"a", 0}}, "b"),
               "Invalid StringChoose map default option \\[b\\]");
}

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qv-config-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    for (auto v : {"QVTEST_NUM_I", "QVTEST_STR", "QVTEST_", "QVTEST_NUM_U", "QVTEST_CONFIG_FILE"}) {
      ::unsetenv(v);
    }
    fs::remove_all(dir);
  }
  std::string File(const std::string& name, const std::string& body) {
    auto p = (dir / name).string();
    std::ofstream(p) << body;
    return p;
  }
  fs::path dir;
};

TEST_F(Sources, PrecedenceCommandLineEnvironmentFilesMapDefaults) {
  auto f1 = File("a.json", R"({"num-i": 1, "str": "file1", "num-u": 11, "dur": "1h"})");
  auto f2 = File("b.json", R"({"str": "file2", "num-u": 22, "num-f": 2.5, "flag-b": true})");
  ::setenv("QVTEST_NUM_I", "100", 1);
  ::setenv("QVTEST_STR", "env", 1);
  ::setenv("QVTEST_", "ignored", 1);  // empty option name
  Fixture fx(f1 + "," + f2);
  ASSERT_FALSE(fx.c.Parse({"-num-i", "5"}));
  fx.c.SetMultiple(
      {{"num-u", "99"}, {"word", "polite"}, {"list", "x,y"}, {"unknown", "1"}, {"num-f", "bad"}});
  EXPECT_EQ(fx.i, 5);      // command line over environment
  EXPECT_EQ(fx.s, "env");  // environment over files
  EXPECT_EQ(fx.u, 11u);    // first file over the second and the map
  EXPECT_EQ(fx.d, 1h);
  EXPECT_EQ(fx.f, 2.5);  // second file
  EXPECT_TRUE(fx.b);
  EXPECT_EQ(fx.word.String(), "polite");  // map over the default
  EXPECT_EQ(fx.list.String(), "x,y");
  auto cur = fx.c.CurrentConfig();
  EXPECT_EQ(cur["num-i"], "5");
  EXPECT_EQ(cur["dur"], "1h0m0s");
  EXPECT_EQ(cur["h"], "false");
  EXPECT_EQ(cur.size(), 12u);  // 8 options and 4 built-ins
}

TEST_F(Sources, FileValueTexts) {
  // A number reads as a 64-bit float: 8388608 becomes 8.388608e+06.
  Fixture big(File("n.json", R"({"num-i": 8388608})"));
  EXPECT_EQ(big.c.Parse({}).Text(), "invalid value \"8.388608e+06\" for flag -num-i: parse error");
  Fixture quoted(File("s.json", R"({"num-i": "8388608", "nope": 1})"));
  EXPECT_FALSE(quoted.c.Parse({}));
  EXPECT_EQ(quoted.i, 8388608);
  Fixture small(File("m.json", R"({"num-i": 50, "str": [1, "a", true], "list": "p,q"})"));
  EXPECT_FALSE(small.c.Parse({}));
  EXPECT_EQ(small.i, 50);
  EXPECT_EQ(small.s, "[1 a true]");
  EXPECT_EQ(JsonValueText(R"({"b": 2, "a": [0.5]})"), "map[a:[0.5] b:2]");
}

TEST_F(Sources, FileErrors) {
  // A missing default file is skipped; a named one is an error.
  Fixture missing((dir / "none.json").string());
  EXPECT_FALSE(missing.c.Parse({}));
  Fixture named;
  Error err = named.c.Parse({"-config-file", (dir / "none.json").string()});
  EXPECT_NE(err.Text().find("none.json"), std::string::npos);
  ::setenv("QVTEST_CONFIG_FILE", (dir / "none.json").string().c_str(), 1);
  Fixture fromEnv;
  EXPECT_TRUE(fromEnv.c.Parse({}));
  ::unsetenv("QVTEST_CONFIG_FILE");
  // Invalid JSON stops the reading: later files are not applied.
  auto bad = File("bad.json", "{nope");
  auto later = File("later.json", R"({"str": "later"})");
  Fixture broken(bad + "," + later);
  EXPECT_TRUE(broken.c.Parse({}));
  EXPECT_EQ(broken.s, "def");
  Fixture prefix;
  prefix.c.EnvPrefix = "Q=V";
  EXPECT_EQ(prefix.c.Parse({}).Text(), "invalid character in environment prefix: '='");
  // Command-line errors are returned as they are.
  Fixture cmd;
  EXPECT_EQ(cmd.c.Parse({"-zzz"}).Text(), "flag provided but not defined: -zzz");
}

// Files that hold nothing usable or something hostile.
TEST_F(Sources, HostileAndEmptyFiles) {
  fs::create_directories(dir / "adir");
  struct Case {
    const char* name;
    std::string body;  // "" with isDir: a directory
    bool isDir;
    const char* error;  // the start of the error after "<path>: ", or nullptr
    const char* str;    // the value of "str" afterwards
  } cases[] = {
      // A syntax error near a secret gives the position only.
      {"secret.json", "{\"str\": \"s3cr3t-T0KEN-value, \"h", false, "invalid JSON at byte ", "def"},
      {"deep.json", std::string(20000, '[') + std::string(20000, ']'), false,
       "nesting deeper than 64 levels at byte 64", "def"},
      {"null.json", "null", false, nullptr, "def"},
      {"adir", "", true, "not a regular file", "def"},
      {"utf8.json", "{\"str\": \"a\xff\xc3(b\"}", false, nullptr, "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},
  };
  for (const auto& c : cases) {
    const std::string path = c.isDir ? (dir / c.name).string() : File(c.name, c.body);
    Fixture f(path);
    Error err = f.c.Parse({});
    if (c.error) {
      EXPECT_EQ(err.Text().rfind(path + ": " + c.error, 0), 0u) << c.name << ": " << err.Text();
      EXPECT_EQ(err.Text().find("s3cr3t"), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
    EXPECT_EQ(f.s, c.str) << c.name;
  }
}

TEST(Usage, ListingByteForByte) {
  Fixture fx;
  fx.c.Hide({"num-u"});
  // "  -" + 23 + "=" + "\"x\"" is 30 characters; one more name character makes 31.
  std::string exact30 = "abcdefghijklmnopqrstuvw";
  std::string s30 = "x", s31 = "x";
  fx.c.Add(&s30, exact30, "thirty");
  fx.c.Add(&s31, exact30 + "z", "thirty-one");
  ASSERT_FALSE(fx.c.flags->Parse({"-str", "cur\"rent"}));
  std::string want =
      "prog is a test program\n"
      "\n"
      "  -abcdefghijklmnopqrstuvw=\"x\" thirty\n"
      "  -abcdefghijklmnopqrstuvwz=\"x\"\n"
      "                               thirty-one\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -dur=\"5s\"                    a duration\n"
      "  -flag-b=\"false\"              a bool\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -list=\"temp_,tmp_\"           a list\n"
      "  -num-f=\"1\"                   a float\n"
      "  -num-i=\"7\"                   an int\n"
      "  -str=\"def\"                   a string\n"
      "  -version=\"false\"             Show version and exit\n"
      "  -word=\"aggressive\"           a word\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -abcdefghijklmnopqrstuvw     \"x\"\n"
      "  -abcdefghijklmnopqrstuvwz    \"x\"\n"
      "  -config-file                 \"\"\n"
      "  -dur                         \"5s\"\n"
      "  -flag-b                      \"false\"\n"
      "  -help                        \"false\"\n"
      "  -list                        \"temp_,tmp_\"\n"
      "  -num-f                       \"1\"\n"
      "  -num-i                       \"7\"\n"
      "  -str                         \"cur\\\"rent\"\n"
      "  -version                     \"false\"\n"
      "  -word                        \"aggressive\"\n";
  EXPECT_EQ(fx.c.UsageText(false), want);
  std::string all = fx.c.UsageText(true);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"),
            std::string::npos);
  EXPECT_NE(all.find("  -num-u                       \"0\"\n"), std::string::npos);
}

TEST(Usage, SecretsAreMasked) {
  Fixture fx;
  fx.c.Secret("str", [](const std::string& v) { return v.empty() ? v : "********"; });
  ASSERT_FALSE(fx.c.flags->Parse({"-str", "s3cret"}));
  EXPECT_EQ(fx.c.CurrentConfig()["str"], "********");
  std::string text = fx.c.UsageText(true);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("  -str                         \"********\"\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::config
