#include <gtest/gtest.h>
#include <sched.h>

#include "agent/options.h"

namespace qv::agent {
namespace {

TEST(NumProcs, LimitsTheProcessorsInUse) {
  EXPECT_EXIT(
      {
        if (LimitProcessors(1)) std::exit(2);
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        std::exit(CPU_COUNT(&set) == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // Zero or less means no limit.
  EXPECT_FALSE(LimitProcessors(0));
}

}  // namespace
}  // namespace qv::agent
