// Capture files through the capture loop with the MongoDB decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/decode_capture.h"
#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/log_capture.h"
#include "tcp/sniffer.h"

namespace qv::mongo {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using Ev = std::shared_ptr<MongoQueryEvent>;

std::vector<Ev> Decode(const std::string& path, const std::string& binding, tcp::CapSyncMode mode) {
  return DecodeCapture(path, binding, mode);
}

std::string Summary(const Ev& e) {
  return e->Action() + "/" + e->Verb() + " " + e->database + " " + e->digest + " rows=" +
         std::to_string(e->affectedRows) + " err=" + e->errors + " warn=" +
         std::to_string(e->warnings) + " user=" + e->user + " from=" + e->origin;
}

TEST(EndToEnd, BuiltCaptureInEveryMode) {
  CaptureBuilder b;
  Endpoint server{"127.0.0.1", 27017};
  Conversation c(b, {"10.0.0.9", 4000}, server);
  c.Handshake();
  c.Request(OpQuery(1, "shop.users", Doc().Str("name", "x").Sub("age", Doc().Int32("$gt", 3))));
  c.Response(OpReply(100, 1, std::vector<std::vector<uint8_t>>(3, Doc().Int32("i", 1).Bytes_()), 0, 42), 2);
  c.Request(OpGetMore(2, "shop.users", 42));
  c.Response(OpReply(101, 2, {Doc()}, 0, 0));
  std::vector<uint8_t> w = OpInsert(3, "shop.users", Doc().Str("big", std::string(3000, 'b')));
  Append(w, OpQuery(4, "shop.$cmd", Doc().Int32("getlasterror", 1)));
  c.Request(w, 3);
  c.Response(OpReply(102, 4, {Doc().Int32("ok", 1).Null("err")}));
  c.Request(OpQuery(5, "shop.$cmd", Doc().Str("count", "users").Sub("query", Doc())));
  c.Response(OpReply(103, 5, {Doc().Int32("ok", 1).Double("n", 7)}));
  c.Request(OpKillCursors(6, {9, 10}));
  c.Fin();
  Conversation other(b, {"10.0.0.8", 4001}, server);
  other.Request(OpUpdate(7, "shop.users", Doc().Int32("a", 1), Doc().Int32("b", 1)));
  other.Request(OpDelete(8, "shop.users", Doc(), 0));
  std::string path = ::testing::TempDir() + "qv-mongo-e2e.pcap";
  ASSERT_TRUE(b.Write(path));

  std::vector<std::string> want = {
      "query/select shop users.find(age:{$gt:?}, name:?) rows=3 err= warn=0 user=unknown_user from=10.0.0.9:4000",
      "execute/select shop.users users.find(age:{$gt:?}, name:?) rows=1 err= warn=0 user=unknown_user from=10.0.0.9:4000",
      "query/insert shop.users insert rows=1 err= warn=0 user=unknown_user from=10.0.0.9:4000",
      "query/select shop users.count(query:{}) rows=1 err= warn=0 user=unknown_user from=10.0.0.9:4000",
      "close/kill  kill cursors rows=2 err= warn=0 user=unknown_user from=10.0.0.9:4000",
      "query/update shop.users update where [a] set [?] rows=0 err= warn=0 user=unknown_user from=10.0.0.8:4001",
      "query/delete shop.users delete rows=0 err= warn=0 user=unknown_user from=10.0.0.8:4001",
  };
  for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
    auto events = Decode(path, "127.0.0.1:27017", mode);
    std::vector<std::string> got;
    for (auto& e : events) got.push_back(Summary(e));
    std::sort(got.begin(), got.end());
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << "mode " << int(mode);
  }
}

// A FIN ends one direction: the reply the server still sends after the
// client's FIN is decoded; a request whose reply never comes is counted.
TEST(EndToEnd, HalfClosedConnections) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> after;  // after the request
    int64_t wantUsec;                           // the event's duration
    uint64_t unanswered;
  } cases[] = {
      {"client FIN, reply, server FIN",
       [](Conversation& c) {
         c.Fin();
         c.Response(OpReply(100, 1, {Doc().Int32("i", 1).Bytes_(), Doc().Int32("i", 2).Bytes_()}));
         c.Fin(false);
       },
       200, 0},
      {"client FIN, reply, RST",
       [](Conversation& c) {
         c.Fin();
         c.Response(OpReply(100, 1, {Doc().Int32("i", 1).Bytes_(), Doc().Int32("i", 2).Bytes_()}));
         c.Rst(false);
       },
       200, 0},
      {"client FIN, RST, no reply", [](Conversation& c) { c.Fin(); c.Rst(false); }, 0, 1},
      {"both FINs, no reply",
       [](Conversation& c) {
         c.Fin();
         c.Fin(false);
         // Anything after both FINs belongs to no connection.
         c.Response(OpReply(100, 1, {Doc().Int32("i", 1).Bytes_()}));
       },
       0, 1},
      {"capture ends after the client's FIN", [](Conversation& c) { c.Fin(); }, 0, 1},
  };
  for (const auto& k : cases) {
    CaptureBuilder b;
    Conversation c(b, {"10.0.0.9", 4000}, {"127.0.0.1", 27017});
    c.Handshake();
    c.Request(OpQuery(1, "shop.users", Doc().Str("name", "x")));
    k.after(c);
    std::string path = ::testing::TempDir() + "qv-mongo-halfclose.pcap";
    ASSERT_TRUE(b.Write(path));
    for (auto mode : {tcp::CapSync, tcp::CapAsync}) {
      DecodeLoss loss;
      auto events = DecodeCapture(path, "127.0.0.1:27017", mode, &loss);
      ASSERT_EQ(events.size(), 1u) << k.name;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(events[0]->duration).count(),
                k.wantUsec)
          << k.name;
      EXPECT_EQ(events[0]->affectedRows, k.wantUsec ? 2u : 0u) << k.name;
      EXPECT_EQ(loss.unanswered, k.unanswered) << k.name;
    }
  }
}

// A connection dropped to make room for another (max-conn reached) ends as
// at the end of the capture, and the one that takes its place starts as new:
// nothing of the first (its user, its cursors, its pending requests, its
// buffered bytes) reaches the second, whichever way it starts. Even the
// decoder's debug lines, connection by connection, are those of connections
// that all had room.
TEST(EndToEnd, AConnectionDroppedForAnotherLeavesItNothing) {
  CaptureBuilder b;
  const Endpoint server{"127.0.0.1", 27017};
  Conversation a(b, {"10.0.0.1", 4000}, server);
  a.Handshake();
  a.Request(OpQuery(1, "admin.$cmd", Doc().Int32("authenticate", 1).Str("user", "bob").Str("key", "k")));
  a.Response(OpReply(100, 1, {Doc().Int32("ok", 1)}));
  a.Request(OpQuery(2, "shop.users", Doc().Str("name", "x")));
  a.Response(OpReply(101, 2, std::vector<std::vector<uint8_t>>(3, Doc().Int32("i", 1).Bytes_()), 0, 42));
  a.Request(OpQuery(3, "shop.users", Doc().Int32("a", 1)));  // never answered
  Bytes half = OpQuery(4, "shop.users", Doc().Int32("c", 1));
  half.resize(10);
  a.Request(half);  // cut off
  // Mid-stream, the getMore of a cursor number the first connection had.
  Conversation m(b, {"10.0.0.2", 4001}, server);
  m.Request(OpGetMore(5, "shop.users", 42));
  m.Response(OpReply(102, 5, {Doc()}, 0, 0));
  m.Request(OpQuery(6, "shop.users", Doc().Int32("b", 1)));
  m.Response(OpReply(103, 6, {Doc()}));
  // From its SYN.
  Conversation s(b, {"10.0.0.3", 4002}, server);
  s.Handshake();
  s.Request(OpQuery(7, "shop.users", Doc().Int32("d", 1)));
  s.Response(OpReply(104, 7, {Doc(), Doc()}));
  std::string path = ::testing::TempDir() + "qv-mongo-dropped.pcap";
  ASSERT_TRUE(b.Write(path));

  // Each connection's debug lines ("{origin} ..."), in their order.
  auto debugLines = [](const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const auto& l : lines) {
      auto open = l.find(" {");
      auto close = l.find('}', open == std::string::npos ? 0 : open);
      if (open == std::string::npos || close == std::string::npos) continue;
      keyed.emplace_back(l.substr(open + 1, close - open), l.substr(open + 1));
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
  };
  auto debugRun = [&](int64_t maxConn) {
    const log::LogLevel was = log::CurrentLevel();
    log::SetLevel(log::DEBUG);
    testsupport::ScopedLogCapture log;
    DecodeCapture(path, "127.0.0.1:27017", tcp::CapSync, nullptr, maxConn);
    log::SetLevel(was);
    std::lock_guard<std::mutex> lock(log.sink->mu);
    return debugLines(log.sink->lines);
  };
  const auto roomyLines = debugRun(100);
  EXPECT_GT(roomyLines.size(), 20u);
  EXPECT_EQ(debugRun(1), roomyLines);

  auto run = [&](tcp::CapSyncMode mode, int64_t maxConn, DecodeLoss* loss) {
    std::vector<std::string> got;
    for (auto& e : DecodeCapture(path, "127.0.0.1:27017", mode, loss, maxConn)) {
      got.push_back(Summary(e) + " us=" +
                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(e->duration).count()));
    }
    std::sort(got.begin(), got.end());
    return got;
  };
  DecodeLoss roomy;
  const auto apart = run(tcp::CapSync, 100, &roomy);
  ASSERT_EQ(apart.size(), 6u);
  EXPECT_EQ(roomy.unanswered, 1u);
  EXPECT_EQ(roomy.truncatedBytes, 10u);
  // The two later connections' events as new connections have them.
  std::vector<std::string> later;
  for (const auto& e : apart) {
    if (e.find("from=10.0.0.1:") == std::string::npos) later.push_back(e);
  }
  ASSERT_EQ(later.size(), 3u);
  for (const auto& e : later) EXPECT_NE(e.find("user=unknown_user"), std::string::npos) << e;
  for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
    DecodeLoss tight;
    EXPECT_EQ(run(mode, 1, &tight), apart) << "mode " << int(mode);
    EXPECT_EQ(tight.unanswered, 1u) << "mode " << int(mode);
    EXPECT_EQ(tight.truncatedBytes, 10u) << "mode " << int(mode);
    EXPECT_EQ(tight.corrupted, roomy.corrupted) << "mode " << int(mode);
  }
}

const fs::path kCaptures = fs::path(QV_SOURCE_DIR) / ".." / "shared" / "captures";

TEST(EndToEnd, RealCaptures) {
  if (!fs::exists(kCaptures)) GTEST_SKIP() << "no shared captures";
  struct Case {
    const char* file;
    const char* binding;
    size_t events;
  } cases[] = {
      {"mongodb_find.pcap", "172.17.0.7:27017", 2},
      {"mongodb_inserts.pcap", "172.17.0.7:27017", 5},
      {"mongodb_create_collection.pcap", "172.17.0.7:27017", 4},
      {"mongodb_use_db.pcap", "172.17.0.7:27017", 1},
      {"mongo_one_row.pcap", "127.0.0.1:27017", 1},
      {"mongodb_more_rows.pcap", "127.0.0.1:27017", 1},
      {"mongodb_invalid_opcode_2269.pcap", "127.0.0.1:27017", 0},  // unknown opcode: corrupted
      {"mongodb-sa-sa-1.pcap", "192.168.2.2:27017", 4},
      {"mongodb_insert_duplicate_key.pcap", "127.0.0.1:27018,127.0.0.1:27017", 3},
      // The isMaster and the five OP_COMMAND requests inside OP_COMPRESSED.
      {"compressed.pcap", "127.0.0.1:27017", 6},
  };
  for (auto& c : cases) {
    auto events = Decode((kCaptures / c.file).string(), c.binding, tcp::CapSync);
    EXPECT_EQ(events.size(), c.events) << c.file;
  }
  // Three whole 93-byte messages of an unknown opcode: three corrupted
  // messages, nothing counted as over the bound or cut off.
  DecodeLoss bad;
  EXPECT_TRUE(DecodeCapture((kCaptures / "mongodb_invalid_opcode_2269.pcap").string(), "127.0.0.1:27017",
                            tcp::CapSync, &bad)
                  .empty());
  EXPECT_EQ(bad.corrupted, 3u);
  EXPECT_EQ(bad.droppedBytes + bad.truncatedBytes + bad.gapBytes, 0u);
  // OP_COMMAND inside OP_COMPRESSED (snappy), answered by OP_COMMANDREPLY.
  std::vector<std::string> compressed;
  for (auto& e : Decode((kCaptures / "compressed.pcap").string(), "127.0.0.1:27017", tcp::CapSync)) {
    compressed.push_back(Summary(e));
  }
  const std::string from = " user=unknown_user from=127.0.0.1:39420";
  EXPECT_EQ(compressed, (std::vector<std::string>{
                            "query/select admin ismaster(client:{application:{name:?}, driver:{name:?, version:?}, os:{type:?, name:?, architecture:?, version:?}}, compression:?) rows=1 err= warn=0" + from,
                            "query/select admin whatsmyuri() rows=1 err= warn=0" + from,
                            "query/select admin buildinfo() rows=1 err= warn=0" + from,
                            "query/insert mongotape test.insert(documents:?, ordered:?) rows=1 err= warn=0" + from,
                            "query/select mongotape test.count(query:{}, fields:{}) rows=1 err= warn=0" + from,
                            // An update's family shows its first statement's shape.
                            "query/update mongotape test.update(ordered:?, updates:{multi:?, q:{a:?}, u:{$set:{b:?}}, upsert:?}) rows=1 err= warn=0" + from,
                        }));
  // A duplicate key reported in writeErrors of an ok reply is an error.
  auto dup = Decode((kCaptures / "mongodb_insert_duplicate_key.pcap").string(), "127.0.0.1:27018,127.0.0.1:27017",
                    tcp::CapSync);
  ASSERT_EQ(dup.size(), 3u);
  EXPECT_EQ(dup[0]->errors, "11000");
  EXPECT_EQ(dup[1]->errors, "11000");
  auto more = Decode((kCaptures / "mongodb_more_rows.pcap").string(), "127.0.0.1:27017", tcp::CapAsync);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]->affectedRows, 101u);
  auto sa = Decode((kCaptures / "mongodb-sa-sa-1.pcap").string(), "192.168.2.2:27017", tcp::CapSync);
  ASSERT_EQ(sa.size(), 4u);
  std::vector<std::string> got;
  for (auto& e : sa) got.push_back(Summary(e));
  EXPECT_EQ(got, (std::vector<std::string>{
                     // Both fail with ok: 0 and no code (this server predates codes).
                     "query/select admin whatsmyuri() rows=1 err=NOCODE warn=0 user=unknown_user from=192.168.2.7:48879",
                     "query/select test getnonce() rows=1 err= warn=0 user=unknown_user from=192.168.2.7:48879",
                     "query/select test authenticate(user:?, nonce:?, key:?) rows=1 err= warn=0 user=unknown_user from=192.168.2.7:48879",
                     "query/select admin replsetgetstatus(forshell:?) rows=1 err=NOCODE warn=0 user=sa from=192.168.2.7:48879",
                 }));
}

}  // namespace
}  // namespace qv::mongo
