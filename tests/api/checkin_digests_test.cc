// Check-in and digest upload against the local HTTPS backend, with the
// ticks fed by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "api/checkin.h"
#include "api/client.h"
#include "api/net.h"
#include "api/queries.h"
#include "support/backend.h"
#include "support/log_capture.h"

#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

using testsupport::Answer;
using testsupport::Backend;
using testsupport::RecordedRequest;

using testsupport::BackendTest;

TEST(Checkin, ExitedRulesAndTheBuildRevision) {
  // The state before the exit, and the text the exit is sent as (an exit
  // after an exit keeps its word).
  struct Case {
    std::vector<TaskState> before;
    const char* want;
  } cases[] = {{{}, "ExitedOK"},
               {{TaskState::kOK}, "ExitedOK"},
               {{TaskState::kStarted}, "ExitedOK"},
               {{TaskState::kWarn}, "ExitedWarn"},
               {{TaskState::kWarn, TaskState::kExited}, "ExitedWarn"},
               {{TaskState::kOK, TaskState::kExited}, "ExitedOK"},
               {{TaskState::kError}, "Exited"},
               {{TaskState::kError, TaskState::kExited}, "Exited"}};
  int i = 0;
  for (const auto& c : cases) {
    const std::string task = "exit-rule-" + std::to_string(i++);
    for (TaskState s : c.before) Update(task, s, "");
    Update(task, TaskState::kExited, "");
    EXPECT_EQ(TaskStatus(task).Status, c.want) << task;
  }
  for (auto [build, sha] : {std::pair{"1.2.3 abc123", "abc123"}, std::pair{"nospace", ""},
                            std::pair{" lead", ""}}) {
    api::Setup("agent", "1.0", build, nullptr);
    EXPECT_EQ(SetupStatus().Sha, sha) << build;
  }
}

TEST(Checkin, TheScheduleKeepsTheHostsSecond) {
  // 2024-01-01 12:00:59 UTC, then the checkpoint.
  const telemetry::Ts t0 = 1704110459;
  const telemetry::Ts next = NextCheckpoint(t0, 42);
  EXPECT_GE(next, 1704110460u);
  EXPECT_LT(next, 1704110520u);
  EXPECT_EQ(NextCheckpoint(t0 - 30, 42), next) << "one host, one minute: one second";
  int differ = 0;
  for (uint64_t host = 1; host <= 20; ++host) differ += NextCheckpoint(t0, host) % 60 != next % 60;
  EXPECT_GT(differ, 10) << "hosts spread over the minute";
}

TEST_F(BackendTest, CheckInsFollowTheScheduleAndReportTheTable) {
  api::Setup("qv-mongo-query", "1.0", "build abc", &client);
  Update("sniffer.Run", TaskState::kStarted, "");
  backend->SetScenario([](const RecordedRequest&) { return Answer{200, "{}", {}}; });
  Channel<Ticker::Time> ticks(16);
  telemetry::Ts clock = 1704110400;  // 12:00:00
  const telemetry::Ts due = NextCheckpoint(clock, 7);
  std::thread loop([&] { SendLoop(7, ticks, [&] { return clock; }); });
  auto at = [](telemetry::Ts ts) { return std::chrono::system_clock::from_time_t(ts); };
  ticks.Send(at(clock));        // the first tick always checks in
  ticks.Send(at(due - 1));      // before the checkpoint: nothing
  ticks.Send(at(due));          // at it: the second check-in
  ticks.Close();
  loop.join();
  auto got = Named("/v2/hosts/7/agents/qv-mongo-query/checkin");
  ASSERT_EQ(got.size(), 2u);
  AgentStatus st;
  ASSERT_TRUE(FromJson(got[0].body, &st));
  EXPECT_EQ(st.Sha, "abc");
  EXPECT_EQ(st.Version, "1.0");
  EXPECT_EQ(st.Pid, getpid());
  bool sniffer = false;
  for (const auto& t : st.Tasks) sniffer = sniffer || (t.Name == "sniffer.Run" && t.Status == "Started");
  EXPECT_TRUE(sniffer);

  testsupport::ScopedLogCapture logs;
  struct Case {
    int status;
    const char* line;
  } cases[] = {{200, "checkin OK"},
               {201, "checkin failed with http status 201 201 Created"},
               {500, "checkin failed: HTTP Status Code: 500 Internal Server Error"}};
  for (const auto& c : cases) {
    backend->SetScenario([&](const RecordedRequest&) { return Answer{c.status, "{}", {}}; });
    Send(7);
    EXPECT_NE(logs.sink->All().find(c.line), std::string::npos) << c.line << "\n" << logs.sink->All();
  }
}

TEST_F(BackendTest, StartupEvent) {
  SendStartupEvent(&client, 9, "qv-mongo-query", "1.2");
  auto got = Named("/v2/events");
  ASSERT_EQ(got.size(), 1u);
  Event e;
  ASSERT_TRUE(FromJson(got[0].body, &e));
  EXPECT_EQ(e.Type, "Agent Startup");
  EXPECT_EQ(e.Level, "info");
  EXPECT_EQ(e.Host, 9u);
  EXPECT_EQ(e.Message, "qv-mongo-query starting version 1.2");
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(got[0].body.find("category"), std::string::npos);
}

TEST_F(BackendTest, DigestUploadBatchesObfuscatesAndKeepsWhatFailed) {
  constexpr size_t kQueue = 500;
  Channel<records::Query> digests(kQueue);
  // Unbuffered: a tick is taken only when the task waits for it, so the
  // next Send returns once the pass before it is over.
  Channel<Ticker::Time> ticks(0);
  Channel<int> quit(1);
  std::atomic<int> requests{0};
  backend->SetScenario([&](const RecordedRequest&) {
    return Answer{requests.fetch_add(1) == 0 ? 500 : 200, "{}", {}};
  });
  std::thread task([&] { SendDigestsToAPI(&client, 2, kQueue, digests, ticks, &quit); });
  auto bulk = [&] { return Named("/v2/queries"); };

  // 500 fit; the 501st does not.
  for (uint64_t i = 1; i <= kQueue; ++i) digests.Send({i, 1, "find", "text"});
  EXPECT_FALSE(digests.TrySend({999, 1, "find", "text"}));
  ticks.Send(std::chrono::system_clock::now());  // the backend refuses this batch
  ASSERT_TRUE(backend->WaitFor([](auto& r) { return !r.empty(); }));
  // Room again once the pass took them.
  for (int i = 0; i < 200 && !digests.TrySend({1000, 1, "find", "text"}); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ticks.Send(std::chrono::system_clock::now());  // kept batch first, then the new one
  ASSERT_TRUE(backend->WaitFor([](auto& r) { return r.size() >= 2; }));
  // A pass with nothing queued sends nothing, and says so.
  ticks.Send(std::chrono::system_clock::now());
  ticks.Send(std::chrono::system_clock::now());  // taken once that pass is over
  EXPECT_EQ(TaskStatus("sendDigestsToAPI").Status, "OK");
  auto got = bulk();
  ASSERT_EQ(got.size(), 2u);
  nlohmann::json j1 = nlohmann::json::parse(got[0].body);
  nlohmann::json j2 = nlohmann::json::parse(got[1].body);
  EXPECT_EQ(j1.size(), kQueue) << "one request for the whole pass";
  EXPECT_EQ(j1[0]["digest"], "") << "obfuscation level 2 sends no text";
  EXPECT_EQ(j1[0]["id"], "1");
  ASSERT_EQ(j2.size(), kQueue) << "the failed batch again, bounded by the queue size";
  EXPECT_EQ(j2[0]["id"], "2") << "the oldest kept record made room for the new one";
  EXPECT_EQ(j2[kQueue - 1]["id"], "1000");
  EXPECT_EQ(DigestsDropped(), 1u);

  // The pass under way, or the end of the ticks, sees the closed queue.
  digests.Close();
  ticks.Close();
  EXPECT_EQ(quit.Recv(), 1);
  task.join();
}

}  // namespace
}  // namespace qv::api
