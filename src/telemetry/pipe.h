// A local stream connection to the sibling metrics agent, with the shape of
// a network connection: read, write, close, addresses and deadlines; a
// listener with accept and close; errors with a time-out flag. On Linux it
// is a Unix-domain stream socket at a filesystem path (the "pipe address").
//
// The link carries query texts, so neither end talks to just anyone: both
// check the peer's credentials (SO_PEERCRED) and accept only root or the
// user this process runs as. A dial to a peer of another user fails with
// "refused peer of uid <n>"; the listener closes such a client and waits
// for the next. The listener's socket file has mode 0600.
//
// Outcomes (PipeError):
//   "Timed out waiting for pipe '<addr>' to come available"  (Timeout())
//       DialTimeout's limit passed: no socket file, nobody listening, or
//       the listener's backlog full the whole time. A limit of zero or less
//       fails at once, without an attempt.
//   "Invalid pipe address '<addr>'."  an empty address, one too long for a
//       socket path, or (Listen) one whose directory does not exist.
//   "Pipe IO timed out waiting for '<addr>'"  (kTimeout)  a read or write
//       whose deadline passed while it waited.
//   "Pipe has been closed."  (kClosed)  an accept ended by the listener's Close, or a
//       read or write on a connection its owner closed.
//   "EOF" (kEndOfStream)  the other end is gone (closed, reset).
//   anything else: the system's error text; "invalid argument" for an
//   accept on a closed listener.
//
// Thread-safety: one Read and one Write may run at once on a connection
// (the link runs one reading and one writing task on it); Close and the
// deadline setters may be called from any thread, and Close wakes a read
// or write that waits. The descriptor is released when the last holder of
// the connection lets it go, so a wait in another thread never meets a
// reused descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/channel.h"
#include "core/error.h"

namespace qv::telemetry::pipe {

using SteadyTime = std::chrono::steady_clock::time_point;

// The pipe's errors are the common Error with a code: kTimeout for a
// deadline, kEndOfStream for the other end gone, kClosed for a close by
// the owner, kFailed for the rest.
using PipeError = qv::Error;
Error Closed();
Error EndOfStream();
Error SysError(int err);

// A Read or Write: bytes moved and the error, if any.
struct IoResult {
  int64_t n = 0;
  PipeError err;
};

// One open end of a connection; closed once by its owner.
class PipeConn {
 public:
  PipeConn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // What one system call gives: a read returns what is there (at least a
  // byte, or an error); a write that moved fewer bytes than given returns
  // that count without an error. Nothing is retried.
  IoResult Read(std::span<uint8_t> buf);
  IoResult Write(std::span<const uint8_t> buf);
  PipeError Close();
  const std::string& LocalAddr() const { return addr_; }
  const std::string& RemoteAddr() const { return addr_; }
  // A deadline in the future limits the requests that wait; an absent one
  // (the default), the zero time or one already past leaves them without a
  // limit.
  void SetDeadline(SteadyTime t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(SteadyTime t) { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(SteadyTime t) { writeDeadline_.store(t.time_since_epoch().count()); }

 private:
  // Waits until the descriptor is ready for `events`, the deadline passes
  // or the connection is closed.
  PipeError wait(short events, int64_t deadline);

  const int fd_;
  const std::string addr_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// Connects to `address`, trying until `timeout` has passed: a missing
// socket file, a refused connection or a full backlog is tried again every
// 100 ms (or in the last millisecond before the limit). When `stop` (not
// owned) becomes ready, closed or holding a value, the tries end at once
// with the time-out error: a process that exits does not wait out the limit.
std::shared_ptr<PipeConn> DialTimeout(const std::string& address, std::chrono::nanoseconds timeout,
                                      PipeError* err, Selectable* stop = nullptr);

class PipeListener {
 public:
  ~PipeListener();
  // Waits for one client of an accepted user, passing over clients that
  // left before they were accepted. On a closed listener: "invalid
  // argument"; closed while waiting: "Pipe has been closed.".
  std::shared_ptr<PipeConn> AcceptPipe(PipeError* err);
  std::shared_ptr<PipeConn> Accept(PipeError* err);  // the same
  // Stops accepting for good (a waiting accept returns) and removes the
  // socket file; a second Close does nothing. The descriptors go with the
  // listener, which must outlive the accepts under way.
  PipeError Close();
  const std::string& Addr() const { return addr_; }

 private:
  friend std::unique_ptr<PipeListener> Listen(const std::string&, PipeError*);
  PipeListener(int fd, int wake, std::string addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}

  std::mutex mu_;
  int fd_;
  int wake_;  // an eventfd that Close signals
  std::string addr_;
  bool closed_ = false;
};

// Listens at `address`. A socket file left there by a listener that is gone
// is replaced; one that a listener still serves makes Listen fail ("address
// already in use"), and so does anything there that is not a socket.
std::unique_ptr<PipeListener> Listen(const std::string& address, PipeError* err);

}  // namespace qv::telemetry::pipe
