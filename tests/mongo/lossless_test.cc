// What a packet analyser sees whole must come out whole: capture files made
// with the capture builder, decoded by the capture loop and the MongoDB
// decoder in every capture mode, give exactly the events of their exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "mongo/session/factory.h"
#include "support/bson_builder.h"
#include "support/capture_builder.h"
#include "support/log_capture.h"
#include "tcp/sniffer.h"

namespace qv::mongo {
namespace {

using namespace testsupport;
using V = std::vector<std::string>;

const Endpoint kServer{"127.0.0.1", 27017};
const Endpoint kClient{"10.0.0.9", 4000};

struct Run {
  V events;  // sorted "digest rows=N us=D"
  uint64_t gapBytes = 0, corrupted = 0, unmatched = 0, midStream = 0, undecoded = 0;
};

Run Decode(const CaptureBuilder& b, tcp::CapSyncMode mode, size_t truncateLast = 0) {
  static int n = 0;
  std::string path = ::testing::TempDir() + "qv-lossless-" + std::to_string(::getpid()) + "-" +
                     std::to_string(n++) + ".pcap";
  EXPECT_TRUE(b.Write(path, truncateLast));
  EventQueue q(1000000);
  Error err;
  auto s = tcp::NewTcpDumpSniffer(path, "127.0.0.1:27017", false, true, 0, nullptr, Factory(&q, DecoderSettings{}), &err);
  EXPECT_TRUE(s) << err.Text();
  Run r;
  if (!s) return r;
  s->SetSyncMode(mode);
  auto gen = s->handle;
  s->Run(4000);
  q.Close();
  while (auto e = q.Recv()) {
    auto& m = static_cast<MongoQueryEvent&>(**e);
    r.events.push_back(m.digest + " rows=" + std::to_string(m.affectedRows) + " us=" +
                       std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(m.duration).count()));
  }
  std::sort(r.events.begin(), r.events.end());
  r.gapBytes = s->counters.gapBytes;
  r.corrupted = s->counters.corrupted;
  r.unmatched = s->counters.unmatchedReplies;
  r.midStream = s->counters.midStream;
  r.undecoded = gen->UndecodedFrames();
  std::filesystem::remove(path);
  return r;
}

Bytes Find(int id, const std::string& name = "x") {
  return OpQuery(id, "shop.users", Doc().Str("name", name));
}
Bytes Rows(int id, int rspTo, int rows) {
  return OpReply(id, rspTo, std::vector<Bytes>(static_cast<size_t>(rows), Doc().Int32("i", 1)));
}
Bytes Cut(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}

const std::string kFind = "users.find(name:?)";

struct Case {
  const char* name;
  std::function<void(CaptureBuilder&)> build;
  V want;
  int linkType = 1;
  std::vector<uint16_t> vlans = {};
};

std::vector<Case> Cases() {
  return {
      {"two queries",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1));
         c.Response(Rows(10, 1, 3));
         c.Request(Find(2), 2);
         c.Response(Rows(11, 2, 4), 2);
       },
       {kFind + " rows=3 us=100", kFind + " rows=4 us=200"}},
      {"across the sequence wrap",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer, 0xFFFFFFC0u, 0xFFFFFFF0u);
         c.Handshake();
         c.Request(Find(1, std::string(100, 'n')), 3);  // straddles 2^32
         c.Response(Rows(10, 1, 5), 3);
         c.Request(Find(2));
         c.Response(Rows(11, 2, 1));
       },
       {kFind + " rows=1 us=100", kFind + " rows=5 us=300"}},
      {"re-cut and overlapping retransmissions",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         Bytes q = Find(1, std::string(60, 'n'));
         uint32_t s0 = c.ClientSeq();
         c.SegmentAt(true, s0, Cut(q, 0, 30));
         c.SegmentAt(true, s0 + 20, Cut(q, 20, 50));  // overlaps by 10
         c.SegmentAt(true, s0 + 5, Cut(q, 5, 45));    // wholly seen: re-cut retransmission
         c.SegmentAt(true, s0 + 50, Cut(q, 50, q.size()));
         c.Advance(true, static_cast<uint32_t>(q.size()));
         c.Response(Rows(10, 1, 2));
       },
       {kFind + " rows=2 us=100"}},
      {"the first segment of a message after its second",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1));
         c.Response(Rows(10, 1, 1));
         Bytes q = Find(2, std::string(50, 'n'));
         uint32_t s0 = c.ClientSeq();
         c.SegmentAt(true, s0 + 30, Cut(q, 30, q.size()));
         c.SegmentAt(true, s0, Cut(q, 0, 30));
         c.Advance(true, static_cast<uint32_t>(q.size()));
         c.Response(Rows(11, 2, 2));
       },
       {kFind + " rows=1 us=100", kFind + " rows=2 us=100"}},
      {"first seen mid-stream, the first message's second half first",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);  // no handshake
         Bytes q = Find(1, std::string(50, 'n'));
         uint32_t s0 = c.ClientSeq();
         c.SegmentAt(true, s0 + 30, Cut(q, 30, q.size()));
         c.SegmentAt(true, s0, Cut(q, 0, 30));
         c.Advance(true, static_cast<uint32_t>(q.size()));
         c.Response(Rows(10, 1, 2));
         c.Request(Find(2));
         c.Response(Rows(11, 2, 1));
       },
       {kFind + " rows=1 us=100", kFind + " rows=2 us=100"}},
      {"a one-byte keep-alive probe",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1));
         c.Response(Rows(10, 1, 1));
         c.SegmentAt(true, c.ClientSeq() - 1, Bytes{0});  // one old byte
         c.Request(Find(2));
         c.Response(Rows(11, 2, 2));
       },
       {kFind + " rows=1 us=100", kFind + " rows=2 us=100"}},
      {"the reply travels with the server's FIN",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1));
         Bytes r = Rows(10, 1, 7);
         c.SegmentAt(false, c.ServerSeq(), r, ACK | PSH | FIN);
       },
       {kFind + " rows=7 us=100"}},
      {"a request of 450 segments",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1, std::string(450 * 100, 'n')), 450);
         c.Response(Rows(10, 1, 1));
       },
       {kFind + " rows=1 us=100"}},
      {"pipelined requests and interleaved replies",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1));
         c.Request(Find(2));
         Bytes q3 = Find(3, std::string(40, 'n'));
         uint32_t s3 = c.ClientSeq();
         c.SegmentAt(true, s3, Cut(q3, 0, 20));
         c.Response(Rows(10, 1, 1));
         c.SegmentAt(true, s3 + 20, Cut(q3, 20, q3.size()));
         c.Advance(true, static_cast<uint32_t>(q3.size()));
         c.Response(Rows(11, 2, 2));
         c.Response(Rows(12, 3, 3));
       },
       {kFind + " rows=1 us=300", kFind + " rows=2 us=400", kFind + " rows=3 us=200"}},
      {"a reply that answers nothing, among pipelined ones",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         for (int i = 1; i <= 10; ++i) c.Request(Find(i));
         c.Response(Rows(99, 777, 1));
         for (int i = 1; i <= 10; ++i) c.Response(Rows(100 + i, i, 1));
       },
       V(10, kFind + " rows=1 us=1100")},
      {"requests still pending when the file ends",
       [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Handshake();
         c.Request(Find(1));
         c.Request(Find(2));
       },
       {kFind + " rows=0 us=0", kFind + " rows=0 us=0"}},
      {"802.1Q", [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Request(Find(1));
         c.Response(Rows(10, 1, 3));
       }, {kFind + " rows=3 us=100"}, 1, {0x8100}},
      {"802.1ad (QinQ)", [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Request(Find(1));
         c.Response(Rows(10, 1, 3));
       }, {kFind + " rows=3 us=100"}, 1, {0x88A8, 0x8100}},
      {"Linux cooked v2", [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Request(Find(1));
         c.Response(Rows(10, 1, 3));
       }, {kFind + " rows=3 us=100"}, 276},
      {"raw IP", [](CaptureBuilder& b) {
         Conversation c(b, kClient, kServer);
         c.Request(Find(1));
         c.Response(Rows(10, 1, 3));
       }, {kFind + " rows=3 us=100"}, 101},
  };
}

TEST(Lossless, EveryExchangeComesOutInEveryMode) {
  for (const auto& c : Cases()) {
    CaptureBuilder b(c.linkType);
    b.vlans = c.vlans;
    c.build(b);
    V want = c.want;
    std::sort(want.begin(), want.end());
    for (auto mode : {tcp::CapSync, tcp::CapAsync, tcp::CapAuto}) {
      auto r = Decode(b, mode);
      EXPECT_EQ(r.events, want) << c.name << " mode " << int(mode);
      EXPECT_EQ(r.corrupted, 0u) << c.name;
      EXPECT_EQ(r.gapBytes, 0u) << c.name;
      EXPECT_EQ(r.undecoded, 0u) << c.name;
    }
  }
}

// 100,000 requests, then their 100,000 replies: beyond the 32 requests a
// connection keeps waiting, the oldest go out without a reply and their
// replies are counted as unmatched; none is lost, at the end of the file
// included.
TEST(Lossless, DeepPipelineAndTheEndOfTheFile) {
  CaptureBuilder b;
  Conversation c(b, kClient, kServer);
  c.Handshake();
  const int n = 100000;
  Bytes q = Find(0), r = Rows(0, 0, 1);
  for (int i = 1; i <= n; ++i) {
    std::memcpy(q.data() + 4, &i, 4);  // request id
    c.Request(q);
  }
  for (int i = 1; i <= n; ++i) {
    std::memcpy(r.data() + 8, &i, 4);  // responseTo
    c.Response(r);
  }
  auto got = Decode(b, tcp::CapSync);
  EXPECT_EQ(got.events.size(), static_cast<size_t>(n));
  EXPECT_EQ(got.unmatched, static_cast<uint64_t>(n - 32));
  EXPECT_EQ(got.corrupted, 0u);
}

// What could not be read is counted, never silent.
TEST(Lossless, LossIsCounted) {
  CaptureBuilder b;
  Conversation c(b, kClient, kServer);
  c.Request(Find(1));                    // first seen mid-stream
  c.Response(Rows(10, 1, 1));
  c.Advance(true, 40);                   // 40 request bytes never captured...
  c.Request(Find(2));
  c.Response(Rows(11, 2, 1));            // ...acknowledged by the server
  c.Response(Rows(12, 55, 1));           // answers nothing
  auto r = Decode(b, tcp::CapSync);
  EXPECT_EQ(r.events, (V{kFind + " rows=1 us=100", kFind + " rows=1 us=100"}));
  EXPECT_EQ(r.gapBytes, 40u);
  EXPECT_EQ(r.unmatched, 1u);
  EXPECT_EQ(r.midStream, 1u);
}

// Input faults: each is reported once at WARN, with what was skipped.
TEST(Lossless, InputFaultsAreReported) {
  struct Fault {
    const char* name;
    int linkType;
    uint32_t snaplen;
    size_t truncateLast;
    const char* warning;
    size_t events;
  } faults[] = {
      {"truncated last record", 1, 262144, 10, "reading stopped at an error after", 1},
      {"frames cut by the snapshot length", 1, 64, 0, "frames cut by the snapshot length are skipped", 0},
      // PPP: libpcap filters it, the decoder does not know it.
      {"a link type not decoded", 9, 262144, 0, "link type 9 is not decoded", 0},
  };
  for (const auto& f : faults) {
    CaptureBuilder b;
    Conversation c(b, kClient, kServer);
    c.Request(Find(1));
    c.Response(Rows(10, 1, 1));
    c.Request(Find(2));
    CaptureBuilder out(f.linkType);
    out.snaplen = f.snaplen;
    // Re-record the frames under the fault's link type and snapshot length.
    std::string tmp = ::testing::TempDir() + "qv-fault-src.pcap";
    ASSERT_TRUE(b.Write(tmp));
    FILE* in = std::fopen(tmp.c_str(), "rb");
    uint32_t hdr[6];
    ASSERT_EQ(std::fread(hdr, sizeof hdr, 1, in), 1u);
    uint32_t rec[4];
    while (std::fread(rec, sizeof rec, 1, in) == 1) {
      Bytes frame(rec[2]);
      ASSERT_EQ(std::fread(frame.data(), 1, frame.size(), in), frame.size());
      int64_t ts = int64_t{rec[0]} * 1000000 + rec[1];
      if (f.linkType == 9) {  // the Ethernet header becomes PPP's
        frame.erase(frame.begin(), frame.begin() + 14);
        frame.insert(frame.begin(), {0xff, 0x03, 0x00, 0x21});
      }
      if (frame.size() > f.snaplen) {
        uint32_t orig = static_cast<uint32_t>(frame.size());
        frame.resize(f.snaplen);
        out.AddRaw(ts, frame, orig);
      } else {
        out.AddRaw(ts, frame);
      }
    }
    std::fclose(in);
    testsupport::ScopedLogCapture log;
    auto r = Decode(out, tcp::CapSync, f.truncateLast);
    EXPECT_EQ(r.events.size(), f.events) << f.name;
    std::string all = log.All();
    EXPECT_NE(all.find(std::string("[WARN]")), std::string::npos) << f.name << all;
    EXPECT_NE(all.find(f.warning), std::string::npos) << f.name << all;
    size_t first = all.find(f.warning);
    EXPECT_EQ(all.find(f.warning, first + 1), std::string::npos) << f.name << ": reported once";
  }
}

}  // namespace
}  // namespace qv::mongo
