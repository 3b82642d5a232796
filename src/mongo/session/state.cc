#include "mongo/session/state.h"

#include <atomic>
#include <iterator>

#include <fmt/format.h>

#include "capture/packet.h"
#include "core/recycler.h"
#include "log/log.h"
#include "mongo/digest.h"
#include "mongo/session/processors.h"

namespace qv::mongo {

namespace {

// The last origin serial given: a connection takes the next when its origin
// becomes known, whichever thread decodes it.
std::atomic<uint64_t> originSerials{0};

}  // namespace

std::string StateName(uint8_t s) {
  static const char* const kNames[] = {"ST_INIT",          "ST_RESET",         "ST_REQ_PROCESSING",
                                       "ST_REQ_PROCESSED", "ST_RSP_PROCESSING", "ST_RSP_PROCESSED",
                                       "ST_CORRUPTED_REQ", "ST_CORRUPTED_RSP"};
  return s < 8 ? kNames[s] : "";
}

namespace {

// The events held by this thread's EventBatch, and their queue.
struct HeldEvents {
  bool on = false;
  EventQueue* queue = nullptr;
  std::vector<query::QueryEventRef> events;
};
thread_local HeldEvents tHeld;

// Hands an event over, or holds it while the thread batches.
void HandOver(EventQueue* queue, query::QueryEventRef e) {
  HeldEvents& h = tHeld;
  if (!h.on) {
    queue->Send(std::move(e));
    return;
  }
  if (h.queue != queue) {
    EventBatch::Flush();
    h.queue = queue;
  }
  h.events.push_back(std::move(e));
  if (h.events.size() >= EventBatch::kEvents) EventBatch::Flush();
}

}  // namespace

EventBatch::EventBatch() {
  tHeld.on = true;
  tHeld.events.reserve(kEvents);
}

EventBatch::~EventBatch() {
  try {
    Flush();
  } catch (const ChannelFault&) {
    // The queue closed first: the agent is past its end (Flush emptied the
    // group either way).
  }
  tHeld.queue = nullptr;
  tHeld.on = false;
}

void EventBatch::Flush() {
  HeldEvents& h = tHeld;
  if (h.events.empty()) return;
  // Emptied whatever happens: a queue that raised is not offered them again.
  struct Empty {
    std::vector<query::QueryEventRef>& v;
    ~Empty() { v.clear(); }
  } empty{h.events};
  h.queue->SendAll(std::make_move_iterator(h.events.begin()),
                   std::make_move_iterator(h.events.end()));
}

std::shared_ptr<queryState> NewQueryState(Duration slowAbove) {
  auto qs = Recycler<queryState>::Make();
  qs->evt.slowAbove = slowAbove;
  return qs;
}

void MongoDBConnectionState::clearConnection() {
  onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = {};
  origin.clear();
  originSerial = 0;
  callerAddress = 0;
  deleteAllPendings();
  cursors.reset();
  cursorLru.reset();
  user = kUnknownUser;
  application.reset();
  saslUser.clear();
  holdNextWrite = deferNextReply = false;
  synced_[0] = synced_[1] = false;
  unaligned_[0] = unaligned_[1] = false;
  state = ST_INIT;
}

void MongoDBConnectionState::addPending(runningCommand cmd) {
  if (pending.size() >= kMaxPending) {
    auto oldest = std::move(pending.front());
    pending.erase(pending.begin());
    sendCustomEvent(std::move(oldest));
  }
  pending.push_back(std::move(cmd));
}

std::optional<runningCommand> MongoDBConnectionState::GetFirstPending() {
  if (pending.empty()) return std::nullopt;
  auto c = std::move(pending.front());
  pending.erase(pending.begin());
  return c;
}

std::optional<runningCommand> MongoDBConnectionState::getSpecificQSPending(uint32_t reqID) {
  // The usual reply answers the oldest request.
  if (!pending.empty() && pending.front().params && pending.front().params->reqID == reqID) {
    std::optional<runningCommand> c(std::move(pending.front()));
    pending.erase(pending.begin());
    return c;
  }
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->params && it->params->reqID == reqID) {
      auto c = std::move(*it);
      size_t overdue = static_cast<size_t>(it - pending.begin());
      if (overdue > 0) {
        log::Debugf("{{{}}} *** reply to {} leaves {} overdue", origin, reqID, overdue);
      }
      std::vector<runningCommand> older(std::make_move_iterator(pending.begin()),
                                        std::make_move_iterator(it));
      pending.erase(pending.begin(), it + 1);
      // Their replies were not seen: no duration is known.
      auto saved = onResponseFinishTs;
      bool defer = deferNextReply;
      onResponseFinishTs = {};
      deferNextReply = false;
      for (auto& o : older) {
        if (o.params) sendCustomEvent(std::move(o));
      }
      onResponseFinishTs = saved;
      deferNextReply = defer;
      return c;
    }
  }
  return std::nullopt;
}

void MongoDBConnectionState::deleteAllPendings() {
  log::Debugf("deleteAllPendings {}", pending.size());
  pending.clear();
  streamed.clear();
  heldWrite.reset();
  deferredReply.reset();
}

void MongoDBConnectionState::flushHeld() {
  if (heldWrite) {
    auto w = std::move(*heldWrite);
    heldWrite.reset();
    sendCustomEvent(std::move(w));
  }
  if (deferredReply) {
    auto r = std::move(*deferredReply);
    deferredReply.reset();
    sendCustomEvent(std::move(r));
  }
}

void MongoDBConnectionState::sendAllPendings(std::string_view header) {
  flushHeld();
  if (pending.empty()) return;
  log::Debugf("{{{}}} *** {} has {} pending", origin, header, pending.size());
  while (auto c = GetFirstPending()) sendCustomEvent(std::move(*c));
}

void MongoDBConnectionState::emitWrite(runningCommand cmd) {
  if (holdNextWrite) {
    holdNextWrite = false;
    if (heldWrite) sendCustomEvent(std::move(*heldWrite));
    heldWrite = std::move(cmd);
    return;
  }
  sendCustomEvent(std::move(cmd));
}

void MongoDBConnectionState::sendCustomEvent(runningCommand cmd) {
  if (!cmd.params) {
    log::Warn("sendCustomEvent: params nil");
    return;
  }
  if (deferNextReply) {
    deferNextReply = false;
    if (deferredReply) sendCustomEvent(std::move(*deferredReply));
    deferredReply = std::move(cmd);
    return;
  }
  auto& evt = cmd.params->evt;
  Duration d{0};
  if (onResponseFinishTs != capture::Timestamp{}) {
    d = std::chrono::duration_cast<Duration>(onResponseFinishTs - evt.timestamp);
    if (d < Duration{0}) d = Duration{0};
  }
  evt.duration = d;
  // The queue's reference aliases the request's state, taking over the
  // command's own (no reference count change).
  if (Events) {
    query::QueryEvent* e = &evt;
    HandOver(Events, query::QueryEventRef(std::move(cmd.params), e));
  }
}

void MongoDBConnectionState::addCustomErrorQuery(const std::string& errors,
                                                 const std::string& text,
                                                 const std::string& digest) {
  auto qs = NewQueryState(settings.slowQuery);
  auto& e = qs->evt;
  e.query = IDFromString(digest);
  e.origin = origin;
  e.originSerial = originSerial;
  e.callerAddress = callerAddress;
  e.digest = digest;
  e.text = text;
  e.errors = errors;
  e.action = &words::kQuery;
  e.verb = &words::kInvalid;
  e.database = "unknown_database";
  e.user = kUnknownUser;
  e.timestamp = onRequestFinishTs;
  addPending({kAgentEvent, std::move(qs)});
}

void MongoDBConnectionState::setCorrupted(bool isRequest, Malformed why, const std::string& errmsg) {
  state = isRequest ? ST_CORRUPTED_REQ : ST_CORRUPTED_RSP;
  Counters().AddCorrupted(static_cast<size_t>(why));
  log::Debugf("{{{}}} FN=ProcessLoop ERR=[{}]", origin, errmsg);
}

void MongoDBConnectionState::OnClear() {
  if (log::CurrentLevel() >= log::DEBUG) {
    log::Debugf("{{{}}} #### OnClear state {} {}", origin, state, StateName(state));
  }
  // Requests still waiting when the connection ends get no reply: they go
  // out without a duration, counted as given up.
  uint64_t unanswered = 0;
  for (const auto& c : pending) {
    if (c.params && c.command != kAgentEvent) ++unanswered;
  }
  if (unanswered > 0) {
    tcp::StreamCounters::Add(Counters().unanswered, unanswered);
    flushHeld();
    onResponseFinishTs = {};
  }
  sendAllPendings("OnClear");
  clearConnection();
}

void MongoDBConnectionState::OnGap(bool isRequest, capture::Timestamp ts, uint64_t n) {
  log::Debugf("{{{}}} #### {} lost {} bytes", origin, isRequest ? "Request" : "Response", n);
  synced_[isRequest] = false;
  unaligned_[isRequest] = true;
  if (isRequest) {
    onRequestFinishTs = ts;
    // A write waiting for its getlasterror: what follows may not be it.
    if (heldWrite) {
      auto w = std::move(*heldWrite);
      heldWrite.reset();
      sendCustomEvent(std::move(w));
    }
  } else if (deferredReply) {
    onResponseFinishTs = ts;
    auto r = std::move(*deferredReply);
    deferredReply.reset();
    sendCustomEvent(std::move(r));
  }
}

void MongoDBConnectionState::OnMidStream(bool isRequest) {
  log::Debugf("{{{}}} #### {} starts mid-stream", origin, isRequest ? "Request" : "Response");
  unaligned_[isRequest] = true;
}

void MongoDBConnectionState::OnBroken(bool isRequest) {
  log::Debugf("{{{}}} #### {} given up: its sequence numbers jump beyond any loss", origin,
              isRequest ? "Request" : "Response");
  Counters().AddCorrupted(static_cast<size_t>(Malformed::kSequence));
  synced_[isRequest] = false;
  unaligned_[isRequest] = true;
}

void MongoDBConnectionState::OnSkipped(bool isRequest, capture::Timestamp ts) {
  if (isRequest || !deferredReply) return;
  onResponseFinishTs = ts;
  auto r = std::move(*deferredReply);
  deferredReply.reset();
  sendCustomEvent(std::move(r));
}

void MongoDBConnectionState::OnRenew() {
  // The factory clears each state it makes, and its debug lines show a new
  // connection so. A renewed state was cleared just before: a second clear
  // changes nothing but those lines.
  if (log::CurrentLevel() >= log::DEBUG) OnClear();
}

uint64_t MongoDBConnectionState::OnData(bool isRequest, capture::Timestamp ts,
                                        tcp::TcpReader& r, bool full) {
  if (state == ST_NUKED_DONE) return r.RemainingBytes();
  if (state == ST_NUKED) {
    // The HTTP client is answered: its event goes out, the rest is ignored.
    if (!isRequest) {
      state = ST_NUKED_DONE;
      onResponseFinishTs = ts;
      sendAllPendings("OnResponse NUKED");
    }
    return r.RemainingBytes();
  }
  if (originSerial == 0 && !r.Stream()->packets.empty()) {
    // The client's end of the first packet, written over the text a renewed
    // connection's handler kept the room of.
    const capture::TcpPacket& p = *r.Stream()->packets.front();
    if (isRequest) {
      p.WriteSrc(origin);
    } else {
      p.WriteDst(origin);
    }
    originSerial = originSerials.fetch_add(1, std::memory_order_relaxed) + 1;
    callerAddress = p.IsIPv4 ? (uint64_t{1} << 32 | (isRequest ? p.SrcAddr[0] : p.DstAddr[0])) : 0;
  }
  if (log::CurrentLevel() >= log::DEBUG) {
    log::Debugf("{{{}}} #### {} state {} {}", origin, isRequest ? "OnRequest" : "OnResponse", state,
                StateName(state));
  }
  if (isRequest) {
    if (state == ST_INIT) state = ST_RESET;
    if (state != ST_REQ_PROCESSING) onRequestStartTs = ts;
    state = ST_REQ_PROCESSING;
    onRequestFinishTs = ts;
  } else {
    if (state != ST_RSP_PROCESSING) onResponseStartTs = ts;
    state = ST_RSP_PROCESSING;
    onResponseFinishTs = ts;
  }
  return ProcessLoop(r, isRequest, full);
}

namespace {
// The reader's bytes are exactly one message by its header's length.
bool HoldsOneWholeMessage(tcp::TcpReader& r, uint64_t avail) {
  uint8_t len[4];
  Error err;
  if (avail < 16 || r.Peek(len, 4, &err) != 4) return false;
  const uint32_t n = uint32_t{len[0]} | uint32_t{len[1]} << 8 | uint32_t{len[2]} << 16 |
                     uint32_t{len[3]} << 24;
  return n == avail;
}

// Where a message may start after the reader's position in a direction
// joined mid-stream: the distance to the first later segment whose first
// 16 bytes are a plausible header. Without one, all the reader holds, or
// the distance to a last segment too short to be judged yet (it waits for
// more); *found says which.
uint64_t NextPlausibleStart(tcp::TcpReader& r, bool isRequest, bool* found) {
  *found = false;
  const tcp::Offset at = r.Save();
  const auto& pk = r.Stream()->packets;
  if (at.packetIx >= pk.size()) return 0;
  uint64_t dist = pk[at.packetIx]->PayloadLen() - at.packetOffset;
  for (uint32_t i = at.packetIx + 1; i < pk.size(); ++i) {
    tcp::TcpReader next(r.Stream(), i, 0);
    uint8_t h[16];
    Error err;
    if (next.Peek(h, sizeof h, &err) != sizeof h) return dist;
    if (PlausibleHeader(h, isRequest)) {
      *found = true;
      return dist;
    }
    dist += pk[i]->PayloadLen();
  }
  return dist;
}
}  // namespace

uint64_t MongoDBConnectionState::ProcessLoop(tcp::TcpReader& r, bool isRequest, bool full) {
  const char* header = isRequest ? "Request" : "Response";
  // What the reader holds; a decoded message's length is its header's
  // (GetMsg moved the reader by exactly that, or by what it held).
  const uint64_t avail = r.RemainingBytes();
  uint64_t consumed = 0;
  // Each thread's two messages (the current one and the one read ahead) per
  // direction, reused: their strings keep their capacity. Requests and
  // replies have slots of their own, so that a slot keeps the kind of body
  // it held last (a request's strings are not freed for every reply).
  thread_local MongoMsg slots[2][2];
  MongoMsg* msg = &slots[isRequest][0];
  MongoMsg* ahead = &slots[isRequest][1];
  bool kept = false;  // *ahead holds the next message, already read
  for (int msgnr = 0;; ++msgnr) {
    GetStatus got = GetStatus::kMessage;
    Error err;
    uint64_t unread = 0;
    if (kept) {
      std::swap(msg, ahead);
      kept = false;
    } else if (consumed >= avail) {
      log::Debugf("{{{}}} {} consumed packets containing {} msg", origin, header, msgnr);
      state = isRequest ? ST_REQ_PROCESSED : ST_RSP_PROCESSED;
      return consumed;
    } else {
      got = GetMsg(settings, r, isRequest, msg, &err, full && consumed == 0, &unread);
    }

    if (got == GetStatus::kNeedMore) {
      // The rest is still to come: the connection offers the bytes again
      // once the whole message (or its header) is there.
      r.SetNeed(consumed + std::max<uint64_t>(kHeaderSize, static_cast<uint32_t>(msg->msgLen)));
      return consumed;
    }
    if (got == GetStatus::kHttp && msgnr == 0) {
      log::Debugf("{{{}}} ### HTTP detected, conn nuked: {}", origin, err.Text());
      addCustomErrorQuery("HTTP_TO_NATIVE_PORT", err.Text(), payloadIsHTTPerrDigest);
      state = ST_NUKED;
      return avail;
    }
    if (got == GetStatus::kTls) {
      if (msgnr == 0 && !synced_[isRequest]) {
        // An encrypted connection: counted once, not decoded, not corrupt.
        log::Debugf("{{{}}} ### TLS detected, conn ignored: {}", origin, err.Text());
        const capture::TcpPacket& first = *r.Stream()->packets.front();
        Counters().AddTlsConnection(isRequest ? first.Dst() : first.Src());
        state = ST_NUKED_DONE;
        return avail;
      }
      msg->malformed = Malformed::kNone;
      got = GetStatus::kMalformed;
    }
    if (got != GetStatus::kMessage) {
      // Nothing decoded yet in this direction and one segment seen: it may
      // be the middle of a message whose start arrives next (reordered, or
      // a connection first seen mid-stream). It waits for one more segment.
      // A segment that holds exactly the message its header announces is
      // judged as it is (a whole message that does not decode is corrupt).
      if (!synced_[isRequest] && consumed == 0 && r.Stream()->packets.size() == 1 &&
          !HoldsOneWholeMessage(r, avail)) {
        return 0;
      }
      uint8_t h[16];
      Error pe;
      if (unaligned_[isRequest] &&
          (r.Peek(h, sizeof h, &pe) != sizeof h || !PlausibleHeader(h, isRequest))) {
        // Joined mid-stream or after a loss, and not at a message: what
        // comes before the next segment that may start one is lost.
        bool found = false;
        const uint64_t skip = NextPlausibleStart(r, isRequest, &found);
        log::Debugf("{{{}}} {} passes over {} bytes to {}", origin, header, skip,
                    found ? "a message" : "the next segment");
        tcp::StreamCounters::Add(Counters().gapBytes, skip);
        consumed += skip;
        if (!found || r.Skip(static_cast<int64_t>(skip))) return consumed;
        continue;
      }
      if (msg->malformed == Malformed::kDecompress ||
          msg->malformed == Malformed::kUncompressedSize) {
        tcp::StreamCounters::Add(Counters().decompressFailed);
      }
      setCorrupted(isRequest, msg->malformed == Malformed::kNone ? Malformed::kPayload : msg->malformed,
                   err.Text());
    } else {
      synced_[isRequest] = true;
      unaligned_[isRequest] = false;
      uint64_t len = static_cast<uint32_t>(msg->msgLen);
      if (unread > 0 && (isRequest || full)) tcp::StreamCounters::Add(Counters().overLimit);
      const OpInfo* t = LookupOp(msg->op);
      bool swallowed = false;
      if (isRequest && heldWrite) {
        // The message after a write decides whether it was followed by its
        // getlasterror.
        auto w = std::move(*heldWrite);
        heldWrite.reset();
        if (msg->IsGetLastError()) {
          w.params->reqID = msg->reqID;
          addPending(std::move(w));
          swallowed = true;
        } else {
          sendCustomEvent(std::move(w));
        }
      }
      const Processor process = t ? ProcessorFor(msg->op) : nullptr;
      if (!swallowed && process && t->needGetLastErr) {
        msg->reqID = 0;
        Error aheadErr;
        GetStatus next = GetMsg(settings, r, isRequest, ahead, &aheadErr);
        if (next == GetStatus::kMessage && ahead->IsGetLastError()) {
          msg->reqID = ahead->reqID;
          len += static_cast<uint32_t>(ahead->msgLen);
        } else if (next == GetStatus::kMessage) {
          kept = true;
        } else if (next == GetStatus::kNeedMore && unread == 0) {
          // Its getlasterror may be in data still to come.
          holdNextWrite = true;
        }
      }
      // Processors take over the strings they keep: the lines below show
      // the message as it arrived.
      const bool debug = log::CurrentLevel() >= log::DEBUG;
      std::string bodyText = debug ? BodyText(msg->body) : std::string();
      if (!swallowed && process) {
        deferNextReply = !isRequest && unread > 0;
        Error perr = process(*this, *msg);
        deferNextReply = false;
        holdNextWrite = false;
        if (perr) {
          // Decoded, but not what a message of its kind must hold.
          setCorrupted(isRequest, Malformed::kPayload,
                       fmt::format("corruption detected processing {}[{}] op=[{}] reqID={} rspTo={} "
                                   "args={} err=[{}]",
                                   header, msgnr, OpName(msg->op), msg->reqID, msg->rspTo,
                                   debug ? bodyText : BodyText(msg->body), perr.Text()));
        }
      }
      if (state < ST_CORRUPTED_REQ && debug) {
        log::Debugf("{{{}}} {}[{}] processed op=[{}] reqID={} rspTo={} args={}", origin, header,
                    msgnr, OpName(msg->op), msg->reqID, msg->rspTo, bodyText);
      }
      consumed += len;
      if (unread > 0) return consumed;
      if (state < ST_CORRUPTED_REQ) continue;
    }

    // Undecodable: what is buffered is dropped, so decoding resumes at the
    // start of a later segment.
    if (log::CurrentLevel() >= log::DEBUG) {
      uint32_t left = r.RemainingBytes();
      uint32_t n = std::min<uint32_t>(100, left);
      std::vector<uint8_t> bytes(n);
      Error re;
      if (r.Peek(bytes.data(), n, &re) == n) {
        std::string text, hex;
        for (uint8_t b : bytes) {
          text += (b < 0x20 || b > 0x7E) ? '.' : static_cast<char>(b);
          hex += fmt::format("{:02x}", b);
        }
        log::Debugf("{{{}}} {}[{}] ### corrupted {}:[{}][{}]", origin, header, msgnr, left, text,
                    hex);
      }
    }
    return avail;
  }
}

}  // namespace qv::mongo
