// The sampler's building blocks: the default filter chain per event, and
// last-seen sketch operations (each touches seven cells and allocates
// nothing).
//
//   sampler_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include "analytics/filters.h"
#include "analytics/lastseen.h"
#include "analytics/sampler.h"
#include "support/fake_event.h"

namespace {

using namespace qv::analytics;

std::unique_ptr<lastseen32::Sketch> Sketch7500() {
  qv::Error err;
  return lastseen32::NewSketch(7500, &err);
}

void BM_SketchUpdate(benchmark::State& state) {
  auto s = Sketch7500();
  uint64_t k = 0x9E3779B97F4A7C15ull;
  uint32_t t = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Update(k, t));
    k = k * 6364136223846793005ull + 1442695040888963407ull;
    ++t;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SketchLookup(benchmark::State& state) {
  auto s = Sketch7500();
  uint64_t k = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 7500; ++i) {
    s->Update(k, 100);
    k = k * 6364136223846793005ull + 1442695040888963407ull;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Lookup(k));
    k = k * 6364136223846793005ull + 1442695040888963407ull;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PrimesFrom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lastseen::GetPrimesFrom(10715, 7));
  state.SetItemsProcessed(state.iterations());
}

// The chain as the sampler builds it with no option set, over events of
// 1000 families arriving at 100,000 a second.
void BM_ChainPerEvent(benchmark::State& state) {
  std::vector<std::unique_ptr<Filter>> none;
  qv::Error err;
  FilterChain chain(DefaultSampleFilters(1, none, 360, 7500, 120, &err));
  qv::testsupport::FakeEvent e;
  e.duration = std::chrono::milliseconds(3);
  int64_t us = 1765843200LL * 1000000;
  uint64_t n = 0;
  for (auto _ : state) {
    e.query = 0x9E3779B97F4A7C15ull * (n++ % 1000 + 1);
    us += 10;
    benchmark::DoNotOptimize(chain.Check(Clock::time_point(std::chrono::microseconds(us)), e));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["renders"] = static_cast<double>(e.renders);
}

}  // namespace

BENCHMARK(BM_ChainPerEvent);
BENCHMARK(BM_SketchUpdate);
BENCHMARK(BM_SketchLookup);
BENCHMARK(BM_PrimesFrom);
BENCHMARK_MAIN();
