// The command-era message codec: framing, OP_MSG sections and flags,
// OP_COMPRESSED with each compressor, and every malformed form.
#include "mongo/wire/codec.h"

#include <gtest/gtest.h>

#include "mongo/wire/message.h"
#include "support/wire_builder.h"

namespace qv::mongo {
namespace {

using namespace testsupport;
using Bytes = std::vector<uint8_t>;

Bytes Find() { return Doc().Str("find", "people").Sub("filter", Doc().Int32("a", 1)).Str("$db", "test"); }

TEST(Codec, Crc32cKnownValue) {
  std::string v = "123456789";
  EXPECT_EQ(Crc32c(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size())),
            0xE3069283u);
}

TEST(Codec, FrameAnswersDoneNeedMoreOrMalformed) {
  Bytes m = WireOpMsg(1, 0, 0, Find());
  EXPECT_EQ(Frame(std::span(m).first(10)).outcome, Decoded::kNeedMore);
  EXPECT_EQ(Frame(std::span(m).first(10)).n, 16u);
  auto partial = Frame(std::span(m).first(m.size() - 1));
  EXPECT_EQ(partial.outcome, Decoded::kNeedMore);
  EXPECT_EQ(partial.n, m.size());
  EXPECT_EQ(Frame(m).outcome, Decoded::kDone);
  Bytes tooBig = m;
  tooBig[3] = 0x7F;
  EXPECT_EQ(Frame(tooBig).reason, Malformed::kLength);
  // A partial message is never half-decoded.
  OpMsg msg;
  EXPECT_EQ(DecodeOpMsg(std::span(m).first(m.size() - 3), &msg).outcome, Decoded::kNeedMore);
}

TEST(Codec, OpMsgFlagsAndSections) {
  std::vector<Bytes> docs = {Doc().Int32("_id", 1), Doc().Int32("_id", 2), Doc().Int32("_id", 3)};
  Bytes insert = Doc().Str("insert", "people").Bool("ordered", true).Str("$db", "test");
  struct Case {
    const char* name;
    Bytes msg;
    uint32_t flags;
    size_t sequences, count;
    bool checksum;
  } cases[] = {
      {"body only", WireOpMsg(1, 0, 0, Find()), 0, 0, 0, false},
      {"more to come", WireOpMsg(1, 0, msgflags::kMoreToCome, Find()), 2, 0, 0, false},
      {"exhaust allowed", WireOpMsg(1, 0, msgflags::kExhaustAllowed, Find()), 1u << 16, 0, 0, false},
      {"checksum", WireOpMsg(1, 0, msgflags::kChecksumPresent, Find()), 1, 0, 0, true},
      {"sequence", WireOpMsg(1, 0, 0, insert, {{"documents", docs}}), 0, 1, 3, false},
      {"sequence and checksum", WireOpMsg(1, 0, 1, insert, {{"documents", docs}}), 1, 1, 3, true},
      {"empty sequence", WireOpMsg(1, 0, 0, insert, {{"documents", {}}}), 0, 1, 0, false},
  };
  for (auto& c : cases) {
    OpMsg m;
    auto d = DecodeOpMsg(c.msg, &m);
    ASSERT_EQ(d.outcome, Decoded::kDone) << c.name << ": " << MalformedText(d.reason);
    EXPECT_EQ(d.n, c.msg.size()) << c.name;
    EXPECT_EQ(m.flagBits, c.flags) << c.name;
    EXPECT_EQ(m.hasChecksum, c.checksum) << c.name;
    ASSERT_EQ(m.sequences.size(), c.sequences) << c.name;
    if (c.sequences) {
      EXPECT_EQ(m.sequences[0].identifier, "documents");
      EXPECT_EQ(m.sequences[0].count, c.count) << c.name;
    }
    bson::DocView body;
    ASSERT_TRUE(bson::DocView::Make(m.body, &body)) << c.name;
  }
}

TEST(Codec, MalformedForms) {
  Bytes good = WireOpMsg(1, 0, 0, Find());
  auto edit = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // A sequence whose size runs past the message.
  Bytes longSeq = WireOpMsg(1, 0, 0, Find(), {{"documents", {Doc().Int32("a", 1)}}});
  size_t seqAt = 16 + 4 + 1 + Find().size() + 1;
  longSeq[seqAt] += 10;
  // Two bodies; no body.
  Bytes two = OpMsgPayload(0, Find());
  two.push_back(0);
  Append(two, Find());
  Bytes none;
  PutI32(none, 0);
  Bytes checksumBad = WireOpMsg(1, 0, msgflags::kChecksumPresent, Find());
  checksumBad.back() ^= 1;
  Bytes docBad = good;
  docBad[16 + 4 + 1 + Find().size() - 1] = 0x77;  // the body's final 0
  struct Case {
    const char* name;
    Bytes msg;
    Malformed want;
  } cases[] = {
      {"section kind 2", edit(good, 20, 2), Malformed::kSectionKind},
      {"unknown required flag", edit(good, 16, 4), Malformed::kRequiredFlag},
      {"sequence longer than the message", longSeq, Malformed::kSectionLength},
      {"two bodies", WireMsg(1, 0, 2013, two), Malformed::kBodyCount},
      {"no body", WireMsg(1, 0, 2013, none), Malformed::kBodyCount},
      {"checksum mismatch", checksumBad, Malformed::kChecksum},
      {"body not ended", docBad, Malformed::kDocument},
  };
  for (auto& c : cases) {
    OpMsg m;
    auto d = DecodeOpMsg(c.msg, &m);
    EXPECT_EQ(d.outcome, Decoded::kMalformed) << c.name;
    EXPECT_EQ(d.reason, c.want) << c.name << ": " << MalformedText(d.reason);
  }
  // An unknown optional flag (16-31) is no fault.
  OpMsg m;
  EXPECT_EQ(DecodeOpMsg(edit(good, 19, 0x80), &m).outcome, Decoded::kDone);
  // The body's elements are checked by whoever reads them: a request's
  // whole, a reply's as far as the reply's outcome is read.
  Bytes elemBad = edit(good, 16 + 4 + 1 + 4, 0x77);  // the body's first element kind
  ASSERT_EQ(DecodeOpMsg(elemBad, &m).outcome, Decoded::kDone);
  for (bool request : {true, false}) {
    Refusal why;
    MessageBody body;
    OpMsgBody(DecoderSettings{}, m, request, &body, &why);
    EXPECT_EQ(why.reason, Malformed::kDocument) << request;
  }
}

TEST(Codec, CompressorsRoundTripAndLies) {
  Bytes msg = WireOpMsg(7, 3, 0, Doc().Str("find", "people").Str("pad", std::string(3000, 'p')).Str("$db", "t"));
  for (uint8_t c : {0, 1, 2, 3}) {
    std::span<const uint8_t> original;
    Bytes wrapped = WireCompressed(msg, c);
    auto d = Unwrap(wrapped, &original);
    ASSERT_EQ(d.outcome, Decoded::kDone) << int(c) << ": " << MalformedText(d.reason);
    EXPECT_EQ(Bytes(original.begin(), original.end()), msg) << int(c);
  }
  struct Case {
    const char* name;
    Bytes msg;
    Malformed want;
  } cases[] = {
      {"noop size lie", WireCompressed(msg, 0, 1), Malformed::kUncompressedSize},
      {"snappy size lie", WireCompressed(msg, 1, -1), Malformed::kUncompressedSize},
      {"zlib size lie up", WireCompressed(msg, 2, 5), Malformed::kUncompressedSize},
      {"zlib size lie down", WireCompressed(msg, 2, -5), Malformed::kUncompressedSize},
      {"zstd size lie", WireCompressed(msg, 3, 2), Malformed::kUncompressedSize},
      {"over the maximum", WireCompressed(msg, 2, 48000000), Malformed::kUncompressedSize},
      // A few bytes announcing 40 MB: refused before a buffer is made for it.
      {"zlib announcing 40 MB", WireCompressed(msg, 2, 40000000), Malformed::kUncompressedSize},
      {"snappy announcing 40 MB", WireCompressed(msg, 1, 40000000), Malformed::kUncompressedSize},
      {"negative size", WireCompressed(msg, 2, -100000), Malformed::kUncompressedSize},
      {"unknown compressor", [&] { auto b = WireCompressed(msg, 2); b[24] = 4; return b; }(),
       Malformed::kCompressor},
      {"garbage snappy", [&] { auto b = WireCompressed(msg, 1); for (size_t i = 30; i < b.size(); ++i) b[i] = 0xFF; return b; }(),
       Malformed::kDecompress},
      {"garbage zlib", [&] { auto b = WireCompressed(msg, 2); b[25] = 0; return b; }(), Malformed::kDecompress},
      {"nested", WireCompressed(WireCompressed(msg, 0), 0), Malformed::kNestedCompression},
  };
  for (auto& c : cases) {
    std::span<const uint8_t> original;
    auto d = Unwrap(c.msg, &original);
    EXPECT_EQ(d.outcome, Decoded::kMalformed) << c.name;
    EXPECT_EQ(d.reason, c.want) << c.name << ": " << MalformedText(d.reason);
  }
}

TEST(Codec, OpCommandFindsItsDocuments) {
  Bytes args = Doc().Str("count", "people").Sub("query", Doc());
  Bytes meta = Doc();
  for (bool metadataFirst : {false, true}) {
    Bytes msg = metadataFirst ? WireCommand(1, "test", "count", meta, args) : WireCommand(1, "test", "count", args, meta);
    OpCommand c;
    ASSERT_EQ(DecodeOpCommand(msg, &c).outcome, Decoded::kDone);
    EXPECT_EQ(c.database, "test");
    EXPECT_EQ(c.commandName, "count");
    EXPECT_EQ(Bytes(c.commandArgs.Bytes().begin(), c.commandArgs.Bytes().end()), args);
  }
  Bytes reply = WireCommandReply(2, 1, Doc(), Doc().Int32("n", 4).Double("ok", 1));
  OpCommandReply r;
  ASSERT_EQ(DecodeOpCommandReply(reply, &r).outcome, Decoded::kDone);
  bson::RawElem ok;
  EXPECT_TRUE(r.commandReply.Find("ok", &ok));
  Bytes cut = WireCommand(1, "test", "count", args, meta);
  cut.resize(cut.size() - 2);
  cut[0] -= 2;
  OpCommand c2;
  EXPECT_EQ(DecodeOpCommand(cut, &c2).outcome, Decoded::kMalformed);
}

}  // namespace
}  // namespace qv::mongo
