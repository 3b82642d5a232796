// The project's own captures of real drivers (the MongoDB Node.js driver 2.2.36
// on legacy opcodes, tests/data/driver/make_capture.sh; the Node.js driver 6.22
// and pymongo on OP_MSG and OP_COMPRESSED, make_modern_capture.sh) decode to
// exactly the events their workloads imply, in every capture mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "mongo/decode_capture.h"
#include "tcp/sniffer.h"

namespace qv::mongo {
namespace {

std::vector<std::string> Decode(tcp::CapSyncMode mode) {
  std::string path = std::string(QV_SOURCE_DIR) + "/tests/data/driver/legacy_driver.pcap";
  auto events = DecodeCapture(path, "127.0.0.1:27117", mode);
  // Per connection (in order of their client endpoints), consecutive equal
  // events are counted on one line.
  std::map<std::string, std::vector<std::string>> perConn;
  for (auto& e : events) {
    auto& v = *e;
    perConn[v.Origin()].push_back(v.Action() + "/" + v.Verb() + " db=" + v.Database() + " " +
                                  v.Digest() + " err=" + v.Error() + " warn=" +
                                  std::to_string(v.Warnings()) + " rows=" +
                                  std::to_string(v.AffectedRows()) + " user=" + v.User());
  }
  std::vector<std::string> out;
  for (auto& [origin, lines] : perConn) {
    for (size_t i = 0; i < lines.size();) {
      size_t j = i;
      while (j < lines.size() && lines[j] == lines[i]) ++j;
      out.push_back(std::to_string(j - i) + " " + lines[i]);
      i = j;
    }
  }
  return out;
}

TEST(DriverCapture, WorkloadEvents) {
  const std::string ismaster =
      "query/select db=admin ismaster(client:{driver:{name:?, version:?}, os:{type:?, name:?, "
      "architecture:?, version:?}, platform:?}) err= warn=0 rows=1 user=unknown_user";
  std::vector<std::string> want = {
      // A wrong password, then the right one.
      "1 " + ismaster,
      "1 query/select db=shop getnonce() err= warn=0 rows=1 user=unknown_user",
      // A refused login (ok: 0, code 18) and an unknown command (59) are errors.
      "1 query/select db=shop authenticate(user:?, nonce:?, key:?) err=18 warn=0 rows=1 user=unknown_user",
      "1 " + ismaster,
      "1 query/select db=shop getnonce() err= warn=0 rows=1 user=unknown_user",
      "1 query/select db=shop authenticate(user:?, nonce:?, key:?) err= warn=0 rows=1 user=unknown_user",
      // Two inserts (one of 100 KB), a duplicate key and 30 more, each
      // completed by its getlasterror, which tells the duplicate key.
      "2 query/insert db=shop.users insert err= warn=0 rows=1 user=alice",
      "1 query/insert db=shop.users insert err=11000 warn=0 rows=0 user=alice",
      "30 query/insert db=shop.users insert err= warn=0 rows=1 user=alice",
      // A find in batches of 5: 32 documents.
      "1 query/select db=shop users.find(age:{$gt:?}) err= warn=0 rows=5 user=alice",
      "5 execute/select db=shop.users users.find(age:{$gt:?}) err= warn=0 rows=5 user=alice",
      "1 execute/select db=shop.users users.find(age:{$gt:?}) err= warn=0 rows=2 user=alice",
      // A cursor closed early.
      "1 query/select db=shop users.find() err= warn=0 rows=5 user=alice",
      "1 execute/select db=shop.users users.find() err= warn=0 rows=5 user=alice",
      "1 close/kill db= kill cursors err= warn=0 rows=1 user=alice",
      // A getMore on a cursor the server no longer has.
      "4 query/insert db=shop.expiring insert err= warn=0 rows=1 user=alice",
      "1 query/select db=shop expiring.find() err= warn=0 rows=2 user=alice",
      "1 execute/select db=shop.expiring expiring.find() err= warn=0 rows=0 user=alice",
      // A bad query operator: QueryFailure with code 2.
      "1 query/select db=shop users.find(age:{$bogus:?}) err=2 warn=0 rows=0 user=alice",
      // An update, an upsert, and one of 21 documents (getlasterror's n).
      "2 query/update db=shop.users update where [_id] set [?] err= warn=0 rows=1 user=alice",
      "1 query/update db=shop.users update where [age] set [?] err= warn=0 rows=21 user=alice",
      "1 query/select db=shop users.count(query:{age:{$gt:?}}) err= warn=0 rows=1 user=alice",
      "1 query/select db=shop users.distinct(key:?, query:{}) err= warn=0 rows=1 user=alice",
      "1 query/select db=shop users.aggregate(pipeline:{$match:{age:{$gt:?}}}) err= warn=0 rows=1 user=alice",
      "1 query/update db=shop users.findandmodify(new:?, query:{_id:?}, remove:?, update:?, upsert:?) err= warn=0 rows=1 user=alice",
      // An unknown command: its errmsg counts as a warning.
      "1 query/select db=shop frobnicate() err=59 warn=0 rows=1 user=alice",
      "1 query/delete db=shop.users delete where [_id] limit 1 err= warn=0 rows=1 user=alice",
      "1 query/delete db=shop.users delete where [age] err= warn=0 rows=9 user=alice",
  };
  for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
    EXPECT_EQ(Decode(mode), want) << "mode " << int(mode);
  }
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

// The pipelined recording (pipelined_client.js: hundreds of operations at
// once on two connections, Nagle on): every request the server logged comes
// out as an event of its kind, in every capture mode. Writes are completed by
// their getlasterror, which makes no event of its own.
TEST(DriverCapture, PipelinedWorkloadLosesNoOperation) {
  const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/data/driver/";
  std::ifstream log(dir + "pipelined_driver.oplog");
  std::map<std::string, size_t> want;
  for (std::string line; std::getline(log, line);) {
    std::string kind = line.substr(0, line.find(' '));
    if (line == "query shop.$cmd getlasterror") continue;
    if (kind == "query" && line.find(".$cmd ") != std::string::npos) kind = "command";
    want[kind]++;
  }
  ASSERT_EQ(want["insert"], 160u);
  for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
    auto events = DecodeCapture(dir + "pipelined_driver.pcap", "127.0.0.1:27117", mode);
    std::map<std::string, size_t> got;
    for (auto& e : events) {
      std::string kind = e->Verb();  // insert, update, delete
      if (e->Action() == "execute") kind = "getmore";
      if (e->Action() == "close") kind = "killcursors";
      if (e->Verb() == "select" && e->Action() == "query") {
        kind = e->Digest().find(".find(") != std::string::npos ? "query" : "command";
      }
      got[kind]++;
    }
    EXPECT_EQ(got, want) << "mode " << int(mode);
  }
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

// The command a modern event stands for: the word before its text's
// parenthesis (the collection dropped); a getMore comes out in its cursor's
// family, as an execution.
std::string CommandOf(const MongoQueryEvent& e) {
  if (e.Action() == "execute") return "getmore";
  std::string d = e.Digest();
  d = d.substr(0, d.find('('));
  return d.substr(d.rfind('.') + 1);
}

// The modern recording (make_modern_capture.sh: the Node.js driver 6.x,
// plain and with zlib, and pymongo with snappy and with zstd, against
// modern_server.py): every request the server logged, and every heartbeat
// it streamed, is one event of its command and database, in every capture
// mode.
TEST(DriverCapture, ModernWorkloadMatchesTheServerLog) {
  const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/data/driver/";
  std::ifstream log(dir + "modern_driver.oplog");
  std::map<std::string, size_t> want;
  for (std::string line; std::getline(log, line);) want[line]++;
  ASSERT_GT(want["shop insert"], 10u);
  for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
    auto events = DecodeCapture(dir + "modern_driver.pcap", "127.0.0.1:27117", mode);
    std::map<std::string, size_t> got;
    std::map<std::string, size_t> errors;
    std::set<std::string> users;
    size_t refused = 0, bigInserts = 0;
    for (auto& e : events) {
      got[e->Database() + " " + CommandOf(*e)]++;
      // Every operation after a login is the user's.
      if (e->Database() == "shop") {
        EXPECT_EQ(e->User(), "alice") << e->Digest();
      }
      if (CommandOf(*e) == "saslcontinue" && e->Error() == "18") ++refused;
      if (CommandOf(*e) == "insert" && (e->AffectedRows() == 2000 || e->AffectedRows() == 1000)) ++bigInserts;
      if (!e->Error().empty()) errors[CommandOf(*e) + " " + e->Error()]++;
      users.insert(e->User());
      const std::string text = e->Text();
      // No SCRAM proof, nonce or password leaves the agent.
      EXPECT_EQ(text.find("p="), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_EQ(got, want) << "mode " << int(mode);
    // Each client's duplicate key, and the unordered bulk writes' first
    // duplicate, are errors.
    EXPECT_EQ(errors["insert 11000"], 8u) << "mode " << int(mode);
    EXPECT_TRUE(users.count("alice")) << "mode " << int(mode);
    // One refused login per client; the large insertMany of each, its
    // documents in a sequence, counts them all.
    EXPECT_EQ(refused, 4u) << "mode " << int(mode);
    EXPECT_EQ(bigInserts, 4u) << "mode " << int(mode);
  }
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

// The Node.js driver's close(): endSessions, then its FIN, then the
// server's reply (held back 100 ms), then a RST. The reply is decoded and
// times its request; the failed commands are errors of their codes.
TEST(DriverCapture, RepliesAfterTheClientsFinAndFailedCommands) {
  const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/data/driver/";
  std::ifstream log(dir + "closing_driver.oplog");
  std::map<std::string, size_t> want;
  for (std::string line; std::getline(log, line);) want[line]++;
  ASSERT_EQ(want["admin endsessions"], 1u);
  for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
    DecodeLoss loss;
    auto events = DecodeCapture(dir + "closing_driver.pcap", "127.0.0.1:27117", mode, &loss);
    std::map<std::string, size_t> got;
    std::map<std::string, std::string> errors;
    for (auto& e : events) {
      got[e->Database() + " " + CommandOf(*e)]++;
      if (!e->Error().empty()) errors[CommandOf(*e)] = e->Error() + " " + std::string(e->ErrorName());
      if (CommandOf(*e) == "endsessions") {
        EXPECT_TRUE(e->HasDuration()) << "mode " << int(mode);
        EXPECT_GE(e->GetDuration(), std::chrono::milliseconds(100)) << "mode " << int(mode);
      }
    }
    EXPECT_EQ(got, want) << "mode " << int(mode);
    EXPECT_EQ(errors, (std::map<std::string, std::string>{{"aggregate", "40324 Location40324"},
                                                          {"drop", "26 NamespaceNotFound"},
                                                          {"frobnicate", "59 CommandNotFound"},
                                                          {"saslcontinue", "18 AuthenticationFailed"}}))
        << "mode " << int(mode);
    EXPECT_EQ(loss.unanswered, 0u) << "mode " << int(mode);
    EXPECT_EQ(loss.corrupted + loss.gapBytes + loss.droppedBytes + loss.truncatedBytes, 0u) << "mode " << int(mode);
  }
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

// One line per event kind: "<action>/<verb> <digest> rows=<n> err=<e>
// warn=<w>", counted; and the lines' operations against the server's log.
std::map<std::string, size_t> Lines(const std::vector<std::shared_ptr<MongoQueryEvent>>& events) {
  std::map<std::string, size_t> out;
  for (auto& e : events) {
    out[e->Action() + "/" + e->Verb() + " " + e->Digest() + " rows=" + std::to_string(e->AffectedRows()) +
        " err=" + e->Error() + " warn=" + std::to_string(e->Warnings())]++;
  }
  return out;
}

// Legacy clients other than the Node.js driver (make_legacy_capture.sh):
// pymongo's exhaust query keeps every batch the server streamed (each a
// reply to the one before); mgo's writes take their getlasterror's
// outcome: a 40-document insert's rows, a duplicate key's error, an update
// of 20, an upsert, the notes of j and w as warnings. Nothing is unmatched.
TEST(DriverCapture, LegacyExhaustAndGetLastErrorAsTheRepliesSay) {
  const std::string dir = std::string(QV_SOURCE_DIR) + "/tests/data/driver/";
  struct Case {
    const char* capture;
    std::map<std::string, size_t> want;
  };
  const std::string ismaster =
      "query/select ismaster(client:{driver:{name:?, version:?}, os:{type:?, name:?, architecture:?, "
      "version:?}, platform:?}";
  const Case cases[] = {
      {"legacy_exhaust",
       {{ismaster + ") rows=1 err= warn=0", 1},  // the monitor's, and the pool's
        {ismaster + ", compression:?) rows=1 err= warn=0", 1},
        {"query/insert people.insert(documents:?, ordered:?) rows=40 err= warn=0", 1},
        // The exhaust query: its first batch, then seven streamed.
        {"query/select people.find(age:{$gte:?}) rows=5 err= warn=0", 1},
        {"execute/select people.find(age:{$gte:?}) rows=5 err= warn=0", 7},
        // An ordinary query and its getMores.
        {"query/select people.find(age:{$lt:?}) rows=5 err= warn=0", 1},
        {"execute/select people.find(age:{$lt:?}) rows=5 err= warn=0", 1},
        {"execute/select people.find(age:{$lt:?}) rows=2 err= warn=0", 1}}},
      {"legacy_writes",
       {{"query/select getnonce() rows=1 err= warn=0", 1},
        {"query/select ismaster() rows=1 err= warn=0", 1},
        {"query/select ping() rows=1 err= warn=0", 1},
        {"query/insert insert rows=40 err= warn=0", 1},
        {"query/insert insert rows=0 err=11000 warn=0", 1},
        {"query/update update where [age] set [?] rows=20 err= warn=0", 1},
        {"query/update update where [_id] set [?] rows=1 err= warn=0", 1},
        {"query/insert insert rows=1 err= warn=1", 2},  // with j, with w: 2
        {"query/delete delete where [age] rows=10 err= warn=0", 1}}},
  };
  for (const Case& c : cases) {
    for (auto mode : {tcp::CapSync, tcp::CapAsync}) {
      DecodeLoss loss;
      auto events = DecodeCapture(dir + c.capture + ".pcap", "127.0.0.1:27117", mode, &loss);
      EXPECT_EQ(Lines(events), c.want) << c.capture << " mode " << int(mode);
      EXPECT_EQ(loss.unmatchedReplies, 0u) << c.capture;
      EXPECT_EQ(loss.corrupted, 0u) << c.capture;
      // Every request the server logged is an event, but the getlasterror
      // queries, which their writes take over, and the exhaust query's
      // streamed batches, which have no request of their own.
      std::ifstream log(dir + c.capture + ".oplog");
      size_t requests = 0, gle = 0;
      for (std::string line; std::getline(log, line);) {
        ++requests;
        gle += line.find("getlasterror") != std::string::npos;
      }
      size_t streamed = std::string(c.capture) == "legacy_exhaust" ? 7 : 0;
      EXPECT_EQ(events.size(), requests - gle + streamed) << c.capture;
    }
  }
}

}  // namespace
}  // namespace qv::mongo
