#pragma once
// One tracked TCP connection: reassembles each direction into an ordered
// byte stream and offers it to the protocol handler (see handler.h). Runs on
// the capture thread (sync) or on a thread of its own fed by a queue of 100
// packets (async).
//
// Per direction, a segment is, relative to the next expected sequence number
// (all comparisons modulo 2^32, RFC 1982 style):
//   - old: wholly before it (a retransmission, a keep-alive probe): dropped;
//   - overlapping it: trimmed to the bytes not yet seen, then in order;
//   - in order: offered to the handler at once, straight from the capture
//     buffer (nothing is copied when the handler takes it all); what the
//     handler leaves (an incomplete message) is copied and kept;
//   - ahead of it (a gap): kept aside, trimmed against what is kept already,
//     until the gap fills. A gap is given up, and its bytes counted as lost,
//     when the peer acknowledges past it (the bytes reached the peer but not
//     the capture), when too much waits behind it, or when the connection
//     ends. A gap larger than one message may be (MessageByteCap), or gaps
//     no acknowledgement confirmed that add up to more, are no capture's
//     loss but segments that are not the connection's (forged sequence
//     numbers): the direction is given up (the handler's OnBroken) and
//     nothing of the jump is counted as lost.
// A direction first seen without its SYN starts where its first segment
// starts (the handler is told so, OnMidStream); until the handler has
// consumed a byte of it, segments that belong before that point are placed
// there rather than dropped.
//
// Memory: buffered bytes are charged to the StreamBudget the connection is
// given (shared by the connections of a process, see budget.h), and one
// message may hold at most its MessageByteCap();
// beyond that the handler is asked to decode the message from its head
// (`full`), and what it cannot take is dropped and counted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "containers/list.h"
#include "tcp/budget.h"
#include "core/channel.h"
#include "log/log.h"
#include "tcp/handler.h"
#include "tcp/reader.h"

namespace qv::tcp {

class TcpConnectionSniffer;

enum SyncStatus : uint32_t { statusSync = 0, statusAsync = 1, statusClosing = 2, statusClosed = 3 };

// Packets waiting for a connection's own thread.
inline constexpr size_t kConnQueueSize = 100;
// Bits of TcpConnection::finSeen.
inline constexpr uint8_t kFinFromClient = 1;
inline constexpr uint8_t kFinFromServer = 2;
// Segments that may wait behind a gap before the gap is given up.
inline constexpr size_t kMaxOutOfOrder = 64;
// Stack of a connection's own thread: decoding needs little, and thousands
// of connections may have one.
inline constexpr size_t kConnThreadStack = 512 << 10;

// How many connections may have their own thread at once. Unbounded on a
// host without an address-space limit (the system says when it
// has no more); under one (ulimit -v), the stacks may take a quarter of it,
// so that a burst of connections cannot starve every other allocation of
// the process. A connection over the bound stays on the capture thread.
int32_t MaxConnThreads();

// Serial-number arithmetic on sequence numbers: the signed distance from a
// to b (positive when b follows a).
inline int32_t SeqDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

// One direction of a connection. What every in-order segment touches comes
// first: with thousands of connections their state is rarely in the caches.
struct Direction {
  uint32_t next = 0;        // sequence number of the next in-order byte
  uint32_t head = 0;        // bytes of buf.packets[0] already consumed
  uint64_t skip = 0;        // bytes to let go by unread
  uint64_t bufBytes = 0;    // payload bytes of buf.packets (head included)
  // Bytes from the head the handler needs before it can take more (the
  // rest of the message it waits for), 0 when it did not say: until they
  // are buffered, arriving segments are kept without offering them again.
  uint64_t need = 0;
  int32_t borrowed = -1;    // buf.packets index of the caller's record, if any
  bool started = false;     // `next` is known
  bool tentative = false;   // started mid-stream, nothing consumed yet
  Timestamp lastTs{};       // time of the newest segment
  TcpStream buf;            // in-order bytes not consumed yet, contiguous
  int64_t held = 0;         // bytes held in buf and ooo (charged to the budget)
  std::vector<TcpPacketRef> ooo;  // ahead of a gap: ascending, disjoint, owned
  // Bytes ahead of a gap dropped for the memory bound (counted as dropped
  // already): when the gap is given up they are not counted again.
  uint64_t droppedAhead = 0;
  // Its sequence numbers jumped further than a loss can explain: its bytes
  // are counted as dropped, not read, until the connection restarts.
  bool broken = false;
  // Bytes of gaps given up that no acknowledgement of the peer confirmed.
  uint64_t unconfirmed = 0;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  // `budget` is shared with other connections and outlives this one.
  TcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler, StreamBudget* budget);
  ~TcpConnection();

  // Takes one packet (with or without payload). True when bytes of an
  // incomplete message are buffered afterwards (a multi-packet message in
  // progress).
  bool pushPacket(TcpPacket& p, bool captureResponses = true);
  // Ends the connection: gaps are given up, what can be decoded is, and the
  // handler is cleared.
  void close();
  // Ends the connection as close() does, then makes the same object a new
  // connection under newKey, as if just made with its handler (cleared by
  // the flush's OnClear, then told by OnRenew) and budget: a connection
  // dropped to make room for another costs no allocation. The buffers keep
  // their room unless it grew beyond a few dozen segments. Only for a
  // synchronous connection that no other thread holds. False when it could
  // not be renewed (an asynchronous one, no handler, or a flush that
  // failed): it is then closed as by close(), and the caller makes a new one.
  bool Renew(uint64_t newKey);
  // n bytes of one direction that the packet source knows it lost (a source
  // of ordered bytes that counts what it could not deliver): the direction
  // moves past them as past a gap given up, and its next byte is the one
  // after them (n below 2^31).
  void SkipLost(bool isRequest, uint64_t n, Timestamp ts);
  // n bytes of one direction went by that the packet source saw but did
  // not copy, right after the last it delivered (the tail of a call larger
  // than its copy bound): the message at the head is decoded from its head
  // now, as a message over the memory bound is, the bytes that complete it
  // go by as skipped (its time is ts, that of its last byte), and what lies
  // beyond it is lost as a gap (n below 2^31).
  void NotCopied(bool isRequest, uint64_t n, Timestamp ts);
  // Moves the connection to its own thread. False when no thread could be
  // made: the connection then stays synchronous.
  bool setAsyncMode(const std::shared_ptr<TcpConnectionSniffer>& sniffer);
  // Puts a copy of the packet on the queue of an asynchronous connection
  // (waiting while it is full). False when the queue is closed.
  bool enqueue(TcpPacketRef p);
  std::string dumpPkt(const TcpPacket& p, const std::string& status) const;
  // Some direction waits for a gap to fill: bare acknowledgements of the
  // peer matter then (read by the capture thread).
  bool WaitsOnGap() const { return waitsOnGap_.load(std::memory_order_relaxed); }

  uint64_t key;
  Direction request;   // client to server
  Direction response;  // server to client
  int64_t synTs = 0;
  containers::IdxType usageListNode = containers::kInvalid;
  // The sequence number that follows the last request byte seen (read by the
  // capture thread for the first response's timing).
  std::atomic<uint32_t> nextSequenceNumber{0};
  std::atomic<uint32_t> syncStatus{statusSync};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  // Directions that have sent their FIN (kFinFromClient, kFinFromServer);
  // capture thread only.
  uint8_t finSeen = 0;
  int8_t pktTraceCount = 0;

  TcpConnectionHandler* Handler() const { return handler_.get(); }

 private:
  Direction& dir(bool isRequest) { return isRequest ? request : response; }
  // A segment of payload in direction d, already trimmed of old bytes.
  void place(Direction& d, bool isRequest, TcpPacket& p);
  // Lets bytes still to be skipped go by from the front of q (a kept one's
  // are given back to the budget).
  void skipFront(Direction& d, TcpPacket& q, bool kept);
  // Appends in-order bytes of the caller's record (after the skip), and
  // then what a filled gap released.
  void append(Direction& d, TcpPacket& p);
  void pullOutOfOrder(Direction& d);
  // Offers the buffered bytes to the handler; keeps (copies) what it leaves.
  // `head`: the handler must take the message at the head from what it has.
  void deliver(Direction& d, bool isRequest, bool head = false);
  void consume(Direction& d, uint64_t n);
  // Copies the packets still borrowed from the caller into the buffer.
  void keepBorrowed(Direction& d);
  void dropBorrowed(Direction& d);
  // How a gap comes to be given up: the packet source counted its bytes
  // itself (no bound), the peer acknowledged past it, or neither (too much
  // waits behind it, the connection ends).
  enum class Loss : uint8_t { kKnown, kAcknowledged, kUnconfirmed };
  // Gives up the gap before the first kept segment (or up to `upTo`).
  void giveUpGap(Direction& d, bool isRequest, uint32_t upTo, Loss loss = Loss::kUnconfirmed);
  // The direction's sequence numbers cannot be this connection's: what it
  // holds goes, and it takes nothing more until it restarts.
  void breakDirection(Direction& d, bool isRequest);
  void dropBuffered(Direction& d);
  void clearDirection(Direction& d);
  // A direction as a new connection's, with the buffers' room kept.
  void renewDirection(Direction& d);
  void restart(bool isRequest, uint32_t isn);
  // Gives up every gap, lets the handler decode what it can, empties both
  // directions and clears the handler (which stays).
  void flushAndClear();
  // flushAndClear for a connection that ends: when it fails (a handler's
  // fault), what it left is let go, and false says so.
  bool endExchange();
  void updateGapFlag();
  void pktProcessorFunc(std::shared_ptr<TcpConnectionSniffer> sniffer);
  // Logs a trace line while the connection is traced; formats nothing otherwise.
  template <typename... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    if (pktTraceCount > 0) log::Println{fmt::format(f, std::forward<A>(a)...)};
  }

  std::unique_ptr<TcpConnectionHandler> handler_;
  StreamBudget* budget_;
  std::shared_ptr<Channel<TcpPacketRef>> pktChan_;
  std::atomic<bool> waitsOnGap_{false};
  // An optional connection-information record, handed to the handler when
  // the next message starts. The flag spares every message the record's
  // lock (an atomic shared pointer takes one) while there is none.
  std::atomic<std::shared_ptr<void>> conninfo_;
  std::atomic<bool> hasConninfo_{false};

 public:
  // Sets the connection-information record (any thread).
  void SetConninfo(std::shared_ptr<void> info) {
    conninfo_.store(std::move(info));
    hasConninfo_.store(true, std::memory_order_release);
  }
};

}  // namespace qv::tcp
