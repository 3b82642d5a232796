#include "analytics/metrics.h"

#include <gtest/gtest.h>

#include "support/fake_event.h"
#include "support/log_capture.h"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "analytics/settings.h"

namespace qv::analytics {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

using Ev = testsupport::FakeEvent;
using testsupport::Word;

std::shared_ptr<Ev> E(std::function<void(Ev&)> f = nullptr) {
  auto e = std::make_shared<Ev>();
  if (f) f(*e);
  return e;
}

TEST(FamilyStats, SpecimensAndScaling) {
  familyStats s;
  s.Accumulate(*E([](Ev& e) { e.duration = 1000000ns; }), true, false);
  s.Accumulate(*E([](Ev& e) { e.duration = 1500000ns; }), true, false);
  telemetry::Sample out;
  addSpecimens("b", s, out, 4);
  EXPECT_EQ(out.Get("b.tput").Value, 8);
  EXPECT_EQ(out.Get("b.time_us").Value, 10000);
  EXPECT_EQ(out.Get("b.latency_us").Value, 1250);
  EXPECT_EQ(s.Count, 0u);

  familyStats errs;
  errs.Accumulate(*E([](Ev& e) { e.errors = "Dup Key"; }), false, false);
  errs.Accumulate(*E([](Ev& e) { e.errors = "dup-key"; }), false, false);
  errs.Accumulate(*E([](Ev& e) { e.errors = "--"; }), false, false);  // cleans to nothing
  telemetry::Sample o2;
  addSpecimens("f", errs, o2);
  EXPECT_EQ(o2.GetNumMetrics(), 2u);
  EXPECT_EQ(o2.Get("f.errors.tput").Value, 2);
  EXPECT_EQ(o2.Get("f.errors.dup_key.tput").Value, 2);
}

TEST(FanOut, DroppingModeAndClose) {
  testsupport::ScopedLogCapture log;
  EventQueue in(10);
  Thread worker;
  std::atomic<uint64_t> dropped{0};
  auto outs = FanOut(in, 2, 1, false, &dropped, &worker);
  in.Send(E());
  // Wait until the first event reached both, then fill: the second output
  // is full, the first was drained.
  while (outs[1]->Len() == 0) std::this_thread::yield();
  query::QueryEventRef e;
  while (outs[0]->TryRecv(&e) != EventQueue::Status::Value) std::this_thread::yield();
  in.Send(E([](Ev& x) { x.query = 2; }));
  in.Close();
  auto second = outs[0]->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->QueryID(), 2u);
  EXPECT_FALSE(outs[0]->Recv());  // closed after the events
  EXPECT_EQ(outs[1]->Recv().value()->QueryID(), 1u);
  EXPECT_FALSE(outs[1]->Recv());
  worker.join();  // it ends once its queues are closed
  // The drop is counted, and said at WARN.
  EXPECT_EQ(dropped.load(), 1u);
  EXPECT_NE(log.All().find("[WARN]"), std::string::npos);
  EXPECT_NE(log.All().find("fan-out: a consumer of query events does not keep up"), std::string::npos);
}

// A reader busy for a moment (here: a millisecond per event) loses nothing
// in the dropping mode; a stalled one loses what does not fit, and the other
// queues still get everything.
TEST(FanOut, BusyReadersWaitedForStalledOnesNot) {
  EventQueue in(100);
  Thread worker;
  std::atomic<uint64_t> dropped{0};
  auto outs = FanOut(in, 2, 1, false, &dropped, &worker);
  constexpr int kEvents = 50;
  std::vector<uint64_t> busy;
  std::thread reader([&] {
    while (auto e = outs[0]->Recv()) {
      busy.push_back((*e)->QueryID());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kEvents; ++i) in.Send(E([i](Ev& x) { x.query = static_cast<uint64_t>(i); }));
  in.Close();
  reader.join();
  ASSERT_EQ(busy.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i)
    EXPECT_EQ(busy[static_cast<size_t>(i)], static_cast<uint64_t>(i));
  // The stalled queue kept the first event only.
  EXPECT_EQ(outs[1]->Recv().value()->QueryID(), 0u);
  EXPECT_FALSE(outs[1]->Recv());
  worker.join();
}

struct Runner {
  // As in the program: every query takes part, whatever its duration.
  MetricsSettings settings{.agentMetricName = "qv_mongo_query", .minimumDuration = Duration(-1)};
  EventQueue in{1024};
  Channel<telemetry::Sample> out{32};
  Channel<TimePoint> sec{1}, min{1};
  std::thread t;
  explicit Runner(bool dry = false) {
    t = std::thread([this, dry] { SampleMetrics(settings, in, out, 42, sec, min, dry); });
  }
  ~Runner() {
    if (t.joinable()) t.join();
  }
  telemetry::Sample Tick(TimePoint at) {
    sec.Send(at);
    return out.Recv().value();
  }
};

TEST(SampleMetrics, OneSecondOfEvents) {
  Runner r;
  r.in.Send(E([](Ev& e) { e.duration = 2ms; e.affectedRows = 3; }));
  r.in.Send(E([](Ev& e) { e.action = Word("execute"); e.duration = 1ms; e.origin = "[::1]:5432"; }));
  r.in.Send(E([](Ev& e) { e.action = Word("close"); e.query = 9; e.duration = -5ns; e.errors = "11000"; }));
  r.in.Send(E([](Ev& e) { e.action = Word("insert"); }));  // ignored
  auto s = r.Tick(TimePoint(1700000000s));
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, 1700000000u);
  EXPECT_EQ(s.Get("host.queries.q.0000000000000001.tput").Value, 1);
  EXPECT_EQ(s.Get("host.queries.q.0000000000000001.time_us").Value, 2000);
  EXPECT_EQ(s.Get("host.queries.q.0000000000000001.affected_rows.tput").Value, 3);
  EXPECT_EQ(s.Get("host.queries.e.0000000000000001.tput").Value, 1);
  EXPECT_EQ(s.Get("host.queries.c.0000000000000009.tput").Value, 1);  // close counts anyway
  EXPECT_EQ(s.Get("host.queries.c.0000000000000009.errors.11000.tput").Value, 1);
  EXPECT_EQ(s.Get("host.totals.queries.tput").Value, 3);
  EXPECT_EQ(s.Get("host.dbs.shop.tput").Value, 3);
  EXPECT_EQ(s.Get("host.verbs.select.tput").Value, 3);
  EXPECT_EQ(s.Get("host.callers.10_0_0_7.tput").Value, 2);
  EXPECT_EQ(s.Get("host.callers.1.tput").Value, 1);  // "::1" cleans to "1"
  EXPECT_EQ(s.Get("agents.qv_mongo_query.queries.tput").Value, 3);
  EXPECT_EQ(s.Get("agents.qv_mongo_query.queries.tput").Type, telemetry::kDelta);
  // An idle second sends nothing; the next event's sample carries the
  // cumulative count.
  r.sec.Send(TimePoint(1700000001s));
  r.in.Send(E());
  auto s2 = r.Tick(TimePoint(1700000002s));
  EXPECT_EQ(s2.Get("agents.qv_mongo_query.queries.tput").Value, 4);
  EXPECT_EQ(s2.Get("host.totals.queries.tput").Value, 1);
  // Closing the input sends the last, partial second, then the task ends.
  r.in.Send(E());
  r.in.Close();
  auto last = r.out.Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Get("host.totals.queries.tput").Value, 1);
  r.t.join();
}

// The last, partial second at shutdown never reuses a second already sent:
// it is stamped with the next whole second, as a tick at its end would be.
TEST(SampleMetrics, TheLastSampleTakesTheNextSecond) {
  Runner r;
  r.in.Send(E());
  auto now = std::chrono::system_clock::now();
  auto tick = r.Tick(now);  // a tick in this very second
  r.in.Send(E());
  r.in.Close();
  auto last = r.out.Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Get("host.totals.queries.tput").Value, 1);
  EXPECT_GT(last->Timestamp, tick.Timestamp);
  EXPECT_LE(last->Timestamp, telemetry::FromTime(std::chrono::system_clock::now()) + 1);
  r.t.join();
}

// Thousands of callers: each raw text keeps its group across the table's
// growth and across the minute's forgetting; raw texts that clean to the same
// name share one group, and one that cleans to nothing has none. The same
// whether an event gives its host's address as a number or not.
TEST(SampleMetrics, ManyCallers) {
  Runner r;
  auto send = [&](int callers) {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < callers; ++i) {
        // Every other connection has an origin serial (as the decoder
        // gives them), the others are known by their text only.
        r.in.Send(E([&](Ev& e) {
          e.origin = fmt::format("10.1.{}.{}:{}", i / 256, i % 256, 1000 + i);
          if (i % 2 == 0) e.originSerial = static_cast<uint64_t>(i) + 1;
          // Two events in three give the address (as the decoder does),
          // each round on another connection.
          if (i % 3 != 2) {
            e.callerAddress = uint64_t{1} << 32 | 10u | 1u << 8 | uint32_t(i / 256) << 16 |
                              uint32_t(i % 256) << 24;
            if (i % 2 == 0) e.originSerial += static_cast<uint64_t>(round) << 20;
          }
        }));
      }
      // A connection whose serial shares the first caller's slot.
      r.in.Send(E([](Ev& e) {
        e.origin = "10.2.0.1:5";
        e.originSerial = 1 + 16384;
        e.callerAddress = uint64_t{1} << 32 | 10u | 2u << 8 | 1u << 24;
      }));
    }
    r.in.Send(E([](Ev& e) { e.origin = "10_1_0_5:1"; }));  // cleans as 10.1.0.5 does
    r.in.Send(E([](Ev& e) { e.origin = "...:1"; }));       // cleans to nothing
  };
  // The task takes events in batches and looks at its ticks between them:
  // every event is taken before the tick.
  auto drained = [&] {
    while (r.in.Len() > 0) std::this_thread::sleep_for(1ms);
  };
  send(3000);
  drained();
  auto s = r.Tick(TimePoint(200s));
  EXPECT_EQ(s.Get("host.callers.10_1_0_0.tput").Value, 2);
  EXPECT_EQ(s.Get("host.callers.10_1_0_5.tput").Value, 3);
  EXPECT_EQ(s.Get("host.callers.10_1_11_183.tput").Value, 2);  // the 3000th
  EXPECT_EQ(s.Get("host.callers.10_1_11_182.tput").Value, 2);
  EXPECT_EQ(s.Get("host.callers.10_2_0_1.tput").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.tput").Value, 6004);
  r.min.Send(TimePoint(200s));  // forgets everything idle since the tick
  // The second minute waits until the first is taken: the forgetting
  // happens before the events below.
  r.min.Send(TimePoint(200s));
  send(10);
  drained();
  auto s2 = r.Tick(TimePoint(201s));
  EXPECT_EQ(s2.Get("host.callers.10_1_0_5.tput").Value, 3);
  EXPECT_EQ(s2.Get("host.callers.10_1_0_9.tput").Value, 2);
  EXPECT_EQ(s2.Get("host.callers.10_1_0_8.tput").Value, 2);  // by its serial again
  EXPECT_EQ(s2.Get("host.callers.10_2_0_1.tput").Value, 2);
  EXPECT_EQ(s2.Get("host.callers.10_1_0_10.tput").Name, "");  // not seen this second
  // Groups forgotten and seen again, and the totals, are in the sample.
  EXPECT_EQ(s2.Get("host.totals.queries.tput").Value, 24);
  EXPECT_EQ(s2.Get("host.queries.q.0000000000000001.tput").Value, 24);
  EXPECT_EQ(s2.Get("host.dbs.shop.tput").Value, 24);
  r.in.Close();
  r.t.join();
}

TEST(SampleMetrics, MinuteTickForgetsIdleGroups) {
  Runner r;
  r.in.Send(E());
  r.Tick(TimePoint(100s));
  r.min.Send(TimePoint(100s));  // all groups idle now: removed
  r.sec.Send(TimePoint(101s));  // nothing to send: no families
  r.in.Close();
  r.t.join();
  EXPECT_EQ(r.out.Len(), 0u);  // no sample at all: nothing left to report
}

}  // namespace
}  // namespace qv::analytics
