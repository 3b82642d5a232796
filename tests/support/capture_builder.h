#pragma once
// Builds capture frames and pcap files: Ethernet (1, optionally with VLAN
// tags), Linux cooked v1 (113) and v2 (276), raw IP (101) or BSD loopback (0)
// frames carrying TCP over IPv4 or IPv6, with chosen addresses, ports,
// sequence and acknowledgement numbers, flags and payload.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qv::testsupport {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Endpoint {
  std::string ip;  // dotted quad or IPv6 text
  uint16_t port = 0;
  bool v6() const { return ip.find(':') != std::string::npos; }
};

enum : uint16_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct Segment {
  Endpoint src, dst;
  uint32_t seq = 0, ack = 0;
  uint16_t flags = ACK;
  Bytes payload;
  int64_t tsUsec = 0;  // capture time, microseconds since the epoch
  size_t ethPadding = 0;  // zero bytes after the IP packet (Ethernet padding)
  size_t ipOptions = 0;   // IPv4 option bytes (multiple of 4)
};

class CaptureBuilder {
 public:
  explicit CaptureBuilder(int linkType = 1) : linkType_(linkType) {}
  int LinkType() const { return linkType_; }
  // Ethernet only: the tag types every frame carries, outermost first
  // (0x8100 802.1Q, 0x88A8 802.1ad).
  std::vector<uint16_t> vlans;
  // The snapshot length written in the file header.
  uint32_t snaplen = 262144;
  // When not 0, Write keeps at most this many bytes of each frame (and says
  // so as the file's snapshot length), as a capture taken with tcpdump -s.
  uint32_t cutAt = 0;

  Bytes Frame(const Segment& s) const {
    Bytes tcp(20);
    Put16(tcp, 0, s.src.port);
    Put16(tcp, 2, s.dst.port);
    Put32(tcp, 4, s.seq);
    Put32(tcp, 8, s.ack);
    tcp[12] = static_cast<uint8_t>(5 << 4 | ((s.flags >> 8) & 1));
    tcp[13] = static_cast<uint8_t>(s.flags & 0xFF);
    Put16(tcp, 14, 65535);
    tcp.insert(tcp.end(), s.payload.begin(), s.payload.end());

    Bytes ip;
    bool v6 = s.src.v6();
    if (!v6) {
      size_t ihl = 20 + s.ipOptions;
      ip.assign(ihl, 0);
      ip[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
      Put16(ip, 2, static_cast<uint16_t>(ihl + tcp.size()));
      ip[8] = 64;
      ip[9] = 6;
      inet_pton(AF_INET, s.src.ip.c_str(), ip.data() + 12);
      inet_pton(AF_INET, s.dst.ip.c_str(), ip.data() + 16);
      uint32_t sum = 0;
      for (size_t i = 0; i < ihl; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      Put16(ip, 10, static_cast<uint16_t>(~sum));
    } else {
      ip.assign(40, 0);
      ip[0] = 0x60;
      Put16(ip, 4, static_cast<uint16_t>(tcp.size()));
      ip[6] = 6;
      ip[7] = 64;
      inet_pton(AF_INET6, s.src.ip.c_str(), ip.data() + 8);
      inet_pton(AF_INET6, s.dst.ip.c_str(), ip.data() + 24);
    }
    ip.insert(ip.end(), tcp.begin(), tcp.end());

    Bytes frame;
    switch (linkType_) {
      case 1:
        frame.assign(12, 0);
        frame[0] = 0x02;
        frame[6] = 0x02;
        frame[11] = 1;
        for (uint16_t t : vlans) {
          frame.insert(frame.end(), {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 7});
        }
        frame.insert(frame.end(), {static_cast<uint8_t>(v6 ? 0x86 : 0x08), static_cast<uint8_t>(v6 ? 0xDD : 0x00)});
        break;
      case 113:
        frame.assign(16, 0);
        Put16(frame, 2, 772);
        Put16(frame, 4, 6);
        Put16(frame, 14, v6 ? 0x86DD : 0x0800);
        break;
      case 276:
        frame.assign(20, 0);
        Put16(frame, 0, v6 ? 0x86DD : 0x0800);
        Put16(frame, 8, 772);
        frame[11] = 6;
        break;
      case 101:
        break;
      default: {  // 0: BSD loopback
        frame.assign(4, 0);
        frame[0] = v6 ? 30 : 2;
        break;
      }
    }
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), s.ethPadding, 0);
    return frame;
  }

  void Add(const Segment& s) { records_.push_back({s.tsUsec, Frame(s)}); }
  void AddRaw(int64_t tsUsec, Bytes frame, uint32_t origLen = 0) {
    records_.push_back({tsUsec, std::move(frame), origLen});
  }
  size_t Count() const { return records_.size(); }

  // Writes the same records as a pcapng file (one section, one interface,
  // microsecond time stamps, enhanced packet blocks).
  bool WritePcapng(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    // Section header: type, length, byte-order magic, version 1.0, section length unknown.
    put32(0x0A0D0D0A); put32(28); put32(0x1A2B3C4D); put16(1); put16(0);
    put32(0xFFFFFFFF); put32(0xFFFFFFFF); put32(28);
    // Interface description: link type, snapshot length.
    put32(1); put32(20); put16(static_cast<uint16_t>(linkType_)); put16(0); put32(snaplen); put32(20);
    for (const auto& r : records_) {
      const auto n = static_cast<uint32_t>(r.frame.size());
      const uint32_t padded = (n + 3) & ~3u;
      const uint32_t len = 32 + padded;
      const auto ts = static_cast<uint64_t>(r.tsUsec);
      put32(6); put32(len); put32(0); put32(static_cast<uint32_t>(ts >> 32)); put32(static_cast<uint32_t>(ts));
      put32(n); put32(r.origLen ? r.origLen : n);
      std::fwrite(r.frame.data(), 1, n, f);
      static const uint8_t zeros[4] = {0, 0, 0, 0};
      std::fwrite(zeros, 1, padded - n, f);
      put32(len);
    }
    return std::fclose(f) == 0;
  }

  // Writes a classic pcap file; the last record cut short by `truncateLast`
  // bytes when given (a capture that ended mid-write).
  bool Write(const std::string& path, size_t truncateLast = 0) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, cutAt ? cutAt : snaplen, static_cast<uint32_t>(linkType_)};
    std::fwrite(hdr, sizeof hdr, 1, f);
    for (const auto& r : records_) {
      const auto kept = static_cast<uint32_t>(cutAt ? std::min<size_t>(cutAt, r.frame.size()) : r.frame.size());
      uint32_t rec[4] = {static_cast<uint32_t>(r.tsUsec / 1000000),
                         static_cast<uint32_t>(r.tsUsec % 1000000), kept,
                         r.origLen ? r.origLen : static_cast<uint32_t>(r.frame.size())};
      std::fwrite(rec, sizeof rec, 1, f);
      size_t n = kept;
      if (&r == &records_.back() && truncateLast) n -= std::min(n, truncateLast);
      std::fwrite(r.frame.data(), 1, n, f);
    }
    return std::fclose(f) == 0;
  }

 private:
  static void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
  }
  static void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  struct Record {
    int64_t tsUsec;
    Bytes frame;
    uint32_t origLen = 0;
  };
  int linkType_;
  std::vector<Record> records_;
};

// A client connection to a server: tracks both sides' sequence numbers so a
// test writes the exchange as a list of messages.
class Conversation {
 public:
  Conversation(CaptureBuilder& b, Endpoint client, Endpoint server, uint32_t clientIsn = 1000,
               uint32_t serverIsn = 5000)
      : b_(b), client_(std::move(client)), server_(std::move(server)), cseq_(clientIsn),
        sseq_(serverIsn) {}

  int64_t& Clock() { return ts_; }

  void Handshake() {
    Seg(true, SYN, {}, 0);
    cseq_++;
    Seg(false, SYN | ACK, {}, cseq_);
    sseq_++;
    Seg(true, ACK, {}, sseq_);
  }
  // A client message, cut into `segments` segments.
  void Request(const Bytes& payload, size_t segments = 1) { Send(true, payload, segments); }
  void Response(const Bytes& payload, size_t segments = 1) { Send(false, payload, segments); }
  void Fin(bool fromClient = true) { Seg(fromClient, FIN | ACK, {}, fromClient ? sseq_ : cseq_); }
  void Rst(bool fromClient = true) { Seg(fromClient, RST, {}, fromClient ? sseq_ : cseq_); }
  void Ack(bool fromClient = true) { Seg(fromClient, ACK, {}, fromClient ? sseq_ : cseq_); }

  uint32_t ClientSeq() const { return cseq_; }
  uint32_t ServerSeq() const { return sseq_; }
  // One segment at an explicit sequence number, not moving the conversation.
  void SegmentAt(bool fromClient, uint32_t seq, const Bytes& payload, uint16_t flags = ACK | PSH) {
    Segment s;
    s.src = fromClient ? client_ : server_;
    s.dst = fromClient ? server_ : client_;
    s.seq = seq;
    s.ack = fromClient ? sseq_ : cseq_;
    s.flags = flags;
    s.payload = payload;
    s.tsUsec = ts_;
    ts_ += 100;
    b_.Add(s);
  }
  // Moves a side's sequence number on (bytes sent but written explicitly).
  void Advance(bool fromClient, uint32_t n) { (fromClient ? cseq_ : sseq_) += n; }

 private:
  void Send(bool fromClient, const Bytes& payload, size_t segments) {
    size_t per = (payload.size() + segments - 1) / segments;
    for (size_t off = 0; off < payload.size(); off += per) {
      Bytes part(payload.begin() + static_cast<long>(off),
                 payload.begin() + static_cast<long>(std::min(payload.size(), off + per)));
      uint32_t& seq = fromClient ? cseq_ : sseq_;
      Seg(fromClient, ACK | PSH, part, fromClient ? sseq_ : cseq_);
      seq += static_cast<uint32_t>(part.size());
    }
  }
  void Seg(bool fromClient, uint16_t flags, const Bytes& payload, uint32_t ack) {
    Segment s;
    s.src = fromClient ? client_ : server_;
    s.dst = fromClient ? server_ : client_;
    s.seq = fromClient ? cseq_ : sseq_;
    s.ack = ack;
    s.flags = flags;
    s.payload = payload;
    s.tsUsec = ts_;
    ts_ += 100;
    b_.Add(s);
  }

  CaptureBuilder& b_;
  Endpoint client_, server_;
  uint32_t cseq_, sseq_;
  int64_t ts_ = 1700000000000000;
};

// A message framed like MongoDB's: a 4-byte little-endian total length, then the body.
inline Bytes Framed(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size() + 4);
  Bytes b(n);
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}

}  // namespace qv::testsupport
