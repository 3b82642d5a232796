#pragma once
// The metrics-agent stand-in (tools/metricspeer, Go's encoding/gob as the
// reference decoder of the sample stream): built once per test program,
// run on a socket path with its output in a file, stopped when the object
// goes. GTEST_SKIP when there is no Go toolchain.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace qv::testsupport {

// The peer's binary, built on first use; empty without Go.
inline const std::string& MetricsPeerBinary(std::string* why) {
  static std::string bin, error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::string tmp = "/tmp/qv-test-go";
    std::string out = tmp + "/metricspeer";
    auto b = RunProcess("/bin/sh",
                        {"-c", "command -v go >/dev/null || exit 127; cd '" + std::string(QV_SOURCE_DIR) +
                                   "/tools/metricspeer' && go build -o '" + out + "' ."},
                        {"GOCACHE=" + tmp + "/cache", "GOPATH=" + tmp + "/path", "GOFLAGS=-mod=mod"});
    if (b.status == 0) bin = out;
    error = b.status == 127 ? "no Go toolchain" : b.err;
  }
  *why = error;
  return bin;
}

class MetricsPeer {
 public:
  MetricsPeer(const std::string& bin, const std::string& socket, std::vector<std::string> flags = {}) {
    out_ = socket + ".out";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(bin.c_str())};
      for (auto& f : flags) argv.push_back(f.data());
      argv.push_back(const_cast<char*>(socket.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    WaitFor("LISTENING");
  }
  ~MetricsPeer() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Lines starting with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const {
    std::vector<std::string> got;
    std::istringstream in(Output());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind(prefix, 0) == 0) got.push_back(l);
    }
    return got;
  }
  // Waits (up to 10 s) until `n` lines start with `prefix`.
  bool WaitFor(const std::string& prefix, size_t n = 1) const {
    for (int i = 0; i < 1000; ++i) {
      if (Lines(prefix).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

}  // namespace qv::testsupport
