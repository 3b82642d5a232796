#include "tcp/connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "tcp/settings.h"
#include "tcp/sniffer.h"

namespace qv::tcp {

using capture::kACK;
using capture::kFIN;
using capture::kRST;
using capture::kSYN;

namespace {

// Keeps a packet in a stream: the capture buffer's record is referenced
// without copying (and without allocating) for the duration of a delivery.
TcpPacketRef Borrow(TcpPacket& p) { return TcpPacketRef(TcpPacketRef(), &p); }

bool FirstHasPayload(const TcpStream& s) {
  return !s.packets.empty() && s.packets.front()->PayloadLen() > 0;
}

}  // namespace

TcpConnection::TcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler)
    : key(k), handler_(std::move(handler)) {}

TcpConnection::~TcpConnection() = default;

bool TcpConnection::pushPacket(TcpPacket& p, bool reportIncompletePayload, bool captureResponses) {
  TcpStream& pkg = p.IsRequest ? request : response;
  TcpStream& other = p.IsRequest ? response : request;
  const bool syn = p.Has(kSYN);

  // 1. Only requests are captured.
  if (!captureResponses) {
    if (!syn) p.AckSeq = pkg.lastAck;
    if (!p.IsRequest) {
      sendPartialPayload(true, false);
      if (handler_) handler_->OnResponse(p.Ts, nullptr);
      return false;
    }
  }

  size_t n = pkg.packets.size();
  const int64_t limit = StreamLengthLimit;
  // 2. Continuation of the message in progress.
  if (other.packets.empty() && p.AckSeq == pkg.lastAck && (!p.IsRequest || !processingResponse)) {
    // a. A full buffer is offered to the handler to make room.
    if (reportIncompletePayload && limit > 0 && static_cast<int64_t>(n) == limit &&
        FirstHasPayload(pkg)) {
      size_t before = n;
      if (sendPartialPayload(p.IsRequest, true) != partialSendFail) {
        n = pkg.packets.size();
        trace("managed to shrink packets from {} to {}", before, n);
      }
    }
    // b. Nothing buffered: a repeat of the last delivered segment is a duplicate.
    if (n == 0) {
      if (pkg.lastSeq != 0 && p.Seq == pkg.lastSeq) {
        trace("Dupe packet discarded (empty buf)");
        return false;
      }
      pkg.lastSeq = p.Seq;
      return insert(p, 0, reportIncompletePayload);
    }
    // c. Overload: keep only headers until the message ends.
    if (limit != 0 && static_cast<int64_t>(n) >= limit) {
      if (FirstHasPayload(pkg)) {
        trace("Overload - nuking buffer");
        for (auto& q : pkg.packets) q->DropPayload();
      }
      return false;
    }
    // d. The common case: an append.
    if (p.Seq > pkg.packets.back()->Seq) {
      pkg.lastSeq = p.Seq;
      return insert(p, n, reportIncompletePayload);
    }
    // e. Out of order.
    auto it = std::lower_bound(pkg.packets.begin(), pkg.packets.end(), p.Seq,
                               [](const TcpPacketRef& a, uint32_t seq) { return a->Seq < seq; });
    size_t pos = static_cast<size_t>(it - pkg.packets.begin());
    if (it != pkg.packets.end() && (*it)->Seq == p.Seq) {
      trace("Dupe packet discarded");
      return false;
    }
    if (pos > 0) return insert(p, pos, reportIncompletePayload);
    trace("Preventing pkt prepending");
    pushFIN(reportIncompletePayload);
    if (handler_) handler_->OnClear();
    processingResponse = false;
    other.packets.clear();
    nextSequenceNumber.store(0, std::memory_order_relaxed);
    return insert(p, 0, reportIncompletePayload);
  }

  // 3./4. A new message.
  if (pkg.packets.empty() && other.packets.empty()) {
    trace("Changed direction req={} processingResponse={} reqLen={} rspLen={}",
          p.IsRequest, processingResponse, request.packets.size(),
          response.packets.size());
    if (p.IsRequest || processingResponse) {
      if (handler_) handler_->OnReset();
      processingResponse = false;
    }
  } else {
    bool pkgWasEmpty = pkg.packets.empty();
    pushFIN(reportIncompletePayload);
    if (p.IsRequest) {
      if (handler_) handler_->OnReset();
      processingResponse = false;
      nextSequenceNumber.store(0, std::memory_order_relaxed);
    } else if (!pkgWasEmpty) {
      trace("Fixing response->response");
      if (handler_) handler_->OnReset();
      processingResponse = false;
    } else if (processingResponse) {
      trace("Reset phantom response");
      if (handler_) handler_->OnReset();
      processingResponse = false;
    }
  }
  // 5. Start the message.
  other.packets.clear();
  pkg.lastAck = p.AckSeq;
  pkg.lastSeq = p.Seq;
  if (hasConninfo_.load(std::memory_order_acquire)) {
    hasConninfo_.store(false, std::memory_order_relaxed);
    if (auto info = conninfo_.exchange(nullptr); info && handler_) handler_->OnConninfo(info);
  }
  return insert(p, 0, reportIncompletePayload);
}

bool TcpConnection::insert(TcpPacket& p, size_t i, bool reportIncompletePayload) {
  TcpStream& pkg = p.IsRequest ? request : response;
  TcpStream& other = p.IsRequest ? response : request;
  if (p.Has(kSYN)) {
    trace("SYN -> push & clear");
    pushFIN(reportIncompletePayload);
    if (handler_) handler_->OnClear();
    processingResponse = false;
    if (p.IsRequest) nextSequenceNumber.store(p.Seq + 1, std::memory_order_relaxed);
    return false;
  }
  bool result = false;
  if (!p.IsRequest && p.AckSeq != nextSequenceNumber) {
    trace("pushPacket discarded this.nextSequenceNumber={} packet.AckSeq={} i={} cntPackets={}",
          nextSequenceNumber.load(), p.AckSeq, i, pkg.packets.size());
    return false;
  }
  pkg.packets.insert(pkg.packets.begin() + static_cast<long>(i), Borrow(p));
  bool taken = false;
  if (i == 0 && handler_) {
    TcpReader r(&pkg);
    taken = p.IsRequest ? handler_->OnRequest(p.Ts, &r) : handler_->OnResponse(p.Ts, &r);
    if (taken) pkg.packets.clear();
  }
  if (!taken || i > 0) {
    // The handler keeps reading this message later: store an owned copy.
    for (auto& q : pkg.packets) {
      if (q.get() == &p) q = p.Saved ? std::make_shared<TcpPacket>(p) : p.Clone();
    }
    result = true;
  }
  other.packets.clear();
  if (p.IsRequest) {
    processingResponse = false;
    uint32_t end = p.Seq + static_cast<uint32_t>(p.PayloadLen());
    // Read by the capture thread for the first response's timing only: no
    // ordering with other memory is needed (a plain store, not a locked one).
    uint32_t cur = nextSequenceNumber.load(std::memory_order_relaxed);
    nextSequenceNumber.store(end > p.Seq ? std::max(cur, end) : end, std::memory_order_relaxed);
  } else {
    processingResponse = true;
  }
  return result;
}

PartialSendStatus TcpConnection::sendPartialPayload(bool isRequest, bool force) {
  return sendPartial(isRequest, force, 0);
}

PartialSendStatus TcpConnection::sendPartial(bool isRequest, bool force, int level) {
  TcpStream& s = isRequest ? request : response;
  if (s.packets.empty()) return partialSendCleared;
  TcpReader r(&s);
  auto st = r.PayloadStats();
  // The last readable packet gives the time; with none readable, the first.
  size_t last = 0;
  if (st.readablePackets > 0) last = FirstHasPayload(s) ? st.readablePackets - 1 : st.readablePackets;
  last = std::min(last, s.packets.size() - 1);
  Timestamp ts = s.packets[last]->Ts;
  size_t before = s.packets.size();
  if (handler_) isRequest ? handler_->OnRequest(ts, &r) : handler_->OnResponse(ts, &r);
  processingResponse = !isRequest;
  auto traceOutcome = [&](const char* tag) {
    if (pktTraceCount > 0) {
      log::Println("sendPartialPayload[", level, "]  force =", force, "  totalPackets =",
                   st.totalPackets, "  readablePackets =", st.readablePackets, tag);
    }
  };
  if (s.packets.size() != before) {
    traceOutcome(s.packets.empty() ? " : cleared" : " : sent");
    return s.packets.empty() ? partialSendCleared : partialSendSent;
  }
  if (!force && st.totalPackets - st.readablePackets <= 16) {
    traceOutcome(" : fail");
    return partialSendFail;
  }
  // Nothing consumed: drop the readable part and tell the handler it is gone.
  size_t drop = st.readablePackets > 0 ? last + 1 : 1;
  s.packets.erase(s.packets.begin(), s.packets.begin() + static_cast<long>(drop));
  if (handler_) isRequest ? handler_->OnRequest(ts, nullptr) : handler_->OnResponse(ts, nullptr);
  if (s.packets.empty()) {
    traceOutcome(" : discard");
    return partialSendCleared;
  }
  traceOutcome(" : discard & retry");
  return sendPartial(isRequest, false, level + 1) == partialSendCleared ? partialSendCleared
                                                                         : partialSendSent;
}

void TcpConnection::pushFIN(bool reportIncompletePayload) {
  if (reportIncompletePayload) {
    while (!request.packets.empty() && sendPartialPayload(true, true) != partialSendCleared) {
    }
    while (!response.packets.empty() && sendPartialPayload(false, true) != partialSendCleared) {
    }
    request.packets.clear();
    response.packets.clear();
    return;
  }
  if (request.packets.size() > 1 && FirstHasPayload(request) && handler_) {
    TcpReader r(&request);
    handler_->OnRequest(request.packets.back()->Ts, &r);
    processingResponse = false;
  }
  request.packets.clear();
  if (response.packets.size() > 1 && FirstHasPayload(response) && handler_) {
    TcpReader r(&response);
    handler_->OnResponse(response.packets.back()->Ts, &r);
    processingResponse = true;
  }
  response.packets.clear();
}

void TcpConnection::close(bool reportIncompletePayload) {
  uint32_t st = syncStatus.load();
  if (st == statusSync) {
    try {
      pushFIN(reportIncompletePayload);
      if (handler_) handler_->OnClear();
      processingResponse = false;
    } catch (...) {
      // The connection ends either way.
    }
    handler_.reset();
    request.packets.clear();
    response.packets.clear();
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

void TcpConnection::setAsyncMode(const std::shared_ptr<TcpConnectionSniffer>& sniffer) {
  syncStatus = statusAsync;
  sniffer->activeAsyncConns.fetch_add(1);
  std::atomic_store(&pktChan_, std::make_shared<Channel<TcpPacketRef>>(kConnQueueSize));
  auto self = shared_from_this();
  std::thread([self, sniffer] { self->pktProcessorFunc(sniffer); }).detach();
}

void TcpConnection::pktProcessorFunc(std::shared_ptr<TcpConnectionSniffer> sniffer) {
  auto ch = std::atomic_load(&pktChan_);
  const bool report = sniffer->reportIncompletePayload;
  const bool responses = sniffer->captureResponses;
  try {
    if (!report) {
      while (auto p = ch->Recv()) {
        if (!*p) break;  // stop signal
        pushPacket(**p, false, responses);
      }
    } else {
      Clock::duration wait{0};
      bool watchedIsRequest = false;
      bool more = false;
      while (true) {
        TcpPacketRef p;
        if (wait == Clock::duration{0}) {
          auto v = ch->Recv();
          if (!v || !*v) break;
          p = std::move(*v);
          if (pushPacket(*p, true, responses)) {
            watchedIsRequest = p->IsRequest;
            wait = minBulkTimeout;
            more = false;
          }
          continue;
        }
        auto status = ch->RecvUntil(Clock::now() + wait, &p);
        if (status == Channel<TcpPacketRef>::Status::Closed) break;
        if (status == Channel<TcpPacketRef>::Status::Value) {
          if (!p) break;
          if (pushPacket(*p, true, responses)) {
            if (p->IsRequest == watchedIsRequest) {
              more = true;
            } else {
              watchedIsRequest = p->IsRequest;
              wait = minBulkTimeout;
              more = false;
            }
          } else {
            wait = Clock::duration{0};
            more = false;
            watchedIsRequest = p->IsRequest;
          }
          continue;
        }
        // The wait passed without a packet.
        if (!more && wait <= maxBulkTimeout) {
          wait *= 2;
        } else {
          switch (sendPartialPayload(watchedIsRequest, wait > maxBulkTimeout)) {
            case partialSendFail:
              wait *= 2;
              break;
            case partialSendSent:
              wait = minBulkTimeout;
              break;
            case partialSendCleared:
              wait = Clock::duration{0};
              break;
          }
        }
        more = false;
      }
    }
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", sniffer->device, e.what());
    sniffer->removeConnection(key);
  }
  // Stop taking packets before the queue closes: the capture thread enqueues
  // only while the connection is asynchronous.
  syncStatus = statusClosing;
  try {
    pushFIN(report);
    if (handler_) handler_->OnClear();
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", sniffer->device, e.what());
  }
  processingResponse = false;
  ch->Close();
  std::atomic_store(&pktChan_, std::shared_ptr<Channel<TcpPacketRef>>());
  handler_.reset();
  request.packets.clear();
  response.packets.clear();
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
      p.IsRequest ? "REQ" : "RSP", request.packets.size(), response.packets.size(), p.Seq,
      p.AckSeq, p.GetSrc(), p.GetDst(), flags, p.PayloadLen(), text, hex);
  if (status != "PANIC") log::Println{line};
  return line;
}

}  // namespace qv::tcp
