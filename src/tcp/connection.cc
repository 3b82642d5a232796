#include "tcp/connection.h"
#include "core/thread.h"

#include "core/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "tcp/budget.h"
#include "tcp/sniffer.h"

namespace qv::tcp {

using capture::kACK;
using capture::kFIN;
using capture::kRST;
using capture::kSYN;

namespace {

// Keeps a packet in a stream: the caller's record (the capture buffer's, or a
// queued copy) is referenced without copying (and without allocating) for
// the duration of a delivery. Only kept packets are charged to the budget.
TcpPacketRef Borrow(TcpPacket& p) { return TcpPacketRef(TcpPacketRef(), &p); }
bool Kept(const TcpPacketRef& q) { return q.use_count() > 0; }

void Charge(StreamBudget& budget, Direction& d, int64_t n) {
  d.held += n;
  budget.Charge(n);
}

int64_t Readable(const Direction& d) { return static_cast<int64_t>(d.bufBytes) - d.head; }

void PushBuffered(Direction& d, TcpPacketRef q) {
  d.bufBytes += q->PayloadLen();
  d.buf.packets.push_back(std::move(q));
}

// The caller's record, borrowed into the buffer's end.
void PushBorrowed(Direction& d, TcpPacket& p) {
  d.borrowed = static_cast<int32_t>(d.buf.packets.size());
  PushBuffered(d, Borrow(p));
}

void ClearBuffered(Direction& d) {
  d.buf.packets.clear();
  d.bufBytes = 0;
  d.head = 0;
  d.need = 0;
  d.borrowed = -1;
}

}  // namespace

TcpConnection::TcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler,
                             StreamBudget* budget)
    : key(k), handler_(std::move(handler)), budget_(budget) {}

TcpConnection::~TcpConnection() {
  clearDirection(request);
  clearDirection(response);
}

void TcpConnection::clearDirection(Direction& d) {
  // (A direction that holds nothing leaves the shared count alone: with
  // many short connections each is cleared a few times.)
  if (d.held != 0) Charge(*budget_, d, -d.held);
  ClearBuffered(d);
  d.ooo.clear();
  d.skip = 0;
  d.droppedAhead = 0;
  d.started = false;
  d.tentative = false;
  d.broken = false;
  d.unconfirmed = 0;
}

void TcpConnection::updateGapFlag() {
  bool waits = !request.ooo.empty() || !response.ooo.empty();
  if (waits != waitsOnGap_.load(std::memory_order_relaxed)) {
    waitsOnGap_.store(waits, std::memory_order_relaxed);
  }
}

void TcpConnection::restart(bool isRequest, uint32_t isn) {
  Direction& d = dir(isRequest);
  if (d.started && !d.tentative && d.next == isn && d.buf.packets.empty() && d.ooo.empty()) {
    return;  // a retransmitted SYN
  }
  trace("SYN -> push & clear");
  if (isRequest) {
    // The client starts over: whatever the old exchange left is flushed.
    flushAndClear();
    nextSequenceNumber.store(isn, std::memory_order_relaxed);
  } else {
    clearDirection(response);
  }
  d.started = true;
  d.next = isn;
  updateGapFlag();
}

bool TcpConnection::pushPacket(TcpPacket& p, bool captureResponses) {
  Direction& d = dir(p.IsRequest);
  if (p.Has(kSYN)) {
    restart(p.IsRequest, p.Seq + 1);
    return false;
  }
  if (!p.IsRequest && !captureResponses) {
    if (p.PayloadLen() > 0 && handler_) handler_->OnGap(false, p.Ts, 0);
    return false;
  }
  // The peer acknowledged bytes this capture never saw: the gap they leave
  // in the other direction will not fill.
  if (waitsOnGap_.load(std::memory_order_relaxed)) {
    Direction& o = dir(!p.IsRequest);
    if (!o.ooo.empty() && p.Has(kACK) && SeqDiff(o.next, p.AckSeq) > 0) {
      giveUpGap(o, !p.IsRequest, p.AckSeq, Loss::kAcknowledged);
    }
  }
  size_t len = p.PayloadLen();
  if (len > 0) {
    if (!d.started) {
      d.started = true;
      d.tentative = true;
      d.next = p.Seq;
      if (handler_) handler_->OnMidStream(p.IsRequest);
    }
    if (hasConninfo_.load(std::memory_order_acquire)) {
      hasConninfo_.store(false, std::memory_order_relaxed);
      if (auto info = conninfo_.exchange(nullptr); info && handler_) handler_->OnConninfo(info);
    }
    if (p.IsRequest) {
      uint32_t end = p.Seq + static_cast<uint32_t>(len);
      uint32_t cur = nextSequenceNumber.load(std::memory_order_relaxed);
      if (SeqDiff(cur, end) > 0 || cur == 0) {
        nextSequenceNumber.store(end, std::memory_order_relaxed);
      }
    }
    place(d, p.IsRequest, p);
  }
  return !d.buf.packets.empty();
}

void TcpConnection::place(Direction& d, bool isRequest, TcpPacket& p) {
  d.lastTs = p.Ts;
  const auto len = static_cast<int64_t>(p.PayloadLen());
  if (d.broken) {
    if (handler_) StreamCounters::Add(handler_->Counters().droppedBytes, static_cast<uint64_t>(len));
    return;
  }
  int32_t rel = SeqDiff(d.next, p.Seq);
  // The usual case: in order, nothing buffered, skipped or waiting behind a
  // gap. The handler reads the caller's record in place; usually it takes
  // all of it, and nothing is kept.
  if (rel == 0 && d.skip == 0 && d.buf.packets.empty() && d.ooo.empty() && handler_ &&
      len < budget_->MessageByteCap() && !budget_->Over(len)) {
    d.next += static_cast<uint32_t>(len);
    // (The buffer's running total and borrowed index are set only when the
    // record stays: usually the handler takes it all.)
    d.buf.packets.push_back(Borrow(p));
    TcpReader r(&d.buf, 0, 0);
    uint64_t taken;
    try {
      taken = handler_->OnData(isRequest, p.Ts, r, false);
    } catch (...) {
      d.buf.packets.pop_back();
      throw;
    }
    if (taken >= static_cast<uint64_t>(len)) {
      d.buf.packets.pop_back();
      d.tentative = false;
      d.skip = taken - static_cast<uint64_t>(len);
      return;
    }
    d.bufBytes = static_cast<uint64_t>(len);
    d.borrowed = 0;
    if (taken > 0) {
      d.tentative = false;
      consume(d, taken);
    }
    d.need = r.Need() > taken ? r.Need() - taken : 0;
    keepBorrowed(d);
    return;
  }
  if (rel < 0) {
    if (-static_cast<int64_t>(rel) >= len) {
      // Wholly before the next expected byte. Mid-stream, before the handler
      // took anything, it may be the start of what was seen first.
      int64_t buffered = Readable(d);
      uint32_t base = d.next - static_cast<uint32_t>(buffered);
      int32_t endRel = SeqDiff(base, p.Seq + static_cast<uint32_t>(len));
      if (d.tentative && !d.buf.packets.empty() && endRel >= 0 && SeqDiff(base, p.Seq) < 0) {
        trace("Prepending mid-stream segment");
        auto q = p.Clone();
        q->TrimBack(static_cast<size_t>(endRel));
        Charge(*budget_, d, static_cast<int64_t>(q->PayloadLen()));
        d.bufBytes += q->PayloadLen();
        d.buf.packets.insert(d.buf.packets.begin(), std::move(q));
        d.need = 0;
        deliver(d, isRequest);
        return;
      }
      trace("Dupe packet discarded");
      return;
    }
    trace("Overlapping segment trimmed by {}", -rel);
    p.TrimFront(static_cast<size_t>(-rel));
    rel = 0;
  }
  if (rel > 0) {
    // Ahead of a gap: kept aside, disjoint from what is kept already.
    if (d.ooo.size() >= kMaxOutOfOrder || budget_->Over(len) ||
        d.held + len > budget_->MessageByteCap()) {
      if (!d.ooo.empty()) {
        giveUpGap(d, isRequest, d.ooo.front()->Seq);
        place(d, isRequest, p);
        return;
      }
      if (budget_->Over(len)) {
        // Nothing to give up and no room: the segment is dropped; its bytes
        // will be a gap.
        if (handler_) StreamCounters::Add(handler_->Counters().droppedBytes, static_cast<uint64_t>(len));
        d.droppedAhead += static_cast<uint64_t>(len);
        return;
      }
    }
    auto q = p.Clone();
    uint32_t s = q->Seq;
    auto it = std::lower_bound(d.ooo.begin(), d.ooo.end(), s, [](const TcpPacketRef& a, uint32_t v) {
      return SeqDiff(a->Seq, v) > 0;
    });
    // Trim against the kept segment before and the ones after.
    if (it != d.ooo.begin()) {
      const auto& prev = *(it - 1);
      uint32_t prevEnd = prev->Seq + static_cast<uint32_t>(prev->PayloadLen());
      int32_t over = SeqDiff(s, prevEnd);
      if (over >= static_cast<int32_t>(q->PayloadLen())) return;  // already kept
      if (over > 0) q->TrimFront(static_cast<size_t>(over));
    }
    while (it != d.ooo.end() && q->PayloadLen() > 0) {
      uint32_t qEnd = q->Seq + static_cast<uint32_t>(q->PayloadLen());
      int32_t over = SeqDiff((*it)->Seq, qEnd);
      if (over <= 0) break;
      uint32_t itEnd = (*it)->Seq + static_cast<uint32_t>((*it)->PayloadLen());
      if (SeqDiff(itEnd, qEnd) >= 0) {
        // The new segment covers a kept one whole: the kept one goes.
        Charge(*budget_, d, -static_cast<int64_t>((*it)->PayloadLen()));
        it = d.ooo.erase(it);
        continue;
      }
      q->TrimBack(static_cast<size_t>(over));
      break;
    }
    if (q->PayloadLen() == 0) return;
    Charge(*budget_, d, static_cast<int64_t>(q->PayloadLen()));
    d.ooo.insert(it, std::move(q));
    updateGapFlag();
    trace("Out-of-order segment kept ({} waiting)", d.ooo.size());
    return;
  }
  append(d, p);
  pullOutOfOrder(d);
  deliver(d, isRequest);
}

void TcpConnection::skipFront(Direction& d, TcpPacket& q, bool kept) {
  if (d.skip == 0) return;
  size_t k = static_cast<size_t>(std::min<uint64_t>(d.skip, q.PayloadLen()));
  d.skip -= k;
  d.next += static_cast<uint32_t>(k);
  if (kept) Charge(*budget_, d, -static_cast<int64_t>(k));
  q.TrimFront(k);
  if (d.skip == 0 && handler_) handler_->OnSkipped(&d == &request, q.Ts);
}

void TcpConnection::append(Direction& d, TcpPacket& p) {
  skipFront(d, p, false);
  if (p.PayloadLen() == 0) return;
  PushBorrowed(d, p);
  d.next += static_cast<uint32_t>(p.PayloadLen());
}

void TcpConnection::pullOutOfOrder(Direction& d) {
  if (d.ooo.empty()) return;
  struct Update {
    TcpConnection* c;
    ~Update() { c->updateGapFlag(); }
  } update{this};
  while (!d.ooo.empty()) {
    TcpPacketRef q = d.ooo.front();
    int32_t rel = SeqDiff(d.next, q->Seq);
    if (rel > 0) break;
    d.ooo.erase(d.ooo.begin());
    auto len = static_cast<int64_t>(q->PayloadLen());
    if (-static_cast<int64_t>(rel) >= len) {
      Charge(*budget_, d, -len);
      continue;
    }
    if (rel < 0) {
      Charge(*budget_, d, rel);
      q->TrimFront(static_cast<size_t>(-rel));
    }
    // Already owned and charged: it joins the buffer as it is.
    skipFront(d, *q, true);
    if (q->PayloadLen() == 0) continue;
    d.next += static_cast<uint32_t>(q->PayloadLen());
    PushBuffered(d, std::move(q));
  }
}

void TcpConnection::deliver(Direction& d, bool isRequest, bool head) {
  auto& pk = d.buf.packets;
  if (pk.empty()) return;
  // What the handler can read, and what would have to be copied to keep it
  // (the borrowed packet).
  const int64_t avail = Readable(d);
  const int64_t borrowedBytes =
      d.borrowed >= 0 ? static_cast<int64_t>(pk[static_cast<size_t>(d.borrowed)]->PayloadLen()) : 0;
  bool full = head || avail >= budget_->MessageByteCap() || budget_->Over(borrowedBytes);
  if (!full && d.need > static_cast<uint64_t>(avail)) {
    // The message at the head is not all here yet: nothing to read again.
    keepBorrowed(d);
    return;
  }
  uint64_t taken = static_cast<uint64_t>(avail);
  uint64_t need = 0;
  if (handler_) {
    try {
      TcpReader r(&d.buf, 0, d.head);
      taken = handler_->OnData(isRequest, d.lastTs, r, full);
      need = r.Need();
    } catch (...) {
      // The caller's record must not stay referenced once the fault has
      // unwound past it.
      dropBorrowed(d);
      throw;
    }
  }
  if (taken > 0) {
    d.tentative = false;
    consume(d, taken);
    d.need = need > taken ? need - taken : 0;
  } else if (full) {
    trace("Overload - nuking buffer");
    auto n = static_cast<uint64_t>(avail);
    dropBuffered(d);
    if (handler_) {
      StreamCounters::Add(handler_->Counters().droppedBytes, n);
      handler_->OnGap(isRequest, d.lastTs, n);
    }
  } else {
    d.need = need;
  }
  keepBorrowed(d);
}

void TcpConnection::keepBorrowed(Direction& d) {
  // What stays is kept: the borrowed bytes are copied out of the caller's
  // record.
  auto& pk = d.buf.packets;
  if (d.borrowed < 0 || static_cast<size_t>(d.borrowed) >= pk.size()) {
    d.borrowed = -1;
    return;
  }
  auto& q = pk[static_cast<size_t>(d.borrowed)];
  const bool front = d.borrowed == 0;
  d.borrowed = -1;
  if (Kept(q)) return;
  auto copy = std::make_shared<TcpPacket>(*q);
  if (front) {
    copy->TrimFront(d.head);
    d.bufBytes -= d.head;
    d.head = 0;
  }
  copy->Save();
  Charge(*budget_, d, static_cast<int64_t>(copy->PayloadLen()));
  q = std::move(copy);
}

void TcpConnection::dropBorrowed(Direction& d) {
  auto& pk = d.buf.packets;
  if (d.borrowed >= 0 && static_cast<size_t>(d.borrowed) < pk.size() && !Kept(pk[static_cast<size_t>(d.borrowed)])) {
    const auto at = pk.begin() + d.borrowed;
    d.bufBytes -= (*at)->PayloadLen();
    if (d.borrowed == 0) d.head = 0;
    pk.erase(at);
  }
  d.borrowed = -1;
  d.need = 0;
}

void TcpConnection::consume(Direction& d, uint64_t n) {
  auto& pk = d.buf.packets;
  if (pk.size() == 1) {  // the usual case
    uint64_t inPacket = pk[0]->PayloadLen() - d.head;
    if (n >= inPacket) {
      if (Kept(pk[0])) Charge(*budget_, d, -static_cast<int64_t>(pk[0]->PayloadLen()));
      ClearBuffered(d);
      d.skip += n - inPacket;
      return;
    }
  }
  size_t drop = 0;
  uint64_t left = n;
  uint32_t head = d.head;
  while (drop < pk.size() && left > 0) {
    uint64_t inPacket = pk[drop]->PayloadLen() - head;
    if (left < inPacket) {
      head += static_cast<uint32_t>(left);
      left = 0;
      break;
    }
    left -= inPacket;
    if (Kept(pk[drop])) Charge(*budget_, d, -static_cast<int64_t>(pk[drop]->PayloadLen()));
    d.bufBytes -= pk[drop]->PayloadLen();
    ++drop;
    head = 0;
  }
  pk.erase(pk.begin(), pk.begin() + static_cast<long>(drop));
  if (d.borrowed >= 0) d.borrowed = d.borrowed >= static_cast<int32_t>(drop) ? d.borrowed - static_cast<int32_t>(drop) : -1;
  d.head = pk.empty() ? 0 : head;
  if (left > 0) {
    // The rest of the message goes by unread.
    d.skip += left;
  }
}

void TcpConnection::dropBuffered(Direction& d) {
  for (const auto& q : d.buf.packets) {
    if (Kept(q)) Charge(*budget_, d, -static_cast<int64_t>(q->PayloadLen()));
  }
  ClearBuffered(d);
}

void TcpConnection::giveUpGap(Direction& d, bool isRequest, uint32_t upTo, Loss loss) {
  uint32_t target = upTo;
  if (!d.ooo.empty() && SeqDiff(d.ooo.front()->Seq, upTo) > 0) target = d.ooo.front()->Seq;
  int32_t n = SeqDiff(d.next, target);
  if (n <= 0) return;
  if (loss != Loss::kKnown) {
    const uint64_t beyond = static_cast<uint64_t>(n) > d.skip ? static_cast<uint64_t>(n) - d.skip : 0;
    const uint64_t cap = static_cast<uint64_t>(budget_->MessageByteCap());
    if (loss == Loss::kUnconfirmed) d.unconfirmed += beyond;
    if (beyond > cap || d.unconfirmed > cap) {
      breakDirection(d, isRequest);
      return;
    }
  }
  uint64_t lost = static_cast<uint64_t>(n);
  if (d.skip >= lost) {
    // Bytes that were to be skipped anyway.
    d.skip -= lost;
    d.next = target;
    if (d.skip == 0 && handler_) handler_->OnSkipped(isRequest, d.lastTs);
  } else {
    lost -= d.skip;
    bool wasSkipping = d.skip > 0;
    d.skip = 0;
    d.next = target;
    auto buffered = static_cast<uint64_t>(Readable(d));
    dropBuffered(d);
    d.tentative = false;
    trace("Gap of {} bytes given up", lost);
    if (handler_) {
      if (wasSkipping) handler_->OnSkipped(isRequest, d.lastTs);
      // Bytes dropped for the memory bound were counted then.
      uint64_t counted = std::min(lost, d.droppedAhead);
      d.droppedAhead -= counted;
      if (lost > counted) StreamCounters::Add(handler_->Counters().gapBytes, lost - counted);
      if (buffered > 0) StreamCounters::Add(handler_->Counters().droppedBytes, buffered);
      handler_->OnGap(isRequest, d.lastTs, lost);
    }
  }
  pullOutOfOrder(d);
  deliver(d, isRequest);
  updateGapFlag();
}

void TcpConnection::SkipLost(bool isRequest, uint64_t n, Timestamp ts) {
  Direction& d = dir(isRequest);
  if (n == 0 || !d.started) return;
  d.lastTs = ts;
  giveUpGap(d, isRequest, d.next + static_cast<uint32_t>(n), Loss::kKnown);
}

void TcpConnection::breakDirection(Direction& d, bool isRequest) {
  trace("Sequence numbers jump beyond any loss: direction given up");
  uint64_t held = static_cast<uint64_t>(Readable(d));
  for (const auto& q : d.ooo) held += q->PayloadLen();
  dropBuffered(d);
  for (const auto& q : d.ooo) Charge(*budget_, d, -static_cast<int64_t>(q->PayloadLen()));
  d.ooo.clear();
  d.skip = 0;
  d.broken = true;
  updateGapFlag();
  if (handler_) {
    if (held > 0) StreamCounters::Add(handler_->Counters().droppedBytes, held);
    handler_->OnBroken(isRequest);
  }
}

void TcpConnection::NotCopied(bool isRequest, uint64_t n, Timestamp ts) {
  Direction& d = dir(isRequest);
  if (n == 0 || !d.started) return;
  d.lastTs = ts;
  if (!d.buf.packets.empty()) deliver(d, isRequest, true);
  const uint64_t skipped = std::min(n, d.skip);
  if (skipped > 0) {
    d.skip -= skipped;
    d.next += static_cast<uint32_t>(skipped);
    if (d.skip == 0 && handler_) handler_->OnSkipped(isRequest, ts);
    // Segments kept ahead that these bytes reach are placed now.
    pullOutOfOrder(d);
    deliver(d, isRequest);
  }
  if (n > skipped) giveUpGap(d, isRequest, d.next + static_cast<uint32_t>(n - skipped), Loss::kKnown);
}

void TcpConnection::flushAndClear() {
  for (bool isRequest : {true, false}) {
    Direction& d = dir(isRequest);
    while (!d.ooo.empty()) giveUpGap(d, isRequest, d.ooo.front()->Seq);
    if (handler_ && !d.buf.packets.empty()) {
      // An incomplete message at the end.
      StreamCounters::Add(handler_->Counters().truncatedBytes, static_cast<uint64_t>(Readable(d)));
    }
  }
  clearDirection(request);
  clearDirection(response);
  updateGapFlag();
  if (handler_) handler_->OnClear();
}

bool TcpConnection::endExchange() {
  try {
    flushAndClear();
    return true;
  } catch (...) {
    // The connection ends either way: what the flush left is let go.
    clearDirection(request);
    clearDirection(response);
    updateGapFlag();
    return false;
  }
}

void TcpConnection::close() {
  uint32_t st = syncStatus.load();
  if (st == statusSync) {
    endExchange();
    handler_.reset();
    syncStatus = statusClosed;
  } else if (st == statusAsync) {
    syncStatus = statusClosing;
    if (auto ch = std::atomic_load(&pktChan_)) {
      try {
        ch->Send(nullptr);  // the stop signal
      } catch (const ChannelFault&) {
        // The task already ended and closed its queue.
      }
    }
  }
}

namespace {
// Room a renewed connection's buffers keep (in segments): what a usual
// exchange needs, not what one huge message once made them grow to.
constexpr size_t kKeptRoom = 64;
}  // namespace

void TcpConnection::renewDirection(Direction& d) {
  clearDirection(d);
  std::vector<TcpPacketRef> packets = std::move(d.buf.packets);
  packets.clear();
  std::vector<TcpPacketRef> ooo = std::move(d.ooo);
  d = Direction{};
  if (packets.capacity() <= kKeptRoom) d.buf.packets = std::move(packets);
  if (ooo.capacity() <= kKeptRoom) d.ooo = std::move(ooo);
}

bool TcpConnection::Renew(uint64_t newKey) {
  // (A synchronous connection has no queue: setAsyncMode drops the one it
  // made when no thread could be started.)
  if (syncStatus.load() != statusSync || !handler_) {
    close();
    return false;
  }
  if (!endExchange()) {
    // Its handler may have stopped half way through its clearing: it is
    // not used again.
    handler_.reset();
    syncStatus = statusClosed;
    return false;
  }
  renewDirection(request);
  renewDirection(response);
  key = newKey;
  synTs = 0;
  usageListNode = containers::kInvalid;
  nextSequenceNumber.store(0, std::memory_order_relaxed);
  seenAck = false;
  lastOpWasARequest = false;
  finSeen = 0;
  pktTraceCount = 0;
  waitsOnGap_.store(false, std::memory_order_relaxed);
  if (hasConninfo_.load(std::memory_order_acquire)) {
    hasConninfo_.store(false, std::memory_order_relaxed);
    conninfo_.store(nullptr);
  }
  handler_->OnRenew();
  return true;
}

bool TcpConnection::enqueue(TcpPacketRef p) {
  auto ch = std::atomic_load(&pktChan_);
  if (!ch) return false;
  try {
    ch->Send(std::move(p));
    return true;
  } catch (const ChannelFault&) {
    return false;  // the task ended and closed its queue
  }
}

int32_t MaxConnThreads() {
  static const int32_t bound = [] {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return INT32_MAX;
    uint64_t n = static_cast<uint64_t>(rl.rlim_cur) / 4 / (kConnThreadStack + 4096);
    return static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
  }();
  return bound;
}

namespace {

void WarnNoConnThread(const std::string& device, const std::string& why) {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    log::Warnf("[{}] TCP sniffer: cannot start a connection thread ({}): such connections "
               "stay on the capture thread",
               device, why);
  }
}

}  // namespace

bool TcpConnection::setAsyncMode(const std::shared_ptr<TcpConnectionSniffer>& sniffer) {
  if (sniffer->activeAsyncConns.fetch_add(1) >= MaxConnThreads()) {
    sniffer->activeAsyncConns.fetch_sub(1);
    WarnNoConnThread(sniffer->device, fmt::format("limit of {} reached", MaxConnThreads()));
    return false;
  }
  auto ch = std::make_shared<Channel<TcpPacketRef>>(kConnQueueSize);
  std::atomic_store(&pktChan_, ch);
  syncStatus = statusAsync;
  const int rc = StartDetached("conn", kConnThreadStack,
                               [conn = shared_from_this(), sniffer] { conn->pktProcessorFunc(sniffer); });
  if (rc == 0) return true;
  std::atomic_store(&pktChan_, std::shared_ptr<Channel<TcpPacketRef>>());
  syncStatus = statusSync;
  sniffer->activeAsyncConns.fetch_sub(1);
  WarnNoConnThread(sniffer->device, std::strerror(rc));
  return false;
}

void TcpConnection::pktProcessorFunc(std::shared_ptr<TcpConnectionSniffer> sniffer) {
  auto ch = std::atomic_load(&pktChan_);
  const bool responses = sniffer->captureResponses;
  try {
    while (auto p = ch->Recv()) {
      if (!*p) break;  // stop signal
      pushPacket(**p, responses);
    }
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", sniffer->device, e.what());
    sniffer->removeConnection(key);
  }
  // Stop taking packets before the queue closes: the capture thread enqueues
  // only while the connection is asynchronous.
  syncStatus = statusClosing;
  try {
    flushAndClear();
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", sniffer->device, e.what());
  }
  clearDirection(request);
  clearDirection(response);
  ch->Close();
  std::atomic_store(&pktChan_, std::shared_ptr<Channel<TcpPacketRef>>());
  handler_.reset();
  sniffer->activeAsyncConns.fetch_sub(1);
  syncStatus = statusClosed;
}

std::string TcpConnection::dumpPkt(const TcpPacket& p, const std::string& status) const {
  std::string flags;
  if (p.Has(kFIN)) flags += "FIN ";
  if (p.Has(kSYN)) flags += "SYN ";
  if (p.Has(kRST)) flags += "RST ";
  if (p.Has(kACK)) flags += "ACK ";
  if (!flags.empty()) flags.pop_back();
  std::string text, hex;
  for (uint8_t b : p.Payload()) {
    text += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    hex += fmt::format("{:02x}", b);
  }
  std::string line = fmt::format(
      "PKT[{}-{}]: reqLen={} rspLen={} seq:{} ackseq:{} {}->{} FLG:[{}] PLD:{}:{} HEXPLD:{}", status,
      p.IsRequest ? "REQ" : "RSP", request.buf.packets.size(), response.buf.packets.size(), p.Seq,
      p.AckSeq, p.GetSrc(), p.GetDst(), flags, p.PayloadLen(), text, hex);
  if (status != "PANIC") log::Println{line};
  return line;
}

namespace {
constexpr int64_t kTrimAbove = int64_t{32} << 20;
}  // namespace

void StreamBudget::Charge(int64_t n) {
  const int64_t now = buffered_.fetch_add(n, std::memory_order_relaxed) + n;
  if (n > 0) {
    if (now > highWater_.load(std::memory_order_relaxed)) {
      highWater_.store(now, std::memory_order_relaxed);
    }
  } else if (int64_t high = highWater_.load(std::memory_order_relaxed);
             high > kTrimAbove && now < high / 4) {
    // Large buffers were released: the allocator keeps freed memory unless
    // asked to give it back (in its own way: see core/memory.h).
    if (highWater_.compare_exchange_strong(high, now)) ReleaseFreeMemory();
  }
}

}  // namespace qv::tcp
