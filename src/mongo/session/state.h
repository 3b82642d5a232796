#pragma once
// One MongoDB connection: cuts the ordered bytes into messages, runs each
// message's processor, keeps the requests that wait for a reply (at most 32)
// and pairs replies with them by request id, emitting finished query events.
// Recovers from undecodable data and recognises HTTP clients on the port.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "containers/list.h"
#include "core/channel.h"
#include "core/query_event.h"
#include "mongo/event.h"
#include "mongo/wire/message.h"
#include "tcp/handler.h"

namespace qv::mongo {

enum MongoDBTransactionState : uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RSP_PROCESSING = 4,
  ST_RSP_PROCESSED = 5,
  ST_CORRUPTED_REQ = 6,
  ST_CORRUPTED_RSP = 7,
  ST_NUKED = 8,
  ST_NUKED_DONE = 9,
};
// The state's name ("" for 8 and 9).
std::string StateName(uint8_t s);

inline constexpr size_t kMaxPending = 32;
inline constexpr uint32_t kCursorLruSize = 256;
inline constexpr const char* kUnknownUser = "unknown_user";

// A request on its way to its event. The event lives inside it: one
// allocation per request, and the event handed to the queue shares it.
struct queryState {
  MongoQueryEvent evt;
  std::string method;
  std::string args;
  uint64_t cursorID = 0;
  uint32_t reqID = 0;
  bool isCommand = false;  // a command: its reply document tells the outcome
  bool exhaust = false;    // a legacy query whose replies the server streams

  void Reset() {
    evt.Reset();
    method.clear();
    args.clear();
    cursorID = 0;
    reqID = 0;
    isCommand = exhaust = false;
  }
};

// A fresh request state, recycled once its event is dropped everywhere;
// its event counts as slow above `slowAbove`.
std::shared_ptr<queryState> NewQueryState(Duration slowAbove);

// The command of an error event the agent made itself (no opcode has 0).
inline constexpr OpCode kAgentEvent{0};

struct runningCommand {
  OpCode command = kAgentEvent;
  std::shared_ptr<queryState> params;
};

struct mongoCursoredQuery {
  uint64_t queryId;
  std::string digest;
};

using EventQueue = Channel<query::QueryEventRef>;

// Events handed over in groups. While an EventBatch lives on a thread, the
// events that thread's connections make are held and go to their queue in
// groups of up to kEvents, one lock and at most one wake-up per group, in
// the order they were made: when a group is full, when Flush is called
// (the capture loop calls it whenever it may wait for packets: see
// tcp::TcpConnectionSniffer::SetBurstEnd), and when the EventBatch ends.
// Without one (the default, and on every other thread) each event goes at
// once. Not nested; owned by the thread that made it.
class EventBatch {
 public:
  static constexpr size_t kEvents = 64;
  EventBatch();
  // Hands over what is held; a queue closed by then loses it.
  ~EventBatch();
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;
  // Hands over what this thread holds (nothing without an EventBatch).
  // Raises ChannelFault when the queue has been closed.
  static void Flush();
};

// Each direction is decoded on its own: whole messages are cut out of the
// bytes the TCP layer offers, in order; requests wait in the pending table
// and each reply is paired with its request by request id, whatever the
// interleaving (a client may send several requests before the first reply).
// Undecodable data is dropped up to the end of what is buffered, so decoding
// resumes at the start of a later segment; in a direction joined mid-stream
// or after lost bytes, the bytes up to the first later segment that starts
// with a plausible header (PlausibleHeader) are passed over as lost, not
// counted as corrupt messages. A reply that answers no pending request is
// skipped and counted.
class MongoDBConnectionState : public tcp::TcpConnectionHandler {
 public:
  // Sends its events to `events` (not owned; may be null in tests that read
  // `pending` themselves) and decodes with its copy of `settings`.
  explicit MongoDBConnectionState(EventQueue* events = nullptr, DecoderSettings settings = {})
      : Events(events), settings(settings) {}

  void OnClear() override;
  void OnRenew() override;
  void OnConninfo(const std::shared_ptr<void>&) override {}
  uint64_t OnData(bool isRequest, capture::Timestamp ts, tcp::TcpReader& r, bool full) override;
  void OnSkipped(bool isRequest, capture::Timestamp ts) override;
  void OnGap(bool isRequest, capture::Timestamp ts, uint64_t n) override;
  void OnMidStream(bool isRequest) override;
  void OnBroken(bool isRequest) override;

  uint8_t GetState() const { return state; }
  void SetState(uint8_t s) { state = s; }
  uint32_t GetPendingCount() const { return static_cast<uint32_t>(pending.size()); }
  // The cursors whose getMores are followed (null until the first), and the
  // connection's user, for reading.
  const std::unordered_map<uint64_t, mongoCursoredQuery>* Cursors() const { return cursors.get(); }
  const std::string& User() const { return user; }

 private:
  // The processors change the state below as messages arrive.
  friend struct Processors;

  void addPending(runningCommand cmd);
  std::optional<runningCommand> GetFirstPending();
  // Removes and returns the oldest pending request waiting for reqID. The
  // requests pending before it get no reply of their own any more (a server
  // answers a connection's requests in order): they are emitted as they are.
  std::optional<runningCommand> getSpecificQSPending(uint32_t reqID);
  void sendCustomEvent(runningCommand cmd);
  // A write without a reply id: emitted, or held while a getlasterror may
  // still follow it (see holdNextWrite).
  void emitWrite(runningCommand cmd);
  void addCustomErrorQuery(const std::string& errors, const std::string& text,
                           const std::string& digest);
  void deleteAllPendings();
  void sendAllPendings(std::string_view header);

  // The members every message reads come first, in as few cache lines as
  // they fit (with thousands of connections taking turns, a connection's
  // state is rarely in the caches when its next message arrives).
  uint8_t state = ST_INIT;
  // A message was decoded in the direction (requests [1], replies [0])
  // since the connection started or lost bytes.
  bool synced_[2] = {false, false};
  // The direction's next byte may lie anywhere in a message (it was joined
  // mid-stream, or lost bytes) and no message was decoded since: what does
  // not decode is passed over, as lost, up to the next segment that starts
  // with a plausible header.
  bool unaligned_[2] = {false, false};
  bool holdNextWrite = false;   // see heldWrite
  bool deferNextReply = false;  // see deferredReply
  EventQueue* Events;
  std::vector<runningCommand> pending;  // at most kMaxPending, oldest first
  capture::Timestamp onRequestStartTs{}, onRequestFinishTs{}, onResponseStartTs{},
      onResponseFinishTs{};
  const DecoderSettings settings;
  // Given with origin, never again to another connection (the events'
  // OriginSerial); 0 while origin is unknown (read for that: origin's own
  // bytes lie in a later cache line).
  uint64_t originSerial = 0;
  // The events' CallerAddress, given with origin.
  uint64_t callerAddress = 0;
  // What the client named itself in its handshake (settings.keepClientApplication).
  std::shared_ptr<const std::string> application;
  std::string origin;
  std::string user = kUnknownUser;
  // A write whose getlasterror may still arrive: the next request message
  // decides (a getlasterror completes it, anything else emits it).
  std::optional<runningCommand> heldWrite;
  std::unique_ptr<std::unordered_map<uint64_t, mongoCursoredQuery>> cursors;
  std::unique_ptr<containers::Lru> cursorLru;
  // Replies the server announced (an OP_MSG reply with moreToCome, or an
  // OP_REPLY to an exhaust query with its cursor open): each answers the
  // previous reply's id and is an event of the original request's family.
  // At most kMaxStreamed, oldest first.
  std::vector<runningCommand> streamed;
  static constexpr size_t kMaxStreamed = 8;
  // The user of a SCRAM conversation under way; the connection's user once
  // the server says it is done.
  std::string saslUser;
  // A reply decoded from its head (deferNextReply): emitted once its last
  // byte went by.
  std::optional<runningCommand> deferredReply;

  uint64_t ProcessLoop(tcp::TcpReader& r, bool isRequest, bool full);
  void setCorrupted(bool isRequest, Malformed why, const std::string& errmsg);
  void flushHeld();
  // Back to a new connection's state: every member one connection must not
  // pass on to the next is reset here (a restarted connection, and a
  // connection's object renewed for another, keep this state).
  void clearConnection();
};

}  // namespace qv::mongo
