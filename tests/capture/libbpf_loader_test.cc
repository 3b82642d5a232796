// libbpf is loaded when TLS capture starts: until then its functions fail
// without doing anything; after, they reach the library.
#include "capture/libbpf_loader.h"

#include <bpf/libbpf.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace qv::capture {
namespace {

TEST(Libbpf, FailsUntilLoadedThenReachesTheLibrary) {
  EXPECT_EQ(libbpf_num_possible_cpus(), -ENOSYS);
  EXPECT_EQ(bpf_program__attach(nullptr), nullptr);
  EXPECT_EQ(errno, ENOSYS);
  std::string why;
  ASSERT_TRUE(LoadLibbpf(&why)) << why;
  // The library's own answer: the possible processors, at least the online ones.
  EXPECT_GE(libbpf_num_possible_cpus(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_TRUE(LoadLibbpf(nullptr));  // loaded once, then kept
}

}  // namespace
}  // namespace qv::capture
