#include "agent/robust.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/throw_site.h"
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

[[gnu::noipa]] void ThrowFromHere(int depth) {
  if (depth > 0) {
    ThrowFromHere(depth - 1);
    asm volatile("");  // not a tail call: each level keeps its frame
    return;
  }
  throw std::runtime_error("deep fault");
}

// The fault line carries the stack of the throw, not the catcher's: the
// thrower's recursive calls are on it. (The throw itself may lie in a part
// of the function the compiler moved away, hence the callers.)
TEST(Robust, FaultLineCarriesTheThrowSite) {
  ThrowSite site;
  try {
    ThrowFromHere(3);
  } catch (...) {
    site = LastThrowSite();
  }
  ASSERT_GE(site.count, 6);
  const auto fn = reinterpret_cast<uintptr_t>(&ThrowFromHere);
  int inThrower = 0;
  for (int i = 1; i < site.count; ++i) {  // frame 0 is the hook's own
    const auto at = reinterpret_cast<uintptr_t>(site.frames[i]);
    if (at > fn && at - fn < 256) ++inThrower;
  }
  EXPECT_GE(inThrower, 3) << "the three recursive callers of the thrower\n" << FormatThrowSite(site);

  RunOptions o;
  o.PrintStack = true;
  int calls = 0;
  ::testing::internal::CaptureStderr();
  agent::Run([&] {
               if (++calls == 1) ThrowFromHere(0);
      },
      &o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[robustly] deep fault\n  #0 "), std::string::npos) << err;
  EXPECT_NE(err.find("  #3 "), std::string::npos) << err;
  EXPECT_EQ(err.find("unavailable"), std::string::npos) << err;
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
  api::Update("t1", TaskState::kExited, "");
  EXPECT_EQ(api::TaskStatus("t1").Status, "ExitedOK");
  api::Update("t2", TaskState::kWarn, "w");
  api::Update("t2", TaskState::kExited, "");
  EXPECT_EQ(api::TaskStatus("t2").Status, "ExitedWarn");
  api::Update("t3", TaskState::kError, "e");
  api::Update("t3", TaskState::kExited, "");
  EXPECT_EQ(api::TaskStatus("t3").Status, "Exited");
  api::Update("t4", TaskState::kStarted, "");
  api::Update("t4", TaskState::kExited, "");
  EXPECT_EQ(api::TaskStatus("t4").Status, "ExitedOK");
}

}  // namespace
}  // namespace qv::agent
