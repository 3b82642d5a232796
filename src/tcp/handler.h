#pragma once
// The interface a protocol decoder implements, one instance per connection,
// and the loss counters of a capture loop.
//
// Each direction of a connection is an ordered byte stream. The connection
// reassembles it (retransmissions trimmed, out-of-order segments placed,
// sequence numbers compared modulo 2^32) and offers the decoder every byte
// once, in order, through OnData. The two directions are independent: a
// client may send its next requests before the replies to earlier ones
// arrive, and the decoder pairs messages itself.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/packet.h"
#include "core/capture_stats.h"
#include "tcp/reader.h"

namespace qv::tcp {

using capture::Timestamp;

// What a capture loop could not read, counted so that "no traffic" can be
// told from "traffic we could not decode". Written by the capture thread and
// by connection threads (relaxed increments); read by the statistics task.
struct StreamCounters {
  std::atomic<uint64_t> gapBytes{0};          // bytes never seen: gaps given up
  std::atomic<uint64_t> droppedBytes{0};      // bytes seen but not kept (memory bound)
  std::atomic<uint64_t> corrupted{0};         // messages that did not decode
  std::atomic<uint64_t> unmatchedReplies{0};  // replies that answer no pending request
  std::atomic<uint64_t> overLimit{0};         // messages decoded from their head only
  std::atomic<uint64_t> midStream{0};         // connections first seen mid-stream
  std::atomic<uint64_t> decompressFailed{0};  // compressed messages that did not decompress
  std::atomic<uint64_t> truncatedBytes{0};    // bytes of a message cut off by its connection's end
  std::atomic<uint64_t> unanswered{0};        // requests whose connection ended before a reply
  std::atomic<uint64_t> tlsConnections{0};    // connections that speak TLS (not decoded)
  std::atomic<uint64_t> tlsCovered{0};        // TLS sessions read through the probes
  std::atomic<uint64_t> tlsNotCovered{0};     // TLS sessions the probes cannot read
  // The corrupted messages by the decoder's reason, in the decoder's own
  // numbering (a reason beyond the array counts in its last place).
  static constexpr size_t kCorruptionReasons = 32;
  std::array<std::atomic<uint64_t>, kCorruptionReasons> corruptedBy{};
  void AddCorrupted(size_t reason) {
    Add(corrupted);
    Add(corruptedBy[reason < kCorruptionReasons ? reason : kCorruptionReasons - 1]);
  }
  static void Add(std::atomic<uint64_t>& c, uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
  // A connection to `server` found to speak TLS. The first one of the loop
  // calls onFirstTls, which says why nothing of it is decoded here; each
  // calls onTls (both set before the loop runs).
  void AddTlsConnection(const capture::TcpAddr& server) {
    if (tlsConnections.fetch_add(1, std::memory_order_relaxed) == 0 && onFirstTls) onFirstTls();
    if (onTls) onTls(server);
  }
  std::function<void()> onFirstTls;
  std::function<void(const capture::TcpAddr& server)> onTls;
  // The running totals (undecodedFrames is the packet source's, not here).
  LossTotals Totals() const {
    auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    LossTotals t;
    t.gapBytes = get(gapBytes);
    t.droppedBytes = get(droppedBytes);
    t.corrupted = get(corrupted);
    t.unmatchedReplies = get(unmatchedReplies);
    t.overLimit = get(overLimit);
    t.midStream = get(midStream);
    t.decompressFailed = get(decompressFailed);
    t.unanswered = get(unanswered);
    t.truncatedBytes = get(truncatedBytes);
    t.tlsConnections = get(tlsConnections);
    t.tlsCovered = get(tlsCovered);
    t.tlsNotCovered = get(tlsNotCovered);
    return t;
  }
};

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  // The connection restarts (SYN) or ends: whatever is pending is flushed
  // and all state of the exchange is dropped.
  virtual void OnClear() = 0;
  // The connection's object serves a new connection (see
  // TcpConnection::Renew); OnClear was called just before. The handler
  // becomes as its factory makes a new one.
  virtual void OnRenew() {}
  // A connection-information record was attached (nothing attaches one yet).
  virtual void OnConninfo(const std::shared_ptr<void>& info) { (void)info; }
  // In-order bytes of one direction (isRequest: client to server) are
  // readable through r, from the first byte the handler has not consumed.
  // Returns how many bytes it is done with: 0 while the message at the head
  // is incomplete; more than r holds when the rest of a message needs no
  // reading (those bytes then go by unread and unbuffered, see OnSkipped).
  // `full`: no more bytes can be buffered for the message at the head (the
  // per-message or process-wide memory bound): the handler takes what it can
  // from the head, or the buffered bytes are dropped as lost. ts is the time
  // of the newest segment.
  virtual uint64_t OnData(bool isRequest, Timestamp ts, TcpReader& r, bool full) = 0;
  // The bytes consumed beyond what OnData could read have all gone by; ts is
  // the time of the segment that carried the last of them.
  virtual void OnSkipped(bool isRequest, Timestamp ts) {
    (void)isRequest;
    (void)ts;
  }
  // n bytes of one direction were lost (a gap that will not be filled, or
  // data beyond the memory bound); the next byte offered may lie anywhere in
  // a message. n is 0 when responses are not captured and one went by.
  virtual void OnGap(bool isRequest, Timestamp ts, uint64_t n) = 0;
  // A direction starts without its beginning (no SYN was seen for it, or
  // the source joined a stream under way): its first byte may lie anywhere
  // in a message. Called before its first OnData.
  virtual void OnMidStream(bool isRequest) { (void)isRequest; }
  // A direction's sequence numbers jumped further than any loss of the
  // capture can explain (segments that are not this connection's): it is
  // given up until the connection restarts or ends, and nothing of the jump
  // is counted as a gap. The handler counts it once, as a corruption.
  virtual void OnBroken(bool isRequest) {
    (void)isRequest;
    Counters().AddCorrupted(StreamCounters::kCorruptionReasons - 1);
  }

  // The counters of the capture loop the connection belongs to, which the
  // loop sets when it makes the handler.
  StreamCounters* counters = nullptr;
  // Where to count: the loop's counters, or for a handler made outside a
  // capture loop a private set, made at its first use (a loop's thousands
  // of connections do not each carry one, 368 bytes in front of their
  // state).
  StreamCounters& Counters() {
    if (!counters) {
      own_ = std::make_unique<StreamCounters>();
      counters = own_.get();
    }
    return *counters;
  }

 private:
  std::unique_ptr<StreamCounters> own_;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

// ConnDroppedIdle: a connection given up for its idleness; ConnEvicted: the
// least recently used one, given up for a new one when max-conn are tracked.
enum ConnectionState : uint32_t {
  ConnOpen = 1,
  ConnClose = 2,
  ConnDroppedIdle = 3,
  ConnEvicted = 4,
};

// Connections opened, closed, dropped for idleness and evicted: running totals,
// counted by the capture loops as it happens (any number of them, each on
// its thread) and read by whoever reports them. A count is one relaxed
// atomic addition: with many short connections a queue of events and its
// reader cost more than the connections' messages. A reader that loads a
// connection's close (acquire) before the opens sees its open too.
struct ConnectionEventCounts {
  std::atomic<uint64_t> open{0}, close{0}, droppedIdle{0}, evicted{0};
  void Count(ConnectionState s) {
    std::atomic<uint64_t>& c = s == ConnOpen      ? open
                               : s == ConnClose   ? close
                               : s == ConnEvicted ? evicted
                                                  : droppedIdle;
    c.fetch_add(1, std::memory_order_release);
  }
  // The totals at one moment, and the connections open then: closes, drops
  // and evictions are read before opens, so the count is never below zero.
  struct Totals {
    uint64_t open, close, droppedIdle, evicted;
    uint64_t Tracked() const {
      const uint64_t gone = close + droppedIdle + evicted;
      return open > gone ? open - gone : 0;
    }
  };
  Totals Read() const {
    const uint64_t c = close.load(std::memory_order_acquire);
    const uint64_t d = droppedIdle.load(std::memory_order_acquire);
    const uint64_t e = evicted.load(std::memory_order_acquire);
    return {open.load(std::memory_order_acquire), c, d, e};
  }
};

enum CapSyncMode : uint8_t { CapSync = 0, CapAsync = 1, CapAuto = 2 };

}  // namespace qv::tcp
