#include "tcp/reader.h"

#include <gtest/gtest.h>

#include "capture/packet.h"

namespace qv::tcp {
namespace {

struct P {
  uint32_t seq, ack;
  std::string payload;
};

TcpStream Stream(std::vector<P> ps) {
  TcpStream s;
  for (auto& p : ps) {
    auto pk = std::make_shared<TcpPacket>();
    pk->Seq = p.seq;
    pk->AckSeq = p.ack;
    pk->SetOwnedPayload(std::vector<uint8_t>(p.payload.begin(), p.payload.end()));
    s.packets.push_back(pk);
  }
  return s;
}

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(TcpReader, ReadsAcrossContiguousPackets) {
  struct Case {
    const char* name;
    std::vector<P> packets;
    size_t got;
    uint32_t remainingBefore;
  } cases[] = {
      {"contiguous", {{100, 9, "abc"}, {103, 9, "defg"}}, 5, 7},
      {"gap", {{100, 9, "abc"}, {104, 9, "defg"}}, 3, 3},
      // The client acknowledged more of the server's bytes in between: still
      // one stream.
      {"other ack", {{100, 9, "abc"}, {103, 8, "defg"}}, 5, 7},
  };
  for (auto& c : cases) {
    auto s = Stream(c.packets);
    TcpReader r(&s);
    EXPECT_EQ(r.RemainingBytes(), c.remainingBefore) << c.name;
    uint8_t buf[5];
    Error err;
    EXPECT_EQ(r.Read(buf, 5, &err), c.got) << c.name;
    if (c.got == 5) {
      EXPECT_FALSE(err);
      EXPECT_EQ(std::string(buf, buf + 5), "abcde");
      EXPECT_EQ(r.Save().packetIx, 1u);
      EXPECT_EQ(r.Save().packetOffset, 2u);
      EXPECT_EQ(r.RemainingBytes(), 2u);
    } else {
      EXPECT_TRUE(capture::IsEOF(err)) << c.name;
      EXPECT_TRUE(r.Save().AtStart()) << c.name;
    }
  }
}

TEST(TcpReader, ExactReadStaysAtTheEndOfThePacket) {
  auto s = Stream({{100, 9, "abc"}, {103, 9, "defg"}});
  TcpReader r(&s);
  uint8_t buf[3];
  Error err;
  ASSERT_EQ(r.Read(buf, 3, &err), 3u);
  EXPECT_EQ(r.Save().packetIx, 0u);
  EXPECT_EQ(r.Save().packetOffset, 3u);
  auto st = r.PayloadStats();
  EXPECT_EQ(st.totalPackets, 1u);
  EXPECT_EQ(st.readablePackets, 1u);
  EXPECT_EQ(st.readableBytes, 4u);
  EXPECT_EQ(r.ReadByte(&err), 'd');
  EXPECT_EQ(r.ReadUnsignedInt_le(3, &err), uint64_t{'e'} | uint64_t{'f'} << 8 | uint64_t{'g'} << 16);
  EXPECT_FALSE(err);
  r.ReadByte(&err);
  EXPECT_TRUE(capture::IsEOF(err));
}

TEST(TcpReader, InPlaceReadsStayInOnePacket) {
  auto s = Stream({{100, 9, "abc"}, {103, 9, "defg"}});
  TcpReader r(&s);
  auto ab = r.ReadInPlace(2);
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0], 'a');
  EXPECT_TRUE(r.ReadInPlace(2).empty());  // would cross into the next packet
  EXPECT_EQ(r.Save().packetOffset, 2u);   // and leaves the cursor
  EXPECT_EQ(r.ReadInPlace(1)[0], 'c');
  // At the end of a packet, as after Read: the next packet is read by copy.
  EXPECT_TRUE(r.ReadInPlace(1).empty());
  Error err;
  EXPECT_EQ(r.ReadByte(&err), 'd');
  EXPECT_EQ(r.ReadInPlace(3).size(), 3u);
  EXPECT_TRUE(r.ReadInPlace(1).empty());
}

TEST(TcpReader, DelimitersAndCStrings) {
  auto s = Stream({{1, 0, std::string("ab\0c", 4)}});
  TcpReader r(&s);
  auto cs = r.ReadCString(false);
  ASSERT_TRUE(cs);
  EXPECT_EQ(Str(*cs), "ab");
  EXPECT_EQ(r.Save().packetOffset, 3u);
  EXPECT_FALSE(r.ReadCString(false));  // no zero byte left
  EXPECT_EQ(r.Save().packetOffset, 3u);
  auto rest = r.ReadCString(true);
  ASSERT_TRUE(rest);
  EXPECT_EQ(Str(*rest), "c");
  auto empty = r.ReadCString(true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // x CR y CR LF z, split over packets.
  auto m = Stream({{1, 0, "x\ry"}, {4, 0, "\r"}, {5, 0, "\nz"}});
  TcpReader mr(&m);
  Error err;
  EXPECT_EQ(Str(mr.ReadMultiBytesStripped({13, 10}, &err)), "x\ry");
  EXPECT_FALSE(err);
  EXPECT_EQ(mr.RemainingBytes(), 1u);
  EXPECT_TRUE(mr.ReadMultiBytes({}, &err).empty());
  mr.ReadMultiBytes({'q', 'r'}, &err);
  EXPECT_TRUE(capture::IsEOF(err));

  auto b = Stream({{1, 0, "key=val;"}});
  TcpReader br(&b);
  EXPECT_EQ(Str(br.ReadBytes('=', &err)), "key=");
  EXPECT_EQ(br.SkipBytes(';'), 4u);
  EXPECT_EQ(br.SkipBytes(';'), 0u);
}

TEST(TcpReader, SeekAndCanSeek) {
  auto s = Stream({{100, 9, "abc"}, {103, 9, "def"}});
  TcpReader r(&s);
  Error err;
  EXPECT_EQ(r.Seek(2, 1, &err), 2);
  EXPECT_EQ(r.Seek(10, 1, &err), 4);  // only 4 readable
  EXPECT_TRUE(capture::IsEOF(err));
  EXPECT_EQ(r.Save().packetOffset, 2u);  // unmoved
  err = {};
  EXPECT_EQ(r.Seek(10, 0, &err), 6);
  EXPECT_TRUE(r.Save().AtStart());  // whence 0 leaves it at the start
  EXPECT_FALSE(r.CanSeek(100, 0));
  EXPECT_TRUE(r.CanSeek(7, 1));
  EXPECT_FALSE(r.CanSkip(6));
  EXPECT_TRUE(r.CanSeek(1, 2));
  EXPECT_FALSE(r.Skip(4));
  EXPECT_EQ(r.Save().packetIx, 1u);
  EXPECT_EQ(r.Save().packetOffset, 1u);
}

TEST(TcpReader, TrimLoadAndValidation) {
  auto s = Stream({{1, 0, "aaaaaaa"}, {8, 0, "bbbbbbb"}, {15, 0, "ccccccc"}});
  TcpReader r(&s);
  r.Load({2, 5});
  auto o = r.TrimAndSave();
  EXPECT_EQ(o.packetIx, 0u);
  EXPECT_EQ(o.packetOffset, 5u);
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0]->Seq, 15u);

  auto t = Stream({{1, 0, "abc"}, {4, 0, "def"}, {7, 0, "ghi"}});
  TcpReader v(&t);
  EXPECT_NO_THROW(v.Load({3, 0}));  // the end of the stream
  EXPECT_NO_THROW(v.Load({2, 3}));  // the end of the last packet
  struct Bad {
    Offset o;
    const char* text;
  } bad[] = {
      {{3, 1}, "validateStream ix=3 > len(packets)=3 ; ofs=1"},
      {{1, 4}, "validateStream ix=1 len(packets)=3 ; ofs=4 > len(payload)=3"},
  };
  for (auto& b : bad) {
    try {
      v.Load(b.o);
      ADD_FAILURE() << b.text;
    } catch (const ReaderFault& e) {
      EXPECT_STREQ(e.what(), b.text);
    }
  }
  t.packets[1] = nullptr;
  EXPECT_THROW(v.Load({1, 0}), ReaderFault);
}

TEST(TcpReader, GapsAppendAndDump) {
  auto s = Stream({{1, 0, "ab"}, {3, 0, "cd"}, {9, 0, "ef"}});
  TcpReader r(&s);
  EXPECT_EQ(r.GetFirstGapOffset(), 2);
  EXPECT_EQ(r.PayloadStats().totalPackets, 3u);
  EXPECT_EQ(r.PayloadStats().readablePackets, 2u);
  std::string extra = "gh";
  r.AppendData(reinterpret_cast<const uint8_t*>(extra.data()), extra.size());
  EXPECT_EQ(s.packets.back()->Seq, 11u);
  EXPECT_EQ(r.DumpFromOffset({2, 0}, 1, 0),
            "TcpReader: 4 packets, offset=tcp.Offset{packetIx:0x2, packetOffset:0x0}, "
            "maxPackets=1\n[2] len:2 [ef]\n          [6566]\n");
  r.Clear();
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(r.GetFirstGapOffset(), 0);
  EXPECT_EQ(r.RemainingBytes(), 0u);
}

}  // namespace
}  // namespace qv::tcp
