// The capture path against a bare libpcap read of the same file.
//
//   capture_bench [--frames=N] [benchmark flags]
//
// Builds a capture of N frames (default 2,000,000) over 4000 interleaved
// client connections (single-segment messages, and a three-segment request
// every tenth exchange), then replays it through a bare pcap_loop that does
// nothing per frame and through the full capture loop (classification,
// connection table, ordering, stream reader) with a handler that consumes
// everything. Prints frames and bytes per second, their ratio, the heap
// allocations per frame of the single-packet path, and the resident size.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "support/capture_builder.h"
#include "log/log.h"
#include "tcp/sniffer.h"

// ---- Counting allocator -----------------------------------------------------
static std::atomic<uint64_t> gAllocs{0};
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace qv;
using testsupport::Bytes;

size_t gFrames = 2000000;
std::string gPath;
std::string gSinglePath;
uint64_t gFileBytes = 0;

class ConsumeAll : public tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  uint64_t OnData(bool, capture::Timestamp, tcp::TcpReader& r, bool) override {
    uint32_t n = r.RemainingBytes();
    benchmark::DoNotOptimize(n);
    return n;
  }
  void OnGap(bool, capture::Timestamp, uint64_t) override {}
};

// conns connections, each with a handshake, then rounds of exchanges until
// about `frames` frames are written.
void BuildCapture(const std::string& path, size_t frames, int conns, bool multiSegment) {
  testsupport::CaptureBuilder b;
  std::vector<testsupport::Conversation> cs;
  cs.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    std::string ip = "10." + std::to_string(1 + i / 65536) + "." + std::to_string((i / 256) % 256) +
                     "." + std::to_string(i % 256);
    cs.emplace_back(b, testsupport::Endpoint{ip, static_cast<uint16_t>(20000 + i % 40000)},
                    testsupport::Endpoint{"127.0.0.1", 27017});
    cs.back().Handshake();
  }
  Bytes req = testsupport::Framed(std::string(56, 'q'));
  Bytes rsp = testsupport::Framed(std::string(120, 'r'));
  Bytes big = testsupport::Framed(std::string(3000, 'b'));
  for (size_t k = 0; b.Count() < frames; ++k) {
    for (auto& c : cs) {
      if (multiSegment && k % 10 == 9) {
        c.Request(big, 3);
      } else {
        c.Request(req);
      }
      c.Response(rsp);
      if (b.Count() >= frames) break;
    }
  }
  b.Write(path);
}

void BM_BarePcapLoop(benchmark::State& state) {
  uint64_t frames = 0;
  for (auto _ : state) {
    char ebuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(gPath.c_str(), ebuf);
    pcap_loop(
        p, 0, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(user); },
        reinterpret_cast<u_char*>(&frames));
    pcap_close(p);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(gFileBytes * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

uint64_t RunSniffer(const std::string& path, int64_t maxConn) {
  Error err;
  auto s = tcp::NewTcpDumpSniffer(path, "127.0.0.1:27017", false, true, 0, nullptr,
                                  [] { return std::make_unique<ConsumeAll>(); }, &err);
  if (!s) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  auto gen = std::dynamic_pointer_cast<capture::LibpcapTcpPacketGenerator>(s->handle);
  s->ReportIncompletePayload(true);
  s->Run(maxConn);
  return gen->Handle().PktCount();
}

void BM_CaptureLoop(benchmark::State& state) {
  uint64_t frames = 0;
  for (auto _ : state) frames += RunSniffer(gPath, 4000);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(gFileBytes * state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Single-segment messages on 100 connections: heap allocations per frame once
// the connections exist (the handshakes and the table account for the rest).
void BM_SinglePacketAllocations(benchmark::State& state) {
  double perFrame = 0;
  for (auto _ : state) {
    uint64_t before = gAllocs.load();
    uint64_t frames = RunSniffer(gSinglePath, 4000);
    perFrame = static_cast<double>(gAllocs.load() - before) / static_cast<double>(frames);
  }
  state.counters["allocs/frame"] = perFrame;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("frames/s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CaptureLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SinglePacketAllocations)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--frames=", 0) == 0) {
      gFrames = std::stoul(a.substr(9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  log::SetLevel(log::WARN);
  auto dir = std::filesystem::temp_directory_path();
  gPath = (dir / "qv-capture-bench.pcap").string();
  gSinglePath = (dir / "qv-capture-bench-single.pcap").string();
  // Built in a child so that the builder's memory does not count as ours.
  if (pid_t pid = fork(); pid == 0) {
    BuildCapture(gPath, gFrames, 4000, true);
    BuildCapture(gSinglePath, 200000, 100, false);
    _exit(0);
  } else {
    int st;
    waitpid(pid, &st, 0);
  }
  std::printf("resident before the replays: %ld KiB\n", ResidentKiB());
  gFileBytes = std::filesystem::file_size(gPath);
  std::printf("capture: %zu frames, %llu bytes, 4000 connections\n", gFrames,
              static_cast<unsigned long long>(gFileBytes));

  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto bare = reporter.rates["BM_BarePcapLoop/iterations:3"];
  auto full = reporter.rates["BM_CaptureLoop/iterations:3"];
  if (bare > 0 && full > 0) {
    std::printf("capture path / bare read: %.1f%%\n", 100.0 * full / bare);
  }
  std::printf("resident after replays with 4000 connections: %ld KiB\n", ResidentKiB());
  std::filesystem::remove(gPath);
  std::filesystem::remove(gSinglePath);
  return 0;
}
