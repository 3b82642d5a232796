// The real binary under sustained load: a capture fed through a FIFO at a
// controlled rate across several seconds, with thousands of distinct callers
// and query families. Not timed: it checks that every event is counted.
#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/fake_aggregator.h"
#include "support/process.h"

namespace qv {
namespace {

using namespace testsupport;

// pairs find/reply pairs from `callers` client hosts over `families` query
// shapes, written as a capture file.
std::string BuildCapture(size_t pairs, int callers, int families) {
  CaptureBuilder b;
  std::vector<Conversation> cs;
  cs.reserve(static_cast<size_t>(callers));
  for (int i = 0; i < callers; ++i) {
    std::string ip = "10." + std::to_string(5 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                     "." + std::to_string(i % 256);
    cs.emplace_back(b, Endpoint{ip, 40000}, Endpoint{"127.0.0.1", 27017});
  }
  int64_t ts = 1700000000000000;
  for (size_t k = 0; k < pairs; ++k) {
    auto& c = cs[k % cs.size()];
    c.Clock() = ts;
    int id = static_cast<int>(2 * k + 1);
    c.Request(OpQuery(id, "shop.orders", Doc().Int32("f" + std::to_string(k % families), 1)));
    c.Response(OpReply(id + 1, id, {Doc()}));
    ts += 10;
  }
  std::string path = ::testing::TempDir() + "qv-load-" + std::to_string(getpid()) + ".pcap";
  EXPECT_TRUE(b.Write(path));
  return path;
}

// Runs the agent on a FIFO fed with the capture over `seconds`.
struct LoadRun {
  ProcessResult run;
  double queries = 0, dropped = 0;
};

LoadRun FeedThroughFifo(const std::string& capture, double seconds, std::vector<std::string> extra) {
  std::string fifo = ::testing::TempDir() + "qv-load-fifo-" + std::to_string(getpid());
  ::unlink(fifo.c_str());
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ifstream in(capture, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::atomic<bool> agentDone{false};
  std::thread writer([&] {
    // Waits for the agent to open the FIFO; an agent that ended before it
    // did ends the wait too.
    int fd = -1;
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           !agentDone.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const size_t chunks = 200;
    size_t per = bytes.size() / chunks + 1;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < chunks; ++i) {
      size_t off = i * per;
      if (off >= bytes.size()) break;
      size_t n = std::min(per, bytes.size() - off);
      for (size_t done = 0; done < n;) {
        ssize_t w = ::write(fd, bytes.data() + off + done, n - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
      }
      std::this_thread::sleep_until(start + std::chrono::duration<double>(seconds * (i + 1) / chunks));
    }
    ::close(fd);
  });
  FakeAggregator agg;
  std::vector<std::string> args = {"-config-file=", "--lock-dir", testsupport::TestLockDir(), "-fetch-config=false", "-api-uri=http://127.0.0.1:9", "--api-token", "t", "--host-id", "42",
                                   "--log-type", "stderr", "--binding", "127.0.0.1:27017",
                                   "--dump-file", fifo, "--aggr-uri", agg.Addr(), "--aggr-bin-proto",
                                   "--num-procs", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  LoadRun r;
  r.run = RunProcess(QV_BINARY, args);
  agentDone = true;
  writer.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& d : agg.Datagrams()) {
    auto obs = DecodeBinary(d);
    if (!obs) continue;
    for (auto& o : *obs) {
      if (o.Name == "host.totals.queries.tput") r.queries += o.Value;
      if (o.Name == "agents.qv_mongo_query.queries_dropped.tput") r.dropped = std::max(r.dropped, o.Value);
    }
  }
  ::unlink(fifo.c_str());
  return r;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // several times slower: drops are expected
#else
constexpr bool kSanitized = false;
#endif

TEST(Load, EveryEventCountedAtHighCardinality) {
  const size_t pairs = 300000;
  std::string capture = BuildCapture(pairs, 20000, 20000);
  for (auto mode : std::vector<std::vector<std::string>>{{}, {"--block-fanout"}}) {
    const char* name = mode.empty() ? "dropping" : "blocking";
    auto r = FeedThroughFifo(capture, 6, mode);
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    if (kSanitized && !mode.empty()) {
      EXPECT_EQ(r.queries, static_cast<double>(pairs)) << name;
    } else if (kSanitized) {
      // An instrumented binary may not keep up: whatever is dropped is
      // counted, and said.
      EXPECT_EQ(r.queries + r.dropped, static_cast<double>(pairs)) << name;
    } else {
      EXPECT_EQ(r.queries, static_cast<double>(pairs)) << name;
      EXPECT_EQ(r.dropped, 0) << r.run.err;
      EXPECT_EQ(r.run.err.find("fan-out: a consumer of query events does not keep up"),
                std::string::npos);
    }
  }
  ::unlink(capture.c_str());
}

}  // namespace
}  // namespace qv
