#include "capture/packet.h"

#include <charconv>
#include <cstring>


#include "capture/ip.h"

namespace qv::capture {

namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace {

bool IsVlanType(uint16_t t) { return t == 0x8100 || t == 0x88A8 || t == 0x9100; }

// The IP header offset after a link header whose ethertype sits at `type`,
// with any 802.1Q / 802.1ad tags (up to four) skipped; 0 for another type.
size_t AfterEthertype(const uint8_t* frame, size_t cap, size_t type, bool* v4, DecodeFault* why) {
  for (int tags = 0; tags <= 4; ++tags) {
    if (cap < type + 2) {
      *why = DecodeFault::Malformed;
      return 0;
    }
    uint16_t t = Be16(frame + type);
    if (t == 0x0800) {
      *v4 = true;
      return type + 2;
    }
    if (t == 0x86DD) {
      *v4 = false;
      return type + 2;
    }
    if (!IsVlanType(t)) break;
    type += 4;  // the tag's control word, then the next type
  }
  *why = DecodeFault::Encapsulation;
  return 0;
}

}  // namespace

bool NewPacketAllocless(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType,
                        TcpPacket* out, DecodeFault* fault) {
  DecodeFault none;
  DecodeFault* why = fault ? fault : &none;
  *why = DecodeFault::None;
  if (hdr.caplen != hdr.len) {  // cut by the snapshot length
    *why = DecodeFault::Cut;
    return false;
  }
  const size_t cap = hdr.caplen;
  out->Ts = Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::seconds(hdr.ts.tv_sec) + std::chrono::microseconds(hdr.ts.tv_usec)));
  out->IsIPv4 = true;

  size_t ip;
  bool v4 = true;
  switch (linkType) {
    case 1: {  // Ethernet, possibly VLAN-tagged
      if (cap < 14) {
        *why = DecodeFault::Malformed;
        return false;
      }
      const uint16_t type = Be16(frame + 12);
      if (type == 0x0800) {  // the usual case
        ip = 14;
        break;
      }
      if (type == 0x0000) {
        ip = 16;
        break;
      }
      ip = AfterEthertype(frame, cap, 12, &v4, why);
      if (ip == 0) return false;
      break;
    }
    case 113:  // Linux cooked capture: the protocol type at 14
      ip = AfterEthertype(frame, cap, 14, &v4, why);
      if (ip == 0) return false;
      break;
    case 276:  // Linux cooked capture v2: the protocol type at 0, 20-byte header
      if (cap < 20) {
        *why = DecodeFault::Malformed;
        return false;
      }
      if (IsVlanType(Be16(frame))) {
        ip = AfterEthertype(frame, cap, 22, &v4, why);  // a tag right after the header
      } else {
        ip = AfterEthertype(frame, cap, 0, &v4, why);
        if (ip != 0) ip = 20;
      }
      if (ip == 0) return false;
      break;
    case 12:
    case 14:
    case 101:  // raw IP: the version tells
      if (cap < 1) {
        *why = DecodeFault::Malformed;
        return false;
      }
      ip = 0;
      v4 = (frame[0] >> 4) == 4;
      break;
    case 0: {  // BSD loopback
      if (cap < 4) {
        *why = DecodeFault::Malformed;
        return false;
      }
      uint32_t family = Le32(frame);
      if (family == 2) {
        ip = 4;
      } else if (family == 24 || family == 28 || family == 30) {
        ip = 4;
        v4 = false;
      } else {
        *why = DecodeFault::Encapsulation;
        return false;
      }
      break;
    }
    default:
      *why = DecodeFault::LinkType;
      return false;
  }
  out->IsIPv4 = v4;
  *why = DecodeFault::Malformed;  // until the TCP header is read

  size_t tcp;
  int64_t ipPayload;  // bytes after the IP header, as the header claims
  if (out->IsIPv4) {
    if (cap < ip + 20) return false;
    const uint8_t* h = frame + ip;
    if ((h[0] >> 4) != 4 || h[9] != 6) return false;
    size_t ihl = size_t{h[0] & 0x0Fu} * 4;
    if (ihl < 20) return false;
    out->DstAddr[0] = Le32(h + 16);
    out->SrcAddr[0] = Le32(h + 12);
    for (int i = 1; i < 4; ++i) out->DstAddr[i] = out->SrcAddr[i] = 0;
    tcp = ip + ihl;
    ipPayload = int64_t{Be16(h + 2)} - static_cast<int64_t>(ihl);
  } else {
    if (cap < ip + 40) return false;
    const uint8_t* h = frame + ip;
    if ((h[0] >> 4) != 6 || h[6] != 6) return false;
    for (int i = 0; i < 4; ++i) {
      out->SrcAddr[i] = Le32(h + 8 + 4 * i);
      out->DstAddr[i] = Le32(h + 24 + 4 * i);
    }
    tcp = ip + 40;
    ipPayload = Be16(h + 4);
  }
  if (cap < tcp + 20) return false;
  const uint8_t* t = frame + tcp;
  out->Source = Be16(t);
  out->Dest = Be16(t + 2);
  out->Seq = Be32(t + 4);
  out->AckSeq = Be32(t + 8);
  size_t dataOffset = static_cast<size_t>(t[12] >> 4) * 4;
  out->Flags = static_cast<uint16_t>((t[12] << 8 | t[13]) & 0x1FF);
  if (dataOffset < 20) return false;
  int64_t payloadLen = ipPayload - static_cast<int64_t>(dataOffset);
  size_t start = tcp + dataOffset;
  if (payloadLen < 0 || start > cap || static_cast<uint64_t>(payloadLen) > cap - start) {
    return false;
  }
  out->SetBorrowedPayload(frame + start, static_cast<size_t>(payloadLen));
  *why = DecodeFault::None;
  return true;
}

TcpPacketRef NewPacket2(const pcap_pkthdr& hdr, const uint8_t* frame, int32_t linkType) {
  auto p = std::make_shared<TcpPacket>();
  if (!NewPacketAllocless(hdr, frame, linkType, p.get())) return nullptr;
  return p;
}

void TcpPacket::SetOwnedPayload(std::vector<uint8_t> bytes) {
  auto v = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  payload_ = v->data();
  payloadLen_ = v->size();
  owned_ = std::move(v);
  Saved = true;
}

void TcpPacket::Save() {
  if (Saved) return;
  SetOwnedPayload(std::vector<uint8_t>(payload_, payload_ + payloadLen_));
}

std::shared_ptr<TcpPacket> TcpPacket::Clone() const {
  auto c = std::make_shared<TcpPacket>(*this);
  if (!Saved) c->SetOwnedPayload(std::vector<uint8_t>(payload_, payload_ + payloadLen_));
  return c;
}

namespace {

// The address of raw words as an IP (an IPv4-mapped IPv6 one in its IPv4
// form).
IP AddrOf(const uint32_t words[4], bool ipv4) {
  IP ip;
  for (int w = 0; w < 4; ++w) {
    for (int k = 0; k < 4; ++k) ip.b[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
  }
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ipv4) {
    ip.len = 4;
  } else if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    ip.len = 4;
  } else {
    ip.len = 16;
  }
  return ip;
}

// "1.2.3.4:5" for IPv4, "[addr]:5" for IPv6 (also when its text is dotted),
// written over out.
void WriteEndpoint(const uint32_t words[4], bool ipv4, uint16_t port, std::string& out) {
  if (!ipv4) {
    out = "[";
    AddrOf(words, ipv4).AppendTo(out);
    out += "]:";
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, port).ptr);
    return;
  }
  // The usual case, written in one go: with many short connections every
  // one names its peer.
  const uint8_t addr[4] = {static_cast<uint8_t>(words[0]), static_cast<uint8_t>(words[0] >> 8),
                           static_cast<uint8_t>(words[0] >> 16), static_cast<uint8_t>(words[0] >> 24)};
  char buf[24];  // "255.255.255.255:65535"
  char* p = WriteIPv4(addr, buf);
  *p++ = ':';
  p = std::to_chars(p, buf + sizeof buf, port).ptr;
  out.assign(buf, p);
}

std::string EndpointText(const uint32_t words[4], bool ipv4, uint16_t port) {
  std::string out;
  WriteEndpoint(words, ipv4, port, out);
  return out;
}

}  // namespace

std::string AddrText(const uint32_t words[4], bool ipv4) { return AddrOf(words, ipv4).String(); }

std::string TcpPacket::GetSrc() const { return EndpointText(SrcAddr, IsIPv4, Source); }

std::string TcpPacket::GetDst() const { return EndpointText(DstAddr, IsIPv4, Dest); }

namespace {
TcpAddr AddrOf(const uint32_t words[4], bool v4, uint16_t port) {
  TcpAddr a;
  a.ip.len = v4 ? 4 : 16;
  std::memcpy(a.ip.b.data(), words, a.ip.len);
  a.port = port;
  return a;
}
}  // namespace

TcpAddr TcpPacket::Src() const { return AddrOf(SrcAddr, IsIPv4, Source); }

TcpAddr TcpPacket::Dst() const { return AddrOf(DstAddr, IsIPv4, Dest); }

void TcpPacket::WriteSrc(std::string& out) const { WriteEndpoint(SrcAddr, IsIPv4, Source, out); }

void TcpPacket::WriteDst(std::string& out) const { WriteEndpoint(DstAddr, IsIPv4, Dest, out); }

uint64_t ReadNumber_uint64_le(const uint8_t* b) {
  return uint64_t{Le32(b)} | uint64_t{Le32(b + 4)} << 32;
}

const Error& ErrEOF() {
  static const Error e(Errc::kEndOfStream, "EOF");
  return e;
}

bool IsEOF(const Error& e) { return e.Is(Errc::kEndOfStream); }

std::span<const uint8_t> GetCSlice(std::span<const uint8_t> b, Error* err) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == 0) return b.subspan(0, i);
  }
  if (err) *err = ErrEOF();
  return {};
}

std::string GetCString(std::span<const uint8_t> b, Error* err) {
  Error e;
  auto s = GetCSlice(b, &e);
  if (e) {
    if (err) *err = e;
    return "";
  }
  return std::string(s.begin(), s.end());
}

}  // namespace qv::capture
