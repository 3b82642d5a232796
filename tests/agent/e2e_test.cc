// The real binary on capture files, sending to a fake aggregator in both
// forms: the metric families that arrive, and a clean exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "mongo/digest.h"
#include "support/agent_run.h"
#include "support/backend.h"
#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/fake_aggregator.h"
#include "support/metrics_peer.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/small_disk.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

std::string Family(const std::string& digest) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "host.queries.q.%016llx",
                static_cast<unsigned long long>(mongo::IDFromString(digest)));
  return buf;
}

TEST(EndToEnd, BuiltCaptureInBothForms) {
  CaptureBuilder b;
  Endpoint server{"127.0.0.1", 27017};
  Conversation c(b, {"10.0.0.9", 4000}, server);
  c.Handshake();
  for (int i = 1; i <= 3; ++i) {
    c.Request(OpQuery(i, "shop.users", Doc().Str("name", "x")));
    c.Clock() += 1500;  // 1.5 ms until the reply
    c.Response(OpReply(100 + i, i, {Doc().Int32("i", i)}));
  }
  c.Request(OpQuery(9, "shop.users", Doc().Sub("a", Doc().Int32("$bogus", 1))));
  c.Response(OpReply(109, 9, {Doc().Str("$err", "bad").Int32("code", 11000)}, 2));
  c.Fin();
  std::string path = ::testing::TempDir() + "qv-e2e-built.pcap";
  ASSERT_TRUE(b.Write(path));
  std::string find = Family("users.find(name:?)");
  std::string bad = Family("users.find(a:{$bogus:?})");
  for (bool binary : {false, true}) {
    auto r = RunAgent(path, "0.0.0.0:27017", binary);
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_NE(r.run.err.find("exiting main"), std::string::npos);
    EXPECT_EQ(r.sum[find + ".tput"], 3) << binary;
    EXPECT_EQ(r.sum[find + ".time_us"], 3 * 1600);  // 1.5 ms + the 100 us of each segment
    EXPECT_EQ(r.max[find + ".latency_us"], 1600);
    EXPECT_EQ(r.sum[find + ".affected_rows.tput"], 3);
    EXPECT_EQ(r.sum[bad + ".errors.11000.tput"], 1);
    EXPECT_EQ(r.sum[bad + ".errors.tput"], 1);
    EXPECT_EQ(r.sum["host.totals.queries.tput"], 4);
    EXPECT_EQ(r.sum["host.dbs.shop.tput"], 4);
    EXPECT_EQ(r.sum["host.verbs.select.tput"], 4);
    EXPECT_EQ(r.sum["host.callers.10_0_0_9.tput"], 4);
    EXPECT_EQ(r.max["agents.qv_mongo_query.queries.tput"], 4);
  }
}

// What the capture loop could not read arrives with the agent's own metrics.
TEST(EndToEnd, LossCountersArrive) {
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.9", 4000}, {"127.0.0.1", 27017});
  c.Request(OpQuery(1, "shop.users", Doc()));  // first seen mid-stream
  c.Response(OpReply(100, 1, {Doc()}));
  c.Advance(true, 40);  // 40 request bytes the capture never saw
  c.Request(OpQuery(2, "shop.users", Doc()));
  c.Response(OpReply(101, 2, {Doc()}));
  c.Response(OpReply(102, 77, {Doc()}));  // answers nothing
  c.Fin();
  std::string path = ::testing::TempDir() + "qv-e2e-loss.pcap";
  ASSERT_TRUE(b.Write(path));
  auto r = RunAgent(path, "127.0.0.1:27017", true);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  std::string base =
      "agents.qv_mongo_query.stream." + telemetry::ScrubMetricNameComponent(path) + ".";
  EXPECT_EQ(r.max[base + "gap_bytes.tput"], 40);
  EXPECT_EQ(r.max[base + "unmatched_replies.tput"], 1);
  EXPECT_EQ(r.max[base + "midstream_connections.tput"], 1);
  EXPECT_EQ(r.max[base + "corrupted.tput"], 0);
  EXPECT_EQ(r.max[base + "decompress_failed.tput"], 0);
  EXPECT_TRUE(r.max.count(base + "undecoded_frames.tput"));
  EXPECT_EQ(r.sum["host.totals.queries.tput"], 2);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// With a thread per connection and too little address space for all of
// them, the connections that get no thread stay on the capture thread: every
// query still counts.
TEST(EndToEnd, AsyncConnectionsWithoutThreadsStaySynchronous) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply under sanitizers";
  CaptureBuilder b;
  std::vector<Conversation> cs;
  cs.reserve(3000);
  for (int i = 0; i < 3000; ++i) {
    // One client host (one caller group, few datagrams), 3000 connections.
    cs.emplace_back(b, Endpoint{"10.4.0.1", static_cast<uint16_t>(20000 + i)},
                    Endpoint{"127.0.0.1", 27017});
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) {
      int id = 1 + 2 * (round * 3000 + i);
      cs[static_cast<size_t>(i)].Request(OpQuery(id, "shop.users", Doc().Str("name", "x")));
      cs[static_cast<size_t>(i)].Response(OpReply(id + 1, id, {Doc()}));
    }
  }
  std::string path = ::testing::TempDir() + "qv-e2e-async.pcap";
  ASSERT_TRUE(b.Write(path));
  // Under an address-space limit the connection threads take a bounded
  // share of it: the rest of the process keeps room to allocate.
  for (long limitKiB : {2000000L, 800000L}) {
    auto r = RunAgent(path, "127.0.0.1:27017", true, {"--capture-mode", "async", "--block-fanout"},
                      limitKiB);
    ASSERT_EQ(r.run.status, 0) << limitKiB << r.run.err;
    EXPECT_NE(r.run.err.find("cannot start a connection thread (limit of"), std::string::npos);
    EXPECT_EQ(r.run.err.find("out of memory"), std::string::npos) << r.run.err;
    EXPECT_EQ(r.sum["host.totals.queries.tput"], 6000) << limitKiB;
  }
}

// A bad aggregator address stops the start-up; a good one is logged as
// resolved.
TEST(EndToEnd, AggregatorAddressAtStartUp) {
  std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap";
  auto bad = RunProcess(
      QV_BINARY,
      {"-config-file=", "--lock-dir", testsupport::TestLockDir(), "-fetch-config=false",
       "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42", "--log-type", "stderr",
       "--binding", "127.0.0.1:27117", "--dump-file", capture, "--aggr-uri", "127.0.0.1:99999"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("unable to create UDP client: address 127.0.0.1:99999: invalid port"),
            std::string::npos)
      << bad.err;
  auto good = RunAgent(capture, "127.0.0.1:27117", false);
  ASSERT_EQ(good.run.status, 0);
  EXPECT_NE(good.run.err.find("sending metrics to 127.0.0.1:"), std::string::npos);
}

TEST(EndToEnd, RealCapturesSendTheirFamilies) {
  auto r = RunAgent(std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap",
                    "127.0.0.1:27117", false);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.max["agents.qv_mongo_query.queries.tput"], 66);
  EXPECT_EQ(r.sum["host.totals.queries.tput"], 66);
  EXPECT_EQ(r.sum[Family("insert") + ".tput"], 37);
  EXPECT_EQ(r.sum["host.verbs.insert.tput"], 37);
  EXPECT_EQ(r.sum["host.dbs.shop_users.tput"], 45);
  EXPECT_EQ(r.sum[Family("users.find(age:{$bogus:?})") + ".errors.2.tput"], 1);

  fs::path shared = fs::path(QV_SOURCE_DIR) / ".." / "shared" / "captures" / "mongodb_find.pcap";
  if (!fs::exists(shared)) GTEST_SKIP() << "no shared captures";
  auto f = RunAgent(shared.string(), "172.17.0.7:27017", true);
  ASSERT_EQ(f.run.status, 0) << f.run.err;
  EXPECT_EQ(f.sum["host.totals.queries.tput"], 2);
  EXPECT_EQ(f.max["agents.qv_mongo_query.queries.tput"], 2);
}

// The Go reference decoder reads the binary datagrams of a real run the same
// way as the fake aggregator.
TEST(EndToEnd, ReferenceDecoderReadsARealRun) {
  std::string src = std::string(QV_SOURCE_DIR) + "/tools/gobpeer";
  std::string bin = ::testing::TempDir() + "qv-gobpeer-e2e";
  auto build = RunProcess("/bin/sh",
                          {"-c", "command -v go >/dev/null || exit 127; cd '" + src +
                                     "' && go build -o '" + bin + "' ."},
                          {"GOCACHE=" + ::testing::TempDir() + "qv-gocache",
                           "GOPATH=" + ::testing::TempDir() + "qv-gopath", "GOFLAGS=-mod=mod"});
  if (build.status == 127) GTEST_SKIP() << "no Go toolchain";
  ASSERT_EQ(build.status, 0) << build.err;
  auto r = RunAgent(std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap",
                    "127.0.0.1:27117", true, {"--sample-batch-size", "7"});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  ASSERT_FALSE(r.datagrams.empty());
  std::vector<std::string> files;
  std::string want;
  for (size_t i = 0; i < r.datagrams.size(); ++i) {
    std::string f = ::testing::TempDir() + "qv-e2e-" + std::to_string(i) + ".bin";
    FILE* fp = std::fopen(f.c_str(), "wb");
    std::fwrite(r.datagrams[i].data(), 1, r.datagrams[i].size(), fp);
    std::fclose(fp);
    files.push_back(f);
    auto obs = DecodeBinary(r.datagrams[i]);
    ASSERT_TRUE(obs);
    EXPECT_LE(obs->size(), 7u);
    want += "DATAGRAM " + std::to_string(obs->size()) + "\n";
    for (auto& o : *obs) {
      char v[64];
      std::snprintf(v, sizeof v, "%.17g", o.Value);
      want += std::to_string(o.Host) + "\t" + o.Name + "\t" +
              std::to_string(std::stod(v) == o.Value ? 0 : 1) + "\n";
    }
  }
  auto peer = RunProcess(bin, files);
  ASSERT_EQ(peer.status, 0) << peer.err;
  // Compare host and name of every record, and that Go read the same values.
  std::string got;
  size_t pos = 0;
  size_t datagram = 0, index = 0;
  std::vector<telemetry::Observation> current;
  while (pos < peer.out.size()) {
    size_t nl = peer.out.find('\n', pos);
    std::string line = peer.out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("DATAGRAM ", 0) == 0) {
      got += line + "\n";
      current = *DecodeBinary(r.datagrams[datagram++]);
      index = 0;
      continue;
    }
    auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
    double value = std::stod(line.substr(t2 + 1, t3 - t2 - 1));
    const auto& o = current[index++];
    got += line.substr(0, t2) + "\t" + std::to_string(value == o.Value ? 0 : 1) + "\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv

namespace qv::agent {
namespace {

// The sampler on the modern-driver recording: one query-log line per
// family, and the sampler's counters with the same totals.
TEST(EndToEnd, SamplerCountersAndQueryLog) {
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  const std::string log = ::testing::TempDir() + "qv-e2e-query-log.csv";
  std::remove(log.c_str());
  auto r = RunAgent(capture, "127.0.0.1:27117", true, {"--query-log", log});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  std::ifstream in(log);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '2') ++lines;  // a record starts with its date
  }
  const std::string a = "agents.qv_mongo_query.";
  EXPECT_GT(lines, 30u);
  EXPECT_EQ(r.max[a + "digests_sent.tput"], static_cast<double>(lines));
  EXPECT_EQ(r.max[a + "digests_discarded.tput"], 0);
  // Without a metrics agent the samples wait in the queue: the recording's
  // fit (any more would be counted as failed sends, and said).
  EXPECT_GT(r.max[a + "samples_sent.tput"], 64);
  EXPECT_EQ(r.max[a + "samples_failedsend.tput"], 0);
  EXPECT_GT(r.max[a + "samples_important.tput"], 0);  // errors and warnings
  EXPECT_GT(r.max[a + "samples_dropped.tput"], 0);
  // The capture loop's connections (the recording holds 28 SYNs).
  EXPECT_EQ(r.max[a + "connections.open.tput"], 28);
  EXPECT_EQ(r.max[a + "connections.tracked.count"] >= 0, true);
  EXPECT_EQ(r.max[a + "query_log_dropped.tput"], 0);
  EXPECT_EQ(r.max[a + "connections.evicted.tput"], 0);
  // Under a max-conn below the connections open at once, the least recently
  // used are evicted: counted as evictions, not as idle drops.
  auto two = RunAgent(capture, "127.0.0.1:27117", true, {"--max-conn", "2"});
  ASSERT_EQ(two.run.status, 0) << two.run.err;
  EXPECT_GT(two.max[a + "connections.evicted.tput"], 0);
  EXPECT_EQ(two.max[a + "connections.dropped_idle.tput"], 0);
  // (An evicted connection that speaks again is tracked again.)
  EXPECT_LE(two.max[a + "connections.open.tput"], 28 + two.max[a + "connections.evicted.tput"]);

  // On a disk too small for them, the records lost are counted, said, and
  // the file ends with a whole one.
  testsupport::SmallDisk disk(4096);
  ASSERT_TRUE(disk.ok) << disk.why;
  auto full = RunAgent(capture, "127.0.0.1:27117", true, {"--query-log", disk.Path("q.csv")});
  ASSERT_EQ(full.run.status, 0) << full.run.err;
  std::ifstream small(disk.Path("q.csv"));
  const std::string text((std::istreambuf_iterator<char>(small)), {});
  size_t kept = 0;
  for (size_t at = 0; (at = text.find("\n20", at)) != std::string::npos; at++) kept++;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const double dropped = full.max[a + "query_log_dropped.tput"];
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + 1 + dropped, full.max[a + "digests_sent.tput"]);
  EXPECT_NE(full.run.err.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(full.run.err.find(fmt::format(
                "] lost {} query-log records since the start: No space left on device", dropped)),
            std::string::npos)
      << full.run.err;
}

// A value from the backend's configuration is held to the limits a local
// one is: max-conn 0 from the backend ends the start-up as it does on the
// command line, instead of reaching the capture loop (which then captured
// nothing and exited as if the capture were done).
TEST(EndToEndBackend, BackendValuesAreHeldToTheLimits) {
  testsupport::TestCA ca;
  ASSERT_TRUE(ca.ok);
  testsupport::Backend backend(&ca, [](const testsupport::RecordedRequest& r) {
    if (r.method == "GET" && r.path == "/v2/hosts/42/agents/qv-mongo-query/config") {
      return testsupport::Answer{200, R"({"max-conn":"0"})", {}};
    }
    return testsupport::Answer{200, "{}", {}};
  });
  setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
  auto r = RunAgent(std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap",
                    "127.0.0.1:27117", true,
                    {"-fetch-config=true", "-api-uri=" + backend.URL() + "/", "-proxy-uri="});
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(r.run.status, 1) << r.run.err;
  EXPECT_NE(r.run.err.find("[FATAL] pid["), std::string::npos) << r.run.err;
  EXPECT_NE(r.run.err.find("max-conn must be from 1 to 10000000 (got 0)"), std::string::npos)
      << r.run.err;
  EXPECT_TRUE(r.datagrams.empty());
}

// The real binary and a local HTTPS backend (a test CA the test makes,
// trusted through SSL_CERT_FILE): the configuration fetch, the report with
// its secrets masked, the start-up event, a check-in with the task table,
// one uploaded digest per family, with the ids of the metric names, and the
// thread stacks every 200 ms.
TEST(EndToEndBackend, ConfigCheckInStartupAndDigests) {
  testsupport::TestCA ca;
  ASSERT_TRUE(ca.ok);
  testsupport::Backend backend(&ca, [](const testsupport::RecordedRequest& r) {
    if (r.method == "GET" && r.path == "/v2/hosts/42/agents/qv-mongo-query/config") {
      return testsupport::Answer{200, R"({"max-digest-length":"4096"})", {}};
    }
    return testsupport::Answer{200, "{}", {}};
  });
  setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
  // The capture comes through a pipe that stays open until the first thread
  // stacks have arrived: a file read to its end can finish before the first
  // interval on a slow machine.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap",
                   std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string fifo = ::testing::TempDir() + "qv-e2e-backend-feed-" + std::to_string(getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string profilePath = "/v2/hosts/42/agents/qv-mongo-query/profiles/threads";
  std::thread feeder([&] {
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; ++i) {  // until the agent opens its end, at most 20 s
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    backend.WaitFor([&](const std::vector<testsupport::RecordedRequest>& rs) {
      for (const auto& q : rs) {
        if (q.path == profilePath) return true;
      }
      return false;
    });
    ::close(fd);
  });
  auto r = RunAgent(fifo, "127.0.0.1:27117", true,
                    {"-fetch-config=true", "-api-uri=" + backend.URL() + "/", "-api-token=s3cret",
                     "-proxy-uri=", "-profiling=threads/200ms"});
  feeder.join();
  ::unlink(fifo.c_str());
  unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.err.find("s3cret"), std::string::npos) << "the token is never logged";
  std::map<std::string, int> seen;
  std::set<uint64_t> uploaded;
  size_t records = 0;
  for (const auto& q : backend.Requests()) {
    EXPECT_EQ(q.Header("Authorization"), "Bearer s3cret") << q.path;
    seen[q.method + " " + q.path]++;
    if (q.path == "/v2/hosts/42/agents/qv-mongo-query/config/current") {
      auto j = nlohmann::json::parse(q.body);
      EXPECT_EQ(j["api-token"], "********") << q.body;
      EXPECT_EQ(j["max-digest-length"], "4096") << "the fetched value applied";
    }
    if (q.path == "/v2/events") {
      EXPECT_NE(q.body.find(R"("type":"Agent Startup")"), std::string::npos) << q.body;
    }
    if (q.path == "/v2/hosts/42/agents/qv-mongo-query/checkin") {
      auto j = nlohmann::json::parse(q.body);
      EXPECT_EQ(j["version"], "1.6.681");
      EXPECT_GT(j["pid"].get<int64_t>(), 0);
      // The start-up check-in comes before the tasks; the loop's carry them.
      if (!j["tasks"].is_null()) {
        EXPECT_NE(q.body.find(R"("name":"sampleStats")"), std::string::npos) << q.body;
      }
    }
    if (q.path == "/v2/queries") {
      for (const auto& d : nlohmann::json::parse(q.body)) {
        uploaded.insert(std::stoull(d["id"].get<std::string>()));
        EXPECT_FALSE(d["digest"].get<std::string>().empty());
        ++records;
      }
    }
  }
  EXPECT_EQ(seen["GET /v2/hosts/42/agents/qv-mongo-query/config"], 1);
  EXPECT_EQ(seen["PUT /v2/hosts/42/agents/qv-mongo-query/config/current"], 1);
  EXPECT_EQ(seen["POST /v2/events"], 1);
  EXPECT_GE(seen["POST /v2/hosts/42/agents/qv-mongo-query/checkin"], 1);
  EXPECT_GE(seen["POST " + profilePath], 1);
  EXPECT_NE(r.run.err.find("will send threads profile every 200ms"), std::string::npos);
  EXPECT_EQ(records, uploaded.size()) << "each family once";
  std::set<uint64_t> families;
  for (const auto& [name, v] : r.sum) {
    if (name.rfind("host.queries.q.", 0) == 0) {
      families.insert(std::stoull(name.substr(15, 16), nullptr, 16));
    }
  }
  EXPECT_GT(families.size(), 30u);
  EXPECT_EQ(uploaded, families);
}

TEST(EndToEndBackend, PlainHttpOnlyToLoopback) {
  auto r =
      RunProcess(QV_BINARY, {"-config-file=", "--lock-dir", testsupport::TestLockDir(),
                             "-fetch-config=false", "--api-token", "t", "--host-id", "42",
                             "--log-type", "stderr", "--binding", "127.0.0.1:27017", "--dump-file",
                             "/nonexistent", "-api-uri=http://api.example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[FATAL]"), std::string::npos);
  EXPECT_NE(r.err.find("plain http would send the API token in the clear"), std::string::npos)
      << r.err;
}

// The real binary and the Go stand-in of the metrics agent under a
// temporary run directory: every sampled query arrives decoded, with its
// text, database and latency, and its id is one of the metric names' ids;
// every sample the sampler queued arrives.
TEST(EndToEnd, SamplesReachTheMetricsAgent) {
  std::string why;
  const std::string bin = testsupport::MetricsPeerBinary(&why);
  if (bin.empty()) GTEST_SKIP() << why;
  {
    char tmpl[] = "/tmp/qv-rundir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string runDir = tmpl;
    fs::create_directories(runDir + "/qv-mongo-metrics_42");
    testsupport::MetricsPeer peer(bin, runDir + "/qv-mongo-metrics_42/ipc");
    auto r = RunAgent(std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap",
                      "127.0.0.1:27117", true, {"--run-dir", runDir});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    peer.Stop();
    std::set<std::string> families;
    for (const auto& [name, v] : r.sum) {
      if (name.rfind("host.queries.q.", 0) == 0) families.insert(name.substr(15, 16));
    }
    const auto samples = peer.Lines("SAMPLE");
    const double sent = r.max["agents.qv_mongo_query.samples_sent.tput"];
    EXPECT_GE(sent, 10);
    EXPECT_EQ(static_cast<double>(samples.size()), sent) << peer.Output();
    for (const auto& line : samples) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
      ASSERT_EQ(f.size(), 10u) << line;
      EXPECT_TRUE(families.count(f[1])) << "a sampled id is a family's id: " << line;
      EXPECT_FALSE(f[2].empty()) << line;  // database
      EXPECT_EQ(f[4], "42") << line;       // host
      EXPECT_GT(f[9].size(), 2u) << line;  // the text
    }
    EXPECT_TRUE(peer.Lines("END gob").empty()) << peer.Output();
    // The link closed the connection itself at exit: no fault to report.
    EXPECT_EQ(r.run.err.find("error reading server vars"), std::string::npos) << r.run.err;
    fs::remove_all(runDir);
  }
}

// A backend that answers after 30 s holds neither the capture nor the exit:
// every query is counted as with no backend at all, and the agent ends
// within its few seconds of grace.
TEST(EndToEndBackend, SlowBackendHoldsNothing) {
  testsupport::TestCA ca;
  ASSERT_TRUE(ca.ok);
  testsupport::Backend backend(&ca, [](const testsupport::RecordedRequest&) {
    return testsupport::Answer{200, "{}", {}, std::chrono::seconds(30)};
  });
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  auto down = RunAgent(capture, "127.0.0.1:27117", true);
  ASSERT_EQ(down.run.status, 0) << down.run.err;
  setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  auto slow = RunAgent(capture, "127.0.0.1:27117", true,
                       {"-fetch-config=false", "-api-uri=" + backend.URL() + "/", "-proxy-uri="});
  const auto took = std::chrono::steady_clock::now() - start;
  unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(slow.run.status, 0) << slow.run.err;
  EXPECT_GT(down.sum["host.totals.queries.tput"], 0);
  EXPECT_EQ(slow.sum["host.totals.queries.tput"], down.sum["host.totals.queries.tput"]);
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_FALSE(backend.Requests().empty()) << "the backend was asked";
}

// The same run through each kind of proxy, with credentials: the backend
// still hears from the agent, and the proxy's password is never logged.
TEST(EndToEndBackend, ThroughEachProxyKind) {
  testsupport::TestCA ca;
  ASSERT_TRUE(ca.ok);
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  struct Case {
    testsupport::Proxy::Kind kind;
    const char* scheme;
  } cases[] = {{testsupport::Proxy::kTinyproxy, "http"},
               {testsupport::Proxy::kMicrosocks, "socks5"}};
  for (const auto& c : cases) {
    testsupport::Backend backend(&ca, [](const testsupport::RecordedRequest&) {
      return testsupport::Answer{200, "{}", {}};
    });
    testsupport::Proxy proxy(c.kind, true);
    ASSERT_TRUE(proxy.Ready()) << c.scheme;
    setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
    auto r = RunAgent(capture, "127.0.0.1:27117", true,
                      {"-api-uri=" + backend.URL() + "/", "-api-token=s3cret",
                       "-proxy-uri=" + proxy.URL(c.scheme, "agent:pa55word")});
    unsetenv("SSL_CERT_FILE");
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_EQ(r.run.err.find("pa55word"), std::string::npos) << c.scheme;
    std::map<std::string, int> seen;
    for (const auto& q : backend.Requests()) seen[q.method + " " + q.path]++;
    EXPECT_EQ(seen["POST /v2/events"], 1) << c.scheme;
    EXPECT_GE(seen["POST /v2/hosts/42/agents/qv-mongo-query/checkin"], 1) << c.scheme;
    EXPECT_GE(seen["PUT /v2/queries"], 1) << c.scheme;
  }
}

// A password in the API's URL is the user's secret like the token: the
// start-up line and every failed request show it masked.
TEST(EndToEndBackend, TheAPIPasswordIsNeverShown) {
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  auto r = RunAgent(capture, "127.0.0.1:27117", true,
                    {"-api-uri=http://agent:pa55word@127.0.0.1:9", "-log-level=5"});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(r.run.err.find("pa55word"), std::string::npos) << r.run.err;
  EXPECT_NE(r.run.err.find("sending to 127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.run.err.find(" and http://agent:********@127.0.0.1:9\n"), std::string::npos)
      << r.run.err;
  EXPECT_NE(r.run.err.find("\"http://agent:********@127.0.0.1:9/v2/"), std::string::npos)
      << r.run.err;
}

}  // namespace
}  // namespace qv::agent

namespace qv {
namespace {

// The backend's configuration answer is one small JSON object of this
// host's options, fetched in at most 5 s: an answer that is not one, nests
// too deep or is over 1 MiB is said once at WARN and ignored; options that
// name local paths are refused by name; a backend that never answers holds
// the start five seconds. The agent then runs on its local options, in
// bounded memory, and prints no secret.
TEST(EndToEndBackend, HostileConfigurationAnswersAreSaidAndIgnored) {
  testsupport::TestCA ca;
  ASSERT_TRUE(ca.ok);
  const std::string planted = ::testing::TempDir() + "qv-planted-query-log";
  std::filesystem::remove(planted);
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds delay;
    std::vector<std::string> warn;
  };
  const std::string prefix = "failed to get config from the API, starting with the local options: ";
  const std::vector<Case> cases = {
      {"garbage", "this is not JSON {s3cr3t", {}, {prefix + "the answer is not a JSON object"}},
      {"deep",
       std::string(100000, '[') + std::string(100000, ']'),
       {},
       {prefix + "the answer nests too deep (at byte 64)"}},
      {"paths",
       R"({"query-log":")" + planted + R"(","log-dir":"/tmp","max-conn":"100"})",
       {},
       {"the API's configuration may not set query-log (a local path): ignored",
        "the API's configuration may not set log-dir (a local path): ignored"}},
      {"16 MB",
       "{\"x\":\"" + std::string(16 << 20, 'x') + "\"}",
       {},
       {prefix, "answer larger than 1048576 bytes"}},
      {"silent", "{}", std::chrono::seconds(60), {prefix, "Operation timed out"}},
  };
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Backend backend(&ca, [&c](const testsupport::RecordedRequest& r) {
      if (r.method == "GET" && r.path == "/v2/hosts/42/agents/qv-mongo-query/config") {
        return testsupport::Answer{200, c.body, {}, c.delay};
      }
      return testsupport::Answer{200, "{}", {}};
    });
    setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunAgent(capture, "127.0.0.1:27117", true,
                      {"-fetch-config=true", "-api-uri=" + backend.URL() + "/",
                       "-proxy-uri=", "--api-token", "s3cr3t"});
    const auto took = std::chrono::steady_clock::now() - start;
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(r.run.status, 0) << r.run.err;
    EXPECT_GT(r.sum["host.totals.queries.tput"], 0) << "the capture was read";
    for (const auto& w : c.warn) {
      const auto at = r.run.err.find(w);
      EXPECT_NE(at, std::string::npos) << w << "\n" << r.run.err;
      EXPECT_NE(r.run.err.rfind("[WARN]", at), std::string::npos);
    }
    EXPECT_EQ(r.run.err.find("s3cr3t"), std::string::npos) << "no secret printed";
    EXPECT_LT(r.run.maxRssKiB, 64 * 1024);
    EXPECT_LT(took, std::chrono::seconds(20));
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
}

}  // namespace
}  // namespace qv
