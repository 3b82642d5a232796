#include "tcp/reader.h"

#include <cstring>

#include <fmt/format.h>

namespace qv::tcp {

using capture::ErrEOF;

namespace {
inline size_t Len(const TcpPacketRef& p) { return p->PayloadLen(); }
// The packet `next` continues `prev` in the byte stream. (The acknowledgement
// numbers may differ: a client that sends again before the server answered
// acknowledges more of the server's bytes in the same stream.)
inline bool Continues(const TcpPacket& prev, const TcpPacket& next, uint32_t ack) {
  (void)ack;
  return next.Seq == prev.Seq + static_cast<uint32_t>(prev.PayloadLen());
}
}  // namespace

TcpReader::Pos TcpReader::Copy(uint32_t p, uint32_t o, size_t n, uint8_t* buf) const {
  const auto& pk = s_->packets;
  if (p >= pk.size() || n == 0) return {p, o, 0};
  size_t len = Len(pk[p]);
  if (o >= len && p + 1 == pk.size()) return {p, o, 0};
  size_t k = std::min(n, len > o ? len - o : 0);
  if (buf && k) std::memcpy(buf, pk[p]->Payload().data() + o, k);
  size_t copied = k;
  Pos pos{p, static_cast<uint32_t>(o + k), copied};
  if (copied == n) return pos;
  uint32_t ack = pk[p]->AckSeq;
  for (uint32_t q = p; copied < n && q + 1 < pk.size(); ++q) {
    const TcpPacket& next = *pk[q + 1];
    if (!Continues(*pk[q], next, ack)) break;
    size_t take = std::min(n - copied, next.PayloadLen());
    if (buf && take) std::memcpy(buf + copied, next.Payload().data(), take);
    copied += take;
    pos = {q + 1, static_cast<uint32_t>(take), copied};
  }
  if (pos.copied == 0) pos = {p, static_cast<uint32_t>(len), 0};
  pos.copied = copied;
  return pos;
}

size_t TcpReader::Read(uint8_t* buf, size_t n, Error* err) {
  Pos pos = Copy(ix_, offset_, n, buf);
  if (pos.copied != n) {
    if (err) *err = ErrEOF();
    return pos.copied;
  }
  ix_ = pos.ix;
  offset_ = pos.offset;
  return n;
}

size_t TcpReader::Peek(uint8_t* buf, size_t n, Error* err) {
  Pos pos = Copy(ix_, offset_, n, buf);
  if (pos.copied != n && err) *err = ErrEOF();
  return pos.copied;
}

uint8_t TcpReader::ReadByte(Error* err) {
  uint8_t b = 0;
  Read(&b, 1, err);
  return b;
}

uint64_t TcpReader::ReadUnsignedInt_le(uint8_t length, Error* err) {
  uint8_t buf[256];
  Error e;
  Read(buf, length, &e);
  if (e) {
    if (err) *err = e;
    return 0;
  }
  uint64_t v = 0;
  for (size_t k = 0; k < length && k < 8; ++k) v |= uint64_t{buf[k]} << (8 * k);
  return v;
}

uint32_t TcpReader::RemainingAcross() const {
  return static_cast<uint32_t>(Copy(ix_, offset_, UINT32_MAX, nullptr).copied);
}

TcpReader::Stats TcpReader::PayloadStats() const {
  Stats st;
  const auto& pk = s_->packets;
  if (ix_ >= pk.size()) return st;
  st.totalPackets = static_cast<uint32_t>(pk.size() - ix_);
  size_t len = Len(pk[ix_]);
  st.readableBytes = len > offset_ ? static_cast<uint32_t>(len - offset_) : 0;
  if (st.readableBytes > 0) {
    st.readablePackets = 1;
  } else {
    st.totalPackets--;
  }
  uint32_t ack = pk[ix_]->AckSeq;
  for (size_t q = ix_; q + 1 < pk.size(); ++q) {
    if (!Continues(*pk[q], *pk[q + 1], ack)) break;
    st.readableBytes += static_cast<uint32_t>(Len(pk[q + 1]));
    st.readablePackets++;
  }
  return st;
}

int64_t TcpReader::Find(uint32_t p, uint32_t o, uint8_t delim, uint32_t* atIx,
                        uint32_t* atOfs) const {
  const auto& pk = s_->packets;
  if (p >= pk.size()) return -1;
  int64_t base = 0;
  uint32_t ack = pk[p]->AckSeq;
  for (uint32_t q = p; q < pk.size(); ++q) {
    if (q > p && !Continues(*pk[q - 1], *pk[q], ack)) break;
    auto pl = pk[q]->Payload();
    size_t start = q == p ? o : 0;
    if (start < pl.size()) {
      const void* hit = std::memchr(pl.data() + start, delim, pl.size() - start);
      if (hit) {
        size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - pl.data());
        if (atIx) *atIx = q;
        if (atOfs) *atOfs = static_cast<uint32_t>(at);
        return base + static_cast<int64_t>(at - start);
      }
      base += static_cast<int64_t>(pl.size() - start);
    }
  }
  return -1;
}

std::optional<uint8_t> TcpReader::ByteRel(uint32_t p, uint32_t o, size_t rel) const {
  const auto& pk = s_->packets;
  size_t want = size_t{o} + rel;
  for (uint32_t q = p; q < pk.size(); ++q) {
    size_t len = Len(pk[q]);
    if (want < len) return pk[q]->Payload()[want];
    want -= len;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadN(size_t n) {
  std::vector<uint8_t> out(n);
  Error e;
  Read(out.data(), n, &e);
  if (e) return std::nullopt;
  return out;
}

std::vector<uint8_t> TcpReader::ReadBytes(uint8_t delim, Error* err) {
  int64_t at = Find(ix_, offset_, delim, nullptr, nullptr);
  if (at < 0) {
    if (err) *err = ErrEOF();
    return {};
  }
  auto out = ReadN(static_cast<size_t>(at) + 1);
  if (!out) {
    if (err) *err = ErrEOF();
    return {};
  }
  return std::move(*out);
}

uint32_t TcpReader::SkipBytes(uint8_t delim) {
  int64_t at = Find(ix_, offset_, delim, nullptr, nullptr);
  if (at < 0) return 0;
  Error e;
  Read(nullptr, static_cast<size_t>(at) + 1, &e);
  return e ? 0 : static_cast<uint32_t>(at + 1);
}

std::optional<std::vector<uint8_t>> TcpReader::ReadCString(bool allowEOF) {
  int64_t at = Find(ix_, offset_, 0, nullptr, nullptr);
  if (at >= 0) {
    auto out = ReadN(static_cast<size_t>(at) + 1);
    if (out) out->pop_back();  // the zero byte
    return out;
  }
  if (!allowEOF) return std::nullopt;
  return ReadN(RemainingBytes());
}

std::vector<uint8_t> TcpReader::ReadMultiBytes(const std::vector<uint8_t>& delim, Error* err) {
  if (delim.empty()) return {};
  if (delim.size() == 1) return ReadBytes(delim[0], err);
  uint32_t p = ix_, o = offset_;
  int64_t base = 0;  // bytes from the cursor to (p, o)
  while (true) {
    uint32_t hitIx = 0, hitOfs = 0;
    int64_t at = Find(p, o, delim[0], &hitIx, &hitOfs);
    if (at < 0) break;
    bool match = true;
    for (size_t k = 1; k < delim.size(); ++k) {
      auto b = ByteRel(hitIx, hitOfs, k);
      if (!b) {
        if (err) *err = ErrEOF();
        return {};
      }
      if (*b != delim[k]) {
        match = false;
        break;
      }
    }
    if (match) {
      auto out = ReadN(static_cast<size_t>(base + at) + delim.size());
      if (!out) {
        if (err) *err = ErrEOF();
        return {};
      }
      return std::move(*out);
    }
    // Search again from the byte after the first byte of the match.
    base += at + 1;
    p = hitIx;
    o = hitOfs + 1;
  }
  if (err) *err = ErrEOF();
  return {};
}

std::vector<uint8_t> TcpReader::ReadMultiBytesStripped(const std::vector<uint8_t>& delim,
                                                       Error* err) {
  Error e;
  auto out = ReadMultiBytes(delim, &e);
  if (e) {
    if (err) *err = e;
    return {};
  }
  out.resize(out.size() >= delim.size() ? out.size() - delim.size() : 0);
  return out;
}

int64_t TcpReader::Seek(int64_t offset, int whence, Error* err) {
  if (whence == 0) {
    ix_ = offset_ = 0;
  } else if (whence != 1) {
    if (err) *err = ErrEOF();
    return 0;
  }
  auto n = static_cast<uint32_t>(offset);
  Pos pos = Copy(ix_, offset_, n, nullptr);
  if (pos.copied != n) {
    if (err) *err = ErrEOF();
    return static_cast<int64_t>(pos.copied);
  }
  ix_ = pos.ix;
  offset_ = pos.offset;
  return n;
}

Error TcpReader::CanSeek(int64_t offset, int whence) const {
  if (whence == 0) return {};
  if (whence != 1) return ErrEOF();
  auto n = static_cast<uint32_t>(offset);
  if (Copy(ix_, offset_, n, nullptr).copied != n) return ErrEOF();
  return {};
}

Error TcpReader::Skip(int64_t offset) {
  Error e;
  Seek(offset, 1, &e);
  return e;
}

Error TcpReader::CanSkip(int64_t offset) const { return CanSeek(offset, 1); }

void TcpReader::Validate(uint32_t ix, uint32_t ofs) const {
  const auto& pk = s_->packets;
  if (ix == pk.size() && ofs == 0) return;
  if (ix >= pk.size()) {
    throw ReaderFault(
        fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", ix, pk.size(), ofs));
  }
  if (!pk[ix]) {
    throw ReaderFault(fmt::format("validateStream ix={} len(packets)={} packets[ix] == nil ; ofs={}",
                                  ix, pk.size(), ofs));
  }
  if (ofs > Len(pk[ix])) {
    throw ReaderFault(fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}",
                                  ix, pk.size(), ofs, Len(pk[ix])));
  }
}

bool TcpReader::Fits(Offset o) const {
  const auto& pk = s_->packets;
  if (o.packetIx == pk.size()) return o.packetOffset == 0;
  return o.packetIx < pk.size() && pk[o.packetIx] && o.packetOffset <= Len(pk[o.packetIx]);
}

void TcpReader::Load(Offset o) {
  Validate(o.packetIx, o.packetOffset);
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
}

void TcpReader::Clear() {
  s_->packets.clear();
  ix_ = offset_ = 0;
}

Offset TcpReader::TrimAndSave() {
  auto& pk = s_->packets;
  if (ix_ > 0) {
    size_t drop = std::min<size_t>(ix_, pk.size());
    pk.erase(pk.begin(), pk.begin() + static_cast<long>(drop));
    ix_ = 0;
  }
  return {ix_, offset_};
}


int TcpReader::GetFirstGapOffset() const {
  const auto& pk = s_->packets;
  if (pk.empty() || pk[0]->PayloadLen() == 0) return 0;
  for (size_t q = 1; q < pk.size(); ++q) {
    if (pk[q]->Seq != pk[q - 1]->Seq + static_cast<uint32_t>(pk[q - 1]->PayloadLen())) {
      return static_cast<int>(q);
    }
  }
  return static_cast<int>(pk.size());
}

void TcpReader::AppendData(const uint8_t* data, size_t n) {
  auto p = std::make_shared<TcpPacket>();
  if (!s_->packets.empty()) {
    const auto& last = s_->packets.back();
    p->Seq = last->Seq + static_cast<uint32_t>(last->PayloadLen());
  }
  p->Ts = std::chrono::system_clock::now();
  p->SetBorrowedPayload(data, n);
  s_->packets.push_back(std::move(p));
}

std::string TcpReader::DumpFromOffset(Offset o, int maxPackets, int maxPayloadLen) const {
  const auto& pk = s_->packets;
  std::string out = fmt::format(
      "TcpReader: {} packets, offset=tcp.Offset{{packetIx:0x{:x}, packetOffset:0x{:x}}}, "
      "maxPackets={}\n",
      pk.size(), o.packetIx, o.packetOffset, maxPackets);
  for (size_t i = o.packetIx; i < pk.size(); ++i) {
    auto pl = pk[i]->Payload();
    size_t n = pl.size();
    if (maxPayloadLen > 0 && static_cast<size_t>(maxPayloadLen) < n) {
      n = static_cast<size_t>(maxPayloadLen);
    }
    std::string prefix = fmt::format("[{}] len:{} [", i, pl.size());
    std::string text, hex;
    for (size_t k = 0; k < n; ++k) {
      uint8_t b = pl[k];
      text += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      hex += fmt::format("{:02x}", b);
    }
    out += prefix + text + "]\n";
    out += std::string(prefix.size() - 1, ' ') + "[" + hex + "]\n";
    if (--maxPackets == 0) break;
  }
  return out;
}

}  // namespace qv::tcp
