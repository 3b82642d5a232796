// The link to the metrics agent against a real listener: dialling while it
// is absent, reconnecting when a function asks, stopping on request, on a
// function's stop code, and when every function has finished.
#include "telemetry/link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "support/log_capture.h"

namespace qv::telemetry {
namespace {

using namespace std::chrono_literals;

// Dials that fail fast, one right after the other.
const LinkTimings fast{.dialLimit = 1ms, .dialPause = 1ms};

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/ipc";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
  }
  StatusFn Recorder() {
    return [this](const std::string& task, TaskState st, const std::string&) {
      std::lock_guard<std::mutex> lock(mu);
      statuses[task + " " + std::string(TaskStateText(st))]++;
    };
  }
  int Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    return statuses[key];
  }
  // Accepts connections in the background until stopped; their count.
  struct Server {
    explicit Server(const std::string& path) {
      pipe::PipeError err;
      l = pipe::Listen(path, &err);
      t = std::thread([this] {
        while (true) {
          pipe::PipeError e;
          auto c = l->Accept(&e);
          if (!c) return;
          std::lock_guard<std::mutex> lock(mu);
          conns.push_back(c);
        }
      });
    }
    ~Server() {
      l->Close();
      t.join();
    }
    size_t Count() {
      std::lock_guard<std::mutex> lock(mu);
      return conns.size();
    }
    std::unique_ptr<pipe::PipeListener> l;
    std::thread t;
    std::mutex mu;
    std::vector<std::shared_ptr<pipe::PipeConn>> conns;
  };

  std::string dir, path;
  std::mutex mu;
  std::map<std::string, int> statuses;
};

// A function that waits for its restart signal, then asks to reconnect.
uint8_t UntilRestart(const std::shared_ptr<pipe::PipeConn>&, Channel<int>& restart) {
  restart.Recv();
  return kReconnect;
}

TEST(LinkResolve, SocketNames) {
  Error err;
  EXPECT_EQ(resolve("  /run/qv-mongo-metrics_42/ipc \n", &err), "/run/qv-mongo-metrics_42/ipc");
  EXPECT_FALSE(err);
  for (const std::string& bad : std::vector<std::string>{"", "  ", "//", "/./-_", "/" + std::string(120, 'a')}) {
    resolve(bad, &err);
    EXPECT_EQ(err.Text(), "invalid socket name") << "'" << bad << "'";
  }
  // A link to such a path starts nothing and says why; the agent ends on it.
  auto link = ConnectAgents("//", "connectToMetrics", true, nullptr, nullptr, {UntilRestart}, fast);
  EXPECT_EQ(link->Fault().Text(), "error resolving address: // invalid socket name");
  EXPECT_FALSE(link->ExitCompleted().Recv().has_value()) << "closed";
}

TEST_F(Link, NoFunctionsIsDoneAtOnce) {
  auto link = ConnectAgents(path, "connectToMetrics", true, nullptr, Recorder(), {}, fast);
  EXPECT_FALSE(link->ExitCompleted().Recv().has_value()) << "closed";
  EXPECT_EQ(Count("connectToMetrics Started"), 0);
}

TEST_F(Link, AbsentPeerIsDialledAgainAndWarnedAboutEvery240th) {
  testsupport::ScopedLogCapture logs;
  auto link = ConnectAgents(path, "connectToMetrics", true, nullptr, Recorder(), {UntilRestart}, fast);
  for (int i = 0; i < 3000 && link->ConnErrCount() < 480; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(link->ConnErrCount(), 480u);
  // The peer arrives: the link connects and reports it.
  Server server(path);
  // Waiting for the report, not just the accept: a stop asked for between the
  // two ends the link without a report for a connection it never used.
  for (int i = 0; i < 2000 && (Count("connectToMetrics OK") == 0 || server.Count() == 0); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server.Count(), 1u);
  link->ExitRequest().Send(1);
  link->ExitCompleted().Recv();
  const std::string text = logs.All();
  size_t warnings = 0;
  for (size_t at = 0; (at = text.find("error dialing connection: Timed out waiting for pipe '" + path, at)) != std::string::npos; ++at) {
    ++warnings;
  }
  EXPECT_EQ(warnings, link->ConnErrCount() / 240);
  link.reset();  // the body has ended: its reports are all in
  EXPECT_GE(Count("connectToMetrics Error"), 480);
  EXPECT_EQ(Count("connectToMetrics OK"), 1);
  EXPECT_EQ(Count("connectToMetrics Exited"), 1);
}

TEST(LinkBackoff, DoublesUpToItsBound) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<uint32_t, milliseconds>> cases = {
      {0, milliseconds{0}},   {1, milliseconds{50}},   {2, milliseconds{100}}, {3, milliseconds{200}},
      {7, milliseconds{3200}}, {8, milliseconds{5000}}, {100, milliseconds{5000}}};
  ASSERT_EQ(LinkTimings{}.backoffMost, milliseconds{5000});
  for (auto [n, want] : cases) EXPECT_EQ(LinkBackoff(n), want) << n;
}

TEST_F(Link, ReconnectStopAndFinish) {
  Server server(path);
  // One function asks for a reconnect on its first connection; the other
  // waits for its restart signal. Both run again on the second connection,
  // where the first asks to stop the link.
  std::atomic<int> calls{0}, waiterRuns{0};
  CommFunc asker = [&](const std::shared_ptr<pipe::PipeConn>&, Channel<int>&) -> uint8_t {
    return calls.fetch_add(1) == 0 ? kReconnect : kStop;
  };
  CommFunc waiter = [&](const std::shared_ptr<pipe::PipeConn>& c, Channel<int>& restart) {
    ++waiterRuns;
    return UntilRestart(c, restart);
  };
  auto link = ConnectAgents(path, "connectToMetrics", true, nullptr, Recorder(), {asker, waiter}, fast);
  EXPECT_FALSE(link->ExitCompleted().Recv().has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(waiterRuns.load(), 2);
  // (A dial completes once queued; the accept may come a moment later.)
  for (int i = 0; i < 2000 && server.Count() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(server.Count(), 2u);

  // A finished function is not run again; when none is left the link ends.
  std::atomic<int> once{0};
  CommFunc finisher = [&](const std::shared_ptr<pipe::PipeConn>&, Channel<int>&) -> uint8_t {
    ++once;
    return kFinished;
  };
  auto done = ConnectAgents(path, "", true, nullptr, nullptr, {finisher}, fast);
  EXPECT_FALSE(done->ExitCompleted().Recv().has_value());
  EXPECT_EQ(once.load(), 1);
}

TEST_F(Link, ExitRequestClosesTheConnection) {
  Server server(path);
  std::atomic<bool> sawEnd{false};
  CommFunc reader = [&](const std::shared_ptr<pipe::PipeConn>& c, Channel<int>&) -> uint8_t {
    uint8_t b[1];
    auto r = c->Read(b);  // no data ever: ends when the link closes the connection
    sawEnd = static_cast<bool>(r.err);
    return kReconnect;
  };
  // Asked with a value, or by closing the queue.
  for (bool byClosing : {false, true}) {
    sawEnd = false;
    std::atomic<bool> running{false};
    CommFunc r = [&](const std::shared_ptr<pipe::PipeConn>& c, Channel<int>& restart) {
      running = true;
      return reader(c, restart);
    };
    auto link = ConnectAgents(path, "connectToMetrics", true, nullptr, Recorder(), {r}, fast);
    for (int i = 0; i < 2000 && !running.load(); ++i) std::this_thread::sleep_for(1ms);
    if (byClosing) {
      link->ExitRequest().Close();
    } else {
      link->ExitRequest().Send(1);
    }
    EXPECT_FALSE(link->ExitCompleted().Recv().has_value());
    EXPECT_TRUE(sawEnd.load());
    link.reset();
  }
}

}  // namespace
}  // namespace qv::telemetry
