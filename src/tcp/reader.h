#pragma once
// A cursor over the buffered packets of one direction of one connection.
// Reads cross packet boundaries as long as the following packets continue
// the sequence (the readable region); a gap ends the region. Nothing is
// copied into a separate buffer.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "core/error.h"

namespace qv::tcp {

using capture::TcpPacket;
using capture::TcpPacketRef;

struct TcpStream {
  std::vector<TcpPacketRef> packets;  // ascending by sequence number
  uint32_t lastAck = 0;
  uint32_t lastSeq = 0;
};

struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
};

// Raised by Load for a cursor that does not fit the stream.
struct ReaderFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TcpReader {
 public:
  explicit TcpReader(TcpStream* s, uint32_t ix = 0, uint32_t offset = 0)
      : s_(s), ix_(ix), offset_(offset) {}

  // Copies buf.size() bytes; all or the cursor stays (count tells how many were there).
  size_t Read(uint8_t* buf, size_t n, Error* err);
  size_t Peek(uint8_t* buf, size_t n, Error* err);
  // The next n bytes when they lie in the current packet: a view into it
  // (valid while the packet stays buffered), the cursor moved past them as
  // Read would. Empty when they do not; Read copies them then.
  std::span<const uint8_t> ReadInPlace(size_t n) {
    const auto& pk = s_->packets;
    if (n == 0 || ix_ >= pk.size()) return {};
    const size_t len = pk[ix_]->PayloadLen();
    if (offset_ > len || n > len - offset_) return {};
    auto v = pk[ix_]->Payload().subspan(offset_, n);
    offset_ += static_cast<uint32_t>(n);
    return v;
  }
  uint8_t ReadByte(Error* err);
  uint64_t ReadUnsignedInt_le(uint8_t length, Error* err);
  uint32_t RemainingBytes() const {
    const auto& pk = s_->packets;
    if (static_cast<size_t>(ix_) + 1 == pk.size()) {  // the usual case: the last packet
      const size_t len = pk[ix_]->PayloadLen();
      return len > offset_ ? static_cast<uint32_t>(len - offset_) : 0;
    }
    return RemainingAcross();
  }
  struct Stats {
    uint32_t totalPackets = 0, readablePackets = 0, readableBytes = 0;
  };
  Stats PayloadStats() const;
  std::vector<uint8_t> ReadBytes(uint8_t delim, Error* err);
  uint32_t SkipBytes(uint8_t delim);
  std::optional<std::vector<uint8_t>> ReadCString(bool allowEOF);
  std::vector<uint8_t> ReadMultiBytes(const std::vector<uint8_t>& delim, Error* err);
  std::vector<uint8_t> ReadMultiBytesStripped(const std::vector<uint8_t>& delim, Error* err);
  Error Skip(int64_t offset);
  Error CanSkip(int64_t offset) const;
  int64_t Seek(int64_t offset, int whence, Error* err);
  Error CanSeek(int64_t offset, int whence) const;
  Offset Save() const { return {ix_, offset_}; }
  void Load(Offset o);  // raises ReaderFault
  // Whether Load would accept the offset.
  bool Fits(Offset o) const;
  void Clear();
  Offset TrimAndSave();
  int GetFirstGapOffset() const;
  void AppendData(const uint8_t* data, size_t n);
  std::string Dump() const { return DumpFromOffset({}, 0, 0); }
  std::string DumpFromOffset(Offset o, int maxPackets, int maxPayloadLen) const;

  TcpStream* Stream() const { return s_; }

  // What the reader's user (a protocol handler) says it needs before it
  // can take more: n bytes from where the reader started (the message it
  // waits for), 0 when it does not know. The connection then offers the
  // bytes again only once that many are buffered.
  void SetNeed(uint64_t n) { need_ = n; }
  uint64_t Need() const { return need_; }

 private:
  struct Pos {
    uint32_t ix, offset;
    size_t copied;
  };
  // Copies up to n bytes of the region from (p, o) into buf (or only counts
  // them when buf is null).
  Pos Copy(uint32_t p, uint32_t o, size_t n, uint8_t* buf) const;
  // RemainingBytes over more than one packet.
  uint32_t RemainingAcross() const;
  // Position of the first delim byte in the region from (p, o), relative to
  // (p, o), or -1; also its packet and offset.
  int64_t Find(uint32_t p, uint32_t o, uint8_t delim, uint32_t* atIx, uint32_t* atOfs) const;
  // The byte `rel` bytes after (p, o), walking packets without region tests.
  std::optional<uint8_t> ByteRel(uint32_t p, uint32_t o, size_t rel) const;
  void Validate(uint32_t ix, uint32_t ofs) const;
  // Exactly n bytes from the cursor (which then moves past them), or none.
  std::optional<std::vector<uint8_t>> ReadN(size_t n);

  TcpStream* s_;
  uint32_t ix_;
  uint32_t offset_;
  uint64_t need_ = 0;
};

}  // namespace qv::tcp
