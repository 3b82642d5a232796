// The connection state machine driven through the TCP ordering layer.
#include "mongo/session/state.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mongo/digest.h"
#include "support/bson_builder.h"
#include "tcp/connection.h"
#include "mongo/conn_driver.h"
#include "support/wire_builder.h"

namespace qv::mongo {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Ev = std::shared_ptr<MongoQueryEvent>;
using testing::Conn;

TEST(State, FindGetMoreAndCursors) {
  Conn k;
  k.Req(OpQuery(1, "shop.users", Doc().Str("name", "x")));
  std::vector<Bytes> docs(101, Doc().Int32("i", 1));
  k.Rsp(OpReply(50, 1, docs, 0, 42));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Action(), "query");
  EXPECT_EQ(e[0]->Verb(), "select");
  EXPECT_EQ(e[0]->database, "shop");
  EXPECT_EQ(e[0]->digest, "users.find(name:?)");
  EXPECT_EQ(e[0]->query, IDFromString("users.find(name:?)"));
  EXPECT_EQ(e[0]->affectedRows, 101u);
  EXPECT_EQ(e[0]->user, kUnknownUser);
  EXPECT_EQ(e[0]->duration, std::chrono::milliseconds(1));
  EXPECT_EQ(e[0]->Text(), "{\"name\":\"x\"}");
  ASSERT_TRUE(k.S().Cursors());
  EXPECT_EQ(k.S().Cursors()->at(42).digest, "users.find(name:?)");

  k.Req(OpGetMore(2, "shop.users", 42));
  k.Rsp(OpReply(51, 2, {Doc()}, 0, 0));
  e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Action(), "execute");
  EXPECT_EQ(e[0]->database, "shop.users");
  EXPECT_EQ(e[0]->digest, "users.find(name:?)");
  EXPECT_EQ(e[0]->query, IDFromString("users.find(name:?)"));
  EXPECT_TRUE(e[0]->TextIsEmpty());
  EXPECT_EQ(k.S().Cursors()->count(42), 0u);

  k.Req(OpGetMore(3, "shop.users", 77));
  k.Rsp(OpReply(52, 3, {}, 1));
  e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->digest, "shop.users.find(unknown args)");
}

TEST(State, WritesAndGetLastError) {
  Conn k;
  // Insert followed by getlasterror (request 7) in the same data.
  Bytes data = OpInsert(6, "shop.users", Doc().Int32("_id", 1));
  Append(data, OpQuery(7, "shop.$cmd", Doc().Int32("getlasterror", 1)));
  k.Req(data);
  EXPECT_TRUE(k.Events().empty());
  EXPECT_EQ(k.S().GetPendingCount(), 1u);
  k.Rsp(OpReply(60, 7, {Doc().Str("$err", "E11000 duplicate key").Int32("code", 11000)}, 2));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Verb(), "insert");
  EXPECT_EQ(e[0]->digest, "insert");
  EXPECT_EQ(e[0]->errors, "11000");
  EXPECT_EQ(e[0]->database, "shop.users");

  // An update without getlasterror: its event goes out with duration 0 once
  // the next request shows no getlasterror followed it (or at the end).
  Conn u;
  u.Req(OpUpdate(8, "shop.users", Doc().Int32("a", 1), Doc().Sub("$set", Doc().Int32("b", 2))));
  EXPECT_TRUE(u.Events().empty());
  u.S().OnClear();
  e = u.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->digest, "update where [a] set [?]");
  EXPECT_EQ(e[0]->Error(), "");
  EXPECT_EQ(e[0]->Warnings(), 0u);
  EXPECT_EQ(e[0]->AffectedRows(), 0u);
  EXPECT_EQ(e[0]->GetDuration(), Duration(0));

  Conn d;
  Bytes dk = OpDelete(9, "shop.users", Doc().Int32("x", 1), 1);
  Append(dk, OpKillCursors(10, {1, 2, 3}));
  d.Req(dk);
  e = d.Events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]->digest, "delete where [x] limit 1");
  EXPECT_EQ(e[1]->digest, "kill cursors");
  EXPECT_EQ(e[1]->Action(), "close");
  EXPECT_EQ(e[1]->affectedRows, 3u);
  EXPECT_EQ(e[1]->database, "");
}

// A legacy write's getlasterror reply is its outcome: err and code its
// error (with codeName), n (nInserted, upserted) its rows, wnote and jnote
// warnings. A server's getlasterror says n: 0 of every insert: a
// successful insert's rows are its documents.
TEST(State, GetLastErrorIsTheOutcomeOfTheWriteBeforeIt) {
  std::vector<Bytes> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(Doc().Int32("_id", i));
  auto gle = [] { return OpQuery(7, "shop.$cmd", Doc().Int32("getlasterror", 1)); };
  struct Case {
    const char* name;
    Bytes write;
    Doc reply;
    std::string errors, errorName;
    uint64_t rows;
    uint32_t warnings;
  };
  const Case cases[] = {
      {"a duplicate key", OpInsert(6, "shop.users", Doc().Int32("_id", 1)),
       Doc().Int32("n", 0).Str("err", "E11000 duplicate key error").Int32("code", 11000)
           .Str("codeName", "DuplicateKey").Double("ok", 1),
       "11000", "DuplicateKey", 0, 0},
      {"an error without a code", OpInsert(6, "shop.users", Doc().Int32("_id", 1)),
       Doc().Int32("n", 0).Str("err", "something failed").Double("ok", 1), "NOCODE", "", 0, 0},
      {"40 documents inserted", OpInsert(6, "shop.users", forty), Doc().Int32("n", 0).Null("err").Double("ok", 1),
       "", "", 40, 0},
      {"nInserted", OpInsert(6, "shop.users", forty),
       Doc().Int32("n", 0).Int32("nInserted", 39).Null("err").Double("ok", 1), "", "", 39, 0},
      {"an update of 20", OpUpdate(6, "shop.users", Doc().Int32("a", 1), Doc().Sub("$set", Doc().Int32("b", 2)), 2),
       Doc().Int32("n", 20).Bool("updatedExisting", true).Null("err").Double("ok", 1), "", "", 20, 0},
      {"an upsert", OpUpdate(6, "shop.users", Doc().Int32("a", 1), Doc().Int32("b", 2), 1),
       Doc().Int32("n", 1).Int32("upserted", 77).Null("err").Double("ok", 1), "", "", 1, 0},
      {"a delete of 3 with notes", OpDelete(6, "shop.users", Doc().Int32("x", 1)),
       Doc().Int32("n", 3).Null("err").Str("wnote", "no replication").Str("jnote", "no journal").Double("ok", 1),
       "", "", 3, 2},
  };
  for (const Case& c : cases) {
    Conn k;
    Bytes data = c.write;
    Append(data, gle());
    k.Req(data);
    k.Rsp(OpReply(60, 7, {c.reply}));
    auto e = k.Events();
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(e[0]->errors, c.errors) << c.name;
    EXPECT_EQ(e[0]->errorName, c.errorName) << c.name;
    EXPECT_EQ(e[0]->affectedRows, c.rows) << c.name;
    EXPECT_EQ(e[0]->warnings, c.warnings) << c.name;
  }
}

// A legacy query with the Exhaust flag is answered by a stream of replies,
// each answering the one before; each batch after the first is an event of
// the query's family (executed, as a getMore is), the last one's closed
// cursor forgotten.
TEST(State, ALegacyExhaustQueryKeepsEveryBatch) {
  Conn k;
  tcp::StreamCounters counters;
  k.S().counters = &counters;
  constexpr int32_t kExhaust = 0x40;
  k.Req(OpQuery(1, "shop.people", Doc().Sub("age", Doc().Int32("$gt", 1)), kExhaust, 0, 5));
  std::vector<Bytes> five(5, Doc().Int32("age", 40));
  int32_t id = 100, to = 1;
  for (int batch = 0; batch < 8; ++batch) {
    const bool last = batch == 7;
    k.Rsp(OpReply(id, to, last ? std::vector<Bytes>(5, Doc()) : five, 0, last ? 0 : 4242));
    to = id++;
  }
  auto e = k.Events();
  ASSERT_EQ(e.size(), 8u);
  uint64_t rows = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i]->digest, "people.find(age:{$gt:?})") << i;
    EXPECT_EQ(e[i]->Action(), i == 0 ? "query" : "execute") << i;
    EXPECT_EQ(e[i]->Verb(), "select") << i;
    rows += e[i]->affectedRows;
  }
  EXPECT_EQ(rows, 40u);
  EXPECT_EQ(counters.unmatchedReplies.load(), 0u);
  ASSERT_TRUE(k.S().Cursors());
  EXPECT_EQ(k.S().Cursors()->count(4242), 0u);
  // A query without the flag is answered once: a second reply is unmatched.
  k.Req(OpQuery(2, "shop.people", Doc().Int32("age", 1), 0, 0, 5));
  k.Rsp(OpReply(200, 2, five, 0, 4343));
  k.Rsp(OpReply(201, 200, five, 0, 4343));
  EXPECT_EQ(k.Events().size(), 1u);
  EXPECT_EQ(counters.unmatchedReplies.load(), 1u);
}

// A request in two segments is decoded when its second arrives; a reply to
// an earlier request that arrives in between is decoded too (pipelining).
TEST(State, SplitRequestAndAnEarlierReplyBetweenItsSegments) {
  Conn k;
  k.Req(OpQuery(1, "shop.users", Doc().Str("a", "1")));
  Bytes q = OpQuery(2, "shop.users", Doc().Str("name", std::string(200, 'n')));
  Bytes first(q.begin(), q.begin() + 30), rest(q.begin() + 30, q.end());
  k.Req(first);
  EXPECT_EQ(k.S().GetState(), ST_REQ_PROCESSING);
  k.Rsp(OpReply(50, 1, {Doc()}));
  EXPECT_EQ(k.Events().size(), 1u);
  k.Req(rest);
  EXPECT_EQ(k.S().GetState(), ST_REQ_PROCESSED);
  EXPECT_EQ(k.S().GetPendingCount(), 1u);
  k.Rsp(OpReply(51, 2, {Doc(), Doc()}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->affectedRows, 2u);
  EXPECT_EQ(e[0]->digest, "users.find(name:?)");
}

// A write whose getlasterror comes in a later segment still waits for it.
TEST(State, GetLastErrorInTheNextSegment) {
  Conn k;
  k.Req(OpInsert(6, "shop.users", Doc().Int32("_id", 1)));
  EXPECT_TRUE(k.Events().empty());
  k.Req(OpQuery(7, "shop.$cmd", Doc().Int32("getlasterror", 1)));
  EXPECT_EQ(k.S().GetPendingCount(), 1u);
  k.Rsp(OpReply(60, 7, {Doc().Int32("ok", 1).Int32("n", 0)}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Verb(), "insert");
  EXPECT_GT(e[0]->duration, Duration(0));
  // A write followed by anything else is emitted then, without a reply.
  k.Req(OpInsert(8, "shop.users", Doc().Int32("_id", 2)));
  k.Req(OpQuery(9, "shop.users", Doc()));
  e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Verb(), "insert");
  EXPECT_EQ(e[0]->duration, Duration(0));
}

TEST(State, PendingTableBound) {
  Conn k;
  Bytes data;
  for (int i = 1; i <= 33; ++i) Append(data, OpQuery(i, "shop.users", Doc().Int32("i", i)));
  k.Req(data);
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);  // the oldest makes room for the 33rd
  EXPECT_EQ(k.S().GetPendingCount(), 32u);
}

// A reply that answers nothing pending is skipped and counted; the requests
// still waiting keep waiting. A reply to a later request makes the earlier
// ones overdue: they are emitted without a duration.
TEST(State, UnmatchedRepliesAndOverdueRequests) {
  Conn k;
  tcp::StreamCounters counters;
  k.S().counters = &counters;
  Bytes ten;
  for (int i = 1; i <= 10; ++i) Append(ten, OpQuery(i, "shop.users", Doc().Int32("i", i)));
  k.Req(ten);
  k.Rsp(OpReply(100, 99, {Doc()}));
  EXPECT_EQ(counters.unmatchedReplies.load(), 1u);
  EXPECT_EQ(counters.corrupted.load(), 0u);
  EXPECT_EQ(k.S().GetPendingCount(), 10u);
  EXPECT_TRUE(k.Events().empty());
  k.Rsp(OpReply(101, 1, {Doc()}));
  k.Rsp(OpReply(102, 4, {Doc()}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 4u);  // 1 answered; 2 and 3 overdue; 4 answered
  EXPECT_GT(e[0]->duration, Duration(0));
  EXPECT_EQ(e[1]->duration, Duration(0));
  EXPECT_EQ(e[2]->duration, Duration(0));
  EXPECT_GT(e[3]->duration, Duration(0));
  EXPECT_EQ(k.S().GetPendingCount(), 6u);
  k.S().OnClear();
  EXPECT_EQ(k.Events().size(), 6u);
}

TEST(State, HttpOnTheDriverPort) {
  Conn k;
  std::string get = "GET / HTTP/1.1\r\nHost: db\r\n\r\n";
  k.Req(Bytes(get.begin(), get.end()));
  EXPECT_EQ(k.S().GetState(), ST_NUKED);
  EXPECT_TRUE(k.Events().empty());
  std::string answer = "HTTP/1.0 200 OK\r\n\r\nYou are trying to access MongoDB";
  k.Rsp(Bytes(answer.begin(), answer.end()));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->Database(), "unknown_database");
  EXPECT_EQ(e[0]->User(), "unknown_user");
  EXPECT_EQ(e[0]->Action(), "query");
  EXPECT_EQ(e[0]->Verb(), "invalid");
  EXPECT_EQ(e[0]->Error(), "HTTP_TO_NATIVE_PORT");
  EXPECT_EQ(e[0]->Digest(), "http detected in native driver port");
  EXPECT_EQ(e[0]->QueryID(), IDFromString("http detected in native driver port"));
  EXPECT_EQ(e[0]->Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: db");
  EXPECT_FALSE(e[0]->TextIsEmpty());
  k.Req(OpQuery(1, "shop.users", Doc()));
  k.Rsp(OpReply(2, 1, {Doc()}));
  EXPECT_TRUE(k.Events().empty());
  k.S().OnClear();
  EXPECT_EQ(k.S().GetState(), ST_INIT);
}

// TLS on the driver port: the connection is counted once as encrypted and
// ignored, never taken for corrupt messages; a message header whose first
// bytes happen to read like a record's is still a message.
TEST(State, TlsRecordsAreCountedNotCorrupt) {
  struct Case {
    const char* name;
    Bytes head;
    bool tls;
  };
  // A ClientHello's record header, then handshake bytes.
  Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0x5a, 0x11, 0x22, 0x33, 0x44};
  // Application data, as a connection first seen mid-stream shows it.
  Bytes data = {0x17, 0x03, 0x03, 0x00, 0x45, 0x9b, 0x07, 0xe1, 0x20, 0x31, 0x88, 0xaa, 0xfe, 0x10, 0x20, 0x30};
  // An OP_MSG header of length 0x??010316 (the same first three bytes).
  Bytes msg = {0x16, 0x03, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xdd, 0x07, 0, 0};
  for (const Case& c : {Case{"client hello", hello, true}, Case{"application data", data, true},
                        Case{"message header", msg, false}}) {
    EXPECT_EQ(LooksLikeTlsRecord(c.head.data()), c.tls) << c.name;
  }
  Conn k;
  Bytes first = hello;
  first.resize(300, 0x42);
  k.Req(first, 2);
  k.Rsp(Bytes(200, 0x17));
  k.Req(Bytes(100, 0x17));
  EXPECT_EQ(k.S().GetState(), ST_NUKED_DONE);
  EXPECT_TRUE(k.Events().empty());
  auto& n = *k.S().counters;
  EXPECT_EQ(n.tlsConnections.load(), 1u);
  EXPECT_EQ(n.corrupted.load(), 0u);
  // A new connection on the same key is MongoDB again.
  k.S().OnClear();
  k.Req(OpQuery(1, "shop.users", Doc()));
  k.Rsp(OpReply(2, 1, {Doc()}));
  EXPECT_EQ(k.Events().size(), 1u);
}

TEST(State, AuthenticationAndWarnings) {
  Conn k;
  k.Req(OpQuery(1, "admin.$cmd", Doc().Int32("authenticate", 1).Str("user", " bob ").Str("key", "k")));
  k.Rsp(OpReply(2, 1, {Doc().Int32("ok", 0).Str("errmsg", "auth failed")}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  // A command that failed (ok: 0) is an error, here without a code.
  EXPECT_EQ(e[0]->errors, "NOCODE");
  EXPECT_EQ(e[0]->warnings, 0u);
  EXPECT_EQ(k.S().User(), kUnknownUser);
  k.Req(OpQuery(3, "admin.$cmd", Doc().Int32("authenticate", 1).Str("user", " bob ").Str("key", "k")));
  k.Rsp(OpReply(4, 3, {Doc().Int32("ok", 1)}));
  k.Events();
  EXPECT_EQ(k.S().User(), "bob");
  k.Req(OpQuery(5, "admin.$cmd", Doc().Int32("replSetGetStatus", 1)));
  k.Rsp(OpReply(6, 5, {Doc().Int32("ok", 0).Str("errmsg", "not running with --replSet")}));
  k.Req(OpQuery(7, "admin.$cmd", Doc().Int32("ping", 1)));
  k.Rsp(OpReply(8, 7, {Doc().Int32("ok", 1).Str("errmsg", "x")}));
  e = k.Events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]->errors, "NOCODE");
  EXPECT_EQ(e[0]->warnings, 0u);
  // An errmsg beside ok: 1 is a warning.
  EXPECT_EQ(e[1]->errors, "");
  EXPECT_EQ(e[1]->warnings, 1u);
  EXPECT_EQ(e[1]->user, "bob");
}

// A query on a decimal field is decoded like any other (it marked the
// exchange corrupted once).
TEST(State, Decimal128InAQuery) {
  Conn k;
  Bytes dec = {0xD2, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x30};  // 1.234
  k.Req(OpQuery(1, "shop.items", Doc().Raw(0x13, "price", dec)));
  k.Rsp(OpReply(2, 1, {Doc().Raw(0x13, "price", dec)}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->digest, "items.find(price:?)");
  EXPECT_EQ(e[0]->affectedRows, 1u);
  EXPECT_EQ(e[0]->Text(), R"({"price":{"$numberDecimal":"1.234"}})");
}

// A find's id is its whole digest's however shapes and namespaces
// interleave: a few shapes each on several collections, one collection in
// two databases, whole namespaces (admin, system) and a selector now and
// then; then more shapes than a thread keeps, so that kept texts are dropped
// and made again, and more pairs of shape and namespace than the table of
// find ids starts with, seen again after it has grown.
TEST(State, FindIdsFollowShapeAndNamespace) {
  const std::string nss[] = {"shop.users", "shop.orders", "bank.users", "admin.users",
                             "shop.system.js"};
  auto letters = [](size_t n) {
    std::string s;
    do {
      s += static_cast<char>('a' + n % 26);
      n /= 26;
    } while (n);
    return s;
  };
  Conn k;
  int32_t id = 1;
  std::set<std::string> digests;
  auto run = [&](const std::string& ns, const std::string& field, bool selector) {
    const Bytes sel = selector ? Bytes(Doc().Int32("a", 1)) : Bytes{};
    k.Req(OpQuery(id, ns, Doc().Int32(field, 1), 0, 0, 0, sel));
    k.Rsp(OpReply(id + 1, id, {Doc()}));
    id += 2;
    auto e = k.Events();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0]->query, IDFromString(e[0]->digest)) << e[0]->digest;
    digests.insert(e[0]->digest);
  };
  for (size_t i = 0; i < 300; ++i) run(nss[i % 5], "f" + letters(i % 3), i % 7 == 3);
  // Four prefixes (shop.users and bank.users share one) by three shapes,
  // each also with a selector.
  EXPECT_EQ(digests.size(), 4u * 3 * 2);
  for (size_t i = 0; i < 6000; ++i) run(nss[(i / 5000 + i) % 5], "f" + letters(i % 5000), false);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < 3000; ++i) run(nss[i % 4], "g" + letters(i % 1000), false);
  }
  // More pairs than the largest table keeps: it is emptied and fills again.
  for (size_t i = 0; i < 27000; ++i) run(nss[i % 4], "h" + letters(i % 6750), false);
  for (size_t i = 0; i < 2000; ++i) run(nss[i % 4], "h" + letters(i % 500), false);
  EXPECT_TRUE(digests.count("users.find(fa:?)"));
  EXPECT_TRUE(digests.count("admin.users.find(fb:?)"));
  EXPECT_TRUE(digests.count("shop.system.js.find(fc:?)"));
}

// With an EventBatch on the thread, events wait for a full group, a Flush
// or the batch's end, and keep their order; without one they go at once.
// Another thread's events are not held by this thread's batch.
TEST(State, EventBatchHoldsEventsUntilAGroupOrAFlush) {
  Conn k;
  int32_t id = 1;
  std::vector<int32_t> sent;
  auto pair = [&] {
    k.Req(OpQuery(id, "shop.users", Doc().Int32("n", id)));
    k.Rsp(OpReply(id + 1, id, {Doc()}));
    sent.push_back(id);
    id += 2;
  };
  std::vector<Ev> got;
  auto take = [&] {
    auto es = k.Events();
    got.insert(got.end(), es.begin(), es.end());
    return es.size();
  };
  pair();
  EXPECT_EQ(take(), 1u);  // no batch: at once
  {
    EventBatch batch;
    pair();
    pair();
    EXPECT_EQ(take(), 0u);
    EventBatch::Flush();
    EXPECT_EQ(take(), 2u);
    for (size_t i = 0; i < EventBatch::kEvents + 3; ++i) pair();
    EXPECT_EQ(take(), EventBatch::kEvents);  // one full group
    // A connection decoded on another thread hands its events over at once.
    std::thread([] {
      Conn other;
      other.Req(OpQuery(1, "shop.x", Doc().Int32("a", 1)));
      other.Rsp(OpReply(2, 1, {Doc()}));
      EXPECT_EQ(other.Events().size(), 1u);
    }).join();
    EXPECT_EQ(take(), 0u);
  }
  EXPECT_EQ(take(), 3u);  // the rest at the batch's end
  pair();
  EXPECT_EQ(take(), 1u);  // and at once again after it
  ASSERT_EQ(got.size(), sent.size());
  // In the order they were made: each event's time is later than the last.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LT(got[i - 1]->GetTimestamp(), got[i]->GetTimestamp()) << i;
  }
  // A closed queue: Flush raises, the batch's end does not.
  {
    EventBatch batch;
    pair();
    k.q.Close();
    EXPECT_THROW(EventBatch::Flush(), ChannelFault);
    pair();
  }
}

TEST(State, CursorLruKeeps256) {
  Conn k;
  for (int i = 1; i <= 300; ++i) {
    k.Req(OpQuery(i, "shop.users", Doc().Int32("i", i)));
    k.Rsp(OpReply(1000 + i, i, {Doc()}, 0, 100000 + i));
  }
  EXPECT_EQ(k.Events().size(), 300u);
  EXPECT_EQ(k.S().Cursors()->size(), 256u);
  EXPECT_EQ(k.S().Cursors()->count(100001), 0u);
  EXPECT_EQ(k.S().Cursors()->count(100300), 1u);
}

TEST(State, PlausibleHeaders) {
  struct Case {
    const char* name;
    Bytes head;
    bool request, plausible;
  };
  auto header = [](int32_t len, int32_t rspTo, int32_t op) {
    Bytes h;
    for (int32_t v : {len, 7, rspTo, op}) PutI32(h, v);
    return h;
  };
  const Case cases[] = {
      {"an OP_MSG request", header(200, 0, 2013), true, true},
      {"an OP_MSG reply", header(200, 7, 2013), false, true},
      {"a request that answers something", header(200, 3, 2013), true, false},
      {"a reply that answers nothing", header(200, 0, 2013), false, false},
      {"OP_QUERY", header(60, 0, 2004), true, true},
      {"OP_REPLY towards the server", header(60, 0, 1), true, false},
      {"OP_REPLY", header(60, 9, 1), false, true},
      {"OP_COMPRESSED", header(40, 0, 2012), true, true},
      {"an unknown opcode", header(200, 0, 2099), true, false},
      {"shorter than a header and a section", header(20, 0, 2013), true, false},
      {"longer than the wire allows", header(48000001, 0, 2013), true, false},
      {"an OP_MSG body's first bytes", {0, 0, 0, 0, 0, 0x40, 0, 0, 0, 2, 'f', 'i', 'n', 'd', 0, 6}, true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlausibleHeader(c.head.data(), c.request), c.plausible) << c.name;
}

// A direction joined mid-stream, or after lost bytes, is read again from
// the first segment that starts with a plausible header; what comes before
// is lost (gap_bytes), not corrupt. Servers that read a message's header
// and body in calls of their own, and those that read whole messages, both
// give segments that start at messages.
TEST(State, JoinedMidStreamReadsFromTheFirstSegmentThatStartsAMessage) {
  using Parts = std::vector<Bytes>;
  auto find = [](int32_t id, size_t pad) {
    return WireOpMsg(id, 0, 0, Doc().Str("find", "people").Sub("filter", Doc().Int32("i", id))
                                   .Str("pad", std::string(pad, 'p')).Str("$db", "shop"));
  };
  auto reply = [](int32_t id, int32_t to) {
    return WireOpMsg(id, to, 0, Doc().Sub("cursor", Doc().Array("firstBatch", Doc().Sub("0", Doc().Int32("i", to)))
                                                      .Int64("id", 0).Str("ns", "shop.people"))
                                    .Double("ok", 1));
  };
  auto headerAndBody = [](const Bytes& m) {
    return Parts{Bytes(m.begin(), m.begin() + 16), Bytes(m.begin() + 16, m.end())};
  };
  struct Case {
    const char* name;
    bool split;       // header and body in segments of their own
    size_t lostHead;  // bytes of the first request before the first segment seen
  };
  for (const Case& c : {Case{"header and body apart, joined at a body", true, 16},
                        Case{"whole messages, joined inside one", false, 40}}) {
    SCOPED_TRACE(c.name);
    Conn k;
    tcp::StreamCounters counters;
    k.S().counters = &counters;
    for (int32_t i = 1; i <= 4; ++i) {
      Bytes q = find(i, 100 * i), r = reply(100 + i, i);
      Parts qs = c.split ? headerAndBody(q) : Parts{q};
      if (i == 1) {
        // The first segment seen starts lostHead bytes into the request.
        qs = {Bytes(q.begin() + static_cast<long>(c.lostHead), q.end())};
        k.cseq += static_cast<uint32_t>(c.lostHead);
      }
      k.Segments(true, qs);
      k.Segments(false, c.split ? headerAndBody(r) : Parts{r});
    }
    auto e = k.Events();
    ASSERT_EQ(e.size(), 3u);
    for (size_t j = 0; j < e.size(); ++j) EXPECT_EQ(e[j]->affectedRows, 1u);
    EXPECT_EQ(counters.gapBytes.load(), find(1, 100).size() - c.lostHead);
    EXPECT_EQ(counters.unmatchedReplies.load(), 1u);  // the first request's reply
    EXPECT_EQ(counters.corrupted.load(), 0u);
  }

  // Lost bytes inside a body: the rest of it is passed over, the next
  // message is read.
  {
    Conn k;
    tcp::StreamCounters counters;
    k.S().counters = &counters;
    k.Syn();
    k.Segments(true, headerAndBody(find(1, 10)));
    k.Segments(false, headerAndBody(reply(101, 1)));
    Bytes q2 = find(2, 300);
    k.Segments(true, {Bytes(q2.begin(), q2.begin() + 16)});
    k.Lose(true, 100);
    k.Segments(true, {Bytes(q2.begin() + 116, q2.end())});
    k.Segments(false, headerAndBody(reply(102, 2)));
    k.Segments(true, headerAndBody(find(3, 20)));
    k.Segments(false, headerAndBody(reply(103, 3)));
    auto e = k.Events();
    ASSERT_EQ(e.size(), 2u);
    // The loss and the rest of its message; the header buffered before it
    // was captured, and is dropped.
    EXPECT_EQ(counters.gapBytes.load(), q2.size() - 16);
    EXPECT_EQ(counters.droppedBytes.load(), 16u);
    EXPECT_EQ(counters.corrupted.load(), 0u);
  }

  // Where the start was seen, bytes that are no message are corrupt.
  {
    Conn k;
    tcp::StreamCounters counters;
    k.S().counters = &counters;
    k.Syn();
    k.Segments(true, {Bytes(40, 0x55), Bytes(40, 0x66)});
    EXPECT_EQ(counters.corrupted.load(), 1u);
    EXPECT_EQ(counters.gapBytes.load(), 0u);
  }
}

TEST(Event, SlowFlagAndTextRenderedOnce) {
  MongoQueryEvent e;
  e.duration = std::chrono::seconds(1);
  EXPECT_FALSE(e.SlowQueryFlag());
  e.duration += Duration(1);
  EXPECT_TRUE(e.SlowQueryFlag());
  auto raw = Doc().Int32("a", 1).Bytes_();
  e.uncookedText = std::string(raw.begin(), raw.end());
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_EQ(e.Text(), "{\"a\":1}");
  EXPECT_FALSE(e.uncookedText);
  EXPECT_EQ(e.Text(), "{\"a\":1}");
  MongoQueryEvent big;
  big.uncookedText = std::string();  // over the sample length
  EXPECT_FALSE(big.TextIsEmpty());
  EXPECT_EQ(big.Text(), "");
}

}  // namespace
}  // namespace qv::mongo
