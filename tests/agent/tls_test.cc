// TLS capture on loopback, with real peers: the project's MongoDB-speaking
// server (tests/data/driver/modern_server.py) speaking TLS through Python's
// ssl module (the system's libssl), Debian's pymongo as the client with a
// test CA, and the real agent capturing live on lo. Skipped, with the
// reason, where this process may not load BPF programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/tls_probe.h"
#include "mongo/digest.h"
#include "support/background_agent.h"
#include "support/daemon.h"
#include "support/fake_aggregator.h"
#include "support/free_port.h"
#include "support/process.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundAgent;
using testsupport::Daemon;
using testsupport::FakeAggregator;
using testsupport::RunProcess;

const std::string kDriverDir = std::string(QV_SOURCE_DIR) + "/tests/data/driver/";
const std::string kStream = "agents.qv_mongo_query.stream.";

// Why TLS capture cannot run here, or "".
std::string WhyNoBpf() {
  if (::access("/usr/bin/python3", X_OK) != 0) return "no /usr/bin/python3";
  if (RunProcess("/usr/bin/python3", {"-c", "import pymongo, snappy, zstandard"}).status != 0) {
    return "python3-pymongo, python3-snappy or python3-zstandard is missing";
  }
  Error err;
  auto probe = capture::TlsProbe::Open(&err);
  return probe ? "" : err.Text();
}

#define SKIP_WITHOUT_BPF()                                                             \
  do {                                                                                 \
    static const std::string why = WhyNoBpf();                                         \
    if (!why.empty()) GTEST_SKIP() << "TLS capture is not possible here: missing " << why; \
  } while (0)

// A test CA and a server certificate it signed, for 127.0.0.1.
struct TestCA {
  std::string dir, ca, cert, key;
  TestCA() {
    dir = ::testing::TempDir() + "qv-tls-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string script =
        "set -e; cd '" + dir + "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=qv-test-ca 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=127.0.0.1 2>/dev/null;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext 2>/dev/null";
    auto r = RunProcess("/bin/sh", {"-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~TestCA() { std::filesystem::remove_all(dir); }
};

// The arguments of the agent live on lo, watching the server on `port`.
std::vector<std::string> LiveArgs(int port, const std::string& aggr,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "-config-file=", "--lock-dir", testsupport::TestLockDir(), "-fetch-config=false",
      "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
      "--log-type", "stderr", "--log-level", "5", "--capture-device", "lo",
      "--binding", "127.0.0.1:" + std::to_string(port), "--aggr-uri", aggr};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Stops the agent with `sig`; its exit status (128 + signal when killed).
int Stop(BackgroundAgent& agent, int sig = SIGTERM) {
  agent.Signal(sig);
  return agent.Wait();
}

// The project's server on `port`, TLS with the CA's certificate when ca is
// given; every request it handles logged in `oplog`.
std::unique_ptr<Daemon> StartServer(int port, const TestCA* ca, const std::string& oplog) {
  std::vector<std::string> args = {"OPLOG=" + oplog};
  if (ca) {
    args.push_back("TLS_CERT=" + ca->cert);
    args.push_back("TLS_KEY=" + ca->key);
  }
  args.insert(args.end(), {"/usr/bin/python3", kDriverDir + "modern_server.py", std::to_string(port)});
  auto d = std::make_unique<Daemon>("/usr/bin/env", args, port);
  EXPECT_TRUE(d->Ready());
  return d;
}

testsupport::ProcessResult RunClient(int port, const TestCA* ca, const std::string& compressor) {
  std::vector<std::string> env;
  if (ca) env.push_back("TLS_CA=" + ca->ca);
  return RunProcess("/usr/bin/python3", {kDriverDir + "modern_client.py", std::to_string(port), compressor},
                    env, 120s);
}

// What the aggregator received: per metric name, the sum.
std::map<std::string, double> Sums(FakeAggregator& agg) {
  std::map<std::string, double> sum;
  for (auto& d : agg.Datagrams()) {
    for (auto& o : testsupport::DecodeText(d)) sum[o.Name] += o.Value;
  }
  return sum;
}

// Family id ("q.<16 hex>") -> the family's text, from the query log.
std::map<std::string, std::string> FamiliesOf(const std::string& queryLog) {
  std::map<std::string, std::string> out;
  std::ifstream in(queryLog);
  for (std::string line; std::getline(in, line);) {
    // time,id,"text",...
    auto c1 = line.find(',');
    auto c2 = line.find(',', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) continue;
    char id[32];
    std::snprintf(id, sizeof id, "q.%016llx", std::stoull(line.substr(c1 + 1, c2 - c1 - 1)));
    // The text: quoted when it holds a comma or a quote, bare otherwise.
    if (line.compare(c2 + 1, 1, "\"") == 0) {
      auto q2 = line.find("\",", c2 + 2);
      out[id] = line.substr(c2 + 2, q2 - c2 - 2);
    } else {
      auto c3 = line.find(',', c2 + 1);
      out[id] = line.substr(c2 + 1, c3 - c2 - 1);
    }
  }
  return out;
}

// The per-family counts of a run that do not depend on timing: operations,
// errors by code, rows, keyed by the family's text. Heartbeats (hello,
// ismaster) come as often as time allows and are left out.
std::map<std::string, double> FamilyCounts(const std::map<std::string, double>& sums,
                                           const std::map<std::string, std::string>& families) {
  std::map<std::string, double> out;
  const std::string pre = "host.queries.";
  for (auto& [name, v] : sums) {
    if (name.compare(0, pre.size(), pre) != 0) continue;
    const std::string id = name.substr(pre.size(), 18);
    auto f = families.find(id);
    const std::string text = f == families.end() ? id : f->second;
    if (text.rfind("ismaster", 0) == 0 || text.rfind("hello", 0) == 0) continue;
    const std::string rest = name.substr(pre.size() + 18);
    if (rest == ".tput" || rest.rfind(".errors", 0) == 0 || rest == ".affected_rows.tput") {
      out[text + rest] += v;
    }
  }
  return out;
}

// The requests the server logged, heartbeats (hello, ismaster) aside.
size_t RequestsLogged(const std::string& oplog) {
  size_t n = 0;
  std::ifstream in(oplog);
  for (std::string line; std::getline(in, line);) {
    n += line.find(" hello") == std::string::npos && line.find(" ismaster") == std::string::npos;
  }
  return n;
}

struct WorkloadRun {
  std::map<std::string, double> sums, counts;
  std::string log;
  size_t oplogRequests = 0;  // requests the server handled, heartbeats aside
};

using ClientFn = std::function<testsupport::ProcessResult(int port, const TestCA* ca)>;

WorkloadRun Workload(const TestCA* ca, std::vector<std::string> extra = {}, ClientFn clientFn = {}) {
  WorkloadRun run;
  const int port = testsupport::FreePort();
  const std::string dir = ::testing::TempDir();
  const std::string oplog = dir + "qv-tls-oplog-" + std::to_string(port);
  const std::string queryLog = dir + "qv-tls-queries-" + std::to_string(port);
  std::filesystem::remove(oplog);
  std::filesystem::remove(queryLog);
  auto server = StartServer(port, ca, oplog);
  FakeAggregator agg;
  extra.insert(extra.end(), {"--query-log", queryLog});
  BackgroundAgent agent(LiveArgs(port, agg.Addr(), extra));
  EXPECT_TRUE(agent.Logged("Applying filter", 20s)) << agent.Err();
  if (ca && std::find(extra.begin(), extra.end(), "off") == extra.end()) {
    EXPECT_TRUE(agent.Logged("TLS capture: following server process", 20s)) << agent.Err();
  }
  std::this_thread::sleep_for(1s);
  auto client = clientFn ? clientFn(port, ca) : RunClient(port, ca, "snappy");
  EXPECT_EQ(client.status, 0) << client.err;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Stop(agent), 0) << agent.Err();
  std::this_thread::sleep_for(200ms);
  run.log = agent.Err();
  run.sums = Sums(agg);
  run.counts = FamilyCounts(run.sums, FamiliesOf(queryLog));
  run.oplogRequests = RequestsLogged(oplog);
  std::filesystem::remove(oplog);
  std::filesystem::remove(queryLog);
  return run;
}

// The operations of the families whose text starts with `prefix` (all of
// them by default), from FamilyCounts.
double Operations(const std::map<std::string, double>& counts, const std::string& prefix = "") {
  double n = 0;
  for (auto& [k, v] : counts) {
    if (k.rfind(prefix, 0) == 0 && k.size() > 5 && k.compare(k.size() - 5, 5, ".tput") == 0 &&
        k.find(".errors") == std::string::npos && k.find(".affected_rows") == std::string::npos) {
      n += v;
    }
  }
  return n;
}

// The same workload over TLS (TLS capture on) and in plain (libpcap) gives
// the same families with the same operations, errors and rows; every
// request the server handled is counted; nothing is lost or corrupt.
TEST(TlsCapture, SeesWhatPlainCaptureSees) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  WorkloadRun plain = Workload(nullptr);
  WorkloadRun tls = Workload(&ca);
  ASSERT_GT(plain.counts.size(), 10u) << plain.log;
  EXPECT_EQ(tls.counts, plain.counts) << tls.log;
  EXPECT_EQ(Operations(tls.counts), static_cast<double>(tls.oplogRequests));
  // Errors of their codes (duplicate keys, the refused login, the unknown
  // command) and a latency for every family.
  double dup = 0;
  for (auto& [k, v] : tls.counts) {
    if (k.find(".errors.11000.tput") != std::string::npos) dup += v;
  }
  EXPECT_EQ(dup, 2);
  size_t timed = 0;
  for (auto& [k, v] : tls.sums) {
    if (k.rfind("host.queries.", 0) == 0 && k.find("latency") != std::string::npos && v > 0) ++timed;
  }
  EXPECT_GT(timed, 0u);
  // The TLS loop lost and refused nothing; libpcap saw the encrypted
  // connections and did not take them for corrupt messages.
  EXPECT_EQ(tls.sums[kStream + "tls.gap_bytes.tput"], 0);
  EXPECT_EQ(tls.sums[kStream + "tls.corrupted.tput"], 0);
  EXPECT_EQ(tls.sums[kStream + "tls.unmatched_replies.tput"], 0);
  // Every session's handshake was seen: none starts mid-stream.
  EXPECT_EQ(tls.sums[kStream + "tls.midstream_connections.tput"], 0);
  EXPECT_TRUE(tls.sums.count(kStream + "tls.gap_bytes.tput"));
  EXPECT_EQ(tls.sums[kStream + "lo.corrupted.tput"], 0);
  EXPECT_GT(tls.sums[kStream + "lo.tls_connections.tput"], 0);
  EXPECT_EQ(plain.sums[kStream + "lo.tls_connections.tput"], 0);
  EXPECT_NE(tls.log.find("TLS capture is on"), std::string::npos);
  EXPECT_EQ(tls.log.find("nothing of them can be decoded"), std::string::npos);
}

// With TLS capture off, the encrypted connections are counted, not taken
// for corrupt messages, and one warning says how to read them.
TEST(TlsCapture, OffCountsEncryptedConnectionsAndSaysSo) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  WorkloadRun off = Workload(&ca, {"--tls-capture", "off"});
  EXPECT_GT(off.sums[kStream + "lo.tls_connections.tput"], 0);
  EXPECT_EQ(off.sums[kStream + "lo.corrupted.tput"], 0);
  EXPECT_EQ(off.counts.size(), 0u);
  EXPECT_FALSE(off.sums.count(kStream + "tls.gap_bytes.tput"));
  const std::string warn = "[WARN] pid[";
  const std::string line = "encrypted (TLS) connections seen on lo: nothing of them can be decoded; "
                           "TLS capture is off (--tls-capture off): with --tls-capture auto";
  auto at = off.log.find(line);
  ASSERT_NE(at, std::string::npos) << off.log;
  EXPECT_EQ(off.log.find(line, at + 1), std::string::npos) << "said once";
  EXPECT_NE(off.log.rfind(warn, at), std::string::npos);
}

// A reply larger than the probes copy of one call (256 KiB) loses its
// tail: counted as a gap of the TLS loop, and the operations after it are
// decoded as before.
TEST(TlsCapture, AReplyBeyondTheCopyBoundIsAGapAndTheStreamGoesOn) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  auto client = [](int port, const TestCA* ca) {
    const std::string script =
        "import sys, pymongo\n"
        "c = pymongo.MongoClient(f'mongodb://127.0.0.1:{sys.argv[1]}/?directConnection=true"
        "&tls=true&tlsCAFile={sys.argv[2]}')\n"
        "t = c.shop.big\n"
        "t.insert_many([{'_id': i, 'pad': 'x' * 30000} for i in range(40)])\n"
        "assert len(list(t.find({}).batch_size(100))) == 40\n"
        "for i in range(7): t.count_documents({'_id': i})\n"
        "c.close()\n";
    return RunProcess("/usr/bin/python3", {"-c", script, std::to_string(port), ca->ca}, {}, 60s);
  };
  WorkloadRun run = Workload(&ca, {}, client);
  EXPECT_GT(run.sums[kStream + "tls.gap_bytes.tput"], 700000) << run.log;
  EXPECT_EQ(run.sums[kStream + "tls.corrupted.tput"], 0);
  EXPECT_EQ(Operations(run.counts, "big.aggregate("), 7) << testing::PrintToString(run.counts);
}

// A session under way before the agent follows its server starts
// mid-stream: counted so, and its next operations are decoded.
TEST(TlsCapture, ASessionUnderWayBeforeTheAgentIsReadFromTheNextMessage) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  const int port = testsupport::FreePort();
  const std::string dir = ::testing::TempDir();
  const std::string oplog = dir + "qv-tls-early-" + std::to_string(port);
  const std::string go = oplog + ".go", ready = oplog + ".ready", queryLog = oplog + ".queries";
  for (const auto& f : {oplog, go, ready, queryLog}) std::filesystem::remove(f);
  auto server = StartServer(port, &ca, oplog);
  // The client connects and works, then waits for the agent.
  const std::string script =
      "import os, sys, time, pymongo\n"
      "c = pymongo.MongoClient(f'mongodb://127.0.0.1:{sys.argv[1]}/?directConnection=true"
      "&tls=true&tlsCAFile={sys.argv[2]}&maxPoolSize=1')\n"
      "c.shop.command('ping')\n"
      "open(sys.argv[3], 'w').close()\n"
      "while not os.path.exists(sys.argv[4]): time.sleep(0.05)\n"
      "for i in range(5): c.shop.command('ping')\n"
      "c.close()\n";
  testsupport::ProcessResult client;
  std::thread t([&] {
    client = RunProcess("/usr/bin/python3", {"-c", script, std::to_string(port), ca.ca, ready, go},
                        {}, 60s);
  });
  for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(50ms);
  FakeAggregator agg;
  BackgroundAgent agent(LiveArgs(port, agg.Addr(), {"--query-log", queryLog}));
  EXPECT_TRUE(agent.Logged("TLS capture: following server process", 20s)) << agent.Err();
  std::this_thread::sleep_for(500ms);
  std::ofstream(go).close();
  t.join();
  EXPECT_EQ(client.status, 0) << client.err;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Stop(agent), 0);
  auto sums = Sums(agg);
  auto counts = FamilyCounts(sums, FamiliesOf(queryLog));
  EXPECT_EQ(Operations(counts, "ping"), 5) << testing::PrintToString(counts) << agent.Err();
  EXPECT_GE(sums[kStream + "tls.midstream_connections.tput"], 1);
  EXPECT_EQ(sums[kStream + "tls.corrupted.tput"], 0);
  for (const auto& f : {oplog, go, ready, queryLog}) std::filesystem::remove(f);
}

// The BPF programs ("prog") or links ("link") a process holds, by id, from
// the descriptors' fdinfo.
std::set<uint64_t> BpfObjectsOf(pid_t pid, const std::string& kind) {
  std::set<uint64_t> ids;
  const std::string key = kind + "_id:";
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, key.size(), key) == 0) ids.insert(std::stoull(line.substr(key.size())));
    }
  }
  return ids;
}

std::set<uint64_t> StillThere(const std::set<uint64_t>& ids, const char* kind) {
  std::set<uint64_t> left;
  for (int i = 0; i < 40; ++i) {
    left.clear();
    auto r = RunProcess("/usr/sbin/bpftool", {"-j", kind, "list"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_array()) {
      for (auto& o : j) {
        if (ids.count(o.value("id", 0ull))) left.insert(o.value("id", 0ull));
      }
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  return left;
}

// A server that restarts (a new process on the same port) is followed, and
// the probes go with the agent whether it stops or is killed.
TEST(TlsCapture, FollowsARestartedServerAndLeavesNoProbeBehind) {
  SKIP_WITHOUT_BPF();
  if (::access("/usr/sbin/bpftool", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/bpftool";
  TestCA ca;
  const int port = testsupport::FreePort();
  const std::string dir = ::testing::TempDir();
  const std::string oplog = dir + "qv-tls-restart-" + std::to_string(port);
  for (int sig : {SIGTERM, SIGKILL}) {
    FakeAggregator agg;
    auto server = StartServer(port, &ca, oplog);
    const std::string queryLog = oplog + ".queries";
    BackgroundAgent agent(LiveArgs(port, agg.Addr(), {"--query-log", queryLog}));
    ASSERT_TRUE(agent.Logged("TLS capture: following server process", 20s)) << agent.Err();
    auto progs = BpfObjectsOf(agent.Pid(), "prog");
    auto links = BpfObjectsOf(agent.Pid(), "link");
    // Eight syscall tracepoints; eleven uprobes on the server's libssl.
    EXPECT_GE(progs.size(), 19u);
    EXPECT_GE(links.size(), 19u);
    ASSERT_EQ(RunClient(port, &ca, "zstd").status, 0);
    // A new server process on the port.
    server.reset();
    server = StartServer(port, &ca, oplog);
    ASSERT_TRUE(agent.Logged("is gone or no longer listens", 20s)) << agent.Err();
    const std::string log = agent.Err();
    const auto first = log.find("TLS capture: following server process");
    ASSERT_TRUE(agent.Logged("TLS capture: following server process", 20s));
    for (int i = 0; i < 100 && agent.Err().find("TLS capture: following server process", first + 1) ==
                                   std::string::npos;
         ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(agent.Err().find("TLS capture: following server process", first + 1), std::string::npos)
        << agent.Err();
    ASSERT_EQ(RunClient(port, &ca, "zstd").status, 0);
    std::this_thread::sleep_for(1500ms);
    const int status = Stop(agent, sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 0);
      // Both servers' workloads were seen: every request they logged.
      auto sums = Sums(agg);
      const size_t requests = RequestsLogged(oplog);
      EXPECT_GT(requests, 40u);
      EXPECT_EQ(Operations(FamilyCounts(sums, FamiliesOf(queryLog))), static_cast<double>(requests))
          << agent.Err();
      EXPECT_EQ(sums[kStream + "tls.corrupted.tput"], 0);
    } else {
      EXPECT_EQ(status, 128 + SIGKILL);
    }
    EXPECT_EQ(StillThere(progs, "prog"), std::set<uint64_t>{}) << "signal " << sig;
    EXPECT_EQ(StillThere(links, "link"), std::set<uint64_t>{}) << "signal " << sig;
    std::filesystem::remove(oplog);
    std::filesystem::remove(queryLog);
  }
}

// Plain capture on a live device: once the traffic stops, every operation
// goes out in the next seconds' metrics; none waits for a later packet or
// for the agent's end (the capture thread hands events over in groups).
TEST(LiveCapture, EventsGoOutWithoutWaitingForMorePackets) {
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      RunProcess("/usr/bin/python3", {"-c", "import pymongo, snappy"}).status != 0) {
    GTEST_SKIP() << "python3-pymongo or python3-snappy is missing";
  }
  const int port = testsupport::FreePort();
  const std::string oplog = ::testing::TempDir() + "qv-live-oplog-" + std::to_string(port);
  std::filesystem::remove(oplog);
  auto server = StartServer(port, nullptr, oplog);
  FakeAggregator agg;
  BackgroundAgent agent(LiveArgs(port, agg.Addr()));
  ASSERT_TRUE(agent.Logged("Applying filter", 20s)) << agent.Err();
  std::this_thread::sleep_for(1s);
  auto client = RunClient(port, nullptr, "snappy");
  ASSERT_EQ(client.status, 0) << client.err;
  // No packet after the client's last: three seconds later every second
  // since has been sent.
  std::this_thread::sleep_for(3s);
  const std::string total = "host.totals.queries.tput";
  const double before = Sums(agg)[total];
  EXPECT_GE(before, static_cast<double>(RequestsLogged(oplog)));
  EXPECT_EQ(Stop(agent), 0) << agent.Err();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Sums(agg)[total], before) << "operations held back until the agent stopped";
  std::filesystem::remove(oplog);
}

}  // namespace
}  // namespace qv
