#pragma once
// The MongoDB message codec: the 16-byte header, the operation codes, and
// typed decoders for the command-era messages (OP_MSG, OP_COMPRESSED,
// OP_COMMAND, OP_COMMANDREPLY).
//
// A decoder is handed the bytes of one direction from a message start. It
// answers with a `Decoded`:
//   - kDone: the message is whole and valid; `n` is its length (consumed);
//   - kNeedMore: the bytes end inside the message; `n` is the number of bytes
//     the message needs in all (nothing was decoded, nothing is kept);
//   - kMalformed: the bytes are no valid message; `reason` says why.
// Nothing is decoded from a partial message, and no read leaves the span.
//
// Ownership: the typed messages point into the span they were decoded from
// (or into the calling thread's decompression buffer, see Unwrap); they are
// valid until the span's bytes change or the thread's next Unwrap.
// Thread-safety: the decoders keep no shared state; Unwrap's buffer is per
// thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bson/bson.h"

namespace qv::mongo {

enum class OpCode : int32_t {
  kReply = 1,
  kLegacyMsg = 1000,  // the 1.x-era OP_MSG, a text for the server log
  kUpdate = 2001,
  kInsert = 2002,
  kGetByOid = 2003,
  kQuery = 2004,
  kGetMore = 2005,
  kDelete = 2006,
  kKillCursors = 2007,
  kCommand = 2010,
  kCommandReply = 2011,
  kCompressed = 2012,
  kMsg = 2013,
};

// The code as a number (as the header carries it).
constexpr int32_t Raw(OpCode op) { return static_cast<int32_t>(op); }

inline constexpr size_t kHeaderSize = 16;
// MongoDB's maxMessageSizeBytes: no valid message is larger.
inline constexpr int64_t kMaxMessageSize = 48000000;

struct Header {
  int32_t messageLength = 0;
  uint32_t requestId = 0;
  uint32_t responseTo = 0;
  int32_t opCode = 0;  // raw: unknown codes are kept as they arrived
  OpCode Op() const { return static_cast<OpCode>(opCode); }
};
// The header at p (16 readable bytes).
Header ReadHeader(const uint8_t* p);

// Why bytes are no valid message.
enum class Malformed : uint8_t {
  kNone,
  kLength,             // messageLength below the header or above kMaxMessageSize
  kRequiredFlag,       // an OP_MSG flag bit 0-15 this decoder does not know
  kSectionKind,        // an OP_MSG section kind other than 0 and 1
  kBodyCount,          // an OP_MSG without exactly one body section
  kSectionLength,      // a section or sequence running past its message
  kDocument,           // a document that does not check (or a bad C string)
  kChecksum,           // the CRC-32C does not match
  kCompressor,         // an unknown compressor id
  kUncompressedSize,   // uncompressedSize too large, or not what was produced
  kDecompress,         // the compressed data does not decompress
  kNestedCompression,  // OP_COMPRESSED inside OP_COMPRESSED
  kTrailing,           // bytes left over after the last field
  kOpCode,             // an operation code this decoder does not know
  kDirection,          // a request's opcode from the server, or a reply's from the client
  // The legacy opcodes' fields:
  kFlags,        // flag bits the opcode does not define
  kReserved,     // a reserved field (ZERO) that is not 0
  kShortField,   // a field runs past the payload (a C string without its end, ...)
  kNegative,     // a count or offset below zero
  kCursorCount,  // numberOfCursorIDs does not match the ids that follow
  kPayload,      // decoded, but not what a message of its kind must hold
  // The stream's:
  kSequence,     // a jump of the sequence numbers that no capture loss explains
};
const char* MalformedText(Malformed m);
// The reasons in the order of the enumeration, and each one's short key
// ("opcode", "payload", ...) as the report shows it.
inline constexpr size_t kMalformedReasons = static_cast<size_t>(Malformed::kSequence) + 1;
const char* MalformedKey(Malformed m);

struct Decoded {
  enum Outcome : uint8_t { kDone, kNeedMore, kMalformed };
  Outcome outcome;
  size_t n = 0;
  Malformed reason = Malformed::kNone;
  static Decoded Done(size_t n) { return {kDone, n, Malformed::kNone}; }
  static Decoded NeedMore(size_t n) { return {kNeedMore, n, Malformed::kNone}; }
  static Decoded Bad(Malformed m) { return {kMalformed, 0, m}; }
};

// Frames one message: kDone with its length when it is all there, kNeedMore
// with its length (or 16, for a partial header) otherwise, kMalformed for an
// impossible length.
Decoded Frame(std::span<const uint8_t> bytes);

// ---- OP_MSG ---------------------------------------------------------------

namespace msgflags {
inline constexpr uint32_t kChecksumPresent = 1u << 0;
inline constexpr uint32_t kMoreToCome = 1u << 1;
inline constexpr uint32_t kExhaustAllowed = 1u << 16;
// Bits 0-15 are required: a receiver must refuse one it does not know.
inline constexpr uint32_t kRequiredMask = 0xFFFF;
inline constexpr uint32_t kKnownRequired = kChecksumPresent | kMoreToCome;
}  // namespace msgflags

// A kind-1 section: documents (framed, back to back) under an identifier.
struct DocSequence {
  std::string_view identifier;
  std::span<const uint8_t> documents;
  size_t count = 0;
};

struct OpMsg {
  Header header;
  uint32_t flagBits = 0;
  // The body document, framed (its length fits, it ends in 0) but not
  // checked: a request's is checked whole before it is read (bson::DocView),
  // a reply's field by field as it is read (bson::Iter).
  std::span<const uint8_t> body;
  std::vector<DocSequence> sequences;  // capacity kept between decodes
  bool hasChecksum = false;
  uint32_t checksum = 0;

  bool MoreToCome() const { return flagBits & msgflags::kMoreToCome; }
  bool ExhaustAllowed() const { return flagBits & msgflags::kExhaustAllowed; }
};
// Decodes a whole OP_MSG (header included): its sections and the frames of
// their documents. A present checksum is verified.
Decoded DecodeOpMsg(std::span<const uint8_t> message, OpMsg* out);

// ---- OP_COMMAND / OP_COMMANDREPLY -----------------------------------------

struct OpCommand {
  Header header;
  std::string_view database;
  std::string_view commandName;
  bson::DocView commandArgs;
  bson::DocView metadata;
  std::span<const uint8_t> inputDocs;  // checked documents, back to back
};
Decoded DecodeOpCommand(std::span<const uint8_t> message, OpCommand* out);

struct OpCommandReply {
  Header header;
  bson::DocView commandReply;
  bson::DocView metadata;
  std::span<const uint8_t> outputDocs;
};
Decoded DecodeOpCommandReply(std::span<const uint8_t> message, OpCommandReply* out);

// ---- OP_COMPRESSED --------------------------------------------------------

enum class Compressor : uint8_t { kNoop = 0, kSnappy = 1, kZlib = 2, kZstd = 3 };

struct OpCompressed {
  Header header;
  int32_t originalOpcode = 0;
  int32_t uncompressedSize = 0;
  uint8_t compressorId = 0;
  std::span<const uint8_t> compressed;
};
Decoded DecodeOpCompressed(std::span<const uint8_t> message, OpCompressed* out);

// The original message of a whole OP_COMPRESSED: its header (the wrapper's
// ids, the original opcode and length) and the decompressed payload, in the
// calling thread's buffer. uncompressedSize is checked before anything is
// allocated and against what the decompressor produced.
Decoded Unwrap(std::span<const uint8_t> message, std::span<const uint8_t>* original);

// CRC-32C (Castagnoli) of bytes.
uint32_t Crc32c(std::span<const uint8_t> bytes);

}  // namespace qv::mongo
