// The link to the sibling metrics agent: dials its local socket, runs a
// fixed set of link functions on the connection at once (one thread each),
// tears the connection down and dials again when a function asks, and
// stops when asked. The functions of this agent (forwarding samples,
// collecting server variables) are given by the caller.
//
// A link function's exit code:
//   kReconnect (0)  close this connection, dial a new one for all functions
//   kFinished  (1)  drop this function; it does not run on later connections
//   anything else   stop the whole link (kStop, 2)
// A function that asks for a reconnect cuts the connection for all of them:
// the others see their reads or writes fail, or their restart signal close,
// and return; only then is the next connection dialled, so a connection is
// never shared by two sets of functions.
//
// Dial failures are retried every 250 ms (each attempt waits at most
// 100 ms), reported "Error" under the link's check-in name (and "OK" on
// each success), and the warning "error dialing connection:" is written on
// every 240th failure since the link started (about once a minute).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/task_state.h"
#include "core/thread.h"
#include "core/error.h"
#include "telemetry/pipe.h"

namespace qv::telemetry {

// A signal closed once, however many close it.
struct MultiClose {
  explicit MultiClose(std::string name) : Name(std::move(name)) {}
  void close() {
    if (exiting.fetch_add(1) == 0) Ch.Close();
  }
  bool isClosed() const { return exiting.load() != 0; }

  Channel<int> Ch{0};
  std::atomic<uint32_t> exiting{0};
  std::string Name;  // "intActive", "restartActive", "restartActive2"
};

// A connection that ends sooner than kLinkShortLived after it was made (the
// peer closes at once, or sends what does not decode) makes the next dial
// wait: kLinkBackoffFirst, doubled with each such connection in a row up to
// LinkTimings::backoffMost, so that a broken peer is not redialled hundreds
// of times a second. A connection that lasts starts the count over.
inline constexpr std::chrono::milliseconds kLinkShortLived{1000};
inline constexpr std::chrono::milliseconds kLinkBackoffFirst{50};

// A link's timings (tests shorten them).
struct LinkTimings {
  std::chrono::milliseconds dialLimit{100};     // one dial's limit
  std::chrono::milliseconds dialPause{250};     // between failed dials
  std::chrono::milliseconds backoffMost{5000};  // the bound of the backoff
};

// The pause before the next dial after `shortLived` short-lived connections
// in a row (0 for none), up to `most`.
std::chrono::milliseconds LinkBackoff(uint32_t shortLived,
                                      std::chrono::milliseconds most = LinkTimings{}.backoffMost);

enum CommFuncExitcode : uint8_t { kReconnect = 0, kFinished = 1, kStop = 2 };

// A link function: runs on one connection until it returns; `restart` is
// closed when the link tears this connection down.
using CommFunc = std::function<uint8_t(const std::shared_ptr<pipe::PipeConn>& conn, Channel<int>& restart)>;
// Reports a task's state to the check-in table (task, state, event text).
using StatusFn = TaskStatusFn;
// Starts the link's body as a thread (for example under the robust runner);
// a plain thread when absent.
using Runner = std::function<Thread(std::string name, std::function<void()>)>;

// The socket path for a link address: fatal-worthy "invalid socket name"
// when the path, cleaned as a metric name component, is empty or holds a
// "?", or when it does not fit a socket address. The path itself is kept
// (surrounding white space trimmed).
std::string resolve(const std::string& socket, Error* err);

// One link. Owned by whoever connected it; its destructor asks it to stop
// and waits until it has.
class AgentLink {
 public:
  ~AgentLink();
  // A value on, or the closing of, this queue asks the link to stop.
  Channel<int>& ExitRequest() { return exitRequest_; }
  // Closed once the link has stopped: the connection closed and every
  // function returned.
  Channel<int>& ExitCompleted() { return exitCompleted_; }
  // Dial failures since the link started.
  uint32_t ConnErrCount() const { return connErrCount_.load(); }
  // Whether the link holds a connection to the agent now. (Not under the
  // connection's lock: a dial holds that for up to its limit.)
  bool Connected() const { return connected_.load(std::memory_order_acquire); }
  // Why the link never started (its address is not usable); fatal to the
  // agent. ExitCompleted() is then closed.
  const Error& Fault() const { return fault_; }

 private:
  friend std::unique_ptr<AgentLink> ConnectAgents(const std::string&, const std::string&, bool,
                                                  Runner, StatusFn, std::vector<CommFunc>,
                                                  LinkTimings);
  AgentLink() = default;
  void body(const std::string& addr);
  void loop(const std::string& addr);
  void closeConnLocked();

  std::string socket_, checkinName_;
  LinkTimings timings_;
  Error fault_;
  StatusFn status_;
  std::vector<CommFunc> funcs_;
  std::vector<uint8_t> finished_;  // one byte per function: set from its own thread
  Channel<int> exitRequest_{0};
  Channel<int> exitCompleted_{0};
  MultiClose intActive_{"intActive"};
  std::mutex mu_;  // the connection and the restart signal
  std::shared_ptr<pipe::PipeConn> conn_;
  std::atomic<bool> connected_{false};  // conn_ is set
  std::shared_ptr<MultiClose> restart_;
  std::vector<Thread> running_;  // the functions on the current connection
  std::mutex runMu_;
  std::condition_variable runCv_;
  int active_ = 0;  // functions running (under runMu_)
  std::atomic<uint32_t> connErrCount_{0};
  std::atomic<uint32_t> shortLived_{0};  // connections in a row that ended soon (see LinkBackoff)
  Thread thread_, watcher_;

 public:
  uint32_t ShortLivedInARow() const { return shortLived_.load(); }
};

// Starts a link to the socket path with these functions (dialling when
// `active`; the listening mode is not part of this agent). With no
// functions nothing runs and ExitCompleted() is closed at once. A socket
// path that does not resolve starts nothing either, and Fault() says
// "error resolving address: <path> <why>".
std::unique_ptr<AgentLink> ConnectAgents(const std::string& socket, const std::string& checkinName,
                                         bool active, Runner runner, StatusFn status,
                                         std::vector<CommFunc> funcs, LinkTimings timings = {});

}  // namespace qv::telemetry
