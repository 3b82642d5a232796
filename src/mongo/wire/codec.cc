#include "mongo/wire/codec.h"

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <array>
#include <atomic>
#include <cstring>

#include "mongo/wire/cursor.h"

namespace qv::mongo {

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// A cursor over one message, with its document reads.
struct Cursor : ByteCursor {
  using ByteCursor::ByteCursor;
  // A document that must end by `limit`, checked whole.
  Malformed Doc(size_t limit, bson::DocView* out) {
    std::span<const uint8_t> framed;
    if (Malformed m = Framed(limit, &framed); m != Malformed::kNone) return m;
    if (!bson::DocView::Make(framed, out)) return Malformed::kDocument;
    return Malformed::kNone;
  }
  // A document that must end by `limit`, framed only: its length fits and
  // it ends in 0.
  Malformed Framed(size_t limit, std::span<const uint8_t>* out) {
    if (limit - i < 4) return Malformed::kSectionLength;
    const uint32_t l = Le32At(i);
    if (l > limit - i) return Malformed::kSectionLength;
    if (l < 5 || b[i + l - 1] != 0) return Malformed::kDocument;
    *out = b.subspan(i, l);
    i += l;
    return Malformed::kNone;
  }
  // Documents back to back up to `limit` (checked whole, or framed only);
  // their count.
  Malformed Docs(size_t limit, size_t* count, bool check = true) {
    *count = 0;
    while (i < limit) {
      Malformed m;
      if (check) {
        bson::DocView d;
        m = Doc(limit, &d);
      } else {
        std::span<const uint8_t> d;
        m = Framed(limit, &d);
      }
      if (m != Malformed::kNone) return m;
      ++*count;
    }
    return Malformed::kNone;
  }
};

// The message span checked by Frame, ready to decode: its header read.
Decoded Open(std::span<const uint8_t> message, Header* h) {
  Decoded f = Frame(message);
  if (f.outcome != Decoded::kDone) return f;
  *h = ReadHeader(message.data());
  return f;
}

std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

bool LowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool FirstNameIs(const bson::DocView& d, std::string_view name) {
  bson::RawElem e;
  return d.First(&e) && LowerEq(e.Name, name);
}

bool Has(const bson::DocView& d, std::string_view name) {
  bson::RawElem e;
  return d.Find(name, &e);
}

}  // namespace

Header ReadHeader(const uint8_t* p) {
  Header h;
  h.messageLength = static_cast<int32_t>(Le32(p));
  h.requestId = Le32(p + 4);
  h.responseTo = Le32(p + 8);
  h.opCode = static_cast<int32_t>(Le32(p + 12));
  return h;
}

const char* MalformedKey(Malformed m) {
  switch (m) {
    case Malformed::kNone: return "none";
    case Malformed::kLength: return "length";
    case Malformed::kRequiredFlag: return "required_flag";
    case Malformed::kSectionKind: return "section_kind";
    case Malformed::kBodyCount: return "body_count";
    case Malformed::kSectionLength: return "section_length";
    case Malformed::kDocument: return "document";
    case Malformed::kChecksum: return "checksum";
    case Malformed::kCompressor: return "compressor";
    case Malformed::kUncompressedSize: return "uncompressed_size";
    case Malformed::kDecompress: return "decompress";
    case Malformed::kNestedCompression: return "nested_compression";
    case Malformed::kTrailing: return "trailing";
    case Malformed::kOpCode: return "opcode";
    case Malformed::kDirection: return "direction";
    case Malformed::kFlags:
      return "flags";
    case Malformed::kReserved:
      return "reserved";
    case Malformed::kShortField:
      return "short_field";
    case Malformed::kNegative:
      return "negative";
    case Malformed::kCursorCount:
      return "cursor_count";
    case Malformed::kPayload: return "payload";
    case Malformed::kSequence: return "sequence";
  }
  return "unknown";
}

const char* MalformedText(Malformed m) {
  switch (m) {
    case Malformed::kNone: return "none";
    case Malformed::kLength: return "invalid message length";
    case Malformed::kRequiredFlag: return "unknown required flag bit";
    case Malformed::kSectionKind: return "unknown section kind";
    case Malformed::kBodyCount: return "not exactly one body section";
    case Malformed::kSectionLength: return "section runs past its message";
    case Malformed::kDocument: return "corrupt document";
    case Malformed::kChecksum: return "checksum mismatch";
    case Malformed::kCompressor: return "unknown compressor";
    case Malformed::kUncompressedSize: return "uncompressed size mismatch";
    case Malformed::kDecompress: return "decompression failed";
    case Malformed::kNestedCompression: return "compressed message inside a compressed message";
    case Malformed::kTrailing: return "trailing bytes";
    case Malformed::kOpCode: return "invalid opcode";
    case Malformed::kDirection: return "invalid direction for opcode";
    case Malformed::kFlags:
      return "unknown flag bits";
    case Malformed::kReserved:
      return "reserved field not zero";
    case Malformed::kShortField:
      return "field runs past the message";
    case Malformed::kNegative:
      return "negative count or offset";
    case Malformed::kCursorCount:
      return "cursor count does not match";
    case Malformed::kPayload: return "payload corrupt";
    case Malformed::kSequence: return "sequence numbers no loss explains";
  }
  return "unknown";
}

Decoded Frame(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Decoded::NeedMore(kHeaderSize);
  const int64_t len = static_cast<int32_t>(Le32(bytes.data()));
  if (len < static_cast<int64_t>(kHeaderSize) || len > kMaxMessageSize) {
    return Decoded::Bad(Malformed::kLength);
  }
  if (bytes.size() < static_cast<size_t>(len)) return Decoded::NeedMore(static_cast<size_t>(len));
  return Decoded::Done(static_cast<size_t>(len));
}

uint32_t Crc32c(std::span<const uint8_t> bytes) {
  static const std::array<uint32_t, 256> table = MakeCrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Decoded DecodeOpMsg(std::span<const uint8_t> message, OpMsg* out) {
  Decoded f = Open(message, &out->header);
  if (f.outcome != Decoded::kDone) return f;
  Cursor c{message.subspan(0, f.n), kHeaderSize, f.n};
  out->sequences.clear();
  out->body = {};
  out->hasChecksum = false;
  if (!c.U32(&out->flagBits)) return Decoded::Bad(Malformed::kSectionLength);
  const uint32_t required = out->flagBits & msgflags::kRequiredMask;
  if (required & ~msgflags::kKnownRequired) return Decoded::Bad(Malformed::kRequiredFlag);
  if (out->flagBits & msgflags::kChecksumPresent) {
    if (c.Left() < 4) return Decoded::Bad(Malformed::kSectionLength);
    c.end -= 4;
    out->hasChecksum = true;
    out->checksum = Le32(message.data() + c.end);
    if (Crc32c(message.subspan(0, c.end)) != out->checksum) {
      return Decoded::Bad(Malformed::kChecksum);
    }
  }
  int bodies = 0;
  while (c.Left() > 0) {
    uint8_t kind = 0;
    c.U8(&kind);
    if (kind == 0) {
      if (Malformed m = c.Framed(c.end, &out->body); m != Malformed::kNone) return Decoded::Bad(m);
      ++bodies;
    } else if (kind == 1) {
      const size_t start = c.i;
      uint32_t size = 0;
      if (!c.U32(&size)) return Decoded::Bad(Malformed::kSectionLength);
      if (size < 5 || size > c.end - start) return Decoded::Bad(Malformed::kSectionLength);
      const size_t limit = start + size;
      DocSequence s;
      Cursor id{c.b, c.i, limit};
      if (!id.CStrView(&s.identifier)) return Decoded::Bad(Malformed::kSectionLength);
      c.i = id.i;
      const size_t docsAt = c.i;
      if (Malformed m = c.Docs(limit, &s.count, false); m != Malformed::kNone) return Decoded::Bad(m);
      s.documents = c.b.subspan(docsAt, limit - docsAt);
      out->sequences.push_back(s);
    } else {
      return Decoded::Bad(Malformed::kSectionKind);
    }
  }
  if (bodies != 1) return Decoded::Bad(Malformed::kBodyCount);
  return f;
}

Decoded DecodeOpCommand(std::span<const uint8_t> message, OpCommand* out) {
  Decoded f = Open(message, &out->header);
  if (f.outcome != Decoded::kDone) return f;
  Cursor c{message.subspan(0, f.n), kHeaderSize, f.n};
  if (!c.CStrView(&out->database) || !c.CStrView(&out->commandName)) {
    return Decoded::Bad(Malformed::kDocument);
  }
  bson::DocView a, b;
  if (Malformed m = c.Doc(c.end, &a); m != Malformed::kNone) return Decoded::Bad(m);
  if (Malformed m = c.Doc(c.end, &b); m != Malformed::kNone) return Decoded::Bad(m);
  // The command arguments come first on the wire (the reference server
  // reads them so); a sender that put the metadata first is recognised by
  // which document starts with the command's name.
  if (!FirstNameIs(a, out->commandName) && FirstNameIs(b, out->commandName)) std::swap(a, b);
  out->commandArgs = a;
  out->metadata = b;
  const size_t docsAt = c.i;
  size_t n;
  if (Malformed m = c.Docs(c.end, &n); m != Malformed::kNone) return Decoded::Bad(m);
  out->inputDocs = c.b.subspan(docsAt, c.end - docsAt);
  return f;
}

Decoded DecodeOpCommandReply(std::span<const uint8_t> message, OpCommandReply* out) {
  Decoded f = Open(message, &out->header);
  if (f.outcome != Decoded::kDone) return f;
  Cursor c{message.subspan(0, f.n), kHeaderSize, f.n};
  bson::DocView a, b;
  if (Malformed m = c.Doc(c.end, &a); m != Malformed::kNone) return Decoded::Bad(m);
  if (Malformed m = c.Doc(c.end, &b); m != Malformed::kNone) return Decoded::Bad(m);
  // The reply is the document carrying "ok".
  if (!Has(a, "ok") && Has(b, "ok")) std::swap(a, b);
  out->commandReply = a;
  out->metadata = b;
  const size_t docsAt = c.i;
  size_t n;
  if (Malformed m = c.Docs(c.end, &n); m != Malformed::kNone) return Decoded::Bad(m);
  out->outputDocs = c.b.subspan(docsAt, c.end - docsAt);
  return f;
}

Decoded DecodeOpCompressed(std::span<const uint8_t> message, OpCompressed* out) {
  Decoded f = Open(message, &out->header);
  if (f.outcome != Decoded::kDone) return f;
  Cursor c{message.subspan(0, f.n), kHeaderSize, f.n};
  uint32_t op = 0, size = 0;
  if (!c.U32(&op) || !c.U32(&size) || !c.U8(&out->compressorId)) {
    return Decoded::Bad(Malformed::kSectionLength);
  }
  out->originalOpcode = static_cast<int32_t>(op);
  out->uncompressedSize = static_cast<int32_t>(size);
  out->compressed = c.b.subspan(c.i, c.end - c.i);
  if (out->compressorId > static_cast<uint8_t>(Compressor::kZstd)) {
    return Decoded::Bad(Malformed::kCompressor);
  }
  if (out->uncompressedSize < 0 ||
      out->uncompressedSize > kMaxMessageSize - static_cast<int64_t>(kHeaderSize)) {
    return Decoded::Bad(Malformed::kUncompressedSize);
  }
  if (static_cast<OpCode>(out->originalOpcode) == OpCode::kCompressed) {
    return Decoded::Bad(Malformed::kNestedCompression);
  }
  return f;
}

Decoded Unwrap(std::span<const uint8_t> message, std::span<const uint8_t>* original) {
  OpCompressed w;
  Decoded f = DecodeOpCompressed(message, &w);
  if (f.outcome != Decoded::kDone) return f;
  thread_local std::vector<uint8_t> buf;
  const size_t want = static_cast<size_t>(w.uncompressedSize);
  const auto* src = w.compressed.data();
  const size_t n = w.compressed.size();
  // The announced size is confirmed from the compressed data, as far as
  // the format allows, before anything is allocated for it: a few bytes
  // announcing 48 MB get no 48 MB buffer.
  switch (static_cast<Compressor>(w.compressorId)) {
    case Compressor::kNoop:
      if (n != want) return Decoded::Bad(Malformed::kUncompressedSize);
      break;
    case Compressor::kSnappy: {
      size_t real = 0;
      if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(src), n, &real)) {
        return Decoded::Bad(Malformed::kDecompress);
      }
      if (real != want) return Decoded::Bad(Malformed::kUncompressedSize);
      break;
    }
    case Compressor::kZlib:
      // Deflate expands at most 1032 times (RFC 1951's longest match per
      // shortest code); more than that is a lie.
      if (want / 1032 > n) return Decoded::Bad(Malformed::kUncompressedSize);
      break;
    case Compressor::kZstd: {
      const unsigned long long announced = ZSTD_getFrameContentSize(src, n);
      if (announced == ZSTD_CONTENTSIZE_ERROR) return Decoded::Bad(Malformed::kDecompress);
      if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced != want) {
        return Decoded::Bad(Malformed::kUncompressedSize);
      }
      break;
    }
  }
  // A buffer grown for a rare huge message is not kept for small ones.
  if (buf.capacity() > (size_t{4} << 20) && kHeaderSize + want < (size_t{1} << 20)) {
    std::vector<uint8_t>().swap(buf);
  }
  buf.resize(kHeaderSize + want);
  uint8_t* dst = buf.data() + kHeaderSize;
  switch (static_cast<Compressor>(w.compressorId)) {
    case Compressor::kNoop:
      if (n) std::memcpy(dst, src, n);
      break;
    case Compressor::kSnappy: {
      if (!snappy::RawUncompress(reinterpret_cast<const char*>(src), n,
                                 reinterpret_cast<char*>(dst))) {
        return Decoded::Bad(Malformed::kDecompress);
      }
      break;
    }
    case Compressor::kZlib: {
      // One inflater per thread, reset for each message: setting one up
      // costs more than a small message's inflation.
      struct Inflater {
        z_stream z{};
        bool ok = inflateInit(&z) == Z_OK;
        ~Inflater() {
          if (ok) inflateEnd(&z);
        }
      };
      thread_local Inflater inf;
      if (!inf.ok || inflateReset(&inf.z) != Z_OK) return Decoded::Bad(Malformed::kDecompress);
      z_stream& z = inf.z;
      z.next_in = const_cast<Bytef*>(src);
      z.avail_in = static_cast<uInt>(n);
      z.next_out = dst;
      z.avail_out = static_cast<uInt>(want);
      const int rc = inflate(&z, Z_FINISH);
      const size_t produced = want - z.avail_out;
      if (rc != Z_STREAM_END) {
        // Output full before the stream's end: it is longer than announced.
        return Decoded::Bad(rc == Z_BUF_ERROR && produced == want ? Malformed::kUncompressedSize
                                                                  : Malformed::kDecompress);
      }
      if (produced != want) return Decoded::Bad(Malformed::kUncompressedSize);
      break;
    }
    case Compressor::kZstd: {
      // One context per thread: creating one per message costs more than
      // decompressing a small message.
      struct Context {
        ZSTD_DCtx* ctx = ZSTD_createDCtx();
        ~Context() { ZSTD_freeDCtx(ctx); }
      };
      thread_local Context dctx;
      if (!dctx.ctx) return Decoded::Bad(Malformed::kDecompress);
      const size_t got = ZSTD_decompressDCtx(dctx.ctx, dst, want, src, n);
      if (ZSTD_isError(got)) {
        return Decoded::Bad(ZSTD_getErrorCode(got) == ZSTD_error_dstSize_tooSmall
                                ? Malformed::kUncompressedSize
                                : Malformed::kDecompress);
      }
      if (got != want) return Decoded::Bad(Malformed::kUncompressedSize);
      break;
    }
  }
  PutLe32(buf.data(), static_cast<uint32_t>(kHeaderSize + want));
  PutLe32(buf.data() + 4, w.header.requestId);
  PutLe32(buf.data() + 8, w.header.responseTo);
  PutLe32(buf.data() + 12, static_cast<uint32_t>(w.originalOpcode));
  *original = std::span<const uint8_t>(buf.data(), buf.size());
  return f;
}

}  // namespace qv::mongo
