// The query sampler: families, the query log, the chain's outcomes and the
// samples it offers.
#include "analytics/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/fake_event.h"

namespace qv::analytics {
namespace {

using testsupport::FakeEvent;
using testsupport::Word;
using S = SampleState;

struct Run {
  std::vector<S> states;  // every outcome counted, in the order of the states
  std::vector<records::Query> digests;
  std::vector<records::QuerySample> samples;
};

std::shared_ptr<FakeEvent> Ev(uint64_t id, std::function<void(FakeEvent&)> f = nullptr) {
  auto e = std::make_shared<FakeEvent>();
  e->query = id;
  e->digest = "family" + std::to_string(id);
  e->duration = std::chrono::milliseconds(5);
  if (f) f(*e);
  return e;
}

// Runs the sampler over the events with the default chain (random 0: only
// first sightings are sampled by probability) and a fixed clock.
Run Sample(const std::vector<std::shared_ptr<FakeEvent>>& events, SamplerSetup setup,
           bool sampling = true, size_t digestRoom = 500, size_t sampleRoom = 64) {
  EventQueue in(events.size() + 1);
  for (auto& e : events) in.Send(e);
  in.Close();
  Channel<records::Query> digests(digestRoom);
  Channel<records::QuerySample> samples(sampleRoom);
  SampleOutcomes states;
  std::vector<std::unique_ptr<Filter>> none;
  Error err;
  setup.filters = DefaultSampleFilters(1, none, 360, 7500, 120, &err);
  setup.now = [] { return Clock::time_point(std::chrono::seconds(1765843200)); };
  SampleStats(in, digests, sampling ? &samples : nullptr, states, std::move(setup));
  Run r;
  for (size_t i = 0; i < kSampleStates; ++i) {
    r.states.insert(r.states.end(), states.Total(static_cast<S>(i)), static_cast<S>(i));
  }
  digests.Close();
  while (auto d = digests.Recv()) r.digests.push_back(*d);
  samples.Close();
  while (auto s = samples.Recv()) r.samples.push_back(*s);
  return r;
}

TEST(Sampler, FamiliesAndTheQueryLog) {
  std::string path = ::testing::TempDir() + "qv-sampler-log.csv";
  std::remove(path.c_str());
  Error err;
  auto log = QueryLog::Open(path, 0, &err);
  ASSERT_TRUE(log);
  SamplerSetup setup;
  setup.maxQuerySlots = 2;
  setup.queryLog = log.get();
  // A, A again, B, C (evicts A: offered but not logged), A again (offered
  // again), and an event without a digest.
  auto noDigest = Ev(9, [](FakeEvent& e) { e.digest.clear(); });
  auto r = Sample({Ev(1), Ev(1), Ev(2), Ev(3), Ev(1), noDigest}, std::move(setup), false);
  log->Close();
  std::vector<uint64_t> offered;
  for (auto& d : r.digests) offered.push_back(d.Id);
  EXPECT_EQ(offered, (std::vector<uint64_t>{1, 2, 3, 1}));
  EXPECT_EQ(r.digests[0].Digest, "family1");
  // Sampling off: only the families' outcomes.
  EXPECT_EQ(r.states, (std::vector<S>{S::kDigestSent, S::kDigestSent, S::kDigestSent, S::kDigestSent}));
  std::ifstream in(path);
  std::stringstream lines;
  lines << in.rdbuf();
  std::string text = lines.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // A and B only
  EXPECT_NE(text.find(",1,family1,"), std::string::npos);
  EXPECT_NE(text.find(",2,family2,"), std::string::npos);
}

TEST(Sampler, FullDigestQueueRetriesTheFamily) {
  auto r = Sample({Ev(1), Ev(2), Ev(2)}, SamplerSetup{}, false, 1);
  EXPECT_EQ(r.states, (std::vector<S>{S::kDigestSent, S::kDigestDiscarded, S::kDigestDiscarded}));
}

TEST(Sampler, OutcomesAndShortening) {
  const std::string big(10000, 'q');
  struct Case {
    const char* name;
    std::shared_ptr<FakeEvent> e;
    int64_t maxSample;
    std::vector<S> states;  // after the family's kDigestSent
    size_t textSize;        // 0: no sample
    bool truncated;
  } cases[] = {
      {"ordinary, cut", Ev(1, [&](FakeEvent& e) { e.text = big; }), 4096, {S::kSampleSent}, 4096, true},
      {"ordinary, no limit", Ev(1, [&](FakeEvent& e) { e.text = big; }), 0, {S::kSampleSent}, 10000, false},
      {"important, whole", Ev(1, [&](FakeEvent& e) { e.text = big; e.errors = "2"; }), 4096,
       {S::kSampleImportant, S::kSampleSent}, 10000, false},
      {"important and dropped", Ev(1, [](FakeEvent& e) { e.action = Word("close"); e.duration = std::chrono::seconds(2); }), 4096,
       {S::kSampleImportant, S::kSampleDropped}, 0, false},
      {"no text", Ev(1, [](FakeEvent& e) { e.text.clear(); }), 4096, {S::kSampleDropped}, 0, false},
  };
  for (auto& c : cases) {
    SamplerSetup setup;
    setup.maxSampleLength = c.maxSample;
    setup.hostID = 42;
    auto r = Sample({c.e}, std::move(setup));
    std::vector<S> want = {S::kDigestSent};
    want.insert(want.end(), c.states.begin(), c.states.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(r.states, want) << c.name;
    ASSERT_EQ(r.samples.size(), c.textSize ? 1u : 0u) << c.name;
    if (c.textSize) {
      EXPECT_EQ(r.samples[0].Text.size(), c.textSize) << c.name;
      EXPECT_EQ(r.samples[0].Truncated, c.truncated) << c.name;
      EXPECT_EQ(r.samples[0].Query, 1u);
      EXPECT_EQ(r.samples[0].Host, 42u);
      EXPECT_DOUBLE_EQ(r.samples[0].Latency, 0.005);
    }
  }
}

TEST(Sampler, FullSamplesQueueAndRendering) {
  std::vector<std::shared_ptr<FakeEvent>> events;
  for (uint64_t id = 1; id <= 3; ++id) events.push_back(Ev(id));
  auto again = Ev(1);  // seen again in the same second: not sampled
  events.push_back(again);
  auto r = Sample(events, SamplerSetup{}, true, 500, 2);
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(std::count(r.states.begin(), r.states.end(), S::kSampleFailedSend), 1);
  EXPECT_EQ(std::count(r.states.begin(), r.states.end(), S::kSampleSent), 2);
  // An event neither logged nor sampled never renders its text.
  EXPECT_EQ(again->renders, 0);
  EXPECT_EQ(events[0]->renders, 1);
  // Nor does one the full queue would refuse.
  EXPECT_EQ(events[2]->renders, 0);
}

}  // namespace
}  // namespace qv::analytics
