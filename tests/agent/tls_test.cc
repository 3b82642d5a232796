// TLS capture on loopback, with real peers: the project's MongoDB-speaking
// server (tests/data/driver/modern_server.py) speaking TLS through Python's
// ssl module (the system's libssl) in its two designs (an event loop over
// memory BIOs that reads whole records, and a thread per connection over
// socket BIOs that reads each message's header in a call of its own, as
// mongod does), Debian's pymongo as the client with a test CA, Go's TLS
// (tools/tlsecho) for a server whose TLS library is linked in, and the real
// agent capturing live on lo. The TLS tests skip, with the reason, where
// this process may not load BPF programs.
#include <gtest/gtest.h>
#include <linux/capability.h>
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
const std::string kFollowing = "TLS capture: following server process";

// Why the live tests cannot run here, or "".
std::string WhyNoPeers() {
  if (::geteuid() != 0) return "root (live capture on lo)";
  if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3";
  if (RunProcess("/usr/bin/python3", {"-c", "import pymongo, snappy, zstandard"}).status != 0) {
    return "python3-pymongo, python3-snappy or python3-zstandard";
  }
  return "";
}

// Why TLS capture cannot run here, or "".
std::string WhyNoBpf() {
  if (std::string why = WhyNoPeers(); !why.empty()) return why;
  Error err;
  auto probe = capture::TlsProbe::Open(&err);
  return probe ? "" : err.Text();
}

#define SKIP_WITHOUT_PEERS()                                                   \
  do {                                                                         \
    static const std::string why = WhyNoPeers();                               \
    if (!why.empty()) GTEST_SKIP() << "this test needs " << why;               \
  } while (0)

#define SKIP_WITHOUT_BPF()                                                                 \
  do {                                                                                     \
    static const std::string why = WhyNoBpf();                                             \
    if (!why.empty()) GTEST_SKIP() << "TLS capture is not possible here: missing " << why; \
  } while (0)

// A test CA and a server certificate it signed, for 127.0.0.1 and
// 127.0.0.2, readable by any user (servers run as another user too).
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
        "printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\\n' > ext;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext 2>/dev/null; chmod 0644 server.key; chmod 0755 .";
    auto r = RunProcess("/bin/sh", {"-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~TestCA() { std::filesystem::remove_all(dir); }
};

// The arguments of the agent live on lo, watching `binding` (its log level
// QV_TEST_LOG_LEVEL when set, to debug a test).
std::vector<std::string> LiveArgs(const std::string& binding, const std::string& aggr,
                                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "-config-file=", "--lock-dir", testsupport::TestLockDir(), "-fetch-config=false",
      "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
      "--log-type", "stderr", "--log-level", getenv("QV_TEST_LOG_LEVEL") ? getenv("QV_TEST_LOG_LEVEL") : "5", "--capture-device", "lo",
      "--binding", binding, "--aggr-uri", aggr};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}
std::vector<std::string> LiveArgs(int port, const std::string& aggr, std::vector<std::string> extra = {}) {
  return LiveArgs("127.0.0.1:" + std::to_string(port), aggr, std::move(extra));
}

// Stops the agent with `sig`; its exit status (128 + signal when killed).
int Stop(BackgroundAgent& agent, int sig = SIGTERM) {
  agent.Signal(sig);
  return agent.Wait();
}

// The server's two designs.
enum class Design { kEventLoop, kThreaded };
const char* Name(Design d) { return d == Design::kEventLoop ? "event loop" : "thread per connection"; }

struct ServerOptions {
  Design design = Design::kEventLoop;
  std::vector<std::string> env;  // more of the server's settings
  bool asNobody = false;         // run as user nobody
  uint32_t host = INADDR_LOOPBACK;
};

// The project's server on `port`, TLS with the CA's certificate when ca is
// given; every request it handles logged in `oplog`.
std::unique_ptr<Daemon> StartServer(int port, const TestCA* ca, const std::string& oplog,
                                    const ServerOptions& o = {}) {
  std::vector<std::string> args;
  if (o.asNobody) args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env"};
  args.push_back("OPLOG=" + oplog);
  if (ca) {
    args.push_back("TLS_CERT=" + ca->cert);
    args.push_back("TLS_KEY=" + ca->key);
  }
  if (o.design == Design::kThreaded) args.push_back("THREADED=1");
  args.insert(args.end(), o.env.begin(), o.env.end());
  args.insert(args.end(), {"/usr/bin/python3", kDriverDir + "modern_server.py", std::to_string(port)});
  auto d = std::make_unique<Daemon>(o.asNobody ? "/usr/bin/setpriv" : "/usr/bin/env", args, port, o.host);
  EXPECT_TRUE(d->Ready());
  return d;
}

testsupport::ProcessResult RunClient(int port, const TestCA* ca, const std::string& compressor) {
  std::vector<std::string> env;
  if (ca) env.push_back("TLS_CA=" + ca->ca);
  return RunProcess("/usr/bin/python3", {kDriverDir + "modern_client.py", std::to_string(port), compressor},
                    env, 120s);
}

// A pymongo script run with the port and the CA file as its arguments;
// `uri` is the client's, `c` the client, `db` its database shop.
testsupport::ProcessResult RunScript(const std::string& body, int port, const TestCA& ca,
                                     std::vector<std::string> args = {},
                                     const std::string& host = "127.0.0.1") {
  const std::string script =
      "import os, sys, time, threading, pymongo\n"
      "uri = f'mongodb://" + host + ":{sys.argv[1]}/?directConnection=true&tls=true&tlsCAFile={sys.argv[2]}'\n" +
      body;
  std::vector<std::string> argv = {"-c", script, std::to_string(port), ca.ca};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/python3", argv, {}, 120s);
}

// What the aggregator received: per metric name, the sum of a second's
// counts, or the last of the running totals ('d').
std::map<std::string, double> Sums(FakeAggregator& agg) {
  std::map<std::string, double> sum;
  for (auto& d : agg.Datagrams()) {
    for (auto& o : testsupport::DecodeText(d)) {
      double& v = sum[o.Name];
      v = o.Type == telemetry::kDelta ? std::max(v, o.Value) : v + o.Value;
    }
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
// errors by code, rows, keyed by the family's text ("<text>.tput" and the
// like). Heartbeats (hello, ismaster) come as often as time allows and are
// left out. With `times`, the families' total time instead (".time_us").
std::map<std::string, double> FamilyCounts(const std::map<std::string, double>& sums,
                                           const std::map<std::string, std::string>& families,
                                           bool times = false) {
  std::map<std::string, double> out;
  const std::string pre = "host.queries.";
  for (auto& [name, v] : sums) {
    if (name.compare(0, pre.size(), pre) != 0) continue;
    const std::string id = name.substr(pre.size(), 18);
    auto f = families.find(id);
    const std::string text = f == families.end() ? id : f->second;
    if (text.rfind("ismaster", 0) == 0 || text.rfind("hello", 0) == 0) continue;
    const std::string rest = name.substr(pre.size() + 18);
    if (times ? rest == ".time_us"
              : rest == ".tput" || rest.rfind(".errors", 0) == 0 || rest == ".affected_rows.tput") {
      out[text + rest] += v;
    }
  }
  return out;
}

// The requests the server logged, heartbeats (hello, ismaster) aside; with
// `what`, only the lines that are exactly it ("shop count").
size_t RequestsLogged(const std::string& oplog, const std::string& what = "") {
  size_t n = 0;
  std::ifstream in(oplog);
  for (std::string line; std::getline(in, line);) {
    if (!what.empty()) {
      n += line == what;
    } else {
      n += line.find(" hello") == std::string::npos && line.find(" ismaster") == std::string::npos;
    }
  }
  return n;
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

// The sum of the entries whose key starts with `prefix` and ends with `suffix`.
double SumOf(const std::map<std::string, double>& counts, const std::string& prefix,
             const std::string& suffix) {
  double n = 0;
  for (auto& [k, v] : counts) {
    if (k.rfind(prefix, 0) == 0 && k.size() >= suffix.size() &&
        k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0) {
      n += v;
    }
  }
  return n;
}

// How often `text` is in `log`.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

struct WorkloadRun {
  std::map<std::string, double> sums, counts, times;
  std::string log;
  size_t oplogRequests = 0;  // requests the server handled, heartbeats aside
};

using ClientFn = std::function<testsupport::ProcessResult(int port, const TestCA* ca)>;

WorkloadRun Workload(const TestCA* ca, std::vector<std::string> extra = {}, ClientFn clientFn = {},
                     Design design = Design::kEventLoop) {
  WorkloadRun run;
  const int port = testsupport::FreePort();
  const std::string dir = ::testing::TempDir();
  const std::string oplog = dir + "qv-tls-oplog-" + std::to_string(port);
  const std::string queryLog = dir + "qv-tls-queries-" + std::to_string(port);
  std::filesystem::remove(oplog);
  std::filesystem::remove(queryLog);
  ServerOptions so;
  so.design = design;
  auto server = StartServer(port, ca, oplog, so);
  FakeAggregator agg;
  extra.insert(extra.end(), {"--query-log", queryLog});
  BackgroundAgent agent(LiveArgs(port, agg.Addr(), extra));
  EXPECT_TRUE(agent.Logged("Applying filter", 20s)) << agent.Err();
  if (ca && std::find(extra.begin(), extra.end(), "off") == extra.end()) {
    EXPECT_TRUE(agent.Logged(kFollowing, 20s)) << agent.Err();
  }
  std::this_thread::sleep_for(1s);
  auto client = clientFn ? clientFn(port, ca) : RunClient(port, ca, "snappy");
  EXPECT_EQ(client.status, 0) << client.err;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Stop(agent), 0) << agent.Err();
  std::this_thread::sleep_for(200ms);
  run.log = agent.Err();
  run.sums = Sums(agg);
  const auto families = FamiliesOf(queryLog);
  run.counts = FamilyCounts(run.sums, families);
  run.times = FamilyCounts(run.sums, families, true);
  run.oplogRequests = RequestsLogged(oplog);
  std::filesystem::remove(oplog);
  std::filesystem::remove(queryLog);
  return run;
}

// The same workload over TLS (TLS capture on) and in plain (libpcap) gives
// the same families with the same operations, errors and rows, and the
// same connections; every request the server handled is counted; nothing
// is lost or corrupt; with either server design.
TEST(TlsCapture, SeesWhatPlainCaptureSees) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  for (Design design : {Design::kEventLoop, Design::kThreaded}) {
    SCOPED_TRACE(Name(design));
    WorkloadRun plain = Workload(nullptr, {}, {}, design);
    WorkloadRun tls = Workload(&ca, {}, {}, design);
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
    for (auto& [k, v] : tls.times) timed += v > 0;
    EXPECT_EQ(timed, tls.times.size());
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
    // Every session covered, each connection counted once.
    EXPECT_EQ(tls.sums[kStream + "tls.tls_sessions_covered.tput"],
              tls.sums[kStream + "lo.tls_connections.tput"])
        << tls.log;
    EXPECT_EQ(tls.sums[kStream + "tls.tls_sessions_not_covered.tput"], 0);
    // Every connection of the TLS run is a TLS one, counted once.
    const std::string opened = "agents.qv_mongo_query.connections.open.tput";
    EXPECT_GT(plain.sums[opened], 0);
    EXPECT_EQ(tls.sums[opened], tls.sums[kStream + "lo.tls_connections.tput"]) << tls.log;
    EXPECT_NE(tls.log.find("TLS capture is on"), std::string::npos);
    EXPECT_EQ(tls.log.find("nothing of them can be decoded"), std::string::npos);
    // The threaded server's sessions are tied through their socket BIOs:
    // no hook on the host's socket calls is kept for it.
    if (design == Design::kThreaded) {
      EXPECT_NE(tls.log.find("ties its sessions to their sockets through their BIOs"), std::string::npos)
          << tls.log;
    }
  }
}

// With TLS capture off, the encrypted connections are counted, not taken
// for corrupt messages, and one warning says how to read them.
TEST(TlsCapture, OffCountsEncryptedConnectionsAndSaysSo) {
  SKIP_WITHOUT_PEERS();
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

// Replies of 1 MB and 10 MB, each written in one call, keep their message:
// the same rows and a latency as plain capture gives. A reply beyond the
// probes' copy bound (16 MiB) is decoded from its head, timed by its last
// byte, and the rest goes by skipped: nothing is lost, the stream goes on.
TEST(TlsCapture, LargeRepliesKeepTheirMessage) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  auto client = [](int port, const TestCA* ca) {
    const std::string body =
        "c = pymongo.MongoClient(uri)\n"
        "for name, n in (('small', 10), ('large', 100), ('huge', 200)):\n"
        "    t = c.shop[name]\n"
        "    t.insert_many([{'_id': i, 'k': 1, 'pad': 'x' * 100000} for i in range(n)])\n"
        "    assert len(list(t.find({'k': 1}).batch_size(300))) == n\n"
        "for i in range(7): c.shop.small.count_documents({'_id': i})\n"
        "c.close()\n";
    if (!ca) {
      const std::string plain = "import sys, pymongo\nuri = f'mongodb://127.0.0.1:{sys.argv[1]}/?directConnection=true'\n" + body;
      return RunProcess("/usr/bin/python3", {"-c", plain, std::to_string(port)}, {}, 120s);
    }
    return RunScript(body, port, *ca);
  };
  // libpcap's buffer holds a 20 MB reply whole, however late the capture
  // thread reads it on a busy machine.
  const std::vector<std::string> room = {"--capture-buflen", std::to_string(64 << 20)};
  WorkloadRun plain = Workload(nullptr, room, client);
  WorkloadRun tls = Workload(&ca, room, client);
  EXPECT_EQ(plain.sums[kStream + "lo.gap_bytes.tput"], 0);
  for (const char* family : {"small.find(", "large.find("}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(Operations(tls.counts, family), 1) << testing::PrintToString(tls.counts);
    EXPECT_EQ(SumOf(tls.counts, family, ".affected_rows.tput"), SumOf(plain.counts, family, ".affected_rows.tput"));
    EXPECT_GT(SumOf(plain.counts, family, ".affected_rows.tput"), 0);
    EXPECT_GT(SumOf(tls.times, family, ".time_us"), 0);
  }
  EXPECT_EQ(Operations(tls.counts, "huge.find("), 1);
  EXPECT_GT(SumOf(tls.times, "huge.find(", ".time_us"), 0);
  EXPECT_GE(tls.sums[kStream + "tls.over_limit.tput"], 1);
  EXPECT_EQ(Operations(tls.counts, "small.aggregate("), 7) << testing::PrintToString(tls.counts);
  EXPECT_EQ(tls.sums[kStream + "tls.gap_bytes.tput"], 0) << tls.log;
  EXPECT_EQ(tls.sums[kStream + "tls.corrupted.tput"], 0);
  EXPECT_EQ(Operations(tls.counts), static_cast<double>(tls.oplogRequests));
}

// Sessions of a connection pool opened before the agent starts, one of them
// in the middle of a message (the threaded server has read its header and
// not yet its body), are read from their next message on: every operation
// after each session's first message is counted, with its family, rows,
// errors and a latency. (A thread of the threaded server waits in a read
// when the probes come: that read's header is not seen, so each session's
// first message may be lost; the clients send one ping on each first.) The
// server then restarts and the clients reconnect: everything after is
// counted too. With either server design.
TEST(TlsCapture, PooledSessionsAreReadFromTheirNextMessage) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  // Four threads, each with a client of its own and its pool of one
  // connection. Each waits for the file named by its phase, then works.
  const std::string client =
      "clients = [pymongo.MongoClient(uri, minPoolSize=1, maxPoolSize=1, retryReads=True) for t in range(4)]\n"
      "dir = sys.argv[3]\n"
      "def wait(name):\n"
      "    while not os.path.exists(os.path.join(dir, name)): time.sleep(0.02)\n"
      "clients[0].shop.pooled.insert_many([{'t': t, 'i': i} for t in range(4) for i in range(25)])\n"
      "barrier = threading.Barrier(4)\n"
      "def ping(db):\n"
      "    while True:\n"
      "        try:\n"
      "            return db.command('ping')\n"
      "        except pymongo.errors.AutoReconnect:\n"
      "            time.sleep(0.1)\n"
      "def work(t):\n"
      "    db = clients[t].shop\n"
      "    db.command('ping')\n"
      "    barrier.wait()\n"
      "    if t == 0:\n"
      "        open(os.path.join(dir, 'ready'), 'w').close()\n"
      "        wait('stall')\n"
      "        db.stall.find_one({'s': 1})\n"
      "    wait('go')\n"
      "    # The first message of each session after the agent starts may\n"
      "    # have been under way (a server thread waits in a read): a ping.\n"
      "    ping(db)\n"
      "    for i in range(25): assert db.pooled.find_one({'t': t, 'i': i})\n"
      "    try:\n"
      "        db.command('frobnicate')\n"
      "    except pymongo.errors.OperationFailure:\n"
      "        pass\n"
      "    barrier.wait()\n"
      "    if t == 0: open(os.path.join(dir, 'done'), 'w').close()\n"
      "    wait('again')\n"
      "    ping(db)\n"
      "    for i in range(25): db.command('count', 'after', query={'t': t})\n"
      "threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]\n"
      "for x in threads: x.start()\n"
      "for x in threads: x.join()\n"
      "for c in clients: c.close()\n";
  for (Design design : {Design::kThreaded, Design::kEventLoop}) {
    SCOPED_TRACE(Name(design));
    const int port = testsupport::FreePort();
    const std::string dir = ::testing::TempDir() + "qv-tls-pool-" + std::to_string(port);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string oplog = dir + "/oplog", queryLog = dir + "/queries", pause = dir + "/pause";
    auto file = [&](const char* name) { std::ofstream(dir + "/" + name).close(); };
    auto waitFor = [&](const char* name) {
      for (int i = 0; i < 1000 && !std::filesystem::exists(dir + "/" + name); ++i) std::this_thread::sleep_for(20ms);
      return std::filesystem::exists(dir + "/" + name);
    };
    ServerOptions so;
    so.design = design;
    so.env = {"PAUSE_FILE=" + pause};
    auto server = StartServer(port, &ca, oplog, so);
    testsupport::ProcessResult result;
    std::thread t([&] { result = RunScript(client, port, ca, {dir}); });
    ASSERT_TRUE(waitFor("ready"));
    // The threaded server stops after the header of the next request.
    std::ofstream(pause).close();
    file("stall");
    std::this_thread::sleep_for(300ms);
    FakeAggregator agg;
    BackgroundAgent agent(LiveArgs(port, agg.Addr(), {"--query-log", queryLog}));
    EXPECT_TRUE(agent.Logged(kFollowing, 20s)) << agent.Err();
    std::this_thread::sleep_for(500ms);
    std::filesystem::remove(pause);
    file("go");
    EXPECT_TRUE(waitFor("done")) << result.err;
    // A new server process; the clients reconnect to it.
    const size_t before = RequestsLogged(oplog, "shop count");
    server.reset();
    server = StartServer(port, &ca, oplog, so);
    EXPECT_TRUE(agent.Logged("is gone or no longer listens", 20s)) << agent.Err();
    for (int i = 0; i < 100 && Occurrences(agent.Err(), kFollowing) < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Occurrences(agent.Err(), kFollowing), 2u) << agent.Err();
    file("again");
    t.join();
    EXPECT_EQ(result.status, 0) << result.err;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Stop(agent), 0);
    auto sums = Sums(agg);
    const auto families = FamiliesOf(queryLog);
    auto counts = FamilyCounts(sums, families);
    auto times = FamilyCounts(sums, families, true);
    std::map<std::string, double> loss;
    for (auto& [k, v] : sums) {
      if (k.rfind(kStream + "tls.", 0) == 0) loss[k] = v;
    }
    EXPECT_EQ(Operations(counts, "pooled.find("), 100)
        << testing::PrintToString(counts) << testing::PrintToString(loss) << agent.Err();
    EXPECT_EQ(SumOf(counts, "pooled.find(", ".affected_rows.tput"), 100);
    EXPECT_GT(SumOf(times, "pooled.find(", ".time_us"), 0);
    EXPECT_EQ(SumOf(counts, "frobnicate", ".errors.59.tput"), 4);
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(RequestsLogged(oplog, "shop count"), 100u);
    EXPECT_EQ(Operations(counts, "after.count("), 100) << testing::PrintToString(counts);
    EXPECT_GT(SumOf(times, "after.count(", ".time_us"), 0);
    EXPECT_GE(sums[kStream + "tls.midstream_connections.tput"], 4);
    EXPECT_EQ(sums[kStream + "tls.corrupted.tput"], 0);
    if (design == Design::kThreaded) {
      // The stalled request's body was the first its session showed: passed over.
      EXPECT_GT(sums[kStream + "tls.gap_bytes.tput"], 0);
    }
    std::filesystem::remove_all(dir);
  }
}

// Only the bound endpoints are read: a server of another user listening on
// another address with the bound port is not followed and nothing of it is
// counted; the followed server's other TLS port is not copied at all.
TEST(TlsCapture, OnlyTheBoundEndpointsAreRead) {
  SKIP_WITHOUT_BPF();
  TestCA ca;
  const int port = testsupport::FreePort(), other = testsupport::FreePort();
  const std::string dir = ::testing::TempDir() + "qv-tls-bound-" + std::to_string(port);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const std::string queryLog = dir + "/queries";
  ServerOptions main, stranger;
  main.design = stranger.design = Design::kThreaded;
  main.env = {"EXTRA_PORT=" + std::to_string(other)};
  stranger.env = {"HOST=127.0.0.2"};
  stranger.asNobody = true;
  stranger.host = INADDR_LOOPBACK + 1;
  auto server = StartServer(port, &ca, dir + "/oplog", main);
  auto intruder = StartServer(port, &ca, dir + "/intruder", stranger);
  FakeAggregator agg;
  BackgroundAgent agent(LiveArgs(port, agg.Addr(), {"--query-log", queryLog}));
  ASSERT_TRUE(agent.Logged(kFollowing, 20s)) << agent.Err();
  std::this_thread::sleep_for(500ms);
  auto bound = RunScript("c = pymongo.MongoClient(uri)\nfor i in range(5): c.shop.bound.find_one({'i': i})\n",
                         port, ca);
  auto otherPort = RunScript(
      "c = pymongo.MongoClient(uri)\n"
      "c.shop.otherport.insert_many([{'i': i, 'pad': 'x' * 10000} for i in range(200)])\n"
      "for i in range(5): c.shop.otherport.find_one({'i': i})\n",
      other, ca);
  auto intruded = RunScript("c = pymongo.MongoClient(uri)\nfor i in range(50): c.shop.intruder.find_one({'i': i})\n",
                            port, ca, {}, "127.0.0.2");
  EXPECT_EQ(bound.status, 0) << bound.err;
  EXPECT_EQ(otherPort.status, 0) << otherPort.err;
  EXPECT_EQ(intruded.status, 0) << intruded.err;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Stop(agent), 0);
  const std::string log = agent.Err();
  auto sums = Sums(agg);
  auto counts = FamilyCounts(sums, FamiliesOf(queryLog));
  EXPECT_EQ(Operations(counts, "bound.find("), 5) << testing::PrintToString(counts);
  EXPECT_EQ(Operations(counts, "otherport."), 0);
  EXPECT_EQ(Operations(counts, "intruder."), 0);
  // Followed: the server of the bound address, once; the other never.
  EXPECT_EQ(Occurrences(log, kFollowing), 1u) << log;
  EXPECT_NE(log.find(kFollowing + " " + std::to_string(server->Pid())), std::string::npos) << log;
  // The other port's 2 MB never reached the ring: what was read is the
  // bound port's few kilobytes.
  auto at = log.find("TLS capture: ");
  at = log.find(" records (", at);
  ASSERT_NE(at, std::string::npos) << log;
  const uint64_t bytes = std::stoull(log.substr(at + 10));
  EXPECT_LT(bytes, 200000u) << log;
  EXPECT_GT(bytes, 0u);
  const std::string ignored = "sessions of endpoints not monitored, not copied: ";
  auto notCopied = log.find(ignored);
  ASSERT_NE(notCopied, std::string::npos);
  EXPECT_GE(std::stoull(log.substr(notCopied + ignored.size())), 1u) << log;
  std::filesystem::remove_all(dir);
}

// The Go TLS server (its TLS library linked in), built once.
std::string TlsEchoBinary(std::string* why) {
  const std::string tmp = "/tmp/qv-test-go";
  const std::string out = tmp + "/tlsecho";
  auto b = RunProcess("/bin/sh",
                      {"-c", "command -v go >/dev/null || exit 127; cd '" + std::string(QV_SOURCE_DIR) +
                                 "/tools/tlsecho' && go build -o '" + out + "' ."},
                      {"GOCACHE=" + tmp + "/cache", "GOPATH=" + tmp + "/path", "GOFLAGS=-mod=mod"});
  *why = b.status == 127 ? "no Go toolchain" : b.err;
  return b.status == 0 ? out : "";
}

// Servers whose sessions the probes cannot read are said once each, with
// the reason, and their sessions counted as not covered: another user's
// server while the agent lacks CAP_SYS_PTRACE, and a server whose TLS
// library is linked into it.
TEST(TlsCapture, ServersItCannotReadAreSaidAndCounted) {
  SKIP_WITHOUT_BPF();
  std::string why;
  const std::string echo = TlsEchoBinary(&why);
  ASSERT_FALSE(echo.empty()) << why;
  TestCA ca;
  const int port = testsupport::FreePort(), goPort = testsupport::FreePort();
  const std::string dir = ::testing::TempDir() + "qv-tls-blind-" + std::to_string(port);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ServerOptions other;
  other.design = Design::kThreaded;
  other.asNobody = true;
  auto hidden = StartServer(port, &ca, dir + "/oplog", other);
  // (With no more rights than the agent, which may then look at it.)
  Daemon goServer("/usr/bin/setpriv",
                  {"--bounding-set", "-sys_ptrace", "--", echo, "127.0.0.1:" + std::to_string(goPort), ca.cert, ca.key},
                  goPort);
  ASSERT_TRUE(goServer.Ready());
  FakeAggregator agg;
  const std::string binding = "127.0.0.1:" + std::to_string(port) + ",127.0.0.1:" + std::to_string(goPort);
  BackgroundAgent agent(LiveArgs(binding, agg.Addr()), {}, {CAP_SYS_PTRACE});
  ASSERT_TRUE(agent.Logged("TLS capture is on", 20s)) << agent.Err();
  std::this_thread::sleep_for(1s);
  auto mongo = RunScript("c = pymongo.MongoClient(uri)\nfor i in range(5): c.shop.hidden.find_one({'i': i})\n",
                         port, ca);
  EXPECT_EQ(mongo.status, 0) << mongo.err;
  const std::string talk =
      "import socket, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
      "with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as s:\n"
      "    with ctx.wrap_socket(s, server_hostname='127.0.0.1') as t:\n"
      "        t.sendall(b'x' * 1000)\n"
      "        got = b''\n"
      "        while len(got) < 1000: got += t.recv(1000)\n";
  auto goClient = RunProcess("/usr/bin/python3", {"-c", talk, std::to_string(goPort), ca.ca}, {}, 60s);
  EXPECT_EQ(goClient.status, 0) << goClient.err;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Stop(agent), 0);
  const std::string log = agent.Err();
  auto sums = Sums(agg);
  const std::string ptrace =
      "(user 65534) cannot be seen: seeing another user's processes needs CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH";
  EXPECT_EQ(Occurrences(log, ptrace), 1u) << log;
  EXPECT_EQ(Occurrences(log, "maps no shared libssl (another TLS library, or one linked in statically)"), 1u) << log;
  EXPECT_EQ(Occurrences(log, kFollowing), 0u) << log;
  // pymongo's connections to the hidden server (monitor and pool) and the
  // one to the Go server.
  EXPECT_GE(sums[kStream + "tls.tls_sessions_not_covered.tput"], 3) << log;
  EXPECT_EQ(sums[kStream + "tls.tls_sessions_not_covered.tput"], sums[kStream + "lo.tls_connections.tput"]);
  EXPECT_EQ(sums[kStream + "tls.tls_sessions_covered.tput"], 0);
  std::filesystem::remove_all(dir);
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
  ASSERT_EQ(::access("/usr/sbin/bpftool", X_OK), 0) << "bpftool is one of the test's packages";
  TestCA ca;
  const int port = testsupport::FreePort();
  const std::string dir = ::testing::TempDir();
  const std::string oplog = dir + "qv-tls-restart-" + std::to_string(port);
  for (int sig : {SIGTERM, SIGKILL}) {
    FakeAggregator agg;
    auto server = StartServer(port, &ca, oplog);
    const std::string queryLog = oplog + ".queries";
    BackgroundAgent agent(LiveArgs(port, agg.Addr(), {"--query-log", queryLog}));
    ASSERT_TRUE(agent.Logged(kFollowing, 20s)) << agent.Err();
    auto progs = BpfObjectsOf(agent.Pid(), "prog");
    auto links = BpfObjectsOf(agent.Pid(), "link");
    // Uprobes on the server's libssl: the read and write calls' entry and
    // return, SSL_do_handshake, SSL_shutdown and SSL_free; the hooks on the
    // host's socket calls (the event loop's sessions need them).
    EXPECT_GE(progs.size(), 7u);
    EXPECT_GE(links.size(), 8u);
    ASSERT_EQ(RunClient(port, &ca, "zstd").status, 0);
    // A new server process on the port.
    server.reset();
    server = StartServer(port, &ca, oplog);
    ASSERT_TRUE(agent.Logged("is gone or no longer listens", 20s)) << agent.Err();
    for (int i = 0; i < 100 && Occurrences(agent.Err(), kFollowing) < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Occurrences(agent.Err(), kFollowing), 2u) << agent.Err();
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
  SKIP_WITHOUT_PEERS();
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
