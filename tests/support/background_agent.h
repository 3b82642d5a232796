#pragma once
// The real binary in the background for one test: its standard error in a
// file that the test reads while it runs, killed if the test leaves it
// running.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testsupport {

class BackgroundAgent {
 public:
  // `dropCapabilities`: capabilities the agent runs without (taken from its
  // bounding set before it starts).
  BackgroundAgent(std::vector<std::string> args, std::vector<std::string> env = {},
                  std::vector<int> dropCapabilities = {}) {
    err_ = ::testing::TempDir() + "qv-agent-" + std::to_string(getpid()) + "-" + std::to_string(n_++) + ".err";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      int devnull = ::open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      for (auto& e : env) putenv(e.data());
      for (int cap : dropCapabilities) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) _exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(QV_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(QV_BINARY, argv.data());
      _exit(127);
    }
  }
  BackgroundAgent(const BackgroundAgent&) = delete;
  BackgroundAgent& operator=(const BackgroundAgent&) = delete;
  ~BackgroundAgent() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // The exit status (128 + signal), waiting up to `limit`; -1 on time-out.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  std::string Err() const {
    std::ifstream in(err_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Whether the log holds `text` within `limit`.
  bool Logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static inline int n_ = 0;
  pid_t pid_ = -1;
  std::string err_;
};

}  // namespace qv::testsupport
