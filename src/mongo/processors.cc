#include "mongo/processors.h"

#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "log/log.h"
#include "mongo/commands.h"
#include "mongo/digest.h"
#include "mongo/state.h"

namespace qv::mongo {

namespace {

uint64_t Num(std::string_view s) {
  uint64_t v = 0;
  return DecimalUint(s, &v) ? v : 0;
}

std::shared_ptr<queryState> NewQS(MongoDBConnectionState& s, const std::string& action,
                                  const std::string& verb) {
  auto qs = NewQueryState();
  qs->evt.origin = s.origin;
  qs->evt.user = s.user;
  qs->evt.action = &action;
  qs->evt.verb = &verb;
  qs->evt.timestamp = s.onRequestFinishTs;
  return qs;
}

void SetDigest(queryState& qs, std::string digest) {
  qs.evt.query = IDFromString(digest);
  qs.evt.digest = std::move(digest);
}

// Writes wait for the getlasterror reply when one followed them.
Error QueueOrEmit(MongoDBConnectionState& s, mongoOpcode op, std::shared_ptr<queryState> qs,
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

void ForgetCursor(MongoDBConnectionState& s, uint64_t id) {
  if (!s.cursors) return;
  s.cursors->erase(id);
  s.cursorLru->Evict(id);
}

}  // namespace

Error processor_query(MongoDBConnectionState& s, MongoMsg& m) {
  auto qs = NewQS(s, words::kQuery, words::kSelect);
  // Swapped with the recycled state's own strings, not copied: both sides
  // keep their capacity, and the message's list goes back for reuse.
  qs->evt.database.swap(m.args[0]);
  auto& digest = qs->evt.digest;
  digest.swap(m.args[4]);
  if (!m.args[5].empty()) {
    digest += " : ";
    digest += m.args[5];
  }
  qs->evt.query = IDFromString(digest);
  qs->evt.uncookedText.swap(m.args[6]);
  qs->method.swap(m.args[2]);
  qs->args.swap(m.args[3]);
  qs->reqID = m.reqID;
  s.addPending({OP_QUERY, std::move(qs)});
  return {};
}

Error processor_get_more(MongoDBConnectionState& s, MongoMsg& m) {
  auto qs = NewQS(s, words::kExecute, words::kSelect);
  qs->evt.database = m.args[0];
  qs->cursorID = Num(m.args[1]);
  const mongoCursoredQuery* known = nullptr;
  if (s.cursors) {
    auto it = s.cursors->find(qs->cursorID);
    if (it != s.cursors->end()) known = &it->second;
  }
  if (known) {
    qs->evt.digest = known->digest;
    qs->evt.query = known->queryId;
  } else {
    SetDigest(*qs, m.args[0] + ".find(unknown args)");
  }
  qs->reqID = m.reqID;
  s.addPending({OP_QUERY, std::move(qs)});
  return {};
}

Error processor_update(MongoDBConnectionState& s, MongoMsg& m) {
  auto qs = NewQS(s, words::kQuery, words::kUpdate);
  qs->evt.database = m.args[0];
  SetDigest(*qs, "update where " + m.args[1] + " set " + m.args[2]);
  return QueueOrEmit(s, OP_UPDATE, std::move(qs), m);
}

Error processor_insert(MongoDBConnectionState& s, MongoMsg& m) {
  auto qs = NewQS(s, words::kQuery, words::kInsert);
  qs->evt.database = m.args[0];
  qs->evt.affectedRows = Num(m.args[1]);
  SetDigest(*qs, "insert");
  return QueueOrEmit(s, OP_INSERT, std::move(qs), m);
}

Error processor_delete(MongoDBConnectionState& s, MongoMsg& m) {
  auto qs = NewQS(s, words::kQuery, words::kDelete);
  qs->evt.database = m.args[0];
  std::string digest = "delete";
  if (!m.args[1].empty()) digest += " where " + m.args[1];
  if (!m.args[2].empty()) digest += " limit " + m.args[2];
  SetDigest(*qs, std::move(digest));
  return QueueOrEmit(s, OP_DELETE, std::move(qs), m);
}

Error processor_kill_cursors(MongoDBConnectionState& s, MongoMsg& m) {
  auto qs = NewQS(s, words::kClose, words::kKill);
  qs->evt.database = "";
  qs->evt.affectedRows = m.args.size();
  SetDigest(*qs, "kill cursors");
  qs->reqID = m.reqID;
  s.sendCustomEvent({OP_KILL_CURSORS, qs});
  for (const auto& id : m.args) ForgetCursor(s, Num(id));
  return {};
}

Error processor_reply(MongoDBConnectionState& s, MongoMsg& m) {
  auto cmd = s.getSpecificQSPending(m.rspTo);
  if (!cmd) {
    // Its request was not seen (or already answered): the reply is skipped;
    // the requests still waiting keep waiting.
    tcp::StreamCounters::Add(s.counters->unmatchedReplies);
    log::Debugf("{{{}}} processor_reply unmatched rspTo={} pendingCount={}", s.origin, m.rspTo,
                s.GetPendingCount());
    return {};
  }
  if (!cmd->params) return Error("no pending");
  auto& qs = *cmd->params;
  auto& evt = qs.evt;
  evt.affectedRows = Num(m.args[0]);
  evt.errors = m.args[1];
  if (!m.args[2].empty()) {
    const MethodDesc* desc = LookupCommand(qs.method);
    if (!desc || !desc->ignoreWarnings) evt.warnings = 1;
  }
  if (std::string_view(qs.method) == std::string_view("authenticate") && evt.errors.empty() &&
      evt.warnings == 0) {
    s.user = qs.args;
  }

  uint64_t cursorID = Num(m.args[3]);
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
  s.sendCustomEvent(std::move(*cmd));
  return {};
}

}  // namespace qv::mongo
