// The process guards on the real binary: one agent per host id and lock
// directory, and the stop signals ending a capture in order, with nothing
// counted lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/thread.h"
#include "support/background_agent.h"
#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/fake_aggregator.h"
#include "support/free_port.h"
#include "support/metrics_peer.h"
#include "support/process.h"

namespace qv {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

using Agent = testsupport::BackgroundAgent;

std::vector<std::string> Args(const std::string& lockDir, const std::string& hostId,
                              const std::string& dump, const std::string& aggr = "127.0.0.1:9") {
  return {"-config-file=",
          "-fetch-config=false",
          "-api-uri=http://127.0.0.1:9",
          "--api-token",
          "t",
          "--host-id",
          hostId,
          "--log-type",
          "stderr",
          "--binding",
          "127.0.0.1:27017",
          "--lock-dir",
          lockDir,
          "--dump-file",
          dump,
          "--aggr-uri",
          aggr,
          "--aggr-bin-proto"};
}

TEST(Guards, OneAgentPerHostIdAndLockDirectory) {
  const std::string lockDir = TestLockDir() + "/nested";
  const std::string fifo = ::testing::TempDir() + "qv-guards-fifo-" + std::to_string(getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  CaptureBuilder empty;
  const std::string pcap = ::testing::TempDir() + "qv-guards-empty.pcap";
  ASSERT_TRUE(empty.Write(pcap));

  // The first holds the lock while it waits for its capture.
  Agent first(Args(lockDir, "42", fifo));
  ASSERT_TRUE(first.Logged("starting, binding to"));
  struct stat st {};
  ASSERT_EQ(stat((lockDir + "/qv-mongo-query_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(stat(lockDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Agent second(Args(lockDir, "42", pcap));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Err(), "another instance appears to be running\n");
  Agent other(Args(lockDir, "43", pcap));
  EXPECT_EQ(other.Wait(), 0) << other.Err();
  Agent child(Args(lockDir, "42", pcap), {"__QV_SUPERVISOR=1"});
  EXPECT_EQ(child.Wait(), 0) << "a supervisor child takes no lock: " << child.Err();

  // A directory that cannot be made is named.
  Agent bad(Args("/proc/qv-no-such/lock", "42", pcap));
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_NE(bad.Err().find("error creating locking directory (/proc/qv-no-such/lock): "),
            std::string::npos)
      << bad.Err();
  // So is a lock directory that is a regular file (not another instance).
  const std::string file = ::testing::TempDir() + "qv-lockdir-file-" + std::to_string(::getpid());
  { std::ofstream(file) << "x"; }
  Agent notDir(Args(file, "42", pcap));
  EXPECT_EQ(notDir.Wait(), 1);
  EXPECT_NE(notDir.Err().find("error creating locking directory (" + file + "): Not a directory"),
            std::string::npos)
      << notDir.Err();
  EXPECT_EQ(notDir.Err().find("another instance"), std::string::npos) << notDir.Err();
  ::unlink(file.c_str());
  ::unlink(fifo.c_str());
}

// A capture fed slowly through a FIFO; the agent stopped halfway by each
// stop signal: the log line, exit 0 well within the bound, and every query
// it counted reaches the aggregator (the last partial second included).
TEST(Guards, StopSignalsEndInOrder) {
  // The feeder writes on after the agent has gone: EPIPE, not the signal.
  ::signal(SIGPIPE, SIG_IGN);
  CaptureBuilder b;
  std::vector<Conversation> cs;
  for (int i = 0; i < 50; ++i) {
    cs.emplace_back(b, Endpoint{"10.9.0." + std::to_string(i + 1), 40000},
                    Endpoint{"127.0.0.1", 27017});
  }
  int id = 1;
  for (int round = 0; round < 400; ++round) {
    for (auto& c : cs) {
      c.Request(OpQuery(id, "shop.orders", Doc().Int32("n", id)));
      c.Response(OpReply(id + 1, id, {Doc()}));
      id += 2;
    }
  }
  const std::string capture = ::testing::TempDir() + "qv-guards-slow.pcap";
  ASSERT_TRUE(b.Write(capture));
  std::ifstream in(capture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});

  for (auto [sig, text] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    const std::string fifo = ::testing::TempDir() + "qv-guards-feed-" + std::to_string(getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FakeAggregator agg;
    Agent agent(Args(TestLockDir(), "42", fifo, agg.Addr()));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      // Over about 8 s, in 400 pieces.
      const size_t per = bytes.size() / 400 + 1;
      for (size_t off = 0; off < bytes.size() && !stop.load(); off += per) {
        const size_t n = std::min(per, bytes.size() - off);
        if (::write(fd, bytes.data() + off, n) <= 0) break;
        std::this_thread::sleep_for(20ms);
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(2500ms);
    const auto signalled = std::chrono::steady_clock::now();
    agent.Signal(sig);
    const int status = agent.Wait();
    const auto took = std::chrono::steady_clock::now() - signalled;
    stop = true;
    writer.join();
    EXPECT_EQ(status, 0) << agent.Err();
    EXPECT_LT(took, 10s) << "ended in order, not by the bound";
    EXPECT_NE(
        agent.Err().find(std::string("qv-mongo-query version 1.6.681 exiting on ") + text + "\n"),
        std::string::npos)
        << agent.Err();
    EXPECT_NE(agent.Err().find("exiting main"), std::string::npos) << "the shutdown ran";
    std::this_thread::sleep_for(200ms);
    double counted = 0, running = 0;
    for (auto& d : agg.Datagrams()) {
      auto obs = DecodeBinary(d);
      if (!obs) continue;
      for (auto& o : *obs) {
        if (o.Name == "host.totals.queries.tput") counted += o.Value;
        if (o.Name == "agents.qv_mongo_query.queries.tput") running = std::max(running, o.Value);
      }
    }
    EXPECT_GT(counted, 0) << text;
    EXPECT_LT(counted, 20000) << "stopped halfway";
    EXPECT_EQ(counted, running) << "the last partial second reached the aggregator";
    ::unlink(fifo.c_str());
  }
}

// Stop signals that arrive while the libraries are still initialising (a
// supervisor stopping the service it has just started) wait for the handler:
// the agent says it is exiting and ends with status 0, not by the signal.
TEST(Guards, StopSignalsDuringTheStartWaitForTheHandler) {
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/modern_driver.pcap";
  auto r =
      RunProcess(QV_BINARY,
                 {"-config-file=", "--lock-dir", TestLockDir(), "-fetch-config=false",
                  "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
                  "--log-type", "stderr", "--binding", "127.0.0.1:27117", "--dump-file", capture},
                 {std::string("LD_PRELOAD=") + QV_SIGNALS_AT_START});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("qv-mongo-query version 1.6.681 exiting on terminated\n"), std::string::npos)
      << r.err;
}

// A supervisor's streams (descriptors 3 and 4) reach the log file at WARN
// with "streams:1"; with the log on standard error they are not read.
TEST(Guards, SupervisorStreamsReachTheLog) {
  const std::string capture = std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap";
  for (const std::string logType : {"file", "stderr"}) {
    char tmpl[] = "/tmp/qv-logdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string logDir = tmpl;
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    ASSERT_EQ(::write(out[1], "hello out\n", 10), 10);
    ASSERT_EQ(::write(err[1], "hello err\n", 10), 10);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[0], 3);
      dup2(err[0], 4);
      int devnull = ::open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("__QV_SUPERVISOR", "streams:1", 1);
      execl(QV_BINARY, QV_BINARY, "-config-file=", "-fetch-config=false",
            "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42", "--log-type",
            logType.c_str(), "--log-dir", logDir.c_str(), "--binding", "127.0.0.1:27117",
            "--dump-file", capture.c_str(), "--aggr-uri", "127.0.0.1:9", nullptr);
      _exit(127);
    }
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << logType;
    std::string text;
    for (auto& f : std::filesystem::directory_iterator(logDir)) {
      std::ifstream in(f.path());
      text += std::string((std::istreambuf_iterator<char>(in)), {});
    }
    if (logType == "file") {
      EXPECT_NE(text.find("[WARN] pid["), std::string::npos) << text;
      EXPECT_NE(text.find("(stdout)  hello out"), std::string::npos) << text;
      EXPECT_NE(text.find("(stderr)  hello err"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("hello"), std::string::npos) << "no stream capture with stderr logging";
    }
    std::filesystem::remove_all(logDir);
  }
}

// The metrics agent restarted in the middle of a capture: the link dials
// the new one, and the samples of the rest of the capture reach it. What is
// lost is what the old one had not read when it died.
TEST(Guards, MetricsAgentRestartedMidRun) {
  std::string why;
  const std::string bin = MetricsPeerBinary(&why);
  if (bin.empty()) GTEST_SKIP() << why;
  ::signal(SIGPIPE, SIG_IGN);
  // A new query family in every round, so that samples keep coming.
  CaptureBuilder b;
  std::vector<Conversation> cs;
  for (int i = 0; i < 20; ++i) {
    cs.emplace_back(b, Endpoint{"10.8.0." + std::to_string(i + 1), 40000},
                    Endpoint{"127.0.0.1", 27017});
  }
  int id = 1;
  for (int round = 0; round < 300; ++round) {
    std::string field = "f";
    for (int n = round;; n /= 26) {
      field += static_cast<char>('a' + n % 26);
      if (n < 26) break;
    }
    for (auto& c : cs) {
      c.Request(OpQuery(id, "shop.orders", Doc().Int32(field, id)));
      c.Response(OpReply(id + 1, id, {Doc()}));
      id += 2;
    }
  }
  const std::string capture = ::testing::TempDir() + "qv-guards-families.pcap";
  ASSERT_TRUE(b.Write(capture));
  std::ifstream in(capture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});

  char tmpl[] = "/tmp/qv-rundir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string runDir = tmpl;
  std::filesystem::create_directories(runDir + "/qv-mongo-metrics_42");
  const std::string socket = runDir + "/qv-mongo-metrics_42/ipc";
  const std::string fifo = ::testing::TempDir() + "qv-guards-feed2-" + std::to_string(getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeAggregator agg;
  auto first = std::make_unique<MetricsPeer>(bin, socket);
  std::vector<std::string> args = Args(TestLockDir(), "42", fifo, agg.Addr());
  args.insert(args.end(), {"--run-dir", runDir, "--sample-min-family-time=0"});
  Agent agent(args);
  std::thread writer([&] {
    // Not inherited by the metrics agent started meanwhile: the capture
    // ends when this end closes.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const size_t per = bytes.size() / 300 + 1;  // over about 6 s
    for (size_t off = 0; off < bytes.size(); off += per) {
      if (::write(fd, bytes.data() + off, std::min(per, bytes.size() - off)) <= 0) break;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
  });
  ASSERT_TRUE(first->WaitFor("SAMPLE"));
  std::this_thread::sleep_for(1s);
  const size_t beforeRestart = first->Lines("SAMPLE").size();
  first->Stop();
  first.reset();
  MetricsPeer second(bin, socket);
  writer.join();
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
  second.Stop();
  const size_t after = second.Lines("SAMPLE").size();
  EXPECT_GT(beforeRestart, 0u);
  EXPECT_GT(after, 0u) << "the link dialled the new metrics agent: " << agent.Err();
  EXPECT_TRUE(second.Lines("END gob").empty()) << second.Output();
  ::unlink(fifo.c_str());
  std::filesystem::remove_all(runDir);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A stop while nothing arrives: the capture pipe's writer open and silent,
// or not there yet, or the configuration fetch waiting on a backend that
// never answers. Each ends within a second or two, in order (the last
// second flushed) where there is something to flush; the exit line is
// written also below log level 4.
// The thread names agent/pipeline.h lists: the first column of its list.
std::vector<std::string> ListedThreadNames() {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/agent/pipeline.h");
  std::vector<std::string> names;
  bool inList = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("// The threads, by the names", 0) == 0) {
      inList = true;
      continue;
    }
    if (!inList || line.rfind("//   ", 0) != 0) {
      if (inList && !names.empty()) break;
      continue;
    }
    const std::string entry = line.substr(5);
    const auto gap = entry.find("  ");
    names.push_back(entry.substr(0, gap));
  }
  return names;
}

TEST(Guards, StopsWhileNothingArrives) {
  ::signal(SIGPIPE, SIG_IGN);
  CaptureBuilder b;
  std::vector<Conversation> cs;
  for (int i = 0; i < 20; ++i) {
    cs.emplace_back(b, Endpoint{"10.9.1." + std::to_string(i + 1), 40000},
                    Endpoint{"127.0.0.1", 27017});
  }
  int id = 1;
  for (int round = 0; round < 100; ++round) {
    for (auto& c : cs) {
      c.Request(OpQuery(id, "shop.orders", Doc().Int32("n", id)));
      c.Response(OpReply(id + 1, id, {Doc()}));
      id += 2;
    }
  }
  const std::string capture = ::testing::TempDir() + "qv-guards-idle.pcap";
  ASSERT_TRUE(b.Write(capture));
  std::ifstream in(capture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string fifo = ::testing::TempDir() + "qv-guards-idle-" + std::to_string(getpid());

  for (bool writer : {true, false}) {
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FakeAggregator agg;
    auto args = Args(TestLockDir(), "43", fifo, agg.Addr());
    args.insert(args.end(), {"--log-level", "3"});
    Agent agent(args);
    int fd = -1;
    if (writer) {
      // The whole feed, then silence with the pipe still open.
      fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::this_thread::sleep_for(2500ms);
    // Every thread but the main one carries a name of its own.
    std::vector<std::string> unnamed, names;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(agent.Pid()) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (task.path().filename() == std::to_string(agent.Pid())) continue;
      names.push_back(name);
      if (name == "qv-mongo-query") unnamed.push_back(task.path().filename());
    }
    EXPECT_GT(names.size(), 10u);
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " unnamed threads";
    // And each is one the pipeline's header lists.
    const auto listed = ListedThreadNames();
    ASSERT_GT(listed.size(), 20u);
    for (const auto& name : names) {
      bool found = false;
      for (const auto& l : listed) {
        const auto open = l.find('<');
        found = found ||
                (open == std::string::npos ? name == l : name.rfind(l.substr(0, open), 0) == 0);
      }
      EXPECT_TRUE(found) << "thread \"" << name << "\" is not in agent/pipeline.h's list";
    }
    const auto signalled = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait(15s);
    // A capture file has no packet statistics: said once, not every second.
    const std::string log = agent.Err();
    size_t said = 0;
    for (size_t at = log.find("PacketStats:"); at != std::string::npos;
         at = log.find("PacketStats:", at + 1))
      ++said;
    EXPECT_LE(said, 1u) << log;
    const auto took = std::chrono::steady_clock::now() - signalled;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(status, 0) << agent.Err();
    EXPECT_LT(took, 3s) << "writer " << writer;
    EXPECT_NE(agent.Err().find("qv-mongo-query version 1.6.681 exiting on terminated\n"),
              std::string::npos)
        << agent.Err();
    if (writer) {
      std::this_thread::sleep_for(200ms);
      double counted = 0;
      for (auto& d : agg.Datagrams()) {
        auto obs = DecodeBinary(d);
        if (!obs) continue;
        for (auto& o : *obs) {
          if (o.Name == "host.totals.queries.tput") counted += o.Value;
        }
      }
      EXPECT_EQ(counted, 2000) << "every operation of the feed reached the aggregator";
    }
  }
  ::unlink(fifo.c_str());

  // A configuration fetch from a backend that takes the connection and
  // never answers (it would wait 60 s).
  int port = 0;
  int ls = LoopbackSocket(&port, 16);
  ASSERT_GE(ls, 0);
  Agent fetching({"-config-file=", "-fetch-config=true",
                  "-api-uri=http://127.0.0.1:" + std::to_string(port), "--api-token", "t",
                  "--host-id", "44", "--log-type", "stderr", "--log-level", "3", "--binding",
                  "127.0.0.1:27017", "--lock-dir", TestLockDir(), "--dump-file", capture,
                  "--aggr-uri", "127.0.0.1:9"});
  std::this_thread::sleep_for(1500ms);
  const auto signalled = std::chrono::steady_clock::now();
  fetching.Signal(SIGTERM);
  EXPECT_EQ(fetching.Wait(15s), 0) << fetching.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_NE(fetching.Err().find("exiting on terminated"), std::string::npos) << fetching.Err();
  ::close(ls);
}

}  // namespace
}  // namespace qv
