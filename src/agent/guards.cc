#include "agent/guards.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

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
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      log::Fatalf("error creating locking directory ({}): {}", dir, std::strerror(errno));
    }
  }
  const std::string path = dir + "/" + baseName;
  // Kept open, and so locked, until the process ends.
  [[maybe_unused]] static int lockFile = -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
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

void HandleStandardSignals(const std::string& program, const std::string& version,
                           std::function<void()> stop, std::chrono::milliseconds bound) {
  std::thread([program, version, stop = std::move(stop), bound] {
    const sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::Println(program, "version", version, "exiting on", SignalText(sig));
    if (stop) std::thread(stop).detach();
    // A second signal, or the bound, ends it at once.
    timespec ts{static_cast<time_t>(bound.count() / 1000), static_cast<long>(bound.count() % 1000) * 1000000};
    while (true) {
      const int r = sigtimedwait(&set, nullptr, &ts);
      if (r > 0 || errno == EAGAIN) break;
    }
    std::_Exit(0);
  }).detach();
}

}  // namespace qv::agent
