// The MongoDB decoder: BSON decoding, digest building and query ids on a
// typical document, and whole captures of small find/reply pairs through the
// capture loop, ordering and decoding (events per second).
//
//   mongo_bench [--pairs=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/session/factory.h"
#include "mongo/wire/message.h"
#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/wire_builder.h"
#include "tcp/sniffer.h"

namespace {

using namespace qv;
using testsupport::Doc;

size_t gPairs = 1000000;
std::string gPath;

std::vector<uint8_t> TypicalQuery() {
  return Doc()
      .Str("status", "A")
      .Sub("qty", Doc().Int32("$gt", 5).Int32("$lt", 100))
      .Sub("tags", Doc().Array("$in", Doc().Str("0", "red").Str("1", "blue")))
      .Str("owner", "someone@example.com");
}

void BM_BsonDecode(benchmark::State& state) {
  auto doc = TypicalQuery();
  for (auto _ : state) {
    bson::D d;
    benchmark::DoNotOptimize(bson::Unmarshal(doc, &d));
  }
  state.SetItemsProcessed(state.iterations());
}

// The in-place check the query text is built on.
void BM_BsonCheck(benchmark::State& state) {
  auto doc = TypicalQuery();
  for (auto _ : state) benchmark::DoNotOptimize(bson::Check(doc));
  state.SetItemsProcessed(state.iterations());
}

void BM_GetQuery(benchmark::State& state) {
  auto doc = TypicalQuery();
  for (auto _ : state) benchmark::DoNotOptimize(mongo::getQuery(doc, true));
  state.SetItemsProcessed(state.iterations());
}

void BM_IDFromString(benchmark::State& state) {
  std::string digest = "orders.find(owner:?, qty:{$gt:?, $lt:?}, status:?, tags:{$in:?, ?})";
  for (auto _ : state) benchmark::DoNotOptimize(mongo::IDFromString(digest));
  state.SetItemsProcessed(state.iterations());
}

// One find and its reply as the decoder sees them once framed: a legacy
// OP_QUERY/OP_REPLY pair (arg 0), or an OP_MSG pair as a 6.x driver sends it
// (arg 1), with its session id and cluster time. Per pair.
void BM_DecodePair(benchmark::State& state) {
  const bool opmsg = state.range(0) == 1;
  auto reply = Doc().Sub("_id", Doc().Int32("a", 1)).Str("status", "A").Int32("qty", 7);
  auto filter = Doc().Str("status", "A").Int32("n", 12);
  std::vector<uint8_t> req, rsp;
  if (opmsg) {
    std::vector<uint8_t> ts(8, 0);
    auto clusterTime = Doc().Raw(0x11, "clusterTime", ts).Sub(
        "signature", Doc().Bin("hash", 0, std::vector<uint8_t>(20, 0)).Int64("keyId", 0));
    req = testsupport::WireOpMsg(1, 0, 0,
                                 Doc().Str("find", "orders1").Sub("filter", filter)
                                     .Sub("lsid", Doc().Bin("id", 4, std::vector<uint8_t>(16, 7)))
                                     .Sub("$clusterTime", clusterTime).Str("$db", "shop"));
    rsp = testsupport::WireOpMsg(
        2, 1, 0,
        Doc().Sub("cursor", Doc().Array("firstBatch", Doc().Sub("0", reply)).Int64("id", 0).Str("ns", "shop.orders1"))
            .Double("ok", 1).Sub("$clusterTime", clusterTime).Raw(0x11, "operationTime", ts));
  } else {
    req = testsupport::OpQuery(1, "shop.orders1", filter);
    rsp = testsupport::OpReply(2, 1, {reply});
  }
  // A body per direction, as the agent keeps them.
  mongo::MessageBody bodies[2];
  mongo::Refusal err;
  const mongo::DecoderSettings settings;
  auto decode = [&](const std::vector<uint8_t>& m, bool isRequest) {
    mongo::MessageBody& body = bodies[isRequest];
    std::span<const uint8_t> all(m);
    if (opmsg) {
      thread_local mongo::OpMsg msg;
      mongo::DecodeOpMsg(all, &msg);
      mongo::OpMsgBody(settings, msg, isRequest, &body, &err);
    } else {
      const auto op = static_cast<mongo::OpCode>(all[12] | all[13] << 8);
      mongo::DecodeLegacyBody(settings, op, all.subspan(16), false, &body, &err);
    }
  };
  for (auto _ : state) {
    decode(req, true);
    decode(rsp, false);
    benchmark::DoNotOptimize(bodies);
  }
  if (err) state.SkipWithError(err.detail.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BuildCapture(const std::string& path, size_t pairs, int conns) {
  testsupport::CaptureBuilder b;
  std::vector<testsupport::Conversation> cs;
  cs.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    std::string ip = "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    cs.emplace_back(b, testsupport::Endpoint{ip, static_cast<uint16_t>(30000 + i)},
                    testsupport::Endpoint{"127.0.0.1", 27017});
  }
  auto reply = Doc().Sub("_id", Doc().Int32("a", 1)).Str("status", "A").Int32("qty", 7);
  int32_t id = 1;
  for (size_t k = 0; k < pairs;) {
    for (auto& c : cs) {
      c.Request(testsupport::OpQuery(id, "shop.orders", Doc().Str("status", "A").Int32("n", id)));
      c.Response(testsupport::OpReply(id + 1, id, {reply}));
      id += 2;
      if (++k == pairs) break;
    }
  }
  b.Write(path);
}

void BM_DecodeCapture(benchmark::State& state) {
  uint64_t events = 0;
  for (auto _ : state) {
    mongo::EventQueue q(1024);
    std::thread consumer([&] {
      while (auto e = q.Recv()) ++events;
    });
    Error err;
    auto s = tcp::NewTcpDumpSniffer(gPath, "127.0.0.1:27017", false, true, 0, nullptr,
                                    mongo::Factory(&q, mongo::DecoderSettings{}), &err);
    s->ReportIncompletePayload(true);
    s->Run(4000);
    q.Close();
    consumer.join();
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_BsonDecode);
BENCHMARK(BM_BsonCheck);
BENCHMARK(BM_GetQuery);
BENCHMARK(BM_IDFromString);
BENCHMARK(BM_DecodePair)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeCapture)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--pairs=", 0) == 0) {
      gPairs = std::stoul(a.substr(8));
    } else {
      rest.push_back(argv[i]);
    }
  }
  log::SetLevel(log::WARN);
  gPath = (std::filesystem::temp_directory_path() / "qv-mongo-bench.pcap").string();
  if (pid_t pid = fork(); pid == 0) {
    BuildCapture(gPath, gPairs, 2000);
    _exit(0);
  } else {
    int st;
    waitpid(pid, &st, 0);
  }
  std::printf("capture: %zu find/reply pairs over 2000 connections\n", gPairs);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(gPath);
  return 0;
}
