#include "capture/packet.h"

#include <gtest/gtest.h>

#include "support/capture_builder.h"

namespace qv::capture {
namespace {

using testsupport::Bytes;
using testsupport::CaptureBuilder;
using testsupport::Segment;

pcap_pkthdr Hdr(const Bytes& frame, uint32_t wire = 0) {
  pcap_pkthdr h{};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250;
  h.caplen = static_cast<uint32_t>(frame.size());
  h.len = wire ? wire : h.caplen;
  return h;
}

Segment Seg(std::string src, std::string dst, std::string payload) {
  Segment s;
  s.src = {std::move(src), 890};
  s.dst = {std::move(dst), 27017};
  s.seq = 0x01020304;
  s.ack = 0xA0B0C0D0;
  s.flags = 0x012;
  s.payload = testsupport::ToBytes(payload);
  return s;
}

TEST(Decode, LinkTypesAndFamilies) {
  struct Case {
    int link;
    std::string src, dst;
    bool v4;
    const char* srcText;
  } cases[] = {
      {1, "10.1.2.3", "10.0.0.5", true, "10.1.2.3:890"},
      {1, "::1", "fe80::1", false, "[::1]:890"},
      {113, "10.1.2.3", "10.0.0.5", true, "10.1.2.3:890"},
      {113, "2001:db8::7", "::1", false, "[2001:db8::7]:890"},
      {0, "127.0.0.1", "127.0.0.1", true, "127.0.0.1:890"},
      {0, "::1", "::1", false, "[::1]:890"},
  };
  for (const auto& c : cases) {
    CaptureBuilder b(c.link);
    Bytes f = b.Frame(Seg(c.src, c.dst, "hello"));
    TcpPacket p;
    ASSERT_TRUE(NewPacketAllocless(Hdr(f), f.data(), c.link, &p)) << c.link << " " << c.src;
    EXPECT_EQ(p.IsIPv4, c.v4);
    EXPECT_EQ(p.GetSrc(), c.srcText);
    EXPECT_EQ(p.Source, 890);
    EXPECT_EQ(p.Dest, 27017);
    EXPECT_EQ(p.Seq, 0x01020304u);
    EXPECT_EQ(p.AckSeq, 0xA0B0C0D0u);
    EXPECT_EQ(p.Flags, 0x012);
    EXPECT_EQ(std::string(p.Payload().begin(), p.Payload().end()), "hello");
    EXPECT_EQ(p.Ts.time_since_epoch(), std::chrono::seconds(1700000000) + std::chrono::microseconds(250));
  }
  // Raw address words: bytes in packet order, loaded little-endian.
  CaptureBuilder b;
  Bytes f = b.Frame(Seg("10.1.2.3", "10.0.0.5", ""));
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(Hdr(f), f.data(), 1, &p));
  EXPECT_EQ(p.SrcAddr[0], 0x0302010Au);
  EXPECT_EQ(p.DstAddr[0], 0x0500000Au);
  EXPECT_EQ(p.GetDst(), "10.0.0.5:27017");
}

// Endpoint texts at the edges of each form: the widest and narrowest
// numbers, the IPv6 zero-run rules (longest run, the first on a tie, never a
// single word) and an IPv4-mapped address, which keeps its brackets.
TEST(Decode, EndpointTexts) {
  struct Case {
    std::string addr;
    uint16_t port;
    const char* text;
  } cases[] = {
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.200.9.100", 8, "10.200.9.100:8"},
      {"::", 27017, "[::]:27017"},
      {"1::", 1, "[1::]:1"},
      {"2001:db8:0:1:0:0:0:1", 2, "[2001:db8:0:1::1]:2"},
      {"1:0:0:2:0:0:3:4", 3, "[1::2:0:0:3:4]:3"},
      {"1:0:2:3:4:5:6:7", 4, "[1:0:2:3:4:5:6:7]:4"},
      {"fe80:ffff:abcd:1:203:405:607:809", 65535, "[fe80:ffff:abcd:1:203:405:607:809]:65535"},
      {"::ffff:10.1.2.3", 99, "[10.1.2.3]:99"},
  };
  for (const auto& c : cases) {
    Segment s = Seg(c.addr, c.addr, "");
    s.src.port = c.port;
    s.dst.port = c.port;
    CaptureBuilder b;
    Bytes f = b.Frame(s);
    TcpPacket p;
    ASSERT_TRUE(NewPacketAllocless(Hdr(f), f.data(), 1, &p)) << c.addr;
    EXPECT_EQ(p.GetSrc(), c.text) << c.addr;
    EXPECT_EQ(p.GetDst(), c.text) << c.addr;
  }
}

TEST(Decode, Rejections) {
  CaptureBuilder b;
  Bytes good = b.Frame(Seg("10.1.2.3", "10.0.0.5", "payload"));
  TcpPacket p;
  // Cut by the snapshot length.
  EXPECT_FALSE(NewPacketAllocless(Hdr(good, static_cast<uint32_t>(good.size() + 10)), good.data(), 1, &p));
  // UDP.
  Bytes udp = good;
  udp[14 + 9] = 17;
  EXPECT_FALSE(NewPacketAllocless(Hdr(udp), udp.data(), 1, &p));
  // VLAN tag.
  Bytes vlan = good;
  vlan[12] = 0x81;
  vlan[13] = 0x00;
  EXPECT_FALSE(NewPacketAllocless(Hdr(vlan), vlan.data(), 1, &p));
  // Loopback family 10, unknown link type.
  CaptureBuilder lo(0);
  Bytes lf = lo.Frame(Seg("127.0.0.1", "127.0.0.1", "x"));
  lf[0] = 10;
  EXPECT_FALSE(NewPacketAllocless(Hdr(lf), lf.data(), 0, &p));
  EXPECT_FALSE(NewPacketAllocless(Hdr(good), good.data(), 105, &p));
  // IP length claiming more than was captured.
  Bytes longer = good;
  longer[14 + 2] = 0x05;
  EXPECT_FALSE(NewPacketAllocless(Hdr(longer), longer.data(), 1, &p));
  // Every truncation of a valid frame is rejected without reading past it.
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(NewPacketAllocless(Hdr(cut), cut.data(), 1, &p)) << n;
  }
  // Data offset below the header size.
  Bytes tiny = good;
  tiny[14 + 20 + 12] = 0x40;
  EXPECT_FALSE(NewPacketAllocless(Hdr(tiny), tiny.data(), 1, &p));
}

TEST(Decode, OptionsPaddingAndFlags) {
  CaptureBuilder b;
  auto s = Seg("10.1.2.3", "10.0.0.5", "after-options");
  s.ipOptions = 4;  // IP header length 24
  Bytes f = b.Frame(s);
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(Hdr(f), f.data(), 1, &p));
  EXPECT_EQ(std::string(p.Payload().begin(), p.Payload().end()), "after-options");
  EXPECT_EQ(p.Payload().data(), f.data() + 14 + 24 + 20);

  auto pad = Seg("10.1.2.3", "10.0.0.5", "");
  pad.ethPadding = 6;  // a 60-byte frame
  Bytes pf = b.Frame(pad);
  ASSERT_EQ(pf.size(), 60u);
  ASSERT_TRUE(NewPacketAllocless(Hdr(pf), pf.data(), 1, &p));
  EXPECT_EQ(p.PayloadLen(), 0u);

  auto fl = Seg("10.1.2.3", "10.0.0.5", "");
  fl.flags = 0x1FF;
  Bytes ff = b.Frame(fl);
  ff[14 + 20 + 12] |= 0x0E;  // reserved bits above the flags
  ASSERT_TRUE(NewPacketAllocless(Hdr(ff), ff.data(), 1, &p));
  EXPECT_EQ(p.Flags, 0x1FF);
}

TEST(Packet, SaveCloneAndHelpers) {
  Bytes buf = {'a', 'b', 'c'};
  TcpPacket p;
  p.SetBorrowedPayload(buf.data(), buf.size());
  auto c = p.Clone();
  EXPECT_TRUE(c->Saved);
  EXPECT_FALSE(p.Saved);
  EXPECT_NE(c->Payload().data(), buf.data());
  auto cc = c->Clone();  // a saved payload is shared
  EXPECT_EQ(cc->Payload().data(), c->Payload().data());
  p.Save();
  buf[0] = 'z';
  EXPECT_EQ(p.Payload()[0], 'a');

  Bytes cs = {'a', 'b', 0, 'c'};
  Error err;
  EXPECT_EQ(GetCString(cs, &err), "ab");
  EXPECT_FALSE(err);
  Bytes none = {'a', 'b'};
  GetCSlice(none, &err);
  EXPECT_TRUE(IsEOF(err));
  uint8_t le[8] = {0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  EXPECT_EQ(ReadNumber_int32_le(le), -2);
  EXPECT_EQ(ReadNumber_uint64_le(le), 0x1FFFFFFFEull);
}

}  // namespace
}  // namespace qv::capture
