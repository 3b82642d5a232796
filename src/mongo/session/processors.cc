#include "mongo/session/processors.h"

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "bson/bson.h"
#include "core/text.h"
#include "log/log.h"
#include "mongo/commands.h"
#include "mongo/digest.h"
#include "mongo/settings.h"
#include "mongo/session/state.h"

namespace qv::mongo {

namespace {

void SetDigest(queryState& qs, std::string digest) {
  qs.evt.query = IDFromString(digest);
  qs.evt.digest = std::move(digest);
}

// The write commands, whose replies count the documents written.
bool IsWrite(std::string_view method) {
  return method == "insert" || method == "update" || method == "delete" ||
         method == "findandmodify";
}

// The verb of a command: insert, update and delete for the write commands
// (findAndModify updates, or deletes with remove: true), select otherwise.
const std::string* WriteVerb(std::string_view method, const RawText& raw) {
  switch (method.size()) {
    case 6:
      if (method == "insert") return &words::kInsert;
      if (method == "update") return &words::kUpdate;
      if (method == "delete") return &words::kDelete;
      break;
    case 13:
      if (method == "findandmodify") {
        bson::Iter it;
        bson::RawElem e;
        if (raw && bson::Iter::Init(std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(raw->data()), raw->size()),
                                    &it)) {
          while (it.Next(&e)) {
            if (!bson::NameIs(e.Name, "remove")) continue;
            int64_t v = 0;
            if ((e.Kind == bson::Kind::kBool && e.Val[0] != 0) ||
                (bson::RawInt64(e, &v) && v != 0)) {
              return &words::kDelete;
            }
          }
        }
        return &words::kUpdate;
      }
      break;
  }
  return &words::kSelect;
}

}  // namespace

// The processors and the helpers that change a connection's state: the
// friends of that state.
struct Processors {
  static std::shared_ptr<queryState> NewQS(MongoDBConnectionState& s, const std::string& action,
                                           const std::string& verb) {
    auto qs = NewQueryState(s.settings.slowQuery);
    qs->evt.origin = s.origin;
    qs->evt.originSerial = s.originSerial;
    qs->evt.callerAddress = s.callerAddress;
    qs->evt.user = s.user;
    qs->evt.action = &action;
    qs->evt.verb = &verb;
    qs->evt.timestamp = s.onRequestFinishTs;
    if (s.application) qs->evt.application = s.application;
    return qs;
  }

  // Writes wait for the getlasterror reply when one followed them.
  static Error QueueOrEmit(MongoDBConnectionState& s, OpCode op, std::shared_ptr<queryState> qs,
                           const MongoMsg& m) {
    qs->reqID = m.reqID;
    runningCommand cmd{op, std::move(qs)};
    if (m.reqID == 0) {
      s.emitWrite(std::move(cmd));
    } else {
      s.addPending(std::move(cmd));
    }
    return {};
  }

  static void ForgetCursor(MongoDBConnectionState& s, uint64_t id) {
    if (!s.cursors) return;
    s.cursors->erase(id);
    s.cursorLru->Evict(id);
  }

  // A getMore's family: its cursor's, or "<ns>.find(unknown args)" for a
  // cursor not seen (ns normalised).
  static void CursorFamily(MongoDBConnectionState& s, queryState& qs, const std::string& ns) {
    if (s.cursors) {
      auto it = s.cursors->find(qs.cursorID);
      if (it != s.cursors->end()) {
        qs.evt.digest = it->second.digest;
        qs.evt.query = it->second.queryId;
        return;
      }
    }
    SetDigest(qs, ns + ".find(unknown args)");
  }

  // A request waits for its reply, unless it says none will come (an OP_MSG
  // with moreToCome): then it is emitted at once.
  static void AwaitReply(MongoDBConnectionState& s, const MongoMsg& m,
                         std::shared_ptr<queryState> qs) {
    qs->reqID = m.reqID;
    if (m.op == OpCode::kMsg && (m.flagBits & msgflags::kMoreToCome)) {
      s.sendCustomEvent({OpCode::kQuery, std::move(qs)});
    } else {
      s.addPending({OpCode::kQuery, std::move(qs)});
    }
  }

  // A getMore command: its cursor's family, as OP_GET_MORE.
  static Error GetMoreCommand(MongoDBConnectionState& s, MongoMsg& m) {
    auto qs = NewQS(s, words::kExecute, words::kSelect);
    QueryRequest& q = *m.Query();
    qs->evt.database = q.database;
    qs->cursorID = q.cursorId;
    qs->isCommand = true;
    qs->method = q.method;
    CursorFamily(s, *qs, digestString(q.database + "." + q.collection));
    AwaitReply(s, m, std::move(qs));
    return {};
  }

  static Error processor_query(MongoDBConnectionState& s, MongoMsg& m) {
    QueryRequest* req = m.Query();
    if (m.headOnly || !req) return {};  // too large to decode: its reply goes unmatched
    QueryRequest& q = *req;
    const std::string_view method = q.method;  // compared by length first
    if (q.command && method == "getmore") return GetMoreCommand(s, m);
    if (q.command && method == "killcursors") {
      for (uint64_t id : q.cursorIds) ForgetCursor(s, id);
    }
    auto qs = NewQS(s, words::kQuery, words::kSelect);
    // Swapped with the recycled state's own strings, not copied: both sides
    // keep their capacity, and the message's list goes back for reuse.
    qs->evt.database.swap(q.database);
    auto& digest = qs->evt.digest;
    digest.swap(q.text);
    if (!q.selector.empty()) {
      digest += " : ";
      digest += q.selector;
    }
    qs->evt.query = q.textId != 0 && q.selector.empty() ? q.textId : IDFromString(digest);
    // The documents of an authentication hold credentials: such a request's
    // text is its digest.
    if (q.secret) {
      qs->evt.text = digest;
    } else {
      qs->evt.uncookedText.swap(q.raw);
    }
    // (A recycled state's method and args are empty: a find's empty ones
    // are not swapped in.)
    if (!q.method.empty()) qs->method.swap(q.method);
    if (!q.extracted.empty()) qs->args.swap(q.extracted);
    qs->isCommand = q.command;
    qs->exhaust = q.exhaust;
    // Write commands are writes, named as the legacy opcodes name theirs.
    if (q.command) qs->evt.verb = WriteVerb(qs->method, qs->evt.uncookedText);
    // A handshake names the client's application and driver.
    if (!q.application.empty()) {
      s.application = std::make_shared<const std::string>(std::move(q.application));
      qs->evt.application = s.application;
    }
    AwaitReply(s, m, std::move(qs));
    return {};
  }

  static Error processor_msg(MongoDBConnectionState& s, MongoMsg& m) {
    return m.isRequest ? processor_query(s, m) : processor_reply(s, m);
  }

  static Error processor_get_more(MongoDBConnectionState& s, MongoMsg& m) {
    auto qs = NewQS(s, words::kExecute, words::kSelect);
    const GetMoreRequest& g = std::get<GetMoreRequest>(m.body);
    qs->evt.database = g.ns;
    qs->cursorID = g.cursorId;
    CursorFamily(s, *qs, g.ns);
    AwaitReply(s, m, std::move(qs));
    return {};
  }

  static Error processor_update(MongoDBConnectionState& s, MongoMsg& m) {
    auto qs = NewQS(s, words::kQuery, words::kUpdate);
    const UpdateRequest& u = std::get<UpdateRequest>(m.body);
    qs->evt.database = u.ns;
    SetDigest(*qs, "update where " + u.selector + " set " + u.update);
    return QueueOrEmit(s, OpCode::kUpdate, std::move(qs), m);
  }

  static Error processor_insert(MongoDBConnectionState& s, MongoMsg& m) {
    auto qs = NewQS(s, words::kQuery, words::kInsert);
    const InsertRequest& i = std::get<InsertRequest>(m.body);
    qs->evt.database = i.ns;
    qs->evt.affectedRows = i.documents;
    SetDigest(*qs, "insert");
    return QueueOrEmit(s, OpCode::kInsert, std::move(qs), m);
  }

  static Error processor_delete(MongoDBConnectionState& s, MongoMsg& m) {
    auto qs = NewQS(s, words::kQuery, words::kDelete);
    const DeleteRequest& d = std::get<DeleteRequest>(m.body);
    qs->evt.database = d.ns;
    std::string digest = "delete";
    if (!d.selector.empty()) digest += " where " + d.selector;
    if (!d.limit.empty()) digest += " limit " + d.limit;
    SetDigest(*qs, std::move(digest));
    return QueueOrEmit(s, OpCode::kDelete, std::move(qs), m);
  }

  static Error processor_kill_cursors(MongoDBConnectionState& s, MongoMsg& m) {
    auto qs = NewQS(s, words::kClose, words::kKill);
    qs->evt.database = "";
    const KillCursorsRequest& k = std::get<KillCursorsRequest>(m.body);
    qs->evt.affectedRows = k.ids.size();
    SetDigest(*qs, "kill cursors");
    qs->reqID = m.reqID;
    s.sendCustomEvent({OpCode::kKillCursors, qs});
    for (uint64_t id : k.ids) ForgetCursor(s, id);
    return {};
  }

  // The next reply the server announced: an event of the same family, timed
  // from this reply, on its cursor. A legacy exhaust query's later batches
  // are getMore-like (executed).
  static void ExpectStreamed(MongoDBConnectionState& s, const queryState& from, uint32_t replyID,
                             uint64_t cursorID) {
    auto qs = NewQueryState(s.settings.slowQuery);
    qs->evt.origin = from.evt.origin;
    qs->evt.originSerial = from.evt.originSerial;
    qs->evt.callerAddress = from.evt.callerAddress;
    qs->evt.user = s.user;
    qs->evt.action = from.exhaust ? &words::kExecute : from.evt.action;
    qs->evt.verb = from.evt.verb;
    qs->evt.database = from.evt.database;
    qs->evt.digest = from.evt.digest;
    qs->evt.query = from.evt.query;
    qs->evt.text = from.evt.text;
    qs->evt.timestamp = s.onResponseFinishTs;
    qs->method = from.method;
    qs->cursorID = cursorID;
    qs->isCommand = from.isCommand;
    qs->exhaust = from.exhaust;
    qs->reqID = replyID;
    if (s.streamed.size() >= MongoDBConnectionState::kMaxStreamed) {
      s.streamed.erase(s.streamed.begin());
    }
    s.streamed.push_back({OpCode::kMsg, std::move(qs)});
  }

  static std::optional<runningCommand> TakeStreamed(MongoDBConnectionState& s, uint32_t rspTo) {
    for (auto it = s.streamed.begin(); it != s.streamed.end(); ++it) {
      if (it->params && it->params->reqID == rspTo) {
        auto c = std::move(*it);
        s.streamed.erase(it);
        return c;
      }
    }
    return std::nullopt;
  }

  static Error processor_reply(MongoDBConnectionState& s, MongoMsg& m) {
    auto cmd = s.getSpecificQSPending(m.rspTo);
    if (!cmd && (m.op == OpCode::kMsg || m.op == OpCode::kReply)) cmd = TakeStreamed(s, m.rspTo);
    if (!cmd) {
      // Its request was not seen (or already answered): the reply is skipped;
      // the requests still waiting keep waiting.
      tcp::StreamCounters::Add(s.Counters().unmatchedReplies);
      log::Debugf("{{{}}} processor_reply unmatched rspTo={} pendingCount={}", s.origin, m.rspTo,
                  s.GetPendingCount());
      return {};
    }
    if (!cmd->params) return Error("no pending");
    auto& qs = *cmd->params;
    auto& evt = qs.evt;
    evt.timed = true;
    static const ReplyOutcome kNothing;
    const ReplyOutcome& a = m.Reply() ? *m.Reply() : kNothing;
    const uint64_t documents = evt.affectedRows;  // an OP_INSERT's
    evt.affectedRows = a.returned;
    evt.errors = a.failure;
    if (cmd->command == OpCode::kInsert || cmd->command == OpCode::kUpdate ||
        cmd->command == OpCode::kDelete) {
      // A legacy write, answered by its getlasterror: err and code are its
      // error, n (nInserted, upserted) its rows, wnote and jnote warnings.
      // (A server's getlasterror says n: 0 of every insert.)
      if (evt.errors.empty() && !a.lastError.empty()) {
        evt.errors = a.lastError;
        evt.errorName = a.codeName;
      }
      const int64_t n = a.writtenRows;
      if (cmd->command == OpCode::kInsert) {
        evt.affectedRows = a.inserted >= 0          ? static_cast<uint64_t>(a.inserted)
                           : a.lastError.empty()    ? std::max<uint64_t>(documents, n > 0 ? n : 0)
                                                    : static_cast<uint64_t>(n > 0 ? n : 0);
      } else {
        evt.affectedRows = n > 0 ? static_cast<uint64_t>(n) : a.upserted ? 1 : 0;
      }
      evt.warnings += a.notes;
    }
    // A command that failed (ok: 0) is an error of its code; an errmsg
    // beside ok: 1 is a warning.
    const bool commandFailed = qs.isCommand && !a.commandFailure.empty();
    if (!a.errmsg.empty() && !commandFailed) {
      const MethodDesc* desc = LookupCommand(qs.method);
      if (!desc || !desc->ignoreWarnings) evt.warnings = 1;
    }
    uint64_t cursorID = a.cursorId;
    if (qs.isCommand) {
      // A command's outcome is in its reply document.
      if (a.batchRows >= 0) {
        evt.affectedRows = static_cast<uint64_t>(a.batchRows);
      } else if (a.writtenRows >= 0 && IsWrite(qs.method)) {
        evt.affectedRows = static_cast<uint64_t>(a.writtenRows);
      }
      if (evt.errors.empty() && commandFailed) {
        evt.errors = a.commandFailure;
        evt.errorName = a.codeName;
      }
      if (evt.errors.empty()) evt.errors = a.writeFailure;
      evt.warnings += a.extraWarnings;
      if (cursorID == 0 && a.hasDocCursor) cursorID = a.docCursorId;
    }
    const bool success = evt.errors.empty() && evt.warnings == 0;
    const std::string_view method = qs.method;
    if (method == "authenticate" && success) {
      s.user = qs.args;
    } else if (qs.isCommand) {
      if (method == "saslstart") {
        s.saslUser = success ? qs.args : std::string();
        if (success && a.authDone && !s.saslUser.empty()) s.user = s.saslUser;
      } else if (method == "saslcontinue") {
        if (!success) {
          s.saslUser.clear();
        } else if (a.authDone && !s.saslUser.empty()) {
          s.user = s.saslUser;
          s.saslUser.clear();
        }
      } else if ((method == "hello" || method == "ismaster") && !qs.args.empty() && success) {
        // A speculative authentication: "2" when the reply completes it.
        if (a.speculative == ReplyOutcome::Speculative::kComplete) {
          s.user = qs.args;
        } else if (a.speculative == ReplyOutcome::Speculative::kUnderWay) {
          s.saslUser = qs.args;
        }
      }
    }

    if (cursorID == 0) {
      ForgetCursor(s, qs.cursorID);
    } else if (!s.cursors) {
      s.cursors = std::make_unique<std::unordered_map<uint64_t, mongoCursoredQuery>>();
      (*s.cursors)[cursorID] = {evt.query, evt.digest};
      s.cursorLru = std::make_unique<containers::Lru>(kCursorLruSize);
      s.cursorLru->Push(cursorID);
    } else if (s.cursors->count(cursorID) && cursorID == qs.cursorID) {
      s.cursorLru->Push(cursorID);
    } else {
      ForgetCursor(s, qs.cursorID);
      (*s.cursors)[cursorID] = {evt.query, evt.digest};
      auto pushed = s.cursorLru->Push(cursorID);
      if (pushed.status == containers::PushStatus::PushEvicted) s.cursors->erase(pushed.evicted);
    }
    if ((m.op == OpCode::kMsg && (m.flagBits & msgflags::kMoreToCome)) ||
        (qs.exhaust && m.op == OpCode::kReply && cursorID != 0)) {
      ExpectStreamed(s, qs, m.reqID, cursorID);
    }
    s.sendCustomEvent(std::move(*cmd));
    return {};
  }
};

Processor ProcessorFor(OpCode op) {
  switch (op) {
    case OpCode::kReply:
    case OpCode::kCommandReply:
      return &Processors::processor_reply;
    case OpCode::kQuery:
    case OpCode::kCommand:
      return &Processors::processor_query;
    case OpCode::kMsg:
      return &Processors::processor_msg;
    case OpCode::kUpdate:
      return &Processors::processor_update;
    case OpCode::kInsert:
      return &Processors::processor_insert;
    case OpCode::kGetMore:
      return &Processors::processor_get_more;
    case OpCode::kDelete:
      return &Processors::processor_delete;
    case OpCode::kKillCursors:
      return &Processors::processor_kill_cursors;
    case OpCode::kLegacyMsg:
    case OpCode::kCompressed:
    case OpCode::kGetByOid:
      return nullptr;
  }
  return nullptr;
}

}  // namespace qv::mongo
