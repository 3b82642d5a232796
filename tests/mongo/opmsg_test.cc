// Command-era traffic through the connection state: OP_MSG, OP_COMPRESSED
// and OP_COMMAND give the events the same commands give over OP_QUERY.
#include <gtest/gtest.h>

#include "mongo/conn_driver.h"
#include "mongo/digest.h"
#include "support/wire_builder.h"

namespace qv::mongo {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using testing::Conn;
using testing::Ev;

// What drivers add to every command since sessions came (3.6).
Doc WithSession(Doc d, const std::string& db) {
  return d.Sub("lsid", Doc().Bin("id", 4, Bytes(16, 7)))
      .Sub("$clusterTime",
           Doc().Int64("clusterTime", 1).Sub("signature", Doc().Bin("hash", 0, Bytes(20, 1))))
      .Int64("txnNumber", 3)
      .Sub("$readPreference", Doc().Str("mode", "primary"))
      .Str("apiVersion", "1")
      .Sub("writeConcern", Doc().Str("w", "majority").Int32("wtimeout", 100))
      .Sub("readConcern", Doc().Str("level", "local"))
      .Int32("maxTimeMS", 500)
      .Str("comment", "from the nightly job")
      .Str("$db", db);
}

Doc FindCommand() {
  return Doc()
      .Str("find", "people")
      .Sub("filter", Doc().Sub("age", Doc().Int32("$gt", 30)))
      .Sub("sort", Doc().Int32("name", 1))
      .Int32("limit", 10);
}

Bytes CursorReply(int64_t id, size_t n, bool first = true) {
  Doc batch;
  for (size_t i = 0; i < n; ++i) batch.Sub(std::to_string(i), Doc().Int32("age", 40));
  return Doc()
      .Sub("cursor", Doc()
                         .Array(first ? "firstBatch" : "nextBatch", batch)
                         .Int64("id", id)
                         .Str("ns", "test.people"))
      .Double("ok", 1);
}

std::string Line(const Ev& e) {
  return e->Action() + "/" + e->Verb() + " " + e->database + " " + e->digest +
         " rows=" + std::to_string(e->affectedRows) + " err=" + e->errors +
         " warn=" + std::to_string(e->warnings) + " user=" + e->user;
}

TEST(OpMsg, SameEventAsTheLegacyCommand) {
  const std::string want =
      "query/select test people.find(filter:{age:{$gt:?}}, sort:{name:?}, limit:?) rows=3 err= "
      "warn=0 user=unknown_user";
  struct Case {
    const char* name;
    Bytes req, rsp;
  } cases[] = {
      {"OP_QUERY on $cmd", OpQuery(1, "test.$cmd", FindCommand(), 0, 0, -1),
       OpReply(2, 1, {CursorReply(0, 3)})},
      {"OP_MSG", WireOpMsg(1, 0, 0, WithSession(FindCommand(), "test")),
       WireOpMsg(2, 1, 0, CursorReply(0, 3))},
      {"OP_MSG with checksums", WireOpMsg(1, 0, 1, WithSession(FindCommand(), "test")),
       WireOpMsg(2, 1, 1, CursorReply(0, 3))},
      {"snappy", WireCompressed(WireOpMsg(1, 0, 0, WithSession(FindCommand(), "test")), 1),
       WireCompressed(WireOpMsg(2, 1, 0, CursorReply(0, 3)), 1)},
      {"zlib", WireCompressed(WireOpMsg(1, 0, 0, WithSession(FindCommand(), "test")), 2),
       WireCompressed(WireOpMsg(2, 1, 0, CursorReply(0, 3)), 2)},
      {"zstd", WireCompressed(WireOpMsg(1, 0, 0, WithSession(FindCommand(), "test")), 3),
       WireCompressed(WireOpMsg(2, 1, 0, CursorReply(0, 3)), 3)},
      {"compressed OP_QUERY", WireCompressed(OpQuery(1, "test.$cmd", FindCommand(), 0, 0, -1), 2),
       WireCompressed(OpReply(2, 1, {CursorReply(0, 3)}), 1)},
      {"OP_COMMAND", WireCommand(1, "test", "find", FindCommand(), Doc()),
       WireCommandReply(2, 1, CursorReply(0, 3), Doc())},
  };
  uint64_t id = 0;
  for (auto& c : cases) {
    Conn k;
    k.Req(c.req, 2);
    k.Rsp(c.rsp, 2);
    auto e = k.Events();
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(Line(e[0]), want) << c.name;
    if (id == 0) id = e[0]->query;
    EXPECT_EQ(e[0]->query, id) << c.name;
    EXPECT_EQ(k.S().Counters().corrupted.load(), 0u) << c.name;
  }
}

TEST(OpMsg, SequencesFoldIntoTheirField) {
  Doc inline_docs, arr;
  std::vector<Bytes> docs;
  for (int i = 0; i < 1000; ++i) {
    docs.push_back(Doc().Int32("_id", i).Str("name", "x"));
    arr.Sub(std::to_string(i), Doc().Int32("_id", i).Str("name", "x"));
  }
  Bytes inl = WithSession(
      Doc().Str("insert", "people").Array("documents", arr).Bool("ordered", true), "test");
  Bytes seq = WithSession(Doc().Str("insert", "people").Bool("ordered", true), "test");
  Bytes reply = Doc().Int32("n", 1000).Double("ok", 1);
  Conn a, b;
  a.Req(WireOpMsg(1, 0, 0, inl), 3);
  a.Rsp(WireOpMsg(2, 1, 0, reply));
  b.Req(WireOpMsg(1, 0, 0, seq, {{"documents", docs}}), 3);
  b.Rsp(WireOpMsg(2, 1, 0, reply));
  auto ea = a.Events(), eb = b.Events();
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(Line(ea[0]),
            "query/insert test people.insert(documents:?, ordered:?) rows=1000 err= warn=0 "
            "user=unknown_user");
  EXPECT_EQ(Line(eb[0]), Line(ea[0]));
  EXPECT_EQ(eb[0]->query, ea[0]->query);
}

TEST(OpMsg, WriteErrorsAreErrors) {
  Bytes dup = Doc()
                  .Int32("n", 0)
                  .Array("writeErrors", Doc()
                                            .Sub("0", Doc()
                                                          .Int32("index", 0)
                                                          .Int32("code", 11000)
                                                          .Str("errmsg", "E11000 duplicate key"))
                                            .Sub("1", Doc()
                                                          .Int32("index", 1)
                                                          .Int32("code", 11000)
                                                          .Str("errmsg", "E11000 duplicate key")))
                  .Double("ok", 1);
  Bytes concern = Doc()
                      .Int32("n", 1)
                      .Sub("writeConcernError", Doc().Int32("code", 64).Str("errmsg", "waiting"))
                      .Double("ok", 1);
  Doc insert =
      Doc().Str("insert", "people").Array("documents", Doc().Sub("0", Doc().Int32("_id", 1)));
  struct Case {
    const char* name;
    Bytes req, rsp;
    std::string line;
  } cases[] = {
      {"OP_MSG duplicate keys", WireOpMsg(1, 0, 0, Doc(insert).Str("$db", "test")),
       WireOpMsg(2, 1, 0, dup),
       "query/insert test people.insert(documents:?) rows=0 err=11000 warn=1 user=unknown_user"},
      {"legacy command duplicate keys", OpQuery(1, "test.$cmd", insert, 0, 0, -1),
       OpReply(2, 1, {dup}),
       "query/insert test people.insert(documents:?) rows=0 err=11000 warn=1 user=unknown_user"},
      {"write concern", WireOpMsg(1, 0, 0, Doc(insert).Str("$db", "test")),
       WireOpMsg(2, 1, 0, concern),
       "query/insert test people.insert(documents:?) rows=1 err=64 warn=0 user=unknown_user"},
      // A find whose document happens to hold such fields is no command.
      {"legacy find", OpQuery(1, "test.people", Doc()), OpReply(2, 1, {dup}),
       "query/select test people.find() rows=1 err= warn=0 user=unknown_user"},
      {"legacy find of a document with ok: 0", OpQuery(1, "test.people", Doc()),
       OpReply(2, 1, {Doc().Double("ok", 0).Int32("code", 59).Bytes_()}),
       "query/select test people.find() rows=1 err= warn=0 user=unknown_user"},
      // A command that failed (ok: 0) is an error of its code.
      {"unknown command", WireOpMsg(1, 0, 0, Doc().Int32("frobnicate", 1).Str("$db", "test")),
       WireOpMsg(2, 1, 0,
                 Doc()
                     .Double("ok", 0)
                     .Str("errmsg", "no such command: 'frobnicate'")
                     .Int32("code", 59)
                     .Str("codeName", "CommandNotFound")),
       "query/select test frobnicate() rows=1 err=59 warn=0 user=unknown_user"},
      {"legacy command, ok: false, no code",
       OpQuery(1, "test.$cmd", Doc().Str("drop", "gone"), 0, 0, -1),
       OpReply(2, 1, {Doc().Bool("ok", false).Str("errmsg", "ns not found").Bytes_()}),
       "query/select test gone.drop() rows=1 err=NOCODE warn=0 user=unknown_user"},
      {"code as a 64-bit integer", WireOpMsg(1, 0, 0, Doc().Str("drop", "gone").Str("$db", "test")),
       WireOpMsg(2, 1, 0,
                 Doc().Int32("ok", 0).Int64("code", 26).Str("codeName", "NamespaceNotFound")),
       "query/select test gone.drop() rows=1 err=26 warn=0 user=unknown_user"},
      // An errmsg beside ok: 1 stays a warning.
      {"errmsg with ok: 1", WireOpMsg(1, 0, 0, Doc().Str("drop", "gone").Str("$db", "test")),
       WireOpMsg(2, 1, 0, Doc().Double("ok", 1).Str("errmsg", "odd")),
       "query/select test gone.drop() rows=1 err= warn=1 user=unknown_user"},
  };
  for (auto& c : cases) {
    Conn k;
    k.Req(c.req);
    k.Rsp(c.rsp);
    auto e = k.Events();
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(Line(e[0]), c.line) << c.name;
    const std::string name = e[0]->errors == "59"   ? "CommandNotFound"
                             : e[0]->errors == "26" ? "NamespaceNotFound"
                                                    : "";
    EXPECT_EQ(e[0]->errorName, name) << c.name;
  }
}

TEST(OpMsg, FireAndForgetStreamedRepliesAndUnanswered) {
  Conn k;
  // w:0 insert: moreToCome, no reply will come.
  k.Req(WireOpMsg(
      1, 0, msgflags::kMoreToCome,
      Doc().Str("insert", "people").Sub("writeConcern", Doc().Int32("w", 0)).Str("$db", "test"),
      {{"documents", {Doc().Int32("_id", 1)}}}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 1u);
  // The write concern comes from the client's settings: no part of the family.
  EXPECT_EQ(e[0]->digest, "people.insert(documents:?)");
  EXPECT_EQ(e[0]->duration.count(), 0);

  // An exhaust cursor: the find, then a getMore answered three times.
  k.Req(WireOpMsg(2, 0, 0, Doc(FindCommand()).Str("$db", "test")));
  k.Rsp(WireOpMsg(100, 2, 0, CursorReply(55, 2)));
  k.Req(WireOpMsg(3, 0, msgflags::kExhaustAllowed,
                  Doc().Int64("getMore", 55).Str("collection", "people").Str("$db", "test")));
  k.Rsp(WireOpMsg(101, 3, msgflags::kMoreToCome, CursorReply(55, 2, false)));
  k.Rsp(WireOpMsg(102, 101, msgflags::kMoreToCome, CursorReply(55, 2, false)));
  k.Rsp(WireOpMsg(103, 102, 0, CursorReply(0, 1, false)));
  e = k.Events();
  ASSERT_EQ(e.size(), 4u);
  const std::string family = "people.find(filter:{age:{$gt:?}}, sort:{name:?}, limit:?)";
  EXPECT_EQ(e[0]->digest, family);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(e[i]->Action(), "execute") << i;
    EXPECT_EQ(e[i]->digest, family) << i;
    EXPECT_EQ(e[i]->query, e[0]->query) << i;
    EXPECT_EQ(e[i]->duration, std::chrono::milliseconds(1)) << i;  // from the previous reply
  }
  EXPECT_EQ(e[3]->affectedRows, 1u);
  EXPECT_EQ(k.S().Counters().unmatchedReplies.load(), 0u);
  EXPECT_EQ(k.S().Counters().corrupted.load(), 0u);
  EXPECT_FALSE(k.S().Cursors() && k.S().Cursors()->count(55));

  // A reply to a reply that announced nothing more is unmatched.
  k.Rsp(WireOpMsg(104, 103, 0, CursorReply(0, 1, false)));
  EXPECT_EQ(k.Events().size(), 0u);
  EXPECT_EQ(k.S().Counters().unmatchedReplies.load(), 1u);

  // A getMore on an unknown cursor, and a request left unanswered.
  k.Req(
      WireOpMsg(4, 0, 0, Doc().Int64("getMore", 9).Str("collection", "people").Str("$db", "test")));
  k.Rsp(WireOpMsg(105, 4, 0, CursorReply(0, 0, false)));
  k.Req(WireOpMsg(5, 0, 0, Doc().Int32("ping", 1).Str("$db", "admin")));
  k.S().OnClear();
  e = k.Events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]->digest, "test.people.find(unknown args)");
  EXPECT_EQ(e[1]->digest, "ping()");
}

TEST(OpMsg, KillCursorsForgetsThem) {
  Conn k;
  k.Req(WireOpMsg(1, 0, 0, Doc(FindCommand()).Str("$db", "test")));
  k.Rsp(WireOpMsg(100, 1, 0, CursorReply(77, 2)));
  ASSERT_TRUE(k.S().Cursors() && k.S().Cursors()->count(77));
  k.Req(WireOpMsg(2, 0, 0,
                  Doc()
                      .Str("killCursors", "people")
                      .Array("cursors", Doc().Int64("0", 77))
                      .Str("$db", "test")));
  k.Rsp(WireOpMsg(101, 2, 0, Doc().Array("cursorsKilled", Doc().Int64("0", 77)).Double("ok", 1)));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1]->digest, "people.killcursors(cursors:?)");
  EXPECT_FALSE(k.S().Cursors()->count(77));
}

Bytes Sasl(const std::string& cmd, const std::string& payload, int32_t conversation = 0) {
  Doc d;
  if (cmd == "saslStart") {
    d.Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-256");
  } else {
    d.Int32("saslContinue", 1).Int32("conversationId", conversation);
  }
  return d.Bin("payload", 0, Bytes(payload.begin(), payload.end())).Str("$db", "admin");
}

Bytes SaslReply(bool done, bool ok) {
  Doc d;
  d.Int32("conversationId", 1).Bool("done", done).Bin("payload", 0, Bytes{'r', '=', 'x'});
  if (!ok) return Doc().Double("ok", 0).Str("errmsg", "Authentication failed.").Int32("code", 18);
  return d.Double("ok", 1);
}

TEST(OpMsg, ScramUsersAndTheirSecrets) {
  struct Case {
    const char* name;
    bool good;
    std::string user;
  } cases[] = {{"good", true, "al,i=ce"}, {"bad password", false, kUnknownUser}};
  for (auto& c : cases) {
    Conn k;
    k.Req(WireOpMsg(1, 0, 0, Sasl("saslStart", "n,,n=al=2Ci=3Dce,r=clientnonce")));
    k.Rsp(WireOpMsg(100, 1, 0, SaslReply(false, true)));
    k.Req(WireOpMsg(2, 0, 0, Sasl("saslContinue", "c=biws,r=clientnonceserver,p=PROOFPROOF", 1)));
    k.Rsp(WireOpMsg(101, 2, 0, SaslReply(true, c.good)));
    k.Req(WireOpMsg(3, 0, 0, Doc().Int32("ping", 1).Str("$db", "admin")));
    k.Rsp(WireOpMsg(102, 3, 0, Doc().Double("ok", 1)));
    auto e = k.Events();
    ASSERT_EQ(e.size(), 3u) << c.name;
    EXPECT_EQ(e[2]->user, c.user) << c.name;
    for (size_t i = 0; i < 2; ++i) {
      std::string text = e[i]->Text();
      EXPECT_EQ(text, e[i]->digest) << c.name;
      EXPECT_EQ(text.find("nonce"), std::string::npos) << text;
      EXPECT_EQ(text.find("PROOF"), std::string::npos) << text;
    }
  }
  // A speculative authentication inside the handshake.
  Conn k;
  Doc spec =
      Doc()
          .Int32("saslStart", 1)
          .Str("mechanism", "SCRAM-SHA-256")
          .Bin("payload", 0, Bytes{'n', ',', ',', 'n', '=', 'b', 'o', 'b', ',', 'r', '=', 'x'})
          .Str("db", "admin");
  k.Req(WireOpMsg(
      1, 0, 0, Doc().Int32("hello", 1).Sub("speculativeAuthenticate", spec).Str("$db", "admin")));
  k.Rsp(WireOpMsg(
      100, 1, 0,
      Doc()
          .Bool("isWritablePrimary", true)
          .Sub("speculativeAuthenticate", Doc().Int32("conversationId", 1).Bool("done", false))
          .Double("ok", 1)));
  k.Req(WireOpMsg(2, 0, 0, Sasl("saslContinue", "c=biws,r=x,p=PROOF", 1)));
  k.Rsp(WireOpMsg(101, 2, 0, SaslReply(true, true)));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]->Text(), e[0]->digest);
  EXPECT_EQ(k.S().User(), "bob");
}

// copydb's key is derived from the source's password: as OP_MSG or as a
// legacy command, its text is its digest and holds neither key nor nonce.
TEST(OpMsg, CopydbKeepsNoKey) {
  Doc copydb = Doc()
                   .Int32("copydb", 1)
                   .Str("fromhost", "src:27017")
                   .Str("fromdb", "shop")
                   .Str("todb", "shop2")
                   .Str("username", "al")
                   .Str("nonce", "N0NCE")
                   .Str("key", "5f4dcc3b5aa765d61d8327deb882cf99");
  Bytes asMsg = Doc(copydb).Str("$db", "admin");
  Conn k;
  k.Req(WireOpMsg(1, 0, 0, asMsg));
  k.Rsp(WireOpMsg(100, 1, 0, Doc().Double("ok", 1)));
  k.Req(OpQuery(2, "admin.$cmd", copydb, 0, 0, -1));
  k.Rsp(OpReply(101, 2, {Doc().Double("ok", 1)}));
  auto e = k.Events();
  ASSERT_EQ(e.size(), 2u);
  for (const auto& ev : e) {
    const std::string text = ev->Text();
    EXPECT_EQ(text, ev->digest);
    EXPECT_EQ(text.find("5f4dcc3b"), std::string::npos) << text;
    EXPECT_EQ(text.find("N0NCE"), std::string::npos) << text;
    EXPECT_NE(text.find("copydb"), std::string::npos) << text;
  }
}

TEST(OpMsg, MalformedMessagesAreCountedCorrupt) {
  Conn k;
  k.Req(WireOpMsg(9, 0, 0, Doc().Int32("ping", 1).Str("$db", "admin")));
  k.Rsp(WireOpMsg(99, 9, 0, Doc().Double("ok", 1)));
  ASSERT_EQ(k.Events().size(), 1u);
  Bytes bad =
      WireOpMsg(1, 0, msgflags::kChecksumPresent, Doc().Int32("ping", 1).Str("$db", "admin"));
  bad.back() ^= 0xFF;
  k.Req(bad);
  EXPECT_EQ(k.S().Counters().corrupted.load(), 1u);
  Bytes lie = WireCompressed(WireOpMsg(2, 0, 0, Doc().Int32("ping", 1).Str("$db", "admin")), 2, 3);
  k.Req(lie);
  EXPECT_EQ(k.S().Counters().corrupted.load(), 2u);
  EXPECT_EQ(k.S().Counters().decompressFailed.load(), 1u);
  // Decoding resumes with the next good message.
  k.Req(WireOpMsg(3, 0, 0, Doc().Int32("ping", 1).Str("$db", "admin")));
  k.Rsp(WireOpMsg(100, 3, 0, Doc().Double("ok", 1)));
  EXPECT_EQ(k.Events().size(), 1u);
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

using namespace testsupport;
using testing::Conn;

// Write commands carry the legacy opcodes' verbs, and an update's or
// delete's family is the shape of its first statement, however many a
// batch holds.
TEST(OpMsg, WritesAreNamedAsWrites) {
  auto update = [](Doc q, Doc u, int statements) {
    Doc list;
    for (int i = 0; i < statements; ++i) list.Sub(std::to_string(i), Doc().Sub("q", q).Sub("u", u));
    return Doc().Str("update", "people").Array("updates", list).Str("$db", "test");
  };
  struct Case {
    const char* name;
    Doc cmd;
    std::string verb, digest;
  } cases[] = {
      {"update by id", update(Doc().Int32("_id", 1), Doc().Sub("$set", Doc().Int32("qty", 2)), 1),
       "update", "people.update(updates:{q:{_id:?}, u:{$set:{qty:?}}})"},
      {"same shape, three statements",
       update(Doc().Int32("_id", 7), Doc().Sub("$set", Doc().Int32("qty", 9)), 3), "update",
       "people.update(updates:{q:{_id:?}, u:{$set:{qty:?}}})"},
      {"another filter",
       update(Doc().Str("name", "x"), Doc().Sub("$set", Doc().Int32("qty", 2)), 1), "update",
       "people.update(updates:{q:{name:?}, u:{$set:{qty:?}}})"},
      {"another update", update(Doc().Int32("_id", 1), Doc().Sub("$inc", Doc().Int32("qty", 1)), 1),
       "update", "people.update(updates:{q:{_id:?}, u:{$inc:{qty:?}}})"},
      {"delete",
       Doc()
           .Str("delete", "people")
           .Array("deletes",
                  Doc().Sub("0", Doc().Sub("q", Doc().Int32("age", 3)).Int32("limit", 0)))
           .Str("$db", "test"),
       "delete", "people.delete(deletes:{limit:?, q:{age:?}})"},
      {"insert",
       Doc()
           .Str("insert", "people")
           .Array("documents", Doc().Sub("0", Doc().Int32("a", 1)))
           .Str("$db", "test"),
       "insert", "people.insert(documents:?)"},
      {"findAndModify",
       Doc()
           .Str("findAndModify", "people")
           .Sub("query", Doc().Int32("_id", 1))
           .Sub("update", Doc().Int32("a", 1))
           .Str("$db", "test"),
       "update", ""},
      {"findAndModify remove",
       Doc()
           .Str("findAndModify", "people")
           .Sub("query", Doc().Int32("_id", 1))
           .Bool("remove", true)
           .Str("$db", "test"),
       "delete", ""},
      {"find", Doc().Str("find", "people").Str("$db", "test"), "select", ""},
  };
  for (auto& c : cases) {
    Conn k;
    k.Req(WireOpMsg(1, 0, 0, c.cmd));
    k.Rsp(WireOpMsg(2, 1, 0, Doc().Double("ok", 1).Int32("n", 1)));
    auto e = k.Events();
    ASSERT_EQ(e.size(), 1u) << c.name;
    EXPECT_EQ(e[0]->Verb(), c.verb) << c.name;
    EXPECT_EQ(e[0]->Action(), "query") << c.name;
    if (!c.digest.empty()) {
      EXPECT_EQ(e[0]->digest, c.digest) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::mongo
