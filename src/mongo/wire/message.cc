#include "mongo/wire/message.h"

#include <cstring>

#include <fmt/format.h>

#include "capture/packet.h"
#include "mongo/wire/codec.h"

namespace qv::mongo {

namespace {

// The known operation codes: direction, whether a reply follows, whether a
// getlasterror may follow, whether the codec decodes it whole, name, least
// payload, how much of a reply's payload is read.
constexpr OpInfo kReplyType{false, false, false, false, "reply", 20, 500};
constexpr OpInfo kLegacyMsgType{true, false, false, false, "msg", 0, 0};
constexpr OpInfo kCommandType{true, true, false, true, "command", 0, 0};
constexpr OpInfo kCommandReplyType{false, false, false, true, "command_reply", 0, 0};
constexpr OpInfo kCompressedType{true, false, false, true, "compressed", 0, 0};
constexpr OpInfo kMsgType{true, true, false, true, "op_msg", 0, 0};
constexpr OpInfo kUpdateType{true, false, true, false, "update", 17, 0};
constexpr OpInfo kInsertType{true, false, true, false, "insert", 9, 0};
constexpr OpInfo kGetByOidType{true, false, false, false, "get_by_oid", 0, 0};
constexpr OpInfo kQueryType{true, true, false, false, "query", 17, 0};
constexpr OpInfo kGetMoreType{true, true, false, false, "get_more", 17, 0};
constexpr OpInfo kDeleteType{true, false, true, false, "delete", 13, 0};
constexpr OpInfo kKillCursorsType{true, false, false, false, "kill_cursors", 8, 0};

// The calling thread's refusal, cleared: reused, so that a message costs no
// string of its own.
Refusal& FreshRefusal() {
  thread_local Refusal why;
  why.reason = Malformed::kNone;
  return why;
}

// Whether the codec refused the message; its reason then goes into *why.
// (The messages handed to the codec here are whole.)
bool Refused(const Decoded& d, Refusal* why) {
  if (d.outcome == Decoded::kDone) return false;
  if (d.outcome == Decoded::kMalformed) {
    why->Set(d.reason, MalformedText(d.reason));
  } else {
    why->Set(Malformed::kLength, "short message");
  }
  return true;
}

// Decodes a whole command-era message (header included) into m; false with
// *why set when it is malformed.
bool DecodeModern(const DecoderSettings& s, std::span<const uint8_t> bytes, MongoMsg& m,
                  bool isRequest, Refusal* why) {
  if (m.op == OpCode::kCompressed) {
    std::span<const uint8_t> original;
    if (Refused(Unwrap(bytes, &original), why)) return false;
    bytes = original;
    m.op = ReadHeader(original.data()).Op();
    const OpInfo* t = LookupOp(m.op);
    if (!t) {
      why->Set(Malformed::kOpCode, fmt::format("compressed invalid opcode {}", Raw(m.op)));
      return false;
    }
    if (!t->commandEra) {
      if (t->isRequest != isRequest) {
        why->Set(Malformed::kDirection,
                 fmt::format("compressed opcode {} in the wrong direction", Raw(m.op)));
        return false;
      }
      auto payload = original.subspan(kHeaderSize);
      if (static_cast<int64_t>(payload.size()) < t->minPayload) {
        why->Set(Malformed::kLength, "compressed message too short");
        return false;
      }
      return DecodeLegacyBody(s, m.op, payload, false, &m.body, why).outcome == Decoded::kDone;
    }
  }
  switch (m.op) {
    case OpCode::kMsg: {
      thread_local OpMsg msg;
      Decoded d = DecodeOpMsg(bytes, &msg);
      if (Refused(d, why)) return false;
      m.flagBits = msg.flagBits;
      OpMsgBody(s, msg, isRequest, &m.body, why);
      break;
    }
    case OpCode::kCommand: {
      if (!isRequest) {
        why->Set(Malformed::kDirection, "command in the wrong direction");
        return false;
      }
      OpCommand c;
      Decoded d = DecodeOpCommand(bytes, &c);
      if (Refused(d, why)) return false;
      CommandRequest(s, c.database, c.commandArgs, &m.body, why);
      break;
    }
    case OpCode::kCommandReply: {
      if (isRequest) {
        why->Set(Malformed::kDirection, "command reply in the wrong direction");
        return false;
      }
      OpCommandReply c;
      Decoded d = DecodeOpCommandReply(bytes, &c);
      if (Refused(d, why)) return false;
      CommandReply(c.commandReply.Bytes(), &m.body, why);
      break;
    }
    default:
      why->Set(Malformed::kNestedCompression, "compressed compressed message");
      return false;
  }
  return !*why;
}

}  // namespace

const OpInfo* LookupOp(OpCode op) {
  switch (op) {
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

std::string OpName(OpCode op) {
  if (auto t = LookupOp(op)) return t->name;
  return fmt::format("UNKNOWN({})", Raw(op));
}

bool PlausibleHeader(const uint8_t* h, bool isRequest) {
  const OpInfo* t = LookupOp(static_cast<OpCode>(capture::ReadNumber_int32_le(h + 12)));
  if (!t) return false;
  if (t->commandEra) {
    const OpCode op = static_cast<OpCode>(capture::ReadNumber_int32_le(h + 12));
    if ((op == OpCode::kCommand && !isRequest) || (op == OpCode::kCommandReply && isRequest)) return false;
  } else if (t->isRequest != isRequest) {
    return false;
  }
  const int64_t len = capture::ReadNumber_int32_le(h);
  const int64_t least = static_cast<int64_t>(kHeaderSize) + (t->commandEra ? 5 : t->minPayload);
  if (len < least || len > kMaxMessageSize) return false;
  const bool answers = capture::ReadNumber_int32_le(h + 8) != 0;
  return answers != isRequest;
}

bool LooksLikeTlsRecord(const uint8_t* h) {
  // A record header: content type (change_cipher_spec 20, alert 21,
  // handshake 22, application_data 23), version 3.0 to 3.4, a length up to
  // 2^14 + 2048. A message header with those bytes names a length near
  // 200 KiB or more; the opcode field tells them apart.
  if (h[0] < 20 || h[0] > 23 || h[1] != 3 || h[2] > 4) return false;
  const uint32_t len = uint32_t{h[3]} << 8 | h[4];
  if (len == 0 || len > 16384 + 2048) return false;
  return LookupOp(static_cast<OpCode>(capture::ReadNumber_int32_le(h + 12))) == nullptr;
}

GetStatus GetMsg(const DecoderSettings& s, tcp::TcpReader& r, bool isRequest, MongoMsg* out,
                 Error* err, bool head, uint64_t* unread) {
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
      out->msgLen = 0;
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
  if (LooksLikeTlsRecord(h)) {
    r.Load(start);
    *err = Error(fmt::format("TLS record type {} version {}.{}", h[0], h[1], h[2]));
    return GetStatus::kTls;
  }
  MongoMsg& m = *out;
  m.flagBits = 0;
  m.headOnly = false;
  m.malformed = Malformed::kNone;
  m.msgLen = capture::ReadNumber_int32_le(h);
  m.reqID = static_cast<uint32_t>(capture::ReadNumber_int32_le(h + 4));
  m.rspTo = static_cast<uint32_t>(capture::ReadNumber_int32_le(h + 8));
  m.op = static_cast<OpCode>(capture::ReadNumber_int32_le(h + 12));
  auto fail = [&](const char* what, Malformed why, const std::string& extra = "") {
    r.Load(start);
    m.malformed = why;
    *err = Error(fmt::format("{} [msgLen:{}][reqID:{}][rspTo:{}][op:{}] req={}{}", what, m.msgLen,
                             m.reqID, m.rspTo, Raw(m.op), isRequest, extra));
    return GetStatus::kMalformed;
  };
  m.isRequest = isRequest;
  const OpInfo* t = LookupOp(m.op);
  if (!t) return fail("invalid opcode", Malformed::kOpCode);
  if (t->commandEra) {
    const int64_t len = m.msgLen;
    if (len < static_cast<int64_t>(kHeaderSize) + 5 || len > kMaxMessageSize) {
      return fail("invalid msgLen", Malformed::kLength);
    }
    // The whole message, header included (its checksum covers the header).
    // Usually the rest follows the header in the same packet.
    std::span<const uint8_t> bytes;
    if (h != hbuf) {
      const auto rest = r.ReadInPlace(static_cast<size_t>(len) - kHeaderSize);
      if (!rest.empty() && rest.data() == h + kHeaderSize) {
        bytes = std::span<const uint8_t>(h, static_cast<size_t>(len));
      }
    }
    if (bytes.empty()) {
      r.Load(start);
      bytes = r.ReadInPlace(static_cast<size_t>(len));
    }
    if (bytes.empty()) {
      const int64_t have = r.RemainingBytes();
      if (have < len) {
        if (unread && head && have >= 20) {
          // Larger than what can be buffered: only its head is decoded (a
          // reply still answers its request); the rest is skipped.
          uint8_t head20[20];
          Error pe;
          r.Peek(head20, 20, &pe);
          if (m.op == OpCode::kMsg)
            m.flagBits = static_cast<uint32_t>(capture::ReadNumber_int32_le(head20 + 16));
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
    Refusal& why = FreshRefusal();
    if (!DecodeModern(s, bytes, m, isRequest, &why)) {
      return fail("payload corrupt", why.reason, " ERR=[" + why.detail + "]");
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
  if (m.op == OpCode::kReply && limit != 0 && payloadLen > limit) {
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
  Refusal& why = FreshRefusal();
  if (DecodeLegacyBody(s, m.op, body, truncated, &m.body, &why).outcome != Decoded::kDone) {
    return fail("payload corrupt", why.reason, " ERR=[" + why.detail + "]");
  }
  return GetStatus::kMessage;
}

}  // namespace qv::mongo
