// Threads start in one place and carry their names.
#include "core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace qv {
namespace {

std::string CommOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(Thread, NamedBeforeTheBodyRuns) {
  std::string seen;
  Thread t("a long name for a thread", [&] { seen = CommOf(static_cast<pid_t>(::syscall(SYS_gettid))); });
  t.join();
  EXPECT_EQ(seen, "a long name for");  // the system keeps 15 bytes

  std::atomic<bool> done{false};
  std::string detachedSeen;
  ASSERT_EQ(StartDetached("conn", 256 << 10,
                          [&] {
                            detachedSeen = CommOf(static_cast<pid_t>(::syscall(SYS_gettid)));
                            done = true;
                          }),
            0);
  while (!done) std::this_thread::yield();
  EXPECT_EQ(detachedSeen, "conn");
}

// No other source file of the program creates a thread: each one would be
// unnamed and outside the owner that joins them.
TEST(Thread, NoOtherFileStartsOne) {
  namespace fs = std::filesystem;
  const std::regex starts(R"(std::thread\s*[\w\s]*[({]|std::jthread|pthread_create\s*\(|std::async\s*\()");
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(fs::path(QV_SOURCE_DIR) / "src")) {
    const auto name = e.path().filename().string();
    if (!e.is_regular_file() || name == "thread.cc" || name == "thread.h") continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const auto comment = line.find("//");
      if (comment != std::string::npos) line.resize(comment);
      EXPECT_FALSE(std::regex_search(line, starts)) << e.path().string() << ":" << n << ": " << line;
    }
    ++files;
  }
  EXPECT_GT(files, 50u);
}

}  // namespace
}  // namespace qv
