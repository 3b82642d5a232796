#pragma once
// Command-era wire messages for tests: OP_MSG (sections, flags, checksum),
// OP_COMPRESSED with each compressor, OP_COMMAND and OP_COMMANDREPLY.
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <utility>
#include <vector>

#include "mongo/wire/codec.h"
#include "support/bson_builder.h"

namespace qv::testsupport {

struct Sequence {
  std::string identifier;
  std::vector<std::vector<uint8_t>> docs;
};

inline std::vector<uint8_t> OpMsgPayload(uint32_t flags, const std::vector<uint8_t>& body,
                                         const std::vector<Sequence>& seqs = {}) {
  std::vector<uint8_t> p;
  PutI32(p, static_cast<int32_t>(flags));
  p.push_back(0);
  Append(p, body);
  for (const auto& s : seqs) {
    p.push_back(1);
    size_t at = p.size();
    PutI32(p, 0);
    PutCStr(p, s.identifier);
    for (const auto& d : s.docs) Append(p, d);
    uint32_t size = static_cast<uint32_t>(p.size() - at);
    for (int k = 0; k < 4; ++k) p[at + k] = static_cast<uint8_t>(size >> (8 * k));
  }
  return p;
}

// An OP_MSG; with the checksum flag, a correct CRC-32C is appended.
inline std::vector<uint8_t> WireOpMsg(int32_t reqID, int32_t rspTo, uint32_t flags,
                                  const std::vector<uint8_t>& body,
                                  const std::vector<Sequence>& seqs = {}) {
  auto p = OpMsgPayload(flags, body, seqs);
  if (flags & mongo::msgflags::kChecksumPresent) {
    auto m = WireMsg(reqID, rspTo, 2013, p);
    m[0] += 4;  // the length counts the checksum (messages here stay small)
    uint32_t crc = mongo::Crc32c(m);
    PutI32(m, static_cast<int32_t>(crc));
    return m;
  }
  return WireMsg(reqID, rspTo, 2013, p);
}

inline std::vector<uint8_t> Compress(uint8_t compressor, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  switch (compressor) {
    case 0:
      return in;
    case 1: {
      std::string s;
      snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &s);
      return std::vector<uint8_t>(s.begin(), s.end());
    }
    case 2: {
      uLongf n = compressBound(in.size());
      out.resize(n);
      compress2(out.data(), &n, in.data(), in.size(), 6);
      out.resize(n);
      return out;
    }
    case 3: {
      out.resize(ZSTD_compressBound(in.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
      out.resize(n);
      return out;
    }
  }
  return out;
}

// The message wrapped in OP_COMPRESSED (same ids); `sizeLie` is added to
// the announced uncompressed size.
inline std::vector<uint8_t> WireCompressed(const std::vector<uint8_t>& msg, uint8_t compressor,
                                         int32_t sizeLie = 0) {
  std::vector<uint8_t> payload(msg.begin() + 16, msg.end());
  std::vector<uint8_t> p;
  PutI32(p, static_cast<int32_t>(msg[12] | msg[13] << 8 | msg[14] << 16 | msg[15] << 24));
  PutI32(p, static_cast<int32_t>(payload.size()) + sizeLie);
  p.push_back(compressor);
  Append(p, Compress(compressor, payload));
  int32_t req = static_cast<int32_t>(msg[4] | msg[5] << 8 | msg[6] << 16 | msg[7] << 24);
  int32_t rsp = static_cast<int32_t>(msg[8] | msg[9] << 8 | msg[10] << 16 | msg[11] << 24);
  return WireMsg(req, rsp, 2012, p);
}

inline std::vector<uint8_t> WireCommand(int32_t reqID, const std::string& db, const std::string& name,
                                      const std::vector<uint8_t>& args,
                                      const std::vector<uint8_t>& metadata) {
  std::vector<uint8_t> p;
  PutCStr(p, db);
  PutCStr(p, name);
  Append(p, args);
  Append(p, metadata);
  return WireMsg(reqID, 0, 2010, p);
}

inline std::vector<uint8_t> WireCommandReply(int32_t reqID, int32_t rspTo,
                                           const std::vector<uint8_t>& reply,
                                           const std::vector<uint8_t>& metadata) {
  std::vector<uint8_t> p;
  Append(p, reply);
  Append(p, metadata);
  return WireMsg(reqID, rspTo, 2011, p);
}

}  // namespace qv::testsupport
