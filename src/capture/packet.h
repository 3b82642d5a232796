#pragma once
// One decoded TCP segment. Decoding fills a caller-supplied record and points
// its payload into the capture buffer without copying; a consumer that keeps
// a packet copies it (Save or Clone).
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/ip.h"
#include "core/error.h"

namespace qv::capture {

using Timestamp = std::chrono::system_clock::time_point;

inline constexpr uint16_t kFIN = 0x001, kSYN = 0x002, kRST = 0x004, kPSH = 0x008, kACK = 0x010,
                          kURG = 0x020, kECE = 0x040, kCWR = 0x080, kNS = 0x100;

struct TcpPacket {
  // Raw address words: four address bytes b0..b3 as b0 | b1<<8 | b2<<16 | b3<<24.
  // IPv4 uses word 0 only.
  uint32_t DstAddr[4] = {0, 0, 0, 0};
  uint32_t SrcAddr[4] = {0, 0, 0, 0};
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  bool IsRequest = false;  // set by the capture loop
  bool Saved = false;      // the payload is an owned copy
  bool IsIPv4 = true;
  Timestamp Ts{};

  std::span<const uint8_t> Payload() const { return {payload_, payloadLen_}; }
  size_t PayloadLen() const { return payloadLen_; }
  // Points the payload at borrowed bytes (decoding, tests).
  void SetBorrowedPayload(const uint8_t* p, size_t n) {
    payload_ = p;
    payloadLen_ = n;
    owned_.reset();
  }
  // Replaces the payload by an owned copy of the given bytes.
  void SetOwnedPayload(std::vector<uint8_t> bytes);
  // Releases the payload (the packet keeps its headers).
  void DropPayload() {
    payload_ = nullptr;
    payloadLen_ = 0;
    owned_.reset();
  }

  // Drops the first n payload bytes (the sequence number moves with them) or
  // the last n; an owned payload stays owned.
  void TrimFront(size_t n) {
    if (n > payloadLen_) n = payloadLen_;
    payload_ += n;
    payloadLen_ -= n;
    Seq += static_cast<uint32_t>(n);
  }
  void TrimBack(size_t n) { payloadLen_ -= n > payloadLen_ ? payloadLen_ : n; }
  // Makes the payload an owned copy unless it already is.
  void Save();
  // A new record equal to this one, with an owned payload (shared when this
  // one's is owned already).
  std::shared_ptr<TcpPacket> Clone() const;

  bool Has(uint16_t flag) const { return (Flags & flag) != 0; }
  std::string GetSrc() const;
  std::string GetDst() const;
  // The endpoints as addresses.
  TcpAddr Src() const;
  TcpAddr Dst() const;
  // The same texts written over `out` (in its room: no allocation when it
  // held such a text before).
  void WriteSrc(std::string& out) const;
  void WriteDst(std::string& out) const;

 private:
  const uint8_t* payload_ = nullptr;
  size_t payloadLen_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> owned_;
};

using TcpPacketRef = std::shared_ptr<TcpPacket>;

// Why a frame was not decoded.
enum class DecodeFault : uint8_t {
  None,
  Cut,            // captured length below the length on the wire (snapshot length)
  LinkType,       // a link type this decoder does not know
  Encapsulation,  // a known link type carrying something other than IP
  Malformed,      // not TCP over IPv4/IPv6, or headers that do not fit
};

// Decodes one frame of the given link type (1 Ethernet with up to four
// 802.1Q/802.1ad tags, 113 and 276 Linux cooked v1 and v2, 0 BSD loopback,
// 12/14/101 raw IP) carrying TCP over IPv4 or IPv6. Allocates nothing; never
// reads past the captured bytes. False for anything else, with the reason.
bool NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType,
                        TcpPacket* out, DecodeFault* why = nullptr);
// The same into a new record; none when the frame does not decode.
TcpPacketRef NewPacket2(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType);

// Byte helpers for protocol decoders. The number readers need at least 4 and
// 8 bytes; callers check the length.
inline int32_t ReadNumber_int32_le(const uint8_t* b) {
  return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                              uint32_t{b[3]} << 24);
}
uint64_t ReadNumber_uint64_le(const uint8_t* b);

// The shared end-of-data error.
const Error& ErrEOF();
bool IsEOF(const Error& e);
// Bytes before the first zero byte; ErrEOF when there is none.
std::span<const uint8_t> GetCSlice(std::span<const uint8_t> b, Error* err);
std::string GetCString(std::span<const uint8_t> b, Error* err);

// The address text of raw words: dotted quad, or the standard IPv6 text.
std::string AddrText(const uint32_t words[4], bool ipv4);

}  // namespace qv::capture
