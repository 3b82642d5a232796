#pragma once
// Wire message framing: the 16-byte header, the table of known operation
// codes, the payload validators and GetMsg, which cuts the next message out
// of one direction of a connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "mongo/codec.h"
#include "tcp/reader.h"

namespace qv::mongo {

using mongoOpcode = int32_t;
inline constexpr mongoOpcode OP_REPLY = 1, OP_LEGACY_MSG = 1000, OP_UPDATE = 2001,
                             OP_INSERT = 2002, OP_GET_BY_OID = 2003, OP_QUERY = 2004,
                             OP_GET_MORE = 2005, OP_DELETE = 2006, OP_KILL_CURSORS = 2007,
                             OP_COMMAND = 2010, OP_COMMANDREPLY = 2011, OP_COMPRESSED = 2012,
                             OP_MSG = 2013;

inline constexpr int32_t kMaxPayload = 16777216;
inline constexpr const char* payloadIsHTTPerrPfx = "HTTP detected in native driver port";
inline constexpr const char* payloadIsHTTPerrDigest = "http detected in native driver port";

// The argument lists the processors read.
//
// A request for a query or a command (OP_QUERY, OP_MSG and OP_COMMAND
// requests) has kQueryArgs: 0 database, 1 collection, 2 method (lower
// case), 3 the command's extracted argument (the user of an authentication,
// the cursor id of a getMore, the cursor ids of a killCursors), 4 query
// text, 5 field list of the return-fields selector, 6 the raw query
// document (or ""), 7 flags (kCommandFlag, kSecretFlag).
//
// A reply (OP_REPLY, OP_MSG and OP_COMMANDREPLY replies) has kReplyArgs:
// 0 numberReturned, 1 the query failure's code, 2 errmsg, 3 cursor id from
// the header; then what the reply document says when it answers a command:
// 4 rows of its cursor's batch, 5 the first write error's code, 6 further
// warnings, 7 cursor id, 8 "1" when an authentication conversation is done,
// 9 "1" when it holds a speculative authentication under way, "2" when one
// completed, 10 the documents a write command wrote (n, nModified or
// lastErrorObject.n).
inline constexpr size_t kQueryArgs = 8, kReplyArgs = 11;
inline constexpr char kCommandFlag = 'c', kSecretFlag = 's';

struct MongoMsg {
  int32_t msgLen = 0;
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
  mongoOpcode op = 0;
  bool isRequest = true;
  uint32_t flagBits = 0;  // an OP_MSG's flags
  bool headOnly = false;  // only the head was there: nothing decoded
  std::vector<std::string> args;
};

class MongoDBConnectionState;

using Validator =
    std::vector<std::string> (*)(std::span<const uint8_t> payload, bool truncated, Error* err);
using Processor = Error (*)(MongoDBConnectionState& s, MongoMsg& m);

struct PayloadType {
  bool isRequest;
  bool rspExpected;
  bool needGetLastErr;
  const char* name;
  int32_t minPayload;
  int32_t readPayloadLimit;
  Validator validator;
  Processor processor;
};

const PayloadType* LookupOp(mongoOpcode op);
// The table's name, or "UNKNOWN(%d)".
std::string OpName(mongoOpcode op);

// The next message of the reader's direction. End-of-data: incomplete, the
// reader is back at the message start; other errors: not a valid message.
//
// With `unread` given, a message need not be buffered whole: a reply is
// decoded once the part its validator reads is there, and with `head` any
// message is decoded from what is there (its validator is told it is
// truncated). The reader then stands at the end of what it holds and
// *unread is the number of the message's bytes still to come.
std::optional<MongoMsg> GetMsg(tcp::TcpReader& r, bool isRequest, Error* err, bool head = false,
                               uint64_t* unread = nullptr);

// The calling thread's spare argument list: a validator takes it with n
// empty strings and fills them (their capacity is reused), and the message
// gives it back once processed.
std::vector<std::string> TakeArgs(size_t n);
void GiveBackArgs(std::vector<std::string>&& args);

// Validators.
std::vector<std::string> validator_dummy(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_QUERY(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_GET_MORE(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_UPDATE(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_INSERT(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_DELETE(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_KILL_CURSORS(std::span<const uint8_t>, bool, Error*);
std::vector<std::string> validator_OP_REPLY(std::span<const uint8_t>, bool, Error*);

// The query arguments (kQueryArgs) of a command document sent to a
// database, as OP_QUERY on "<database>.$cmd" would give them.
std::vector<std::string> CommandArgs(std::string_view database, const bson::DocView& doc,
                                     Error* err);
// Fills the reply arguments 2 and 4-9 from a command's reply document.
void SummariseReply(const bson::DocView& doc, std::vector<std::string>& out);
// The reply arguments (kReplyArgs) of a command's reply document.
std::vector<std::string> CommandReplyArgs(const bson::DocView& doc);
// The arguments of an OP_MSG: a request's as CommandArgs gives them for its
// body (sequences folded in) on its "$db", a reply's as CommandReplyArgs.
std::vector<std::string> OpMsgArgs(const OpMsg& msg, bool isRequest, Error* err);
// An OP_MSG body with its document sequences folded in as array fields of
// their identifiers, in the calling thread's buffer (valid until its next
// call); the body itself when there are none.
std::span<const uint8_t> FoldSequences(const OpMsg& msg);

}  // namespace qv::mongo
