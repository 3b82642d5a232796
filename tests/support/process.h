#pragma once
// Runs a program to completion and collects its exit status and output.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv::testsupport {

// A lock directory of its own for each agent a test runs: agents run side
// by side in the tests, with the same host id.
// (A process id alone is reused within a run: the time makes it unique.)
inline std::string TestLockDir() {
  static int n = 0;
  const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return "/tmp/qv-test-lock/" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(t);
}

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long maxRssKiB = 0;  // the program's peak resident size
};

// How long a program run by a test may take before it is taken to hang.
inline constexpr std::chrono::seconds kProcessLimit{240};

// The threads of a running process as gdb prints them (empty without gdb):
// what a test shows of a program it gives up on.
inline std::string ThreadsOf(pid_t pid) {
  if (::access("/usr/bin/gdb", X_OK) != 0) return {};
  const std::string cmd = "/usr/bin/timeout 60 /usr/bin/gdb -p " + std::to_string(pid) +
                          " -batch -nx -ex 'thread apply all bt' 2>&1 </dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// env entries ("NAME=value") are added to the current environment.
// The program runs in a process group of its own. It is given `limit`; past
// that its threads are written to `err` (with gdb) and the group is killed,
// so a hang fails its test instead of stopping the suite. Output is read
// until the program has ended and its standard streams are closed, or for
// two seconds after it ended where a process it left behind keeps them.
inline ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {},
                                std::chrono::seconds limit = kProcessLimit) {
  int outPipe[2], errPipe[2];
  // Close-on-exec: the write ends must reach the program only as its 1 and 2,
  // or a daemon it starts (a tmux server) holds them open for good.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(devnull, 0);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  close(outPipe[1]);
  close(errPipe[1]);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  int st = 0;
  rusage ru{};
  bool ended = false;
  Clock::time_point endedAt;
  while (open > 0) {
    if (!ended && wait4(pid, &st, WNOHANG, &ru) == pid) {
      ended = true;
      endedAt = Clock::now();
    }
    if (ended && Clock::now() - endedAt > std::chrono::seconds(2)) break;
    if (!ended && Clock::now() > deadline) {
      r.err += "\n*** " + path + " still running after " + std::to_string(limit.count()) +
               " s; its threads:\n" + ThreadsOf(pid);
      ::kill(-pid, SIGKILL);
      wait4(pid, &st, 0, &ru);
      ended = true;
      break;
    }
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Its streams are closed; the program itself may still be ending.
  while (!ended) {
    if (wait4(pid, &st, WNOHANG, &ru) == pid) break;
    if (Clock::now() > deadline) {
      r.err += "\n*** " + path + " still running after " + std::to_string(limit.count()) +
               " s with its streams closed; its threads:\n" + ThreadsOf(pid);
      ::kill(-pid, SIGKILL);
      wait4(pid, &st, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

}  // namespace qv::testsupport
