// The agent's own counters, tick by tick.
#include "analytics/counters.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "analytics/settings.h"
#include "support/log_capture.h"

namespace qv::analytics {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::map<std::string, double> Values(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s) out[std::string(name)] = sp.Value;
  return out;
}

TEST(Counters, SamplerOutcomeTotals) {
  SampleOutcomes in;
  Channel<int> done(1);
  Channel<TimePoint> ticks(1);
  Channel<telemetry::Sample> out(10);
  const auto now = [] { return TimePoint(std::chrono::milliseconds(1765843200300)); };
  std::thread t(
      [&] { TrackDroppedSamples(in, done, ticks, out, "qv_mongo_query", 42, false, now); });
  // No events: nine zeros.
  ticks.Send(now());
  auto first = out.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Host, 42u);
  EXPECT_EQ(first->GetNumMetrics(), 9u);
  for (const auto& [name, v] : Values(*first)) EXPECT_EQ(v, 0) << name;
  // Totals run on; an unknown state is no count.
  in.Count(SampleState::kSampleSent);
  in.Count(SampleState::kSampleSent);
  in.Count(SampleState::kDigestDiscarded);
  in.Count(static_cast<SampleState>(kSampleStates));
  done.Close();  // the last totals go out as the task ends
  t.join();
  auto last = out.Recv();
  ASSERT_TRUE(last);
  auto v = Values(*last);
  EXPECT_EQ(v["agents.qv_mongo_query.samples_sent.tput"], 2);
  EXPECT_EQ(v["agents.qv_mongo_query.digests_discarded.tput"], 1);
  EXPECT_EQ(v["agents.qv_mongo_query.samples_dropped.tput"], 0);
  EXPECT_EQ(last->Timestamp, 1765843201u);  // the next whole second

  // The ticks ending first (the agent's tickers stop before the queue
  // closes): the totals counted so far still go out.
  SampleOutcomes in2;
  Channel<int> done2(1);
  Channel<TimePoint> ticks2(1);
  Channel<telemetry::Sample> out2(10);
  in2.Count(SampleState::kDigestSent);
  std::thread t2(
      [&] { TrackDroppedSamples(in2, done2, ticks2, out2, "qv_mongo_query", 42, false, now); });
  ticks2.Close();
  t2.join();
  auto only = out2.Recv();
  ASSERT_TRUE(only);
  EXPECT_EQ(Values(*only)["agents.qv_mongo_query.digests_sent.tput"], 1);
}

// Samples the queue refused are said at most once a minute, with the count
// since the last time; the ones not said yet are said at the end.
TEST(Counters, RefusedSamplesAreSaidOnceAMinute) {
  testsupport::ScopedLogCapture said;
  SampleOutcomes in;
  Channel<int> done(1);
  Channel<TimePoint> ticks(1);
  Channel<telemetry::Sample> out(100);
  std::atomic<int64_t> secs{1765843200};
  const auto now = [&] { return TimePoint(std::chrono::seconds(secs.load())); };
  std::thread t(
      [&] { TrackDroppedSamples(in, done, ticks, out, "qv_mongo_query", 42, false, now); });
  // At each step: the refusals before the tick, the tick's time, and the
  // lines said so far.
  struct Step {
    int refused;
    int64_t at;
    size_t lines;
  } steps[] = {{0, 0, 0},  {3, 1, 1},   {2, 30, 1},  {0, 59, 1},
               {1, 61, 2}, {0, 200, 2}, {4, 201, 3}, {2, 230, 3}};
  for (const auto& s : steps) {
    for (int i = 0; i < s.refused; i++) in.Count(SampleState::kSampleFailedSend);
    secs = 1765843200 + s.at;
    ticks.Send(now());
    ASSERT_TRUE(out.Recv());  // the tick is done
    size_t lines = 0;
    for (const auto& l : said.sink->lines) lines += l.find("samples since") != std::string::npos;
    EXPECT_EQ(lines, s.lines) << "at " << s.at << ": " << said.All();
  }
  done.Close();  // the last two are said at the end
  t.join();
  const std::string all = said.All();
  EXPECT_NE(all.find("[WARN]"), std::string::npos);
  for (const char* line :
       {"] lost 3 samples since the start: the queue to the metrics agent was full",
        "] lost 3 samples since the last report: the queue to the metrics agent was full",
        "] lost 4 samples since the last report: the queue to the metrics agent was full",
        "] lost 2 samples since the last report: the queue to the metrics agent was full"}) {
    EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
}

TEST(Counters, ConnectionEvents) {
  tcp::ConnectionEventCounts counts;
  Channel<int> done(1);
  Channel<TimePoint> ticks(1);
  Channel<telemetry::Sample> out(10);
  std::thread t([&] { SampleSnifferEvents(counts, done, ticks, out, "qv_mongo_query", 1, false); });
  for (auto s : {tcp::ConnOpen, tcp::ConnOpen, tcp::ConnOpen, tcp::ConnOpen, tcp::ConnClose,
                 tcp::ConnDroppedIdle, tcp::ConnEvicted}) {
    counts.Count(s);
  }
  ticks.Send(TimePoint{});
  auto s = out.Recv();
  ASSERT_TRUE(s);
  auto v = Values(*s);
  const std::string a = "agents.qv_mongo_query.connections.";
  EXPECT_EQ(v[a + "open.tput"], 4);
  EXPECT_EQ(v[a + "close.tput"], 1);
  EXPECT_EQ(v[a + "dropped_idle.tput"], 1);
  EXPECT_EQ(v[a + "evicted.tput"], 1);
  EXPECT_EQ(v[a + "tracked.count"], 1);
  // The end: the totals once more, counted since the tick included.
  counts.Count(tcp::ConnClose);
  done.Close();
  t.join();
  auto last = out.Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(Values(*last)[a + "close.tput"], 2);
  EXPECT_EQ(Values(*last)[a + "tracked.count"], 0);
}

}  // namespace
}  // namespace qv::analytics

namespace qv::analytics {
namespace {

using TimePoint2 = std::chrono::system_clock::time_point;

std::map<std::string, double> Values2(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s) out[std::string(name)] = sp.Value;
  return out;
}

// Per-tick counters: SYN responses and login events restart every second.
TEST(Counters, PerTickCountsRestart) {
  Channel<Duration> syn(10);
  Channel<TimePoint2> ticks(1);
  Channel<telemetry::Sample> out(10);
  std::thread t([&] { SampleSynResponseEvents(syn, ticks, out, 7, false); });
  syn.Send(std::chrono::microseconds(1500));
  syn.Send(std::chrono::microseconds(2500));
  while (syn.Len() > 0) std::this_thread::yield();
  ticks.Send(TimePoint2(std::chrono::seconds(100)));
  auto first = out.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Timestamp, 100u);  // the tick's time
  EXPECT_EQ(Values2(*first), (std::map<std::string, double>{{"host.connections.latency_us", 2000},
                                                            {"host.connections.time_us", 4000},
                                                            {"host.connections.tput", 2}}));
  ticks.Send(TimePoint2(std::chrono::seconds(101)));
  auto second = out.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(Values2(*second), (std::map<std::string, double>{{"host.connections.time_us", 0},
                                                             {"host.connections.tput", 0}}));
  syn.Close();
  t.join();

  Channel<LoginEvent> logins(10);
  Channel<int> done(0);
  std::thread l([&] { SampleLoginFailureEvents(logins, ticks, out, 7, false, &done); });
  for (LoginEvent e : {kLoginBlocked, kLoginFailure, kLoginFailure, LoginEvent{9}}) logins.Send(e);
  while (logins.Len() > 0) std::this_thread::yield();
  ticks.Send(TimePoint2(std::chrono::seconds(102)));
  auto auth = out.Recv();
  ASSERT_TRUE(auth);
  EXPECT_EQ(Values2(*auth), (std::map<std::string, double>{{"host.auth.blocked.tput", 1},
                                                           {"host.auth.failure.tput", 2},
                                                           {"host.auth.other.tput", 1}}));
  logins.Close();
  l.join();
  EXPECT_FALSE(done.Recv());  // closed when the events ended
}

}  // namespace
}  // namespace qv::analytics
