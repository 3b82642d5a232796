#include "telemetry/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace qv::telemetry::pipe {

namespace {

int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

PipeError InvalidAddress(const std::string& a) {
  return Error(fmt::format("Invalid pipe address '{}'.", a));
}

PipeError DialTimedOut(const std::string& a) {
  return Error(Errc::kTimeout, fmt::format("Timed out waiting for pipe '{}' to come available", a));
}

bool MakeAddr(const std::string& a, sockaddr_un* out) {
  *out = sockaddr_un{};
  out->sun_family = AF_UNIX;
  if (a.empty() || a.size() >= sizeof out->sun_path || a.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(out->sun_path, a.data(), a.size());
  return true;
}

// Whether the peer of a connected socket is root or this process's user;
// its uid in *uid.
bool PeerAllowed(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return cred.uid == 0 || cred.uid == geteuid();
}

}  // namespace

Error Closed() { return Error(Errc::kClosed, "Pipe has been closed."); }

Error EndOfStream() { return Error(Errc::kEndOfStream, "EOF"); }

Error SysError(int err) {
  if (err == EINVAL) return Error("invalid argument");
  if (err == ETIMEDOUT) return Error(Errc::kTimeout, std::strerror(err));
  return Error(std::strerror(err));
}

// ---- connection

PipeConn::~PipeConn() { ::close(fd_); }

PipeError PipeConn::wait(short events, int64_t deadline) {
  while (true) {
    if (closed_.load()) return Closed();
    int timeoutMs = -1;
    if (deadline > 0) {
      const int64_t left = deadline - Now();
      if (left > 0) {
        timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1000));
      }
    }
    // Close wakes the wait (shutdown); the second is only a safety net.
    if (timeoutMs < 0) timeoutMs = 1000;
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return SysError(errno);
    if (r > 0) return {};
    if (deadline > 0 && Now() >= deadline) return Error(Errc::kTimeout, fmt::format("Pipe IO timed out waiting for '{}'", addr_));
  }
}

IoResult PipeConn::Read(std::span<uint8_t> buf) {
  const int64_t deadline = readDeadline_.load();
  // Only a deadline still ahead limits the request.
  const int64_t limit = deadline > Now() ? deadline : 0;
  while (true) {
    if (PipeError e = wait(POLLIN, limit)) return {0, e};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {n, {}};
    if (n == 0) return {0, closed_.load() ? Closed() : EndOfStream()};
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return {0, EndOfStream()};
    return {0, SysError(errno)};
  }
}

IoResult PipeConn::Write(std::span<const uint8_t> buf) {
  const int64_t deadline = writeDeadline_.load();
  const int64_t limit = deadline > Now() ? deadline : 0;
  while (true) {
    if (PipeError e = wait(POLLOUT, limit)) return {0, e};
    const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {n, {}};
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) {
      return {0, closed_.load() ? Closed() : EndOfStream()};
    }
    return {0, SysError(errno)};
  }
}

PipeError PipeConn::Close() {
  if (closed_.exchange(true)) return Closed();
  // Wakes a read or write waiting in another thread; the descriptor itself
  // goes with the last holder.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return SysError(errno);
  return {};
}

// ---- dialling

std::shared_ptr<PipeConn> DialTimeout(const std::string& address, std::chrono::nanoseconds timeout,
                                      PipeError* err, Selectable* stop) {
  *err = {};
  sockaddr_un sa;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (timeout.count() <= 0) {
    *err = DialTimedOut(address);
    return nullptr;
  }
  if (!MakeAddr(address, &sa)) {
    *err = InvalidAddress(address);
    return nullptr;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *err = SysError(errno);
      return nullptr;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      uid_t uid = 0;
      if (!PeerAllowed(fd, &uid)) {
        ::close(fd);
        *err = Error(fmt::format("refused peer of uid {}", uid));
        return nullptr;
      }
      return std::make_shared<PipeConn>(fd, address);
    }
    const int e = errno;
    ::close(fd);
    // No socket file, nobody listening, or every slot of the backlog busy:
    // the metrics agent may come any moment.
    if (e != ENOENT && e != ECONNREFUSED && e != EAGAIN) {
      *err = e == ENOTDIR ? InvalidAddress(address) : SysError(e);
      return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left = deadline - now;
    std::chrono::nanoseconds nap{0};
    if (left > std::chrono::milliseconds(100)) {
      nap = std::chrono::milliseconds(100);
    } else if (left > std::chrono::milliseconds(1)) {
      nap = left - std::chrono::milliseconds(1);
    }
    if (stop != nullptr) {
      if (WaitAny({stop}, now + nap) >= 0) break;
    } else if (nap.count() > 0) {
      std::this_thread::sleep_for(nap);
    }
  }
  *err = DialTimedOut(address);
  return nullptr;
}

// ---- listening

std::unique_ptr<PipeListener> Listen(const std::string& address, PipeError* err) {
  *err = {};
  sockaddr_un sa;
  if (!MakeAddr(address, &sa)) {
    *err = InvalidAddress(address);
    return nullptr;
  }
  struct stat st {};
  if (::lstat(address.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *err = SysError(EADDRINUSE);
      return nullptr;
    }
    // A socket file: in use when something answers there, stale otherwise.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool served = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    if (probe >= 0) ::close(probe);
    if (served) {
      *err = SysError(EADDRINUSE);
      return nullptr;
    }
    ::unlink(address.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *err = SysError(errno);
    return nullptr;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    *err = (e == ENOENT || e == ENOTDIR) ? InvalidAddress(address) : SysError(e);
    return nullptr;
  }
  // Only this user may connect (clients are checked on accept as well).
  if (::chmod(address.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(address.c_str());
    *err = SysError(e);
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(address.c_str());
    *err = SysError(e);
    return nullptr;
  }
  return std::unique_ptr<PipeListener>(new PipeListener(fd, wake, address));
}

PipeListener::~PipeListener() {
  Close();
  ::close(fd_);
  ::close(wake_);
}

std::shared_ptr<PipeConn> PipeListener::AcceptPipe(PipeError* err) {
  *err = {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || addr_.empty()) {
      *err = SysError(EINVAL);
      return nullptr;
    }
  }
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        *err = Closed();
        return nullptr;
      }
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = SysError(errno);
      return nullptr;
    }
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // ECONNABORTED: a client that left before it was accepted.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      *err = SysError(errno);
      return nullptr;
    }
    uid_t uid = 0;
    if (!PeerAllowed(c, &uid)) {
      ::close(c);  // another user's client: not ours to serve
      continue;
    }
    return std::make_shared<PipeConn>(c, addr_);
  }
}

std::shared_ptr<PipeConn> PipeListener::Accept(PipeError* err) { return AcceptPipe(err); }

PipeError PipeListener::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  const uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) { /* a full counter wakes the accept as well */ }
  ::unlink(addr_.c_str());
  return {};
}

}  // namespace qv::telemetry::pipe
