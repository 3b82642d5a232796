#include "mongo/wire.h"

#include <gtest/gtest.h>

#include "capture/packet.h"
#include "mongo/settings.h"
#include "support/bson_builder.h"

namespace qv::mongo {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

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
  auto m = GetMsg(r, isRequest, &err);
  EXPECT_FALSE(m);
  return err.Text();
}

TEST(GetMsg, FramingErrorsInOrder) {
  // Too short for a header: end-of-data, nothing consumed.
  auto s = StreamOf(Bytes(15, 1));
  tcp::TcpReader r(&s);
  Error err;
  EXPECT_FALSE(GetMsg(r, true, &err));
  EXPECT_TRUE(capture::IsEOF(err));
  EXPECT_TRUE(r.Save().AtStart());

  std::string http = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Err(Bytes(http.begin(), http.end()), true),
            "HTTP detected in native driver port:\nGET /index.html HTTP/1.1\nHost: x");
  std::string partial = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
  EXPECT_EQ(Err(Bytes(partial.begin(), partial.end()), true), "HTTP detected in native driver port");
  EXPECT_EQ(Err(Bytes(http.begin(), http.end()), false).rfind("invalid opcode", 0), 0u);

  EXPECT_EQ(Err(WireMsg(7, 8, 2269, Bytes(10, 0)), true),
            "invalid opcode [msgLen:26][reqID:7][rspTo:8][op:2269] req=true");
  EXPECT_EQ(Err(WireMsg(1, 0, OP_QUERY, Bytes(16, 0)), true),
            "invalid msgLen [msgLen:32][reqID:1][rspTo:0][op:2004] req=true");
  Bytes huge = WireMsg(1, 0, OP_QUERY, {});
  huge[0] = 0x11, huge[1] = 0x00, huge[2] = 0x00, huge[3] = 0x01;  // 16777233
  EXPECT_EQ(Err(huge, true), "invalid msgLen [msgLen:16777233][reqID:1][rspTo:0][op:2004] req=true");
  EXPECT_EQ(Err(OpReply(1, 2, {}), true),
            "invalid direction for opcode [msgLen:36][reqID:1][rspTo:2][op:1] req=true");
  Bytes badQuery = OpQuery(5, "db.c", Doc().Int32("a", 1), 1);
  EXPECT_EQ(Err(badQuery, true),
            "payload corrupt [msgLen:" + std::to_string(badQuery.size()) +
                "][reqID:5][rspTo:0][op:2004] req=true ERR=[unknown bits set in flag=0001]");

  auto empty = StreamOf(WireMsg(3, 0, OP_LEGACY_MSG, {}));
  tcp::TcpReader er(&empty);
  auto m = GetMsg(er, true, &err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->op, OP_LEGACY_MSG);
}

TEST(GetMsg, LongRepliesAndSeveralMessages) {
  Bytes reply = OpReply(9, 4, {Doc().Str("big", std::string(100000, 'x'))}, 0, 42);
  ASSERT_GT(reply.size(), 100000u);
  // Only the first half buffered: end-of-data, nothing consumed.
  auto half = StreamOf(Bytes(reply.begin(), reply.begin() + 50000));
  tcp::TcpReader hr(&half);
  Error err;
  EXPECT_FALSE(GetMsg(hr, false, &err));
  EXPECT_TRUE(capture::IsEOF(err));
  EXPECT_TRUE(hr.Save().AtStart());

  Bytes two = reply;
  Append(two, OpReply(10, 5, {Doc().Int32("ok", 1)}));
  auto s = StreamOf(two);
  tcp::TcpReader r(&s);
  auto first = GetMsg(r, false, &err);
  ASSERT_TRUE(first) << err.Text();
  first->args.resize(4);
  EXPECT_EQ(first->args, (Args{"1", "", "", "42"}));  // truncated: no warning check
  EXPECT_EQ(r.RemainingBytes(), two.size() - reply.size());
  auto second = GetMsg(r, false, &err);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rspTo, 5u);
  EXPECT_EQ(r.RemainingBytes(), 0u);
}

struct VCase {
  const char* name;
  Validator v;
  Bytes payload;
  Args args;
  std::string err;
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
  Bytes big = Doc().Str("s", std::string(5000, 'x'));
  Bytes findRaw = find;
  Bytes killPayload;
  PutI32(killPayload, 0);
  PutI32(killPayload, 2);
  PutI64(killPayload, 1);
  Bytes getMore = PayloadOf(OpGetMore(1, "shop.users", 42));
  Bytes getMoreExtra = getMore;
  getMoreExtra.push_back(0);
  VCase cases[] = {
      {"query flags", validator_OP_QUERY, QueryPayload("db.c", find, 1), {}, "unknown bits set in flag=0001"},
      {"query slave ok", validator_OP_QUERY, QueryPayload("shop.orders", find, 4),
       {"shop", "", "find", "", "orders.find(status:?)", "", std::string(findRaw.begin(), findRaw.end()), ""}, ""},
      {"count", validator_OP_QUERY, QueryPayload("mydb.$cmd", count),
       {"mydb", "users", "count", "", "users.count(query:{age:{$gt:?}})", "",
        std::string(count.begin(), count.end()), "c"}, ""},
      {"admin system", validator_OP_QUERY, QueryPayload("admin.system.users", Doc()),
       {"admin", "", "", "", "admin.system.users.find()", "", std::string("\x05\0\0\0\0", 5), ""}, ""},
      {"last component", validator_OP_QUERY, QueryPayload("shop.a.b", Doc()),
       {"shop", "", "", "", "b.find()", "", std::string("\x05\0\0\0\0", 5), ""}, ""},
      {"big query", validator_OP_QUERY, QueryPayload("shop.c", big),
       {"shop", "", "find", "", "c.find(s:?)", "", "", ""}, ""},
      {"selector", validator_OP_QUERY, QueryPayload("shop.c", Doc(), 0, 0, Doc().Int32("b", 1).Int32("a", 1)),
       {"shop", "", "", "", "c.find()", "[a,b]", std::string("\x05\0\0\0\0", 5), ""}, ""},
      {"negative skip", validator_OP_QUERY, QueryPayload("shop.c", Doc(), 0, -1), {}, "numberToSkip=-1 < 0"},
      {"no name end", validator_OP_QUERY, Bytes{0, 0, 0, 0, 'a', 'b'}, {}, "EOF"},
      {"corrupt query", validator_OP_QUERY, QueryPayload("shop.c", Bytes{9, 0, 0, 0, 0}), {},
       "cannot parse query [corrupt query]"},
      {"get more", validator_OP_GET_MORE, getMore, {"shop.users", "42"}, ""},
      {"get more extra", validator_OP_GET_MORE, getMoreExtra, {}, "1 extra bytes after packet end"},
      {"kill mismatch", validator_OP_KILL_CURSORS, killPayload, {}, "numberOfCursorIDs=2 and 8 bytes follow"},
      {"kill", validator_OP_KILL_CURSORS, PayloadOf(OpKillCursors(1, {3, -1})), {"3", "18446744073709551615"}, ""},
      {"kill none", validator_OP_KILL_CURSORS, PayloadOf(OpKillCursors(1, {})), {}, ""},
      {"insert", validator_OP_INSERT, PayloadOf(OpInsert(1, "shop.Users2", Doc().Int32("a", 1))),
       {"shop.users?", "1"}, ""},
      {"update", validator_OP_UPDATE, PayloadOf(OpUpdate(1, "shop.u", Doc().Int32("b", 1).Int32("a", 1), Bytes{1, 2, 3, 4, 5}, 3)),
       {"shop.u", "[a,b]", "[?]"}, ""},
      {"update flags", validator_OP_UPDATE, PayloadOf(OpUpdate(1, "shop.u", Doc(), Doc(), 4)), {},
       "unknown bits set in flag=0004"},
      {"delete", validator_OP_DELETE, PayloadOf(OpDelete(1, "shop.u", Doc().Int32("x", 1), 1)),
       {"shop.u", "[x]", "1"}, ""},
      {"delete zero", validator_OP_DELETE, [] { auto p = PayloadOf(OpDelete(1, "s.u", Doc())); p[0] = 3; return p; }(),
       {}, "ZERO reserved field must be 0, but is 3"},
  };
  for (auto& c : cases) {
    Error err;
    auto args = c.v(c.payload, false, &err);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(args, c.args) << c.name;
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
    Error err;
    auto args = validator_OP_REPLY(PayloadOf(c.msg), false, &err);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    ASSERT_EQ(args.size(), kReplyArgs);
    args.resize(4);
    EXPECT_EQ(args, c.args) << c.name;
  }
  Error err;
  validator_OP_REPLY(PayloadOf(OpReply(1, 1, {}, 16)), false, &err);
  EXPECT_EQ(err.Text(), "unknown bits set in flag=0010");
  auto truncated = validator_OP_REPLY(PayloadOf(OpReply(1, 1, {Doc().Int32("code", 5)}, 2)), true, &err);
  EXPECT_EQ(truncated[1], "UNK");
}

TEST(Validators, AggressiveStripNeverReadsTheUpdate) {
  uint8_t saved = DigestStripLevel;
  DigestStripLevel = 2;
  Error err;
  auto args = validator_OP_UPDATE(PayloadOf(OpUpdate(1, "s.u", Doc(), Bytes{9, 9, 9, 9, 9})), false, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(args[2], "[?]");
  DigestStripLevel = 0;
  validator_OP_UPDATE(PayloadOf(OpUpdate(1, "s.u", Doc(), Bytes{9, 9, 9, 9, 9})), false, &err);
  EXPECT_EQ(err.Text(), "cannot parse update [corrupt doc]");
  DigestStripLevel = saved;
}

}  // namespace
}  // namespace qv::mongo
