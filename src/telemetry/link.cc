#include "telemetry/link.h"
#include "core/thread.h"

#include <sys/un.h>

#include <condition_variable>

#include <fmt/format.h>

#include "core/text.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace qv::telemetry {

std::chrono::milliseconds LinkBackoff(uint32_t shortLived, std::chrono::milliseconds most) {
  if (shortLived == 0) return std::chrono::milliseconds{0};
  auto pause = kLinkBackoffFirst;
  for (uint32_t i = 1; i < shortLived && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

namespace {

constexpr uint32_t kWarnEvery = 240;

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::string resolve(const std::string& socket, Error* err) {
  *err = {};
  const std::string path = Trim(socket);
  const std::string clean = ScrubMetricNameComponent(path);
  if (clean.empty() || clean.find('?') != std::string::npos ||
      path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    *err = Error("invalid socket name");
    return "";
  }
  return path;
}

std::unique_ptr<AgentLink> ConnectAgents(const std::string& socket, const std::string& checkinName,
                                         bool active, Runner runner, StatusFn status,
                                         std::vector<CommFunc> funcs, LinkTimings timings) {
  std::unique_ptr<AgentLink> l(new AgentLink());
  l->socket_ = socket;
  l->timings_ = timings;
  l->checkinName_ = checkinName;
  l->status_ = status ? std::move(status) : StatusFn([](const std::string&, TaskState, const std::string&) {});
  l->funcs_ = std::move(funcs);
  l->finished_.assign(l->funcs_.size(), 0);
  if (l->funcs_.empty() || !active) {
    l->exitCompleted_.Close();
    return l;
  }
  Error err;
  std::string addr = resolve(socket, &err);
  if (err) {
    l->fault_ = Error(fmt::format("error resolving address: {} {}", socket, err.Text()));
    l->exitCompleted_.Close();
    return l;
  }
  AgentLink* self = l.get();
  auto body = [self, addr = std::move(addr)] { self->body(addr); };
  l->thread_ = runner ? runner("link", body) : Thread("link", body);
  return l;
}

AgentLink::~AgentLink() {
  try {
    exitRequest_.Close();
  } catch (const ChannelFault&) {
    // already closed: a stop asked for by closing the queue
  }
  if (thread_.joinable()) thread_.join();
  if (watcher_.joinable()) watcher_.join();
}

void AgentLink::closeConnLocked() {
  // The functions are told first that the link itself ends the connection,
  // so that the failed read or write that follows is not reported as a fault.
  if (restart_) restart_->close();
  if (conn_) {
    conn_->Close();
    conn_.reset();
    connected_.store(false, std::memory_order_release);
  }
}

void AgentLink::body(const std::string& addr) {
  if (!checkinName_.empty()) status_(checkinName_, TaskState::kStarted, "");
  loop(addr);
  if (!checkinName_.empty()) status_(checkinName_, TaskState::kExited, "");
}

void AgentLink::loop(const std::string& addr) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    restart_ = std::make_shared<MultiClose>("restartActive");
  }
  auto waitIdle = [&] {
    std::unique_lock<std::mutex> lock(runMu_);
    runCv_.wait(lock, [&] { return active_ == 0; });
  };
  watcher_ = Thread("link watch", [&, this] {
    WaitAny({&exitRequest_, &intActive_.Ch});
    int request;
    exitRequest_.TryRecv(&request);  // the sender waits until it is taken
    intActive_.close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      closeConnLocked();
    }
    waitIdle();
    exitCompleted_.Close();
  });

  Clock::time_point connectedAt{};
  while (true) {
    waitIdle();
    for (auto& t : running_) t.join();
    if (!running_.empty()) {
      // The last connection ended: soon after it was made, the next dial waits.
      const bool quick = Clock::now() - connectedAt < kLinkShortLived;
      shortLived_.store(quick ? shortLived_.load() + 1 : 0);
    }
    running_.clear();
    if (const auto pause = LinkBackoff(shortLived_.load(), timings_.backoffMost);
        pause.count() > 0 && !intActive_.isClosed()) {
      WaitAny({&intActive_.Ch}, Clock::now() + pause);
    }
    bool any = false;
    for (size_t i = 0; i < funcs_.size(); ++i) any = any || !finished_[i];
    if (!any) intActive_.close();

    std::shared_ptr<pipe::PipeConn> conn;
    pipe::PipeError dialErr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closeConnLocked();
      if (!intActive_.isClosed())
        conn = pipe::DialTimeout(addr, timings_.dialLimit, &dialErr, &intActive_.Ch);
    }
    if (intActive_.isClosed()) {
      if (conn) conn->Close();
      break;
    }
    if (!conn) {
      status_(checkinName_, TaskState::kError, "");
      const uint32_t n = connErrCount_.fetch_add(1) + 1;
      if (n % kWarnEvery == 0) log::Warnln("error dialing connection:", dialErr.Text());
      // The pause ends early when the link is asked to stop.
      WaitAny({&intActive_.Ch}, Clock::now() + timings_.dialPause);
      continue;
    }
    status_(checkinName_, TaskState::kOK, "");
    std::lock_guard<std::mutex> lock(mu_);
    if (intActive_.isClosed()) {
      conn->Close();
      continue;  // the next turn sees the closed signal
    }
    conn_ = conn;
    connectedAt = Clock::now();
    connected_.store(true, std::memory_order_release);
    auto restart = std::make_shared<MultiClose>("restartActive2");
    restart_ = restart;
    for (size_t i = 0; i < funcs_.size(); ++i) {
      if (finished_[i]) continue;
      {
        std::lock_guard<std::mutex> rl(runMu_);
        ++active_;
      }
      running_.emplace_back("link " + std::to_string(i), [this, i, conn, restart] {
        uint8_t code = kReconnect;
        try {
          code = funcs_[i](conn, restart->Ch);
        } catch (const std::exception& e) {
          log::Warnln("link function failed:", e.what());
        }
        if (code == kFinished) {
          finished_[i] = 1;  // read by the loop only once every function returned
        } else {
          std::lock_guard<std::mutex> lock(mu_);
          if (conn_ == conn) closeConnLocked();
          conn->Close();
          restart->close();
          if (code != kReconnect) intActive_.close();
        }
        std::lock_guard<std::mutex> rl(runMu_);
        if (--active_ == 0) runCv_.notify_all();
      });
    }
  }
  waitIdle();
  for (auto& t : running_) t.join();
  running_.clear();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace qv::telemetry
