// The link to the metrics agent with the Go stand-in at the other end:
// samples decoded by encoding/gob field by field, server variables coming
// back, reconnecting when the peer leaves or talks nonsense, and the link
// stopping once the samples queue closes.
#include "analytics/metrics_link.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "support/metrics_peer.h"
#include "telemetry/gob.h"

namespace qv::analytics {
namespace {

using namespace std::chrono_literals;

class MetricsLink : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bin = testsupport::MetricsPeerBinary(&why);
    if (bin.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/qv-mlink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    runDir = tmpl;
    std::filesystem::create_directories(runDir + "/qv-mongo-metrics_42");
    socket = runDir + "/qv-mongo-metrics_42/ipc";
  }
  void TearDown() override {
    if (!runDir.empty()) std::filesystem::remove_all(runDir);
  }
  // Runs the link until `samples` closes; returns once it has stopped.
  void Run(Channel<records::QuerySample>& samples, Channel<MetricAgentData>* state,
           const std::function<void()>& during) {
    Channel<int> quit(1), exitRequest(0);
    std::thread link([&] {
      ConnectToMetrics(
          quit, runDir, "qv-mongo-metrics", 42, exitRequest, state, &samples, nullptr,
          [this](const std::string& t, TaskState s, const std::string&) {
            std::lock_guard<std::mutex> lock(mu);
            statuses[t + " " + std::string(TaskStateText(s))]++;
          },
          timings);
    });
    during();
    samples.Close();
    EXPECT_EQ(quit.Recv(), 1) << "the closed samples queue stops the link";
    link.join();
  }
  static records::QuerySample Sample(uint64_t id, const std::string& text) {
    records::QuerySample s;
    s.Query = id;
    s.Database = "shop";
    s.User = "app";
    s.Host = 42;
    s.Ts = 1765843200;
    s.Latency = 0.25;
    s.Text = text;
    return s;
  }

  std::string bin, runDir, socket;
  // Dials every 10 ms while no peer listens.
  telemetry::LinkTimings timings{.dialPause = std::chrono::milliseconds(10)};
  std::mutex mu;
  std::map<std::string, int> statuses;
};

TEST_F(MetricsLink, SamplesReachTheReferenceDecoderAndVariablesComeBack) {
  testsupport::MetricsPeer peer(bin, socket, {"-send", "4"});
  Channel<records::QuerySample> samples(64);
  Channel<MetricAgentData> state(kMetricsStateSize);
  Run(samples, &state, [&] {
    auto a = Sample(0xabcdef0123456789, "db.users.find({\"name\": \"x\\ty\"})");
    a.Truncated = true;
    a.Warnings = {{"warn", 11000, "dup"}, {"note", -1, ""}};
    samples.Send(a);
    samples.Send(Sample(7, ""));
    ASSERT_TRUE(peer.WaitFor("SAMPLE", 2)) << peer.Output();
    for (int i = 0; i < 1000 && state.Len() < 3; ++i) std::this_thread::sleep_for(1ms);
  });
  auto got = peer.Lines("SAMPLE");
  ASSERT_EQ(got.size(), 2u) << peer.Output();
  EXPECT_EQ(
      got[0],
      "SAMPLE\tabcdef0123456789\tshop\tapp\t42\t1765843200\t0.25\ttrue\twarn/11000/dup;note/-1/;\t"
      "\"db.users.find({\\\"name\\\": \\\"x\\\\ty\\\"})\"");
  EXPECT_EQ(got[1], "SAMPLE\t0000000000000007\tshop\tapp\t42\t1765843200\t0.25\tfalse\t\t\"\"");
  // The empty record (Type 0) is left out; the others are queued in order.
  ASSERT_EQ(state.Len(), 3u);
  for (int i = 1; i <= 3; ++i) {
    auto d = state.Recv();
    EXPECT_EQ(d->Type, 1);
    EXPECT_EQ(d->Name, "var" + std::to_string(i));
    EXPECT_EQ(d->Value, std::to_string(i));
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_GE(statuses["forwardSamples OK"], 1);  // one write, or one each
  EXPECT_GE(statuses["connectToMetrics OK"], 1);
  EXPECT_EQ(statuses["connectToMetrics Exited"], 1);
}

// A burst as large as the queue goes out whole and in order, in writes of
// many samples each.
TEST_F(MetricsLink, AFullQueueGoesOutInOrderInFewWrites) {
  testsupport::MetricsPeer peer(bin, socket);
  Channel<records::QuerySample> samples(kSampleQueueLength);
  for (uint64_t i = 1; i <= kSampleQueueLength; ++i) {
    ASSERT_TRUE(samples.TrySend(Sample(i, "db.c.find({\"n\": " + std::to_string(i) + "})")));
  }
  Run(samples, nullptr, [&] {
    ASSERT_TRUE(peer.WaitFor("SAMPLE", kSampleQueueLength)) << peer.Output().substr(0, 2000);
  });
  auto got = peer.Lines("SAMPLE");
  ASSERT_EQ(got.size(), kSampleQueueLength);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].substr(7, 16), fmt::format("{:016x}", i + 1)) << got[i];
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LT(statuses["forwardSamples OK"], 100);
}

TEST_F(MetricsLink, APeerThatLeavesIsDialledAgainAndHearsTheDefinitionsAgain) {
  testsupport::MetricsPeer peer(bin, socket, {"-close-after", "2"});
  Channel<records::QuerySample> samples(64);
  Run(samples, nullptr, [&] {
    for (uint64_t i = 1; i <= 2; ++i) samples.Send(Sample(i, "q" + std::to_string(i)));
    ASSERT_TRUE(peer.WaitFor("CLOSING"));
    // Written into the closing connection, a sample may be lost; the link
    // dials again and the next ones arrive, decodable from the start.
    for (uint64_t i = 3; i <= 40 && peer.Lines("SAMPLE").size() < 4; ++i) {
      samples.Send(Sample(i, "q" + std::to_string(i)));
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_GE(peer.Lines("SAMPLE").size(), 4u) << peer.Output();
  EXPECT_GE(peer.Lines("CONNECTED").size(), 2u);
  for (const auto& l : peer.Lines("END")) {
    EXPECT_EQ(l.find("gob:"), std::string::npos) << "every stream decodes: " << l;
  }
}

// The agent's shutdown with no metrics agent around: closing the exit
// request stops the dialling link, and 1 goes on quit.
TEST_F(MetricsLink, ClosingTheExitRequestStopsALinkThatNeverConnected) {
  Channel<MetricAgentData> state(kMetricsStateSize);
  Channel<records::QuerySample> samples(64);
  Channel<int> quit(1), exitRequest(0);
  std::thread link([&] {
    ConnectToMetrics(quit, runDir, "qv-mongo-metrics", 42, exitRequest, &state, &samples, nullptr,
                     nullptr, timings);
  });
  std::this_thread::sleep_for(50ms);
  exitRequest.Close();
  EXPECT_EQ(quit.Recv(), 1);
  link.join();
}

// The agent's shutdown with the metrics agent connected: the samples
// queued before their queue closed still reach it, although the exit
// request closes right after.
TEST_F(MetricsLink, QueuedSamplesGoOutBeforeTheLinkStops) {
  // A peer that starts reading late: what does not fit into the socket
  // waits in the writer and in the queue.
  testsupport::MetricsPeer peer(bin, socket, {"-read-delay", "300ms"});
  Channel<records::QuerySample> samples(64);
  Channel<int> quit(1), exitRequest(0);
  std::thread link([&] {
    ConnectToMetrics(quit, runDir, "qv-mongo-metrics", 42, exitRequest, nullptr, &samples, nullptr,
                     nullptr, timings);
  });
  ASSERT_TRUE(peer.WaitFor("CONNECTED")) << peer.Output();
  // More than a socket's buffer holds: the last ones wait for the peer.
  for (uint64_t i = 1; i <= 60; ++i) samples.Send(Sample(i, std::string(20000, 'q')));
  samples.Close();
  exitRequest.Close();
  EXPECT_EQ(quit.Recv(), 1);
  link.join();
  ASSERT_TRUE(peer.WaitFor("SAMPLE", 60)) << peer.Output();
  EXPECT_EQ(peer.Lines("SAMPLE").size(), 60u);
}

TEST_F(MetricsLink, NonsenseFromThePeerMakesTheLinkReconnect) {
  testsupport::ScopedLogCapture logs;
  telemetry::pipe::PipeError err;
  auto l = telemetry::pipe::Listen(socket, &err);
  ASSERT_TRUE(l) << err.Text();
  Channel<records::QuerySample> samples(64);
  Channel<MetricAgentData> state(kMetricsStateSize);
  std::atomic<int> accepted{0};
  std::thread server([&] {
    while (true) {
      telemetry::pipe::PipeError e;
      auto c = l->Accept(&e);
      if (!c) return;
      if (accepted.fetch_add(1) == 0) {
        const uint8_t junk[] = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff};
        c->Write(junk);
      }
    }
  });
  Run(samples, &state, [&] {
    for (int i = 0; i < 1000 && accepted.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  });
  l->Close();
  server.join();
  EXPECT_GE(accepted.load(), 2);
  EXPECT_NE(logs.All().find("error reading server vars: gob: "), std::string::npos) << logs.All();
}

// A peer that sends garbage on every connection: the link waits longer
// after each such short-lived connection instead of redialling at once
// (before: 200 to 330 dials a second).
TEST_F(MetricsLink, APeerThatSendsGarbageIsDialledLessAndLessOften) {
  testsupport::ScopedLogCapture logs;
  telemetry::pipe::PipeError err;
  auto l = telemetry::pipe::Listen(socket, &err);
  ASSERT_TRUE(l) << err.Text();
  Channel<records::QuerySample> samples(64);
  Channel<MetricAgentData> state(kMetricsStateSize);
  std::atomic<int> accepted{0};
  std::thread server([&] {
    while (true) {
      telemetry::pipe::PipeError e;
      auto c = l->Accept(&e);
      if (!c) return;
      accepted.fetch_add(1);
      const uint8_t junk[] = {0x05, 0xff, 0xff, 0xff, 0xff, 0xff};
      c->Write(junk);
    }
  });
  // Pauses of 50, 100, 200 and then 400 ms (this test's bound) fill 1.5 s
  // with about six dials; without them the link (10 ms between dials here)
  // would dial over a hundred times.
  timings.backoffMost = std::chrono::milliseconds(400);
  Run(samples, &state, [&] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  l->Close();
  server.join();
  EXPECT_GE(accepted.load(), 3);
  EXPECT_LE(accepted.load(), 30);
}

// The records' stream as the metrics agent writes it: the definition of
// MetricAgentData once, then one record per message.
std::vector<uint8_t> Records(bool define, const std::vector<MetricAgentData>& recs) {
  using namespace telemetry::gob;
  std::vector<uint8_t> out;
  Writer top(&out);
  if (define)
    DefineStruct(top, 65, "MetricAgentData",
                 {{"Type", kUint}, {"Name", kString}, {"Value", kString}});
  for (const auto& r : recs) {
    top.Message(65, [&](Writer& w) {
      int rec = w.BeginRecord();
      if (r.Type) {
        w.Field(0);
        w.Uint(r.Type);
      }
      w.Field(1);
      w.String(r.Name);
      w.Field(2);
      w.String(r.Value);
      w.EndRecord(rec);
    });
  }
  return out;
}

// A full queue is logged once when it fills and once when it has room again.
TEST_F(MetricsLink, AFullStateQueueIsLoggedOnEachChange) {
  testsupport::ScopedLogCapture logs;
  telemetry::pipe::PipeError err;
  auto l = telemetry::pipe::Listen(socket, &err);
  ASSERT_TRUE(l) << err.Text();
  Channel<records::QuerySample> samples(64);
  Channel<MetricAgentData> state(1);
  Channel<int> drained(0);
  std::thread server([&] {
    telemetry::pipe::PipeError e;
    auto c = l->Accept(&e);
    if (!c) return;
    auto first = Records(true, {{1, "a", "1"}, {1, "b", "2"}, {1, "c", "3"}});
    c->Write(first);
    drained.Recv();
    auto more = Records(false, {{1, "d", "4"}});
    c->Write(more);
    uint8_t b[64];
    while (!c->Read(b).err) {
    }
  });
  Run(samples, &state, [&] {
    // Both b and c found the queue full (one log line for the two) before
    // a is taken: c must not find room.
    auto refused = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return statuses["collectServerVars Error"];
    };
    for (int i = 0; i < 2000 && refused() < 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(refused(), 2);
    EXPECT_EQ(state.Recv()->Name, "a");
    drained.Send(1);
    for (int i = 0; i < 2000 && logs.All().find("metricState sent") == std::string::npos; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  });
  l->Close();
  server.join();
  const std::string text = logs.All();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count("collectServerVars: cannot send metricState"), 1u) << text;
  EXPECT_EQ(count("collectServerVars: metricState sent"), 1u) << text;
  EXPECT_EQ(state.Recv()->Name, "d");
}

}  // namespace
}  // namespace qv::analytics
