// Per-connection reassembly, driven packet by packet. Payloads are borrowed
// from a buffer that is overwritten after each push, as the capture library
// reuses its buffer: anything kept must have been copied.
#include <gtest/gtest.h>

#include "support/capture_builder.h"
#include "support/recording_handler.h"
#include "tcp/connection.h"
#include "tcp/budget.h"

namespace qv::tcp {
namespace {

using testsupport::Bytes;
using testsupport::CallLog;
using testsupport::Framed;
using testsupport::RecordingHandler;
using V = std::vector<std::string>;

constexpr uint16_t kAck = capture::kACK, kSyn = capture::kSYN;

struct Conn {
  std::shared_ptr<StreamBudget> budget;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<TcpConnection> c;
  StreamCounters counters;
  explicit Conn(std::shared_ptr<StreamBudget> b = std::make_shared<StreamBudget>())
      : budget(std::move(b)),
        c(std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(log), budget.get())) {
    c->Handler()->counters = &counters;
  }

  bool Push(bool req, uint32_t seq, uint32_t ack, const Bytes& payload, uint16_t flags = kAck) {
    Bytes buf = payload;  // the "capture buffer"
    TcpPacket p;
    p.IsRequest = req;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.SetBorrowedPayload(buf.data(), buf.size());
    bool r = c->pushPacket(p);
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
  EXPECT_EQ(k.Calls(), (V{"REQ find"}));
  EXPECT_TRUE(k.c->request.buf.packets.empty());
  EXPECT_EQ(k.c->request.held, 0);
  EXPECT_EQ(k.c->nextSequenceNumber, 100 + m.size());
  EXPECT_FALSE(k.Push(false, 7, 100 + static_cast<uint32_t>(m.size()), Framed("ok")));
  EXPECT_EQ(k.log->Messages(), (V{"REQ find", "RSP ok"}));
}

// A connection-information record reaches the handler once, when the next
// data arrives.
TEST(Ordering, ConninfoGoesWithTheNextMessageOnce) {
  Conn k;
  k.c->SetConninfo(std::make_shared<std::string>("app=a"));
  k.Push(true, 100, 7, Framed("q1"));
  k.Push(false, 7, 106, Framed("r1"));
  EXPECT_EQ(k.Calls(), (V{"OnConninfo app=a", "REQ q1", "RSP r1"}));
}

// Each case pushes client segments (and server ones) in the order given and
// expects the messages, each exactly once.
struct Seg {
  bool req;
  uint32_t seq;
  Bytes payload;
  uint32_t ack = 7;
  uint16_t flags = kAck;
};

TEST(Ordering, EveryByteOnceWhateverTheOrder) {
  auto a = Framed("abcdefghijklmnopqrstuvwxyz");  // 30 bytes
  auto b = Framed("second message");             // 18 bytes
  const uint32_t wrap = 0xFFFFFFF0u;             // the stream crosses 2^32
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    V want;
  } cases[] = {
      {"split in order", {{true, 100, Part(a, 0, 10)}, {true, 110, Part(a, 10, 20)}, {true, 120, Part(a, 20, 30)}},
       {"REQ abcdefghijklmnopqrstuvwxyz"}},
      {"out of order and a retransmission",
       {{true, 100, Part(a, 0, 10)}, {true, 120, Part(a, 20, 30)}, {true, 120, Part(a, 20, 30)},
        {true, 110, Part(a, 10, 20)}},
       {"REQ abcdefghijklmnopqrstuvwxyz"}},
      {"across the sequence wrap, reordered",
       {{true, wrap, Part(a, 0, 10)}, {true, wrap + 20, Part(a, 20, 30)}, {true, wrap + 10, Part(a, 10, 20)},
        {true, wrap + 30, b}},
       {"REQ abcdefghijklmnopqrstuvwxyz", "REQ second message"}},
      {"re-cut retransmissions overlap the seen bytes",
       {{true, 100, Part(a, 0, 10)}, {true, 105, Part(a, 5, 17)}, {true, 103, Part(a, 3, 25)},
        {true, 124, Part(a, 24, 30)}},
       {"REQ abcdefghijklmnopqrstuvwxyz"}},
      {"overlapping segments behind a gap",
       {{true, 100, Part(a, 0, 5)}, {true, 115, Part(a, 15, 25)}, {true, 110, Part(a, 10, 20)},
        {true, 118, Part(a, 18, 30)}, {true, 105, Part(a, 5, 12)}},
       {"REQ abcdefghijklmnopqrstuvwxyz"}},
      {"the first segment of the next message after its second",
       {{true, 100, a}, {false, 7, Framed("r1"), 130}, {true, 139, Part(b, 9, 18), 13},
        {true, 130, Part(b, 0, 9), 13}},
       {"REQ abcdefghijklmnopqrstuvwxyz", "RSP r1", "REQ second message"}},
      {"a one-byte keep-alive probe is old data",
       {{true, 100, a}, {true, 129, Part(a, 29, 30)}, {true, 130, b}},
       {"REQ abcdefghijklmnopqrstuvwxyz", "REQ second message"}},
      {"pipelined requests and replies interleave",
       {{true, 100, a}, {true, 130, Part(b, 0, 9)}, {false, 7, Framed("r1"), 130},
        {true, 139, Part(b, 9, 18), 13}, {false, 13, Framed("r2"), 148}},
       {"REQ abcdefghijklmnopqrstuvwxyz", "RSP r1", "REQ second message", "RSP r2"}},
      {"mid-stream, an earlier segment is placed before the first seen",
       {{true, 115, Part(a, 15, 30)}, {true, 100, Part(a, 0, 15)}, {true, 130, b}},
       {"REQ abcdefghijklmnopqrstuvwxyz", "REQ second message"}},
  };
  for (auto& c : cases) {
    Conn k;
    for (auto& s : c.segs) k.Push(s.req, s.seq, s.ack, s.payload, s.flags);
    EXPECT_EQ(k.log->Messages(), c.want) << c.name;
    EXPECT_TRUE(k.c->request.ooo.empty()) << c.name;
    k.c->close();
    EXPECT_EQ(k.c->request.held + k.c->response.held, 0) << c.name;
  }
}

TEST(Ordering, GapsAreGivenUpOnThePeersAcknowledgementOrAtTheEnd) {
  auto lost = Framed("never captured");  // 18 bytes
  auto next = Framed("after the gap");
  for (bool byAck : {true, false}) {
    Conn k;
    k.Push(true, 100, 7, Framed("q1"));  // 6 bytes: the stream is at 106
    k.Push(true, 124, 7, next);
    EXPECT_TRUE(k.c->WaitsOnGap());
    EXPECT_EQ(k.log->Messages(), V{"REQ q1"});
    if (byAck) {
      // The server acknowledges past the gap: those bytes reached it.
      k.Push(false, 7, 124 + static_cast<uint32_t>(next.size()), {});
    } else {
      k.c->close();
    }
    EXPECT_EQ(k.log->Messages(), (V{"REQ q1", "REQ gap 18", "REQ after the gap"})) << byAck;
    EXPECT_FALSE(k.c->WaitsOnGap());
    EXPECT_EQ(k.counters.gapBytes.load(), 18u);
  }
  // An acknowledgement short of the gap's end gives up only what it covers.
  Conn k;
  k.Push(true, 100, 7, Framed("q1"));
  k.Push(true, 124, 7, next);
  k.Push(false, 7, 110, {});
  EXPECT_EQ(k.log->Messages(), (V{"REQ q1", "REQ gap 4"}));
  EXPECT_TRUE(k.c->WaitsOnGap());
}

TEST(Ordering, BytesDroppedForTheBoundAreNotCountedAgainAsAGap) {
  Conn k(std::make_shared<StreamBudget>(100));
  k.Push(true, 100, 7, Framed("q1"));                   // the stream is at 106
  k.Push(true, 206, 7, Bytes(150, 'z'));                // ahead of a 100-byte gap, over the budget
  auto next = Framed("after the gap");
  k.Push(true, 356, 7, next);                           // kept behind the gap
  k.Push(false, 7, 356 + static_cast<uint32_t>(next.size()), {});  // the server has it all
  EXPECT_EQ(k.log->Messages(), (V{"REQ q1", "REQ gap 250", "REQ after the gap"}));
  EXPECT_EQ(k.counters.droppedBytes.load(), 150u);
  EXPECT_EQ(k.counters.gapBytes.load(), 100u);
}

TEST(Ordering, AMessageOverTheBoundIsTakenFromItsHeadAndTheRestSkipped) {
  Conn k(std::make_shared<StreamBudget>(8 * 4096));  // one message may hold 4096 bytes
  auto big = Framed(std::string(9996, 'x'));  // 10000 bytes
  for (uint32_t off = 0; off < 10000; off += 1000) k.Push(true, 100 + off, 7, Part(big, off, off + 1000));
  k.Push(true, 10100, 7, Framed("small"));
  EXPECT_EQ(k.log->Messages(), (V{"REQ head xxxxxxxx +5000", "REQ skipped", "REQ small"}));
  EXPECT_EQ(k.c->request.held, 0);
  EXPECT_EQ(k.budget->Buffered(), 0);
  EXPECT_EQ(k.counters.gapBytes.load() + k.counters.droppedBytes.load(), 0u);
}

// Bytes the source saw go by without copying them (the tail of a call
// beyond its copy bound): the message they end is taken from its head and
// skipped to its end, what lies beyond it is lost, and a segment kept ahead
// that they reach is placed.
TEST(Ordering, BytesNotCopiedEndTheirMessageFromItsHead) {
  Conn k;
  auto big = Framed(std::string(9996, 'x'));  // 10000 bytes
  k.Push(true, 100, 7, Part(big, 0, 3000));
  k.c->NotCopied(true, 7000, {});
  k.Push(true, 10100, 7, Framed("next"));
  EXPECT_EQ(k.log->Messages(), (V{"REQ head xxxxxxxx +7000", "REQ skipped", "REQ next"}));
  EXPECT_EQ(k.counters.gapBytes.load(), 0u);
  // Beyond the message: the rest is a gap, and the stream goes on after it.
  auto m = Framed("two");
  k.Push(true, 10108, 7, Part(m, 0, 5));
  k.c->NotCopied(true, m.size() - 5 + 50, {});
  EXPECT_EQ(k.counters.gapBytes.load(), 50u);
  k.Push(true, 10108 + static_cast<uint32_t>(m.size()) + 50, 7, Framed("three"));
  EXPECT_EQ(k.log->Messages().back(), "REQ three");
  // A segment kept ahead of a gap that the bytes not copied reach.
  Conn o;
  o.Push(true, 100, 7, Part(big, 0, 3000));
  o.Push(true, 9000, 7, Part(big, 8900, 10000));
  o.c->NotCopied(true, 7000, {});
  o.c->close();
  EXPECT_EQ(o.c->request.held, 0);
  EXPECT_EQ(o.budget->Buffered(), 0);
}

// Segments whose sequence numbers no loss of the capture explains (forged,
// or another connection's) move no gap: a jump beyond what one message may
// hold gives the direction up, counted once as corrupt, its later bytes
// counted as dropped; a SYN makes it a stream again. A gap the source
// counted itself (TLS records it could not deliver) is lost bytes, however
// large.
TEST(Ordering, ForgedSequenceNumbersMoveNoGap) {
  Conn k;
  k.Push(true, 100, 7, Framed("find"));
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  size_t forged = 0;
  for (int i = 0; i < 3000; ++i, ++forged) k.Push(true, next(), next(), Bytes(100, 'z'));
  k.Push(false, 7, next(), Bytes(10, 'r'));  // the server's side, acknowledging anything
  k.c->close();
  EXPECT_LE(k.counters.gapBytes.load(), static_cast<uint64_t>(k.budget->MessageByteCap()));
  EXPECT_EQ(k.counters.corrupted.load(), 1u);
  EXPECT_GT(k.counters.droppedBytes.load(), 0u);
  EXPECT_EQ(k.c->request.held, 0);
  EXPECT_EQ(k.budget->Buffered(), 0);

  // Given up, then restarted by a SYN: read again.
  Conn r;
  r.Push(true, 100, 7, Framed("a"));
  r.Push(true, 100 + (1u << 30), 7, Bytes(50, 'z'));
  r.Push(false, 7, 100 + (1u << 30) + 50, Framed("ok"));  // the ack reaches the forged bytes
  EXPECT_EQ(r.counters.corrupted.load(), 1u);
  EXPECT_EQ(r.counters.gapBytes.load(), 0u);
  r.Push(true, 105, 7, Framed("lost"));
  r.Push(true, 999, 0, {}, kSyn);
  r.Push(true, 1000, 7, Framed("again"));
  auto calls = r.log->Messages();
  EXPECT_EQ(calls.back(), "REQ again") << testing::PrintToString(calls);

  // A loss the source counted: a gap of 40 MB.
  Conn t;
  t.Push(true, 100, 7, Framed("b"));
  t.c->SkipLost(true, 40 << 20, {});
  t.Push(true, 100 + 5 + (40u << 20), 7, Framed("c"));
  EXPECT_EQ(t.counters.gapBytes.load(), 40u << 20);
  EXPECT_EQ(t.counters.corrupted.load(), 0u);
  EXPECT_EQ(t.log->Messages().back(), "REQ c");
}

TEST(Ordering, SynRestartsTheExchange) {
  Conn k;
  auto m = Framed("abcdef");
  k.Push(true, 100, 7, Part(m, 0, 4));
  EXPECT_FALSE(k.Push(true, 5000, 0, {}, kSyn));
  EXPECT_TRUE(k.c->request.buf.packets.empty());
  EXPECT_EQ(k.c->nextSequenceNumber, 5001u);
  EXPECT_EQ(k.Calls().back(), "OnClear");
  // The new stream starts at ISN + 1: a segment there is in order.
  k.Push(true, 5001, 0, Framed("again"));
  EXPECT_EQ(k.log->Messages(), V{"REQ again"});
}

}  // namespace
}  // namespace qv::tcp

namespace qv::tcp {
namespace {

// Half-messages of many connections never hold more than the process-wide
// budget: a message that cannot be buffered whole is taken from its head,
// and everything comes back when the connections end.
TEST(Ordering, BufferedBytesStayWithinTheBudget) {
  auto budget = std::make_shared<StreamBudget>(1 << 20);  // 1 MiB; one message may hold 128 KiB
  std::vector<std::unique_ptr<Conn>> conns;
  int64_t peak = 0;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<Conn>(budget));
    auto& k = *conns.back();
    // A message that says it is 1 MB long, of which 100 segments of 1000
    // bytes arrive.
    Bytes head = Framed(std::string(996, 'h'));
    head[0] = 0x40, head[1] = 0x42, head[2] = 0x0f, head[3] = 0;  // 1,000,000
    k.Push(true, 100, 7, head);
    for (uint32_t s = 1; s < 100; ++s) k.Push(true, 100 + 1000 * s, 7, Bytes(1000, 'b'));
    peak = std::max(peak, budget->Buffered());
  }
  EXPECT_LE(peak, budget->Limit()) << peak;
  // The first connections' half-messages fit and wait; once the budget is
  // spent, the later ones are taken from their heads.
  size_t heads = 0;
  for (auto& k : conns) {
    for (auto& m : k->log->Messages()) {
      EXPECT_EQ(m.rfind("REQ head hhhhhhhh +", 0), 0u) << m;
      ++heads;
    }
  }
  EXPECT_GE(heads, 30u);
  for (auto& k : conns) k->c->close();
  EXPECT_EQ(budget->Buffered(), 0);
}

}  // namespace
}  // namespace qv::tcp
