#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "agent/options.h"

namespace qv::agent {
namespace {

TEST(NumProcs, LimitsTheProcessorsInUse) {
  EXPECT_EXIT(
      {
        if (LimitProcessors(1)) std::exit(2);
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        if (CPU_COUNT(&set) != 1) std::exit(3);
        // One processor: the batch policy, for threads started later too.
        int policy = -1;
        std::thread([&] { policy = sched_getscheduler(0); }).join();
        std::exit(sched_getscheduler(0) == SCHED_BATCH && policy == SCHED_BATCH ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_EXIT(
        {
          if (LimitProcessors(2)) std::exit(2);
          std::exit(sched_getscheduler(0) == SCHED_OTHER ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
  }
  // Zero or less means no limit.
  EXPECT_FALSE(LimitProcessors(0));
}

}  // namespace
}  // namespace qv::agent
