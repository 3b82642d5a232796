#pragma once
// Wire message framing: the 16-byte header, the table of known operation
// codes, the payload validators and GetMsg, which cuts the next message out
// of one direction of a connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "mongo/settings.h"
#include "mongo/wire/codec.h"
#include "tcp/reader.h"

namespace qv::mongo {

inline constexpr int32_t kMaxPayload = 16777216;
inline constexpr const char* payloadIsHTTPerrPfx = "HTTP detected in native driver port";
inline constexpr const char* payloadIsHTTPerrDigest = "http detected in native driver port";

// What a decoded message says, by kind. The processors read these; strings
// are swapped out of them into the events (each thread reuses its messages,
// so their strings keep their capacity).

// A query or command request (OP_QUERY; OP_MSG and OP_COMMAND requests).
struct QueryRequest {
  std::string database;
  std::string collection;  // named inside a command document, else ""
  std::string method;      // "find", the command's name in lower case, or ""
  std::string extracted;   // the user of an authentication, else ""
  std::string text;        // the query text
  std::string selector;    // field list of the return-fields selector, or ""
  std::string raw;         // the raw query document ("" when too long or secret)
  std::string application; // a handshake's "name (driver version)" (KeepClientApplication), else ""
  bool command = false;    // sent to <database>.$cmd, or a command-era request
  bool secret = false;     // its document holds credentials: no raw text
  bool exhaust = false;    // an OP_QUERY with the Exhaust flag: the server streams its replies
  uint64_t textId = 0;     // IDFromString(text) when known, else 0
  uint64_t cursorId = 0;            // a getMore command's cursor
  std::vector<uint64_t> cursorIds;  // a killCursors command's cursors
  void Clear();
};

// A reply (OP_REPLY; OP_MSG and OP_COMMANDREPLY replies).
struct ReplyOutcome {
  uint64_t returned = 0;  // numberReturned (1 for a command-era reply)
  std::string failure;    // the query failure's code, or ""
  std::string errmsg;     // an errmsg of a one-document reply
  uint64_t cursorId = 0;  // from the header
  // What the document says when it answers a command:
  int64_t batchRows = -1;     // documents in cursor.firstBatch / nextBatch
  int64_t writtenRows = -1;   // n, nModified or lastErrorObject.n
  std::string writeFailure;   // the first write error's (or write-concern error's) code
  std::string commandFailure; // the code of a reply with ok: 0 ("NOCODE" without one), or ""
  std::string codeName;       // its codeName, when it has one
  uint32_t extraWarnings = 0; // further write errors
  // What a getlasterror reply says of the write before it:
  std::string lastError;      // err's code ("NOCODE" without one) when err is set, else ""
  int64_t inserted = -1;      // nInserted
  bool upserted = false;      // upserted
  uint32_t notes = 0;         // wnote and jnote
  bool hasDocCursor = false;  // cursor.id
  uint64_t docCursorId = 0;
  bool authDone = false;      // done: true of an authentication conversation
  // A speculative authentication in a handshake reply.
  enum class Speculative : uint8_t { kNone, kUnderWay, kComplete } speculative = Speculative::kNone;
  void Clear();
};

struct GetMoreRequest {  // OP_GET_MORE
  std::string ns;        // normalised namespace
  uint64_t cursorId = 0;
};
struct UpdateRequest {  // OP_UPDATE
  std::string ns, selector, update;
};
struct InsertRequest {  // OP_INSERT
  std::string ns;
  uint64_t documents = 1;
};
struct DeleteRequest {  // OP_DELETE
  std::string ns, selector, limit;
};
struct KillCursorsRequest {  // OP_KILL_CURSORS
  std::vector<uint64_t> ids;
};

using MessageBody = std::variant<std::monostate, QueryRequest, ReplyOutcome, GetMoreRequest,
                                 UpdateRequest, InsertRequest, DeleteRequest, KillCursorsRequest>;

// The body's alternative T, cleared but with its strings' capacity when it
// already held one.
template <typename T>
T& Reuse(MessageBody& body) {
  if (auto* t = std::get_if<T>(&body)) {
    if constexpr (requires { t->Clear(); }) {
      t->Clear();
    } else {
      *t = T{};
    }
    return *t;
  }
  return body.emplace<T>();
}

struct MongoMsg {
  int32_t msgLen = 0;
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
  OpCode op = OpCode{0};  // as it arrived: unknown codes included
  bool isRequest = true;
  uint32_t flagBits = 0;  // an OP_MSG's flags
  bool headOnly = false;  // only the head was there: the body says nothing more
  // Why the message was refused (GetStatus::kMalformed), or kNone.
  Malformed malformed = Malformed::kNone;
  MessageBody body;

  QueryRequest* Query() { return std::get_if<QueryRequest>(&body); }
  ReplyOutcome* Reply() { return std::get_if<ReplyOutcome>(&body); }
  // The request is a getlasterror command (it completes the write before it).
  bool IsGetLastError() const;
};

// The body as the debug lines have always shown it, a quoted list:
// database, collection, method, argument, text, selector, raw document for a
// request; numberReturned, failure, errmsg, cursor id for a reply; the
// namespace and what follows it for the legacy writes; the ids of a
// killCursors ([]string{...}, each field cut to 200 bytes).
std::string BodyText(const MessageBody& body);

// Why a body was refused: the typed reason, and the detail the debug lines
// show ("unknown bits set in flag=0001", "EOF", ...).
struct Refusal {
  Malformed reason = Malformed::kNone;
  std::string detail;
  explicit operator bool() const { return reason != Malformed::kNone; }
  void Set(Malformed why, std::string text) {
    reason = why;
    detail = std::move(text);
  }
};

// What the framing knows of each opcode.
struct OpInfo {
  bool isRequest;       // sent by the client
  bool rspExpected;     // a reply follows
  bool needGetLastErr;  // a legacy write: a getlasterror may follow it
  bool commandEra;      // decoded whole by the codec (OP_MSG, OP_COMPRESSED, ...)
  const char* name;
  int32_t minPayload;        // the least payload after the header
  int32_t readPayloadLimit;  // how much of a reply's payload is read (0: all)
};
// The opcode's entry, or nullptr for an unknown one.
const OpInfo* LookupOp(OpCode op);
// The table's name, or "UNKNOWN(%d)".
std::string OpName(OpCode op);

// Decodes the payload of a legacy opcode (the bytes after the header; with
// `truncated`, only the part its entry's read limit takes) into the typed
// body of its kind: kDone, or kMalformed with the reason, and why->detail for
// the debug lines. The opcodes without a body of their own (the 1.x OP_MSG,
// OP_GET_BY_OID) decode to an empty body.
Decoded DecodeLegacyBody(const DecoderSettings& s, OpCode op, std::span<const uint8_t> payload,
                         bool truncated, MessageBody* out, Refusal* why);

// Whether 16 bytes could be the header of a message of the direction: a
// known opcode that may travel that way, a length from the opcode's least
// to the wire's largest, and a responseTo of 0 for a request, not 0 for a
// reply. Where a stream is joined after a loss, the message that starts a
// segment or a record is looked for so.
bool PlausibleHeader(const uint8_t* h, bool isRequest);

// The first 16 bytes of a direction are a TLS record's header, not a
// message's (an encrypted connection).
bool LooksLikeTlsRecord(const uint8_t* h);

// What GetMsg found.
enum class GetStatus : uint8_t {
  kMessage,    // a message, decoded into *out
  kNeedMore,   // the message is not all there yet: the reader is back at its start
  kMalformed,  // not a valid message (err says why)
  kHttp,       // an HTTP request on the driver port (err holds its head)
  kTls,        // a TLS record: the connection is encrypted
};

// The next message of the reader's direction, into *out (whose body's
// strings are reused): the one decode function of the wire. kMessage: the
// message's typed body is in out->body. kNeedMore: out->msgLen is the length
// its header announces (0 when not even the header is there). kMalformed:
// out->malformed is the typed reason, err the text of the debug lines.
//
// With `unread` given, a message need not be buffered whole: a reply is
// decoded once the part its validator reads is there, and with `head` any
// message is decoded from what is there (its validator is told it is
// truncated). The reader then stands at the end of what it holds and
// *unread is the number of the message's bytes still to come.
GetStatus GetMsg(const DecoderSettings& s, tcp::TcpReader& r, bool isRequest, MongoMsg* out,
                 Error* err, bool head = false, uint64_t* unread = nullptr);

// The request of a command document sent to a database, as OP_QUERY on
// "<database>.$cmd" gives it.
void CommandRequest(const DecoderSettings& s, std::string_view database, const bson::DocView& doc,
                    MessageBody* out, Refusal* why);
// Fills a reply's errmsg and what a command's reply document says; false
// when a field it reads does not decode. Only what it reads is checked.
bool SummariseReply(std::span<const uint8_t> doc, ReplyOutcome& out);
// The reply of a command's reply document (a command-era reply).
void CommandReply(std::span<const uint8_t> doc, MessageBody* out, Refusal* why);
// An OP_MSG: a request as CommandRequest gives it for its body (sequences
// folded in) on its "$db", a reply as CommandReply.
void OpMsgBody(const DecoderSettings& s, const OpMsg& msg, bool isRequest, MessageBody* out,
               Refusal* why);
// An OP_MSG body with its document sequences folded in as array fields of
// their identifiers, in the calling thread's buffer (valid until its next
// call); the body itself when there are none.
std::span<const uint8_t> FoldSequences(const OpMsg& msg);

}  // namespace qv::mongo
