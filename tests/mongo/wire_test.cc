#include "mongo/wire/message.h"

#include <gtest/gtest.h>

#include "capture/packet.h"
#include "core/text.h"
#include "mongo/settings.h"
#include "support/bson_builder.h"

namespace qv::mongo {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

const DecoderSettings kDefaults;

tcp::TcpStream StreamOf(const Bytes& b) {
  tcp::TcpStream s;
  auto p = std::make_shared<capture::TcpPacket>();
  p->SetOwnedPayload(b);
  s.packets.push_back(p);
  return s;
}

std::string Err(const Bytes& b, bool isRequest) {
  auto s = StreamOf(b);
  tcp::TcpReader r(&s);
  Error err;
  MongoMsg m;
  GetStatus got = GetMsg(kDefaults, r, isRequest, &m, &err);
  EXPECT_NE(got, GetStatus::kMessage);
  // A refused message says why in its text and as a reason.
  if (got == GetStatus::kMalformed) {
    EXPECT_NE(m.malformed, Malformed::kNone) << err.Text();
  }
  return err.Text();
}

// The debug lines' form of a body's fields.
std::string Listed(const Args& args) {
  std::string out = "[]string{";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += Quote(args[i].size() > 200 ? args[i].substr(0, 200) : args[i]);
  }
  return out + "}";
}

TEST(GetMsg, FramingErrorsInOrder) {
  // Too short for a header: end-of-data, nothing consumed.
  auto s = StreamOf(Bytes(15, 1));
  tcp::TcpReader r(&s);
  Error err;
  MongoMsg m;
  EXPECT_EQ(GetMsg(kDefaults, r, true, &m, &err), GetStatus::kNeedMore);
  EXPECT_TRUE(r.Save().AtStart());

  std::string http = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Err(Bytes(http.begin(), http.end()), true),
            "HTTP detected in native driver port:\nGET /index.html HTTP/1.1\nHost: x");
  std::string partial = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
  EXPECT_EQ(Err(Bytes(partial.begin(), partial.end()), true), "HTTP detected in native driver port");
  EXPECT_EQ(Err(Bytes(http.begin(), http.end()), false).rfind("invalid opcode", 0), 0u);

  EXPECT_EQ(Err(WireMsg(7, 8, 2269, Bytes(10, 0)), true),
            "invalid opcode [msgLen:26][reqID:7][rspTo:8][op:2269] req=true");
  EXPECT_EQ(Err(WireMsg(1, 0, Raw(OpCode::kQuery), Bytes(16, 0)), true),
            "invalid msgLen [msgLen:32][reqID:1][rspTo:0][op:2004] req=true");
  Bytes huge = WireMsg(1, 0, Raw(OpCode::kQuery), {});
  huge[0] = 0x11, huge[1] = 0x00, huge[2] = 0x00, huge[3] = 0x01;  // 16777233
  EXPECT_EQ(Err(huge, true), "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2004] req=true");
  EXPECT_EQ(Err(OpReply(1, 2, {}), true),
            "invalid direction for opcode [msgLen:36][reqID:1][rspTo:2][op:1] req=true");
  Bytes badQuery = OpQuery(5, "db.c", Doc().Int32("a", 1), 1);
  EXPECT_EQ(Err(badQuery, true),
            "payload corrupt [msgLen:" + std::to_string(badQuery.size()) +
                "][reqID:5][rspTo:0][op:2004] req=true ERR=[unknown bits set in flag=0001]");
  {
    auto bs = StreamOf(badQuery);
    tcp::TcpReader br(&bs);
    ASSERT_EQ(GetMsg(kDefaults, br, true, &m, &err), GetStatus::kMalformed);
    EXPECT_EQ(m.malformed, Malformed::kFlags);
  }

  auto empty = StreamOf(WireMsg(3, 0, Raw(OpCode::kLegacyMsg), {}));
  tcp::TcpReader er(&empty);
  ASSERT_EQ(GetMsg(kDefaults, er, true, &m, &err), GetStatus::kMessage);
  EXPECT_EQ(m.op, OpCode::kLegacyMsg);
}

TEST(GetMsg, LongRepliesAndSeveralMessages) {
  Bytes reply = OpReply(9, 4, {Doc().Str("big", std::string(100000, 'x'))}, 0, 42);
  ASSERT_GT(reply.size(), 100000u);
  // Only the first half buffered: end-of-data, nothing consumed.
  auto half = StreamOf(Bytes(reply.begin(), reply.begin() + 50000));
  tcp::TcpReader hr(&half);
  Error err;
  MongoMsg first, second;
  EXPECT_EQ(GetMsg(kDefaults, hr, false, &first, &err), GetStatus::kNeedMore);
  EXPECT_TRUE(hr.Save().AtStart());
  EXPECT_EQ(first.msgLen, static_cast<int32_t>(reply.size()));  // what it needs in all

  Bytes two = reply;
  Append(two, OpReply(10, 5, {Doc().Int32("ok", 1)}));
  auto s = StreamOf(two);
  tcp::TcpReader r(&s);
  ASSERT_EQ(GetMsg(kDefaults, r, false, &first, &err), GetStatus::kMessage) << err.Text();
  EXPECT_EQ(BodyText(first.body), Listed({"1", "", "", "42"}));
  EXPECT_EQ(r.RemainingBytes(), two.size() - reply.size());
  ASSERT_EQ(GetMsg(kDefaults, r, false, &second, &err), GetStatus::kMessage);
  EXPECT_EQ(second.rspTo, 5u);
  EXPECT_EQ(r.RemainingBytes(), 0u);
}

struct VCase {
  const char* name;
  OpCode op;
  Bytes payload;
  Args args;
  std::string err;
  Malformed reason = Malformed::kNone;
};

Bytes QueryPayload(const std::string& ns, const Bytes& q, int32_t flags = 0, int32_t skip = 0,
                   const Bytes& sel = {}) {
  Bytes b = OpQuery(1, ns, q, flags, skip, 0, sel);
  return Bytes(b.begin() + 16, b.end());
}
Bytes PayloadOf(const Bytes& msg) { return Bytes(msg.begin() + 16, msg.end()); }

TEST(Validators, Table) {
  Bytes find = Doc().Str("status", "A");
  Bytes count = Doc().Str("count", "users").Sub("query", Doc().Sub("age", Doc().Int32("$gt", 5)));
  Bytes big = Doc().Str("s", std::string(20000, 'x'));  // longer than any sample
  Bytes findRaw = find;
  Bytes killPayload;
  PutI32(killPayload, 0);
  PutI32(killPayload, 2);
  PutI64(killPayload, 1);
  Bytes getMore = PayloadOf(OpGetMore(1, "shop.users", 42));
  Bytes getMoreExtra = getMore;
  getMoreExtra.push_back(0);
  VCase cases[] = {
      {"query flags", OpCode::kQuery, QueryPayload("db.c", find, 1), {}, "unknown bits set in flag=0001", Malformed::kFlags},
      {"query slave ok", OpCode::kQuery, QueryPayload("shop.orders", find, 4),
       {"shop", "", "find", "", "orders.find(status:?)", "", std::string(findRaw.begin(), findRaw.end())}, ""},
      {"count", OpCode::kQuery, QueryPayload("mydb.$cmd", count),
       {"mydb", "users", "count", "", "users.count(query:{age:{$gt:?}})", "",
        std::string(count.begin(), count.end())}, ""},
      {"admin system", OpCode::kQuery, QueryPayload("admin.system.users", Doc()),
       {"admin", "", "", "", "admin.system.users.find()", "", std::string("\x05\0\0\0\0", 5)}, ""},
      {"last component", OpCode::kQuery, QueryPayload("shop.a.b", Doc()),
       {"shop", "", "", "", "b.find()", "", std::string("\x05\0\0\0\0", 5)}, ""},
      {"big query", OpCode::kQuery, QueryPayload("shop.c", big),
       {"shop", "", "find", "", "c.find(s:?)", "", ""}, ""},
      {"selector", OpCode::kQuery, QueryPayload("shop.c", Doc(), 0, 0, Doc().Int32("b", 1).Int32("a", 1)),
       {"shop", "", "", "", "c.find()", "[a,b]", std::string("\x05\0\0\0\0", 5)}, ""},
      {"negative skip", OpCode::kQuery, QueryPayload("shop.c", Doc(), 0, -1), {}, "numberToSkip=-1 < 0", Malformed::kNegative},
      {"no name end", OpCode::kQuery, Bytes{0, 0, 0, 0, 'a', 'b'}, {}, "EOF", Malformed::kShortField},
      {"corrupt query", OpCode::kQuery, QueryPayload("shop.c", Bytes{9, 0, 0, 0, 0}), {},
       "cannot parse query [corrupt query]", Malformed::kDocument},
      {"get more", OpCode::kGetMore, getMore, {"shop.users", "42"}, ""},
      {"get more extra", OpCode::kGetMore, getMoreExtra, {}, "1 extra bytes after packet end", Malformed::kTrailing},
      {"kill mismatch", OpCode::kKillCursors, killPayload, {}, "numberOfCursorIDs=2 and 8 bytes follow", Malformed::kCursorCount},
      {"kill", OpCode::kKillCursors, PayloadOf(OpKillCursors(1, {3, -1})), {"3", "18446744073709551615"}, ""},
      {"kill none", OpCode::kKillCursors, PayloadOf(OpKillCursors(1, {})), {}, ""},
      {"insert", OpCode::kInsert, PayloadOf(OpInsert(1, "shop.Users2", Doc().Int32("a", 1))),
       {"shop.users?", "1"}, ""},
      {"update", OpCode::kUpdate, PayloadOf(OpUpdate(1, "shop.u", Doc().Int32("b", 1).Int32("a", 1), Bytes{1, 2, 3, 4, 5}, 3)),
       {"shop.u", "[a,b]", "[?]"}, ""},
      {"update flags", OpCode::kUpdate, PayloadOf(OpUpdate(1, "shop.u", Doc(), Doc(), 4)), {},
       "unknown bits set in flag=0004", Malformed::kFlags},
      {"delete", OpCode::kDelete, PayloadOf(OpDelete(1, "shop.u", Doc().Int32("x", 1), 1)),
       {"shop.u", "[x]", "1"}, ""},
      {"delete zero", OpCode::kDelete, [] { auto p = PayloadOf(OpDelete(1, "s.u", Doc())); p[0] = 3; return p; }(),
       {}, "ZERO reserved field must be 0, but is 3", Malformed::kReserved},
  };
  for (auto& c : cases) {
    Refusal why;
    MessageBody body;
    const Decoded d = DecodeLegacyBody(kDefaults, c.op, c.payload, false, &body, &why);
    EXPECT_EQ(why.detail, c.err) << c.name;
    EXPECT_EQ(why.reason, c.reason) << c.name;
    EXPECT_EQ(d.outcome, c.err.empty() ? Decoded::kDone : Decoded::kMalformed) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(BodyText(body), Listed(c.args)) << c.name;
      // Only a request on <database>.$cmd is a command.
      if (auto* q = std::get_if<QueryRequest>(&body)) {
        EXPECT_EQ(q->command, q->database == "mydb") << c.name;
      }
    }
  }
}

TEST(Validators, Replies) {
  struct Case {
    const char* name;
    Bytes msg;
    Args args;
  } cases[] = {
      {"failure code", OpReply(1, 1, {Doc().Str("$err", "x").Int32("code", 13)}, 2, 99), {"0", "13", "", "0"}},
      {"code string", OpReply(1, 1, {Doc().Str("code", "13")}, 2), {"0", "13", "", "0"}},
      {"code double", OpReply(1, 1, {Doc().Double("code", 13)}, 2), {"0", "UNK-float64", "", "0"}},
      {"no code", OpReply(1, 1, {Doc().Str("$err", "x")}, 2), {"0", "NOCODE", "", "0"}},
      {"errmsg", OpReply(1, 1, {Doc().Int32("ok", 1).Str("errmsg", "exception")}), {"1", "", "exception", "0"}},
      {"errmsg two docs", OpReply(1, 1, {Doc().Str("errmsg", "e"), Doc()}), {"2", "", "", "0"}},
      {"errmsg int64", OpReply(1, 1, {Doc().Int64("errmsg", 1)}), {"1", "", "UNK-int64", "0"}},
      {"cursor", OpReply(1, 1, {Doc()}, 8, 42), {"1", "", "", "42"}},
      {"cursor not found", OpReply(1, 1, {}, 1, 42), {"0", "", "", "0"}},
  };
  for (auto& c : cases) {
    Refusal why;
    MessageBody body;
    DecodeLegacyBody(kDefaults, OpCode::kReply, PayloadOf(c.msg), false, &body, &why);
    EXPECT_FALSE(why) << c.name << ": " << why.detail;
    EXPECT_EQ(BodyText(body), Listed(c.args)) << c.name;
  }
  Refusal why;
  MessageBody body;
  DecodeLegacyBody(kDefaults, OpCode::kReply, PayloadOf(OpReply(1, 1, {}, 16)), false, &body, &why);
  EXPECT_EQ(why.detail, "unknown bits set in flag=0010");
  why = {};
  DecodeLegacyBody(kDefaults, OpCode::kReply, PayloadOf(OpReply(1, 1, {Doc().Int32("code", 5)}, 2)), true, &body, &why);
  EXPECT_EQ(std::get<ReplyOutcome>(body).failure, "UNK");
}

// What a command's reply document says, read for the command's event.
TEST(Validators, CommandReplyDocuments) {
  Doc batch;
  for (int i = 0; i < 3; ++i) batch.Sub(std::to_string(i), Doc().Int32("a", i));
  struct Case {
    const char* name;
    Bytes doc;
    int64_t batchRows, writtenRows;
    std::string writeFailure;
    uint32_t extraWarnings;
    uint64_t cursor;
  } cases[] = {
      {"cursor", Doc().Sub("cursor", Doc().Array("firstBatch", batch).Int64("id", 77)).Double("ok", 1), 3, -1, "", 0, 77},
      {"next batch", Doc().Sub("cursor", Doc().Int64("id", 0).Array("nextBatch", Doc())).Double("ok", 1), 0, -1, "", 0, 0},
      {"update", Doc().Int32("n", 4).Int32("nModified", 2).Double("ok", 1), -1, 4, "", 0, 0},
      {"findAndModify", Doc().Sub("lastErrorObject", Doc().Int32("n", 1)).Double("ok", 1), -1, 1, "", 0, 0},
      {"write errors", Doc().Int32("n", 0).Array("writeErrors", Doc().Sub("0", Doc().Int32("code", 11000)).Sub("1", Doc().Int32("code", 11000)).Sub("2", Doc().Str("code", "x"))).Double("ok", 1),
       -1, 0, "11000", 2, 0},
      {"write concern", Doc().Int32("n", 1).Sub("writeConcernError", Doc().Int32("code", 64)).Double("ok", 1), -1, 1, "64", 0, 0},
      {"both", Doc().Array("writeErrors", Doc().Sub("0", Doc())).Sub("writeConcernError", Doc().Int32("code", 64)).Double("ok", 1),
       -1, -1, "NOCODE", 1, 0},
  };
  for (auto& c : cases) {
    MessageBody body;
    Refusal why;
    CommandReply(c.doc, &body, &why);
    EXPECT_FALSE(why) << c.name;
    const auto& r = std::get<ReplyOutcome>(body);
    EXPECT_EQ(r.returned, 1u) << c.name;
    EXPECT_EQ(r.batchRows, c.batchRows) << c.name;
    EXPECT_EQ(r.writtenRows, c.writtenRows) << c.name;
    EXPECT_EQ(r.writeFailure, c.writeFailure) << c.name;
    EXPECT_EQ(r.extraWarnings, c.extraWarnings) << c.name;
    EXPECT_EQ(r.docCursorId, c.cursor) << c.name;
  }
}

TEST(Validators, AggressiveStripNeverReadsTheUpdate) {
  DecoderSettings s;
  s.digest.strip = StripAggressive;
  Refusal why;
  MessageBody body;
  DecodeLegacyBody(s, OpCode::kUpdate, PayloadOf(OpUpdate(1, "s.u", Doc(), Bytes{9, 9, 9, 9, 9})), false, &body, &why);
  EXPECT_FALSE(why);
  EXPECT_EQ(std::get<UpdateRequest>(body).update, "[?]");
  s.digest.strip = StripNone;
  DecodeLegacyBody(s, OpCode::kUpdate, PayloadOf(OpUpdate(1, "s.u", Doc(), Bytes{9, 9, 9, 9, 9})), false, &body, &why);
  EXPECT_EQ(why.detail, "cannot parse update [corrupt doc]");
  EXPECT_EQ(why.reason, Malformed::kDocument);
}

}  // namespace
}  // namespace qv::mongo

namespace qv::mongo {
namespace {

// A query's document is kept for its text up to the longest sample; with
// no limit (a sample length of 0), whatever its size.
TEST(Validators, RawTextLimit) {
  Bytes big = Doc().Str("s", std::string(20000, 'x'));
  Bytes payload = QueryPayload("shop.c", big);
  for (int64_t limit : {int64_t{16384}, int64_t{0}, int64_t{30000}}) {
    DecoderSettings s;
    s.maxRawTextLength = limit;
    Refusal why;
    MessageBody body;
    DecodeLegacyBody(s, OpCode::kQuery, payload, false, &body, &why);
    ASSERT_FALSE(why);
    EXPECT_EQ(std::get<QueryRequest>(body).raw.size(), limit == 16384 ? 0u : big.size()) << limit;
  }
}

}  // namespace
}  // namespace qv::mongo
