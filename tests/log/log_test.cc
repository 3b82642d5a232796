#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/log_capture.h"

namespace qv::log {
namespace {

using CaptureSink = testsupport::LogCapture;

// Strips the date and time header and checks its shape.
std::string Body(const std::string& line) {
  static const std::regex header(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(line, header)) << line;
  return line.substr(20);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    SetOutput(sink);
    SetLevel(INFO);
  }
  void TearDown() override {
    SetOutput(std::make_shared<FdSink>(2));
    SetLevel(INFO);
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (auto& l : sink->lines) out.push_back(Body(l));
    return out;
  }
  std::string pid = std::to_string(::getpid());
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(LogTest, LineFormatAndStyles) {
  Printf("hello");
  Println("a", 1);
  Print(1, 2);
  Print("a", 1);
  Debug("hidden at INFO");
  Write(ERROR, "e", 7);
  Writef(VERBOSE, "not at INFO {}", 1);
  EXPECT_EQ(Bodies(), (std::vector<std::string>{
                          "[INFO] pid[" + pid + "] hello\n",
                          "[INFO] pid[" + pid + "] a 1\n",
                          "[INFO] pid[" + pid + "] 1 2\n",
                          "[INFO] pid[" + pid + "] a1\n",
                          "[ERROR] pid[" + pid + "] e7\n",
                      }));
}

TEST_F(LogTest, BelowInfoTheBodyHasNoPid) {
  SetLevel(WARN);
  Printf("x");
  Warnf("x");
  SetLevel(INFO);
  Warnf("x");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"[WARN] x\n", "[WARN] pid[" + pid + "] x\n"}));
}

TEST_F(LogTest, SetLevelClampsAndSourceMode) {
  struct Case {
    int set, want;
    bool source;
  } cases[] = {{9, DEBUG, true}, {7, DEBUG, true}, {4, INFO, false}, {-3, DISABLED, false},
               {6, DEBUG, false}};
  for (const auto& c : cases) {
    SetLevel(c.set);
    EXPECT_EQ(CurrentLevel(), c.want) << c.set;
    sink->lines.clear();
    Debug("d");
    Printf("p");
    if (c.want == DISABLED) {
      EXPECT_TRUE(sink->lines.empty());
      continue;
    }
    ASSERT_FALSE(sink->lines.empty());
    std::string body = Body(sink->lines.back());
    EXPECT_EQ(body.starts_with("log_test.cc:"), c.source) << body;
  }
}

TEST_F(LogTest, GetOutputWritesWithoutLevel) {
  GetOutput().Println("qv-mongo-query", "version", "1.6.681", "exiting on", "interrupt");
  EXPECT_EQ(Bodies(),
            std::vector<std::string>{"qv-mongo-query version 1.6.681 exiting on interrupt\n"});
}

TEST(LogRepeats, FirstThenOneAMinuteWithTheCountHeldBack) {
  Repeats r;
  const auto t0 = Repeats::Clock::time_point{} + std::chrono::hours(1);
  uint64_t held = 99;
  EXPECT_TRUE(r.Take(&held, t0));
  EXPECT_EQ(held, 0u);
  for (int s = 1; s < 60; ++s) EXPECT_FALSE(r.Take(&held, t0 + std::chrono::seconds(s))) << s;
  EXPECT_TRUE(r.Take(&held, t0 + std::chrono::seconds(60)));
  EXPECT_EQ(held, 59u);
  EXPECT_EQ(HeldBackText(held), " (59 more held back)");
  EXPECT_EQ(HeldBackText(0), "");
  EXPECT_TRUE(r.Take(&held, t0 + std::chrono::seconds(200)));
  EXPECT_EQ(held, 0u);
}

TEST(LogDeath, FatalExitsWithOneEvenWhenDisabled) {
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalf("never shown {}", 1);
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatal("api-token flag required."), ::testing::ExitedWithCode(1),
              R"(\[FATAL\] pid\[[0-9]+\] api-token flag required\.)");
}

// A reader over fixed chunks, then the end of the stream.
ReadFn Chunks(std::vector<std::string> chunks) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(chunks), 0);
  return [state](char* buf, size_t n, Error*) -> size_t {
    auto& [cs, i] = *state;
    if (i == cs.size()) return 0;
    std::string& c = cs[i];
    size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    if (c.empty()) ++i;
    return k;
  };
}

TEST_F(LogTest, StreamLinesWithPrefix) {
  RunStream(WARN, Chunks({"hel", "lo\r\nsecond\n", "last"}), "(stdout)");
  RunStream(WARN, Chunks({"plain\n"}), "");
  RunStream(DEBUG, Chunks({"filtered\n"}), "x");
  std::string p = "[WARN] pid[" + pid + "] ";
  EXPECT_EQ(Bodies(), (std::vector<std::string>{p + "(stdout)  hello\n", p + "(stdout)  second\n",
                                                p + "(stdout)  last\n", p + "plain\n"}));
}

TEST_F(LogTest, StreamGivesUpAfterFiveErrors) {
  int calls = 0;
  RunStream(
      WARN,
      [&](char*, size_t, Error* err) -> size_t {
        ++calls;
        *err = Error("boom");
        return 0;
      },
      "");
  std::string p = "[ERROR] pid[" + pid + "] ";
  std::vector<std::string> want(5, p + "error in log stream scanner: boom\n");
  want.push_back(p + "too many errors reading stream: boom\n");
  EXPECT_EQ(Bodies(), want);
  EXPECT_EQ(calls, 6);
}

TEST_F(LogTest, StreamLineTooLongIsAnErrorAndIsDropped) {
  std::string exact(kMaxStreamLine - 1, 'a');  // with its newline: exactly the limit
  std::string tooLong(kMaxStreamLine, 'b');    // with its newline: one byte over
  RunStream(WARN, Chunks({exact + "\n", tooLong + "\nafter\n"}), "");
  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].size(), std::string("[WARN] pid[" + pid + "] ").size() + exact.size() + 1);
  EXPECT_EQ(bodies[1], "[ERROR] pid[" + pid + "] error in log stream scanner: token too long\n");
  EXPECT_EQ(bodies[2], "[WARN] pid[" + pid + "] after\n");
}

}  // namespace
}  // namespace qv::log
