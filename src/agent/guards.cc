#include "agent/guards.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/safe_file.h"
#include "core/thread.h"
#include "log/log.h"

namespace qv::agent {

bool IsSupervisorChild() {
  const char* v = std::getenv("__QV_SUPERVISOR");
  return v && *v;
}

void LogStdStreams() {
  const char* v = std::getenv("__QV_SUPERVISOR");
  if (!v || std::string(v) != "streams:1") return;
  log::WriteStream(log::WARN, log::FdReader(3), "(stdout)");
  log::WriteStream(log::WARN, log::FdReader(4), "(stderr)");
}

Error LockProcess(const std::string& dir, const std::string& baseName) {
  // The directory and its missing parents, 0755.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0) {
      // Something of that name that is no directory is the directory's error,
      // not another instance's lock.
      struct stat st {};
      if (errno == EEXIST && (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        errno = ENOTDIR;
      }
      if (errno != EEXIST) {
        log::Fatalf("error creating locking directory ({}): {}", dir, std::strerror(errno));
      }
    }
  }
  // A lock another user could remove or replace is no lock.
  if (Error err = CheckOwnDirectory(dir)) {
    log::Fatalf("error creating locking directory ({}): {}", dir, err.Text());
  }
  const std::string path = dir + "/" + baseName;
  // Kept open, and so locked, until the process ends.
  [[maybe_unused]] static int lockFile = -1;
  Error err;
  const int fd = OpenOwnFile(path, O_RDONLY, 0400, &err);
  if (fd < 0) log::Fatalf("error opening the lock file: {}", err.Text());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Error("Cannot lock file");
  }
  lockFile = fd;
  return {};
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalText(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

void BlockStandardSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

std::mutex& StopMutex() {
  static std::mutex m;
  return m;
}
// The stop action; `signalled` once a signal has been taken (no action set
// after that runs).
std::function<void()>& StopAction() {
  static std::function<void()> f;
  return f;
}
bool signalled = false;

}  // namespace

void SetStopAction(std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(StopMutex());
  if (!signalled) StopAction() = std::move(stop);
}

void HandleStandardSignals(const std::string& program, const std::string& version,
                           std::function<void()> stop, std::chrono::milliseconds bound) {
  SetStopAction(std::move(stop));
  Thread("signals", [program, version, bound] {
    const sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::GetOutput().Println(program, "version", version, "exiting on", SignalText(sig));
    std::function<void()> stop;
    {
      std::lock_guard<std::mutex> lock(StopMutex());
      signalled = true;
      stop = std::move(StopAction());
    }
    // Nothing started yet that needs draining: the process ends now.
    if (!stop) std::_Exit(0);
    Thread("stop", [stop] { stop(); }).detach();
    // A second signal, or the bound, ends it at once.
    timespec ts{static_cast<time_t>(bound.count() / 1000),
                static_cast<long>(bound.count() % 1000) * 1000000};
    while (true) {
      const int r = sigtimedwait(&set, nullptr, &ts);
      if (r > 0 || errno == EAGAIN) break;
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace qv::agent
