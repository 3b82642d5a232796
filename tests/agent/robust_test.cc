#include "agent/robust.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/checkin.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TEST(Robust, ReturnsAndRetries) {
  int calls = 0;
  EXPECT_EQ(agent::Run([&] { ++calls; }), 0);
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(agent::Run([&] {
              if (++calls == 1) throw std::runtime_error("once");
            }),
            1);
  EXPECT_EQ(calls, 2);
}

TEST(Robust, GivesUpAfterTheTimeoutAboveTheRate) {
  // The agent's options; a fault every 10 ms of a fake clock.
  TimePoint clock{};
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = 5s;
  o.now = [&] { return clock += 10ms; };
  std::string gaveUp;
  o.giveUp = [&](const std::string& m) { gaveUp = m; };
  int calls = 0;
  int faults = agent::Run(
      [&] {
        ++calls;
        throw std::runtime_error("boom");
      },
      &o);
  EXPECT_GE(faults, 11);
  // The warm-up takes 11 faults; then about 5 s of faults every 10 ms.
  EXPECT_NEAR(faults, 11 + 500, 3);
  EXPECT_EQ(gaveUp.rfind("giving up after " + std::to_string(faults) + " errors at 100.00/sec since ", 0), 0u)
      << gaveUp;
}

TEST(Robust, SameInstantFaultsLeaveTheAverage) {
  TimePoint clock{};
  RunOptions o;
  o.now = [&] { return clock; };  // time stands still: never gives up
  int calls = 0;
  EXPECT_EQ(agent::Run(
                [&] {
                  if (++calls < 50) throw std::runtime_error("x");
                },
                &o),
            49);
}

TEST(Checkin, ExitedWordsDependOnThePreviousStatus) {
  api::Update("t1", "Exited", "");
  EXPECT_EQ(api::TaskStatus("t1").Status, "ExitedOK");
  api::Update("t2", "Warn", "w");
  api::Update("t2", "Exited", "");
  EXPECT_EQ(api::TaskStatus("t2").Status, "ExitedWarn");
  api::Update("t3", "Error", "e");
  api::Update("t3", "Exited", "");
  EXPECT_EQ(api::TaskStatus("t3").Status, "Exited");
  api::Update("t4", "Started", "");
  api::Update("t4", "Exited", "");
  EXPECT_EQ(api::TaskStatus("t4").Status, "ExitedOK");
}

}  // namespace
}  // namespace qv::agent
