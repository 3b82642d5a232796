// Option processing run in a child process per case, so that every case
// starts from the program's initial settings.
#include "agent/options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/entry.h"
#include "analytics/settings.h"
#include "api/net.h"
#include "log/log.h"
#include "mongo/settings.h"

namespace qv::agent {
namespace {

#define CHILD_CHECK(cond)                                                    \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      std::exit(3);                                                          \
    }                                                                        \
  } while (0)

// Runs the program's option step on the arguments (after the mandatory ones)
// in a child, then the check; the child exits 0 when the check holds.
void WithOptions(std::vector<std::string> args, const std::function<void()>& check,
                 const std::string& stderrPattern = "") {
  std::vector<std::string> all = {
      "-config-file=", "-fetch-config=false", "--api-token", "t", "--host-id", "42", "--log-type",
      "stderr"};
  bool hasBinding = false;
  for (const auto& a : args) hasBinding = hasBinding || a.find("binding") != std::string::npos;
  if (!hasBinding) all.insert(all.end(), {"--binding", "127.0.0.1:27017"});
  all.insert(all.end(), args.begin(), args.end());
  EXPECT_EXIT(
      {
        std::vector<char*> argv{const_cast<char*>("qv-mongo-query")};
        for (auto& a : all) argv.push_back(a.data());
        config::SetProcessArgs(static_cast<int>(argv.size()), argv.data());
        auto c = NewProgramConfig();
        configInit(c, "test build");
        Binding = cleanBindings(Binding);
        check();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), stderrPattern);
}

TEST(Options, BindingsAndIPv6) {
  WithOptions({"--binding", "0:27017,::1:27018"}, [] {
    CHILD_CHECK(rawBinding == "0:27017,::1:27018");
    CHILD_CHECK(Binding == "[::]:27017,[::1]:27018");
    CHILD_CHECK(SupportIPV6);
  });
  WithOptions({"--binding", "127.0.0.1:27017"}, [] { CHILD_CHECK(!SupportIPV6); });
  WithOptions({"--binding", "[::1]:27017", "--support-ipv6", "false"},
              [] { CHILD_CHECK(!SupportIPV6); });
  WithOptions({"--binding", "127.0.0.1:27017", "--support-ipv6", "true"},
              [] { CHILD_CHECK(SupportIPV6); });
  WithOptions({"--binding", "10.0.0.5:27017,10.0.0.6:28017"},
              [] { CHILD_CHECK(Binding == "10.0.0.5:27017,10.0.0.6:28017"); });
}

TEST(Options, CaptureSettings) {
  WithOptions({"--capture-mode", "AUTO"}, [] {
    CHILD_CHECK(CaptureMode == "auto");
    CHILD_CHECK(captureModeVal == 2);
  });
  WithOptions({"--capture-mode", "Async"}, [] { CHILD_CHECK(captureModeVal == 1); });
  // Counts are scaled by what the filter keeps: the exponent capped at 8.
  struct {
    const char* exponent;
    uint64_t factor;
  } scales[] = {{"3", 8}, {"8", 256}, {"10", 256}, {"64", 256}, {"255", 256}};
  for (auto& sc : scales) {
    uint64_t want = sc.factor;
    WithOptions({"--capture-subsampling", sc.exponent},
                [want] { CHILD_CHECK(Metrics.subsamplingScalingFactor == want); });
  }
  WithOptions({"--capture-subsampling", "3", "--subsample-scaling=false"},
              [] { CHILD_CHECK(Metrics.subsamplingScalingFactor == 1); });
  WithOptions({}, [] {
    CHILD_CHECK(MaxConnections == 4000);
    CHILD_CHECK(SnifferReportIncompletePayload);
    CHILD_CHECK(Metrics.agentMetricName == "qv_mongo_query");
    CHILD_CHECK(MetricsAgentName == "qv-mongo-metrics");
  });
}

TEST(Options, DigestSettings) {
  WithOptions({"--max-digest-length", "-1"},
              [] { CHILD_CHECK(MaxDigestLength == kMaxDigestLength); });
  WithOptions({"--max-digest-length", "100"}, [] { CHILD_CHECK(MaxDigestLength == 100); });
  WithOptions({"--digest-sort", "everything", "--digest-strip", "polite"}, [] {
    CHILD_CHECK(Decoder.digest.sort == 3);
    CHILD_CHECK(Decoder.digest.strip == 1);
  });
  WithOptions({}, [] {
    CHILD_CHECK(Decoder.digest.sort == 2);
    CHILD_CHECK(Decoder.digest.strip == 2);
    CHILD_CHECK(DigestPrefixCollapse == (std::vector<std::string>{"temp_", "tmp_"}));
  });
  WithOptions({"--digest-pfx-collapse", "a_,,b_", "--tag-blacklist", "x"}, [] {
    CHILD_CHECK(DigestPrefixCollapse == (std::vector<std::string>{"a_", "b_"}));
    CHILD_CHECK(TagBlacklist == std::vector<std::string>{"x"});
  });
  // Whatever the options say, the MongoDB agent never tags and never reports
  // per-user metrics, and every query counts.
  WithOptions({"--disable-user-metrics=false", "--disable-tagging=false"}, [] {
    CHILD_CHECK(Metrics.disableUserMetrics);
    CHILD_CHECK(Metrics.disableTagging);
    CHILD_CHECK(Metrics.minimumDuration == Duration(-1));
  });
}

TEST(Options, DebugQueries) {
  WithOptions({"--debug-queries", "12 34"}, [] {
    CHILD_CHECK(DebugQueries == (std::set<uint64_t>{12, 34}));
  });
  WithOptions(
      {"--debug-queries", "12,34"}, [] { CHILD_CHECK(DebugQueries.empty()); },
      R"(\[WARN\] pid\[[0-9]+\] debugQueries\(12,34\) parsing error for \[12,34\]: )"
      R"(strconv.ParseUint: parsing "12,34": invalid syntax)");
  // Two spaces make an empty piece, skipped without a warning.
  WithOptions(
      {"--debug-queries", "12  34"},
      [] {
        CHILD_CHECK(DebugQueries == (std::set<uint64_t>{12, 34}));
      },
      "^$");
}

TEST(Options, LogLevelFromOption) {
  WithOptions({"--log-level", "6"}, [] { CHILD_CHECK(log::CurrentLevel() == log::DEBUG); });
}

// The program's option step on the mandatory options and `args`; exits 0
// when it passes.
[[noreturn]] void ConfigInitWith(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"qv-mongo-query",
                                  "-config-file=",
                                  "-fetch-config=false",
                                  "--api-token",
                                  "t",
                                  "--host-id",
                                  "42",
                                  "--log-type",
                                  "stderr",
                                  "--binding",
                                  "127.0.0.1:27017"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  config::SetProcessArgs(static_cast<int>(argv.size()), argv.data());
  auto c = NewProgramConfig();
  configInit(c, "test build");
  std::exit(0);
}

// Every numeric option takes the values its declaration gives, the bounds
// included, and refuses any other with status 1 and a line that names the
// option, its range and the value (never a crash, never a restart).
TEST(Options, EveryNumberWithinItsRange) {
  const auto ranges = OptionRanges();
  ASSERT_GE(ranges.size(), 26u);
  for (const auto& [name, range] : ranges) {
    SCOPED_TRACE(name);
    // A duration is given in seconds.
    const bool duration = name == "robust-timeout";
    const bool whole = range.min == static_cast<double>(static_cast<int64_t>(range.min)) &&
                       range.max == static_cast<double>(static_cast<int64_t>(range.max));
    const double step = whole ? 1 : range.min / 2;
    auto text = [&](double v) {
      std::string t = whole ? std::to_string(static_cast<int64_t>(v)) : fmt::format("{}", v);
      return duration ? t + "s" : t;
    };
    for (double v : {range.min, range.max}) WithOptions({"--" + name, text(v)}, [] {});
    for (double v : {range.min - step, range.max + (whole ? 1 : range.max)}) {
      // (An unsigned option refuses a negative number as it reads it.)
      EXPECT_EXIT(ConfigInitWith({"--" + name, text(v)}), ::testing::ExitedWithCode(1),
                  "(" + name + " must be from |for flag -" + name + ": )");
    }
  }
}

TEST(CleanBindings, DropsHttpEndpoints) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:27017", "127.0.0.1:27017"},
      {"10.0.0.5:27017,10.0.0.5:28017", "10.0.0.5:27017"},
      {"10.0.0.5:27017,10.0.0.6:28017", "10.0.0.5:27017,10.0.0.6:28017"},
      {"1.1.1.1:500,1.1.1.1:65036", "1.1.1.1:65036"},
      {"[::1]:27017,[::1]:28017,[::1]:29017", "[::1]:27017"},
      {"single-not-validated", "single-not-validated"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanBindings(c.in), c.want) << c.in;
  EXPECT_EXIT(cleanBindings("1.1.1.1:0,1.1.1.1:1"), ::testing::ExitedWithCode(1),
              R"(invalid binding port \(1\.1\.1\.1:0\))");
  EXPECT_EXIT(cleanBindings("27018,1.1.1.1:1"), ::testing::ExitedWithCode(1),
              R"(invalid binding \(27018\))");
  EXPECT_EXIT(cleanBindings("1.1.1.1:1,:27017"), ::testing::ExitedWithCode(1),
              R"(invalid binding \(:27017\))");
}

TEST(Secrets, URLPasswordMasked) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://bob:pw@proxy:3128", "http://bob:********@proxy:3128"},
      {"socks5://bob@proxy:1080", "socks5://bob@proxy:1080"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://u:p@ss@h/x@y", "https://u:********@h/x@y"},
      {"http://bob:pa/ss@proxy:3128", "http://bob:********@proxy:3128"},
      {"http://bob:p?w#x@proxy:3128", "http://bob:********@proxy:3128"},
      {"https://api:k3y@api.example/v2?a@b", "https://api:********@api.example/v2?a@b"},
      {"https://api.example/a@b", "https://api.example/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(api::MaskURLPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::agent
