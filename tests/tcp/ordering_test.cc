// Per-connection ordering, driven packet by packet. Payloads are borrowed
// from a buffer that is overwritten after each push, as the capture library
// reuses its buffer: anything kept must have been copied.
#include <gtest/gtest.h>

#include "support/capture_builder.h"
#include "support/recording_handler.h"
#include "tcp/connection.h"
#include "tcp/settings.h"

namespace qv::tcp {
namespace {

using testsupport::Bytes;
using testsupport::CallLog;
using testsupport::Framed;
using testsupport::RecordingHandler;
using V = std::vector<std::string>;

constexpr uint16_t kAck = capture::kACK, kSyn = capture::kSYN;

struct Conn {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<TcpConnection> c =
      std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(log));
  bool report = false;

  bool Push(bool req, uint32_t seq, uint32_t ack, const Bytes& payload, uint16_t flags = kAck) {
    Bytes buf = payload;  // the "capture buffer"
    TcpPacket p;
    p.IsRequest = req;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.SetBorrowedPayload(buf.data(), buf.size());
    bool r = c->pushPacket(p, report, true);
    std::fill(buf.begin(), buf.end(), '#');
    return r;
  }
  V Calls() { return log->Get(); }
};

Bytes Part(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST(Ordering, SinglePacketRequestIsTakenAtOnce) {
  Conn k;
  auto m = Framed("find");
  EXPECT_FALSE(k.Push(true, 100, 7, m));
  EXPECT_EQ(k.Calls(), (V{"OnReset", "REQ find"}));
  EXPECT_TRUE(k.c->request.packets.empty());
  EXPECT_TRUE(k.c->response.packets.empty());
  EXPECT_EQ(k.c->nextSequenceNumber, 100 + m.size());
  // The reply acknowledges the request's end: accepted and taken.
  EXPECT_FALSE(k.Push(false, 7, 100 + static_cast<uint32_t>(m.size()), Framed("ok")));
  EXPECT_EQ(k.log->Messages(), (V{"REQ find", "RSP ok"}));
}

// A connection-information record reaches the handler once, when the next
// message starts.
TEST(Ordering, ConninfoGoesWithTheNextMessageOnce) {
  Conn k;
  k.c->SetConninfo(std::make_shared<std::string>("app=a"));
  k.Push(true, 100, 7, Framed("q1"));
  auto m1 = Framed("q1");
  k.Push(false, 7, 100 + static_cast<uint32_t>(m1.size()), Framed("r1"));
  k.Push(true, 100 + static_cast<uint32_t>(m1.size()),
         7 + static_cast<uint32_t>(Framed("r1").size()), Framed("q2"));
  EXPECT_EQ(k.Calls(), (V{"OnReset", "OnConninfo app=a", "REQ q1", "RSP r1", "OnReset", "REQ q2"}));
}

TEST(Ordering, MultiPacketRequestIsDeliveredWhenTheResponseStarts) {
  Conn k;
  auto m = Framed("insert many documents");
  uint32_t end = 100 + static_cast<uint32_t>(m.size());
  EXPECT_TRUE(k.Push(true, 100, 7, Part(m, 0, 8)));   // offered, not taken
  EXPECT_TRUE(k.Push(true, 108, 7, Part(m, 8, 16)));  // buffered
  EXPECT_TRUE(k.Push(true, 116, 7, Part(m, 16, m.size())));
  EXPECT_TRUE(k.log->Messages().empty());
  EXPECT_EQ(k.c->request.packets.size(), 3u);
  EXPECT_FALSE(k.Push(false, 7, end, Framed("ok")));
  EXPECT_EQ(k.log->Messages(), (V{"REQ insert many documents", "RSP ok"}));
}

TEST(Ordering, OutOfOrderSegmentsAreSortedAndDuplicatesDropped) {
  Conn k;
  auto m = Framed("abcdefghijklmnop");
  uint32_t end = 100 + static_cast<uint32_t>(m.size());
  k.Push(true, 100, 7, Part(m, 0, 6));
  k.Push(true, 112, 7, Part(m, 12, m.size()));  // ahead of the gap
  EXPECT_FALSE(k.Push(true, 112, 7, Part(m, 12, m.size())));  // retransmission
  k.Push(true, 106, 7, Part(m, 6, 12));  // fills the gap
  EXPECT_EQ(k.c->request.packets.size(), 3u);
  k.Push(false, 7, end, Framed("ok"));
  EXPECT_EQ(k.log->Messages(), (V{"REQ abcdefghijklmnop", "RSP ok"}));
}

TEST(Ordering, DuplicateOfADeliveredSegmentIsDropped) {
  Conn k;
  auto m = Framed("q");
  k.Push(true, 100, 7, m);
  EXPECT_FALSE(k.Push(true, 100, 7, m));  // same sequence as the emptied stream's last
  EXPECT_EQ(k.log->Messages(), (V{"REQ q"}));
}

TEST(Ordering, ResponseWithAnotherAcknowledgementIsDropped) {
  Conn k;
  k.Push(true, 100, 7, Framed("q"));
  EXPECT_FALSE(k.Push(false, 7, 999, Framed("stale")));
  EXPECT_EQ(k.log->Messages(), (V{"REQ q"}));
  EXPECT_TRUE(k.c->response.packets.empty());
}

TEST(Ordering, SegmentBeforeTheBufferStartsAFreshMessage) {
  Conn k;
  auto m = Framed("abcdefghij");
  k.Push(true, 200, 7, Part(m, 0, 5));
  k.Push(true, 205, 7, Part(m, 5, 10));
  auto before = k.Calls().size();
  k.Push(true, 150, 7, Framed("old"));  // would be prepended
  auto calls = k.Calls();
  V tail(calls.begin() + static_cast<long>(before), calls.end());
  EXPECT_EQ(tail, (V{"OnClear", "REQ old"}));
  EXPECT_TRUE(k.c->request.packets.empty());
}

TEST(Ordering, OverloadKeepsOnlyHeaders) {
  int64_t saved = StreamLengthLimit;
  StreamLengthLimit = 3;
  Conn k;
  auto m = Framed(std::string(40, 'x'));
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(k.Push(true, 100 + 10 * i, 7, Part(m, 10 * i, 10 * i + 10)));
  }
  EXPECT_FALSE(k.Push(true, 130, 7, Part(m, 30, 44)));  // the fourth is dropped
  EXPECT_EQ(k.c->request.packets.size(), 3u);
  for (auto& p : k.c->request.packets) EXPECT_EQ(p->PayloadLen(), 0u);
  StreamLengthLimit = saved;
}

TEST(Ordering, SynRestartsTheExchange) {
  Conn k;
  auto m = Framed("abcdef");
  k.Push(true, 100, 7, Part(m, 0, 4));
  EXPECT_FALSE(k.Push(true, 5000, 0, {}, kSyn));
  EXPECT_TRUE(k.c->request.packets.empty());
  EXPECT_EQ(k.c->nextSequenceNumber, 5001u);
  EXPECT_EQ(k.Calls().back(), "OnClear");
}

TEST(Ordering, PartialDeliveryDiscardsReadablePartBeforeALongGap) {
  Conn k;
  k.report = true;
  // A message whose first packets are readable but cannot be parsed (the
  // length says more), then a gap, then 17 more packets.
  Bytes head = Framed(std::string(100, 'h'));
  k.Push(true, 100, 7, Part(head, 0, 10));
  k.Push(true, 110, 7, Part(head, 10, 20));
  for (uint32_t i = 0; i < 17; ++i) k.Push(true, 1000 + 10 * i, 7, Bytes(10, 'z'));
  EXPECT_EQ(k.c->request.packets.size(), 19u);
  EXPECT_EQ(k.c->sendPartialPayload(true, false), partialSendSent);
  EXPECT_EQ(k.c->request.packets.size(), 17u);  // the readable two are gone
  auto calls = k.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "REQ nil"), calls.end());
  // With 16 or fewer behind the gap the handler is left to wait.
  Conn w;
  w.report = true;
  w.Push(true, 100, 7, Part(head, 0, 10));
  w.Push(true, 500, 7, Bytes(10, 'z'));
  EXPECT_EQ(w.c->sendPartialPayload(true, false), partialSendFail);
  EXPECT_EQ(w.c->request.packets.size(), 2u);
}

TEST(Ordering, PushFinFlushesWithAndWithoutPartialReporting) {
  for (bool report : {false, true}) {
    Conn k;
    k.report = report;
    auto a = Framed("first");
    auto b = Framed("second");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    k.Push(true, 100, 7, Part(both, 0, 6));
    k.Push(true, 106, 7, Part(both, 6, both.size()));
    k.c->close(report);
    EXPECT_EQ(k.log->Messages(), (V{"REQ first", "REQ second"})) << report;
    EXPECT_EQ(k.Calls().back(), "OnClear");
    EXPECT_EQ(k.c->syncStatus, statusClosed);
  }
}

}  // namespace
}  // namespace qv::tcp
