#include "mongo/wire/message.h"

#include <cstring>

#include <fmt/format.h>

#include "capture/packet.h"
#include "mongo/wire/codec.h"

namespace qv::mongo {

namespace {

// The known operation codes: direction, whether a reply follows, whether a
// getlasterror may follow, name, least payload, how much of a reply's
// payload is read, validator.
constexpr PayloadType kReplyType{false, false, false, "reply", 20, 500, validator_OP_REPLY};
constexpr PayloadType kLegacyMsgType{true, false, false, "msg", 0, 0, validator_dummy};
constexpr PayloadType kCommandType{true, true, false, "command", 0, 0, validator_dummy};
constexpr PayloadType kCommandReplyType{false, false, false, "command_reply", 0, 0, validator_dummy};
constexpr PayloadType kCompressedType{true, false, false, "compressed", 0, 0, validator_dummy};
constexpr PayloadType kMsgType{true, true, false, "op_msg", 0, 0, validator_dummy};
constexpr PayloadType kUpdateType{true, false, true, "update", 17, 0, validator_OP_UPDATE};
constexpr PayloadType kInsertType{true, false, true, "insert", 9, 0, validator_OP_INSERT};
constexpr PayloadType kGetByOidType{true, false, false, "get_by_oid", 0, 0, validator_dummy};
constexpr PayloadType kQueryType{true, true, false, "query", 17, 0, validator_OP_QUERY};
constexpr PayloadType kGetMoreType{true, true, false, "get_more", 17, 0, validator_OP_GET_MORE};
constexpr PayloadType kDeleteType{true, false, true, "delete", 13, 0, validator_OP_DELETE};
constexpr PayloadType kKillCursorsType{true, false, false, "kill_cursors", 8, 0, validator_OP_KILL_CURSORS};

bool IsModern(mongoOpcode op) {
  return op == OP_MSG || op == OP_COMPRESSED || op == OP_COMMAND || op == OP_COMMANDREPLY;
}

// Whether the codec refused the message; its reason then goes into m and
// *why. (The messages handed to the codec here are whole.)
bool Refused(const Decoded& d, MongoMsg& m, std::string* why) {
  if (d.outcome == Decoded::kDone) return false;
  m.malformed = d.reason;
  *why = d.outcome == Decoded::kMalformed ? MalformedText(d.reason) : "short message";
  return true;
}

// Decodes a whole command-era message (header included) into m; false with
// *why set when it is malformed.
bool DecodeModern(std::span<const uint8_t> bytes, MongoMsg& m, bool isRequest, std::string* why) {
  if (m.op == OP_COMPRESSED) {
    std::span<const uint8_t> original;
    if (Refused(Unwrap(bytes, &original), m, why)) return false;
    bytes = original;
    m.op = ReadHeader(original.data()).opCode;
    if (!IsModern(m.op)) {
      const PayloadType* t = LookupOp(m.op);
      if (!t) {
        *why = fmt::format("compressed invalid opcode {}", m.op);
        return false;
      }
      if (t->isRequest != isRequest) {
        *why = fmt::format("compressed opcode {} in the wrong direction", m.op);
        return false;
      }
      auto payload = original.subspan(kHeaderSize);
      if (static_cast<int64_t>(payload.size()) < t->minPayload) {
        *why = "compressed message too short";
        return false;
      }
      Error ve;
      t->validator(payload, false, &m.body, &ve);
      if (ve) {
        *why = ve.Text();
        return false;
      }
      return true;
    }
  }
  Error ve;
  switch (m.op) {
    case OP_MSG: {
      thread_local OpMsg msg;
      Decoded d = DecodeOpMsg(bytes, &msg);
      if (Refused(d, m, why)) return false;
      m.flagBits = msg.flagBits;
      OpMsgBody(msg, isRequest, &m.body, &ve);
      break;
    }
    case OP_COMMAND: {
      if (!isRequest) {
        *why = "command in the wrong direction";
        return false;
      }
      OpCommand c;
      Decoded d = DecodeOpCommand(bytes, &c);
      if (Refused(d, m, why)) return false;
      CommandRequest(c.database, c.commandArgs, &m.body, &ve);
      break;
    }
    case OP_COMMANDREPLY: {
      if (isRequest) {
        *why = "command reply in the wrong direction";
        return false;
      }
      OpCommandReply c;
      Decoded d = DecodeOpCommandReply(bytes, &c);
      if (Refused(d, m, why)) return false;
      CommandReply(c.commandReply.Bytes(), &m.body, &ve);
      break;
    }
    default:
      *why = "compressed compressed message";
      return false;
  }
  if (ve) {
    *why = ve.Text();
    return false;
  }
  return true;
}

}  // namespace

const PayloadType* LookupOp(mongoOpcode op) {
  switch (static_cast<OpCode>(op)) {
    case OpCode::kReply: return &kReplyType;
    case OpCode::kLegacyMsg: return &kLegacyMsgType;
    case OpCode::kUpdate: return &kUpdateType;
    case OpCode::kInsert: return &kInsertType;
    case OpCode::kGetByOid: return &kGetByOidType;
    case OpCode::kQuery: return &kQueryType;
    case OpCode::kGetMore: return &kGetMoreType;
    case OpCode::kDelete: return &kDeleteType;
    case OpCode::kKillCursors: return &kKillCursorsType;
    case OpCode::kCommand: return &kCommandType;
    case OpCode::kCommandReply: return &kCommandReplyType;
    case OpCode::kCompressed: return &kCompressedType;
    case OpCode::kMsg: return &kMsgType;
  }
  return nullptr;
}

std::string OpName(mongoOpcode op) {
  if (auto t = LookupOp(op)) return t->name;
  return fmt::format("UNKNOWN({})", op);
}

GetStatus GetMsg(tcp::TcpReader& r, bool isRequest, MongoMsg* out, Error* err, bool head,
                 uint64_t* unread) {
  if (unread) *unread = 0;
  const tcp::Offset start = r.Save();
  // Header and payload are read in place when they lie in one packet (the
  // usual case) and copied otherwise.
  uint8_t hbuf[16];
  const uint8_t* h = hbuf;
  if (auto v = r.ReadInPlace(16); !v.empty()) {
    h = v.data();
  } else {
    Error e;
    if (r.Read(hbuf, 16, &e) != 16 || e) {
      r.Load(start);
      return GetStatus::kNeedMore;
    }
  }
  if (isRequest && std::memcmp(h, "GET /", 5) == 0) {
    r.Load(start);
    Error he;
    auto block = r.ReadMultiBytesStripped({'\r', '\n', '\r', '\n'}, &he);
    if (he) {
      *err = Error(payloadIsHTTPerrPfx);
      return GetStatus::kHttp;
    }
    std::string text;
    for (size_t i = 0; i < block.size(); ++i) {
      if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') continue;
      text += static_cast<char>(block[i]);
    }
    size_t b = text.find_first_not_of("\r\n");
    size_t en = text.find_last_not_of("\r\n");
    text = b == std::string::npos ? "" : text.substr(b, en - b + 1);
    *err = Error(std::string(payloadIsHTTPerrPfx) + ":\n" + text);
    return GetStatus::kHttp;
  }
  MongoMsg& m = *out;
  m.flagBits = 0;
  m.headOnly = false;
  m.malformed = Malformed::kNone;
  m.msgLen = capture::ReadNumber_int32_le(h);
  m.reqID = static_cast<uint32_t>(capture::ReadNumber_int32_le(h + 4));
  m.rspTo = static_cast<uint32_t>(capture::ReadNumber_int32_le(h + 8));
  m.op = capture::ReadNumber_int32_le(h + 12);
  auto fail = [&](const char* what, Malformed why, const std::string& extra = "") {
    r.Load(start);
    m.malformed = why;
    *err = Error(fmt::format("{} [msgLen:{}][reqID:{}][rspTo:{}][op:{}] req={}{}", what, m.msgLen,
                             m.reqID, m.rspTo, m.op, isRequest, extra));
    return GetStatus::kMalformed;
  };
  m.isRequest = isRequest;
  const PayloadType* t = LookupOp(m.op);
  if (!t) return fail("invalid opcode", Malformed::kOpCode);
  if (IsModern(m.op)) {
    const int64_t len = m.msgLen;
    if (len < static_cast<int64_t>(kHeaderSize) + 5 || len > kMaxMessageSize) {
      return fail("invalid msgLen", Malformed::kLength);
    }
    // The whole message, header included (its checksum covers the header).
    r.Load(start);
    std::span<const uint8_t> bytes = r.ReadInPlace(static_cast<size_t>(len));
    if (bytes.empty()) {
      const int64_t have = r.RemainingBytes();
      if (have < len) {
        if (unread && head && have >= 20) {
          // Larger than what can be buffered: only its head is decoded (a
          // reply still answers its request); the rest is skipped.
          uint8_t head20[20];
          Error pe;
          r.Peek(head20, 20, &pe);
          if (m.op == OP_MSG) m.flagBits = static_cast<uint32_t>(capture::ReadNumber_int32_le(head20 + 16));
          if (r.Skip(have)) {
            r.Load(start);
            *err = Error("Error skipping payload... this should not happen, ever");
            return GetStatus::kMalformed;
          }
          m.headOnly = true;
          if (isRequest) {
            m.body.emplace<std::monostate>();
          } else {
            Reuse<ReplyOutcome>(m.body);
          }
          *unread = static_cast<uint64_t>(len - have);
          return GetStatus::kMessage;
        }
        r.Load(start);
        return GetStatus::kNeedMore;
      }
      thread_local std::vector<uint8_t> whole;
      whole.resize(static_cast<size_t>(len));
      Error re;
      if (r.Read(whole.data(), whole.size(), &re) != whole.size() || re) {
        r.Load(start);
        *err = Error("Error reading payload... this should not happen, ever");
        return GetStatus::kMalformed;
      }
      bytes = whole;
    }
    std::string why;
    if (!DecodeModern(bytes, m, isRequest, &why)) {
      return fail("payload corrupt", m.malformed == Malformed::kNone ? Malformed::kPayload : m.malformed,
                  " ERR=[" + why + "]");
    }
    return GetStatus::kMessage;
  }
  int64_t payloadLen = int64_t{m.msgLen} - 16;
  if (payloadLen < t->minPayload || payloadLen > kMaxPayload) {
    return fail("invalid msgLen", Malformed::kLength);
  }
  if (t->isRequest != isRequest) return fail("invalid direction for opcode", Malformed::kDirection);
  // One buffer per thread, reused: reading a message allocates nothing.
  thread_local std::vector<uint8_t> payload;
  payload.clear();
  std::span<const uint8_t> body;
  bool truncated = false;
  // A reply is read up to its first documents (its header says what
  // matters of a query's answer); a reply of one document, which may answer
  // a command, is read whole: its document tells the command's outcome.
  int32_t limit = t->readPayloadLimit;
  if (m.op == OP_REPLY && limit != 0 && payloadLen > limit) {
    uint8_t rh[20];
    Error pe;
    if (r.Peek(rh, 20, &pe) == 20 && !pe && capture::ReadNumber_int32_le(rh + 16) == 1 &&
        !(capture::ReadNumber_int32_le(rh) & 0x2)) {
      limit = 0;
    }
  }
  if (payloadLen > 0 && (limit == 0 || payloadLen <= limit)) {
    body = r.ReadInPlace(static_cast<size_t>(payloadLen));
  }
  if (payloadLen > 0 && body.empty()) {
    int64_t toRead = payloadLen;
    if (limit != 0 && limit < toRead) {
      toRead = limit;
      truncated = true;
    }
    const int64_t have = r.RemainingBytes();
    int64_t missing = 0;
    if (have < payloadLen) {
      if (unread && have >= toRead && limit != 0) {
        missing = payloadLen - have;  // what the validator reads is here
      } else if (unread && head && have > 0) {
        toRead = have;
        truncated = true;
        missing = payloadLen - have;
      } else {
        r.Load(start);
        return GetStatus::kNeedMore;
      }
    }
    payload.resize(static_cast<size_t>(toRead));
    Error re;
    if (r.Read(payload.data(), payload.size(), &re) != payload.size() || re) {
      r.Load(start);
      *err = Error("Error reading payload... this should not happen, ever");
      return GetStatus::kMalformed;
    }
    if (unread) *unread = static_cast<uint64_t>(missing);
    if (payloadLen - missing > toRead && r.Skip(payloadLen - missing - toRead)) {
      r.Load(start);
      *err = Error("Error skipping payload... this should not happen, ever");
      return GetStatus::kMalformed;
    }
    body = payload;
  }
  Error ve;
  t->validator(body, truncated, &m.body, &ve);
  if (ve) {
    return fail("payload corrupt", Malformed::kPayload, " ERR=[" + ve.Text() + "]");
  }
  return GetStatus::kMessage;
}

}  // namespace qv::mongo
