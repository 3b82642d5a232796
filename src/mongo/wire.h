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
#include "tcp/reader.h"

namespace qv::mongo {

using mongoOpcode = int32_t;
inline constexpr mongoOpcode OP_REPLY = 1, OP_MSG = 1000, OP_UPDATE = 2001, OP_INSERT = 2002,
                             OP_GET_BY_OID = 2003, OP_QUERY = 2004, OP_GET_MORE = 2005,
                             OP_DELETE = 2006, OP_KILL_CURSORS = 2007;

inline constexpr int32_t kMaxPayload = 16777216;
inline constexpr const char* payloadIsHTTPerrPfx = "HTTP detected in native driver port";
inline constexpr const char* payloadIsHTTPerrDigest = "http detected in native driver port";

struct MongoMsg {
  int32_t msgLen = 0;
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
  mongoOpcode op = 0;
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

}  // namespace qv::mongo
