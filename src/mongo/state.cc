#include "mongo/state.h"

#include <fmt/format.h>

#include "capture/packet.h"
#include "core/recycler.h"
#include "log/log.h"
#include "mongo/digest.h"

namespace qv::mongo {

namespace {

std::string ArgsText(const std::vector<std::string>& args) {
  std::string out = "[]string{";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += Quote(args[i].size() > 200 ? args[i].substr(0, 200) : args[i]);
  }
  return out + "}";
}

std::string OfsText(const tcp::Offset& o) { return fmt::format("{{{} {}}}", o.packetIx, o.packetOffset); }

}  // namespace

std::string StateName(uint8_t s) {
  static const char* const kNames[] = {"ST_INIT",          "ST_RESET",         "ST_REQ_PROCESSING",
                                       "ST_REQ_PROCESSED", "ST_RSP_PROCESSING", "ST_RSP_PROCESSED",
                                       "ST_CORRUPTED_REQ", "ST_CORRUPTED_RSP"};
  return s < 8 ? kNames[s] : "";
}

std::shared_ptr<queryState> NewQueryState() { return Recycler<queryState>::Make(); }

EventQueue& QueryEvents() {
  static auto* q = new EventQueue(1024);
  return *q;
}

void MongoDBConnectionState::resetConnection() {
  startingOffset.Reset();
  onRequestStartTs = onRequestFinishTs = onResponseStartTs = onResponseFinishTs = {};
  state = ST_RESET;
}

void MongoDBConnectionState::clearConnection() {
  resetConnection();
  origin.clear();
  deleteAllPendings();
  cursors.reset();
  cursorLru.reset();
  user = kUnknownUser;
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
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->params && it->params->reqID == reqID) {
      auto c = std::move(*it);
      pending.erase(it);
      return c;
    }
  }
  return std::nullopt;
}

void MongoDBConnectionState::deleteAllPendings() {
  log::Debugf("deleteAllPendings {}", pending.size());
  pending.clear();
}

void MongoDBConnectionState::sendAllPendings(std::string_view header) {
  if (pending.empty()) return;
  log::Debugf("{{{}}} *** {} has {} pending", origin, header, pending.size());
  while (auto c = GetFirstPending()) sendCustomEvent(std::move(*c));
}

void MongoDBConnectionState::sendCustomEvent(runningCommand cmd) {
  if (!cmd.params) {
    log::Warn("sendCustomEvent: params nil");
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
    Events->Send(query::QueryEventRef(std::move(cmd.params), e));
  }
}

void MongoDBConnectionState::addCustomErrorQuery(const std::string& errors,
                                                 const std::string& text,
                                                 const std::string& digest) {
  auto qs = NewQueryState();
  auto& e = qs->evt;
  e.query = IDFromString(digest);
  e.origin = origin;
  e.digest = digest;
  e.text = text;
  e.errors = errors;
  e.action = &words::kQuery;
  e.verb = &words::kInvalid;
  e.database = "unknown_database";
  e.user = kUnknownUser;
  e.timestamp = onRequestFinishTs;
  addPending({0, std::move(qs)});
}

void MongoDBConnectionState::setCorrupted(const std::string& errmsg) {
  if (state >= ST_CORRUPTED_REQ) return;
  state = state < ST_RSP_PROCESSING ? ST_CORRUPTED_REQ : ST_CORRUPTED_RSP;
  deleteAllPendings();
  log::Debugf("{{{}}} FN=ProcessLoop ERR=[{}]", origin, errmsg);
}

void MongoDBConnectionState::OnReset() {
  if (state == ST_NUKED || state == ST_NUKED_DONE) return;
  if (log::CurrentLevel() >= log::DEBUG) {
    log::Debugf("{{{}}} #### OnReset state {} {}", origin, state, StateName(state));
  }
  sendAllPendings("OnReset");
  resetConnection();
}

void MongoDBConnectionState::OnClear() {
  if (log::CurrentLevel() >= log::DEBUG) {
    log::Debugf("{{{}}} #### OnClear state {} {}", origin, state, StateName(state));
  }
  sendAllPendings("OnClear");
  clearConnection();
}

bool MongoDBConnectionState::OnRequest(capture::Timestamp ts, tcp::TcpReader* r) {
  if (state == ST_CORRUPTED_REQ) {
    startingOffset.Reset();
    return true;
  }
  if (state == ST_NUKED || state == ST_NUKED_DONE) return true;
  if (origin.empty() && r && !r->Stream()->packets.empty()) origin = r->GetOrigin();
  if (state == ST_CORRUPTED_RSP) {
    log::Debugf("{{{}}} #### OnRequest recovering from ST_CORRUPTED_RSP", origin);
    resetConnection();
    deleteAllPendings();
  } else if (state == ST_INIT) {
    log::Debugf("{{{}}} #### OnRequest state {} {}", origin, state, StateName(state));
    state = ST_RESET;
  } else {
    if (log::CurrentLevel() >= log::DEBUG) {
      log::Debugf("{{{}}} #### OnRequest state {} {} ofs={} reader={}", origin, state,
                  StateName(state), OfsText(startingOffset), r != nullptr);
    }
  }
  if (state == ST_RESET) {
    sendAllPendings("OnRequest overdue");
    onRequestStartTs = ts;
  } else if (state == ST_REQ_PROCESSING && r && !resume(*r)) {
    return true;
  }
  state = ST_REQ_PROCESSING;
  onRequestFinishTs = ts;
  if (!r) {
    startingOffset.Reset();
    if (!pending.empty()) {
      log::Debugf("{{{}}} *** OnRequest EOF and {} pendings", origin, pending.size());
    }
    return true;
  }
  return ProcessLoop(*r, true);
}

bool MongoDBConnectionState::OnResponse(capture::Timestamp ts, tcp::TcpReader* r) {
  if (state == ST_NUKED_DONE) return true;
  if (state == ST_NUKED) {
    state = ST_NUKED_DONE;
    onResponseFinishTs = ts;
    sendAllPendings("OnResponse NUKED");
    return true;
  }
  if (state == ST_CORRUPTED_REQ || state == ST_CORRUPTED_RSP) {
    state = ST_CORRUPTED_RSP;
    startingOffset.Reset();
    return true;
  }
  if (log::CurrentLevel() >= log::DEBUG) {
    log::Debugf("{{{}}} #### OnResponse state {} {} ofs={}", origin, state, StateName(state),
                OfsText(startingOffset));
  }
  if (state == ST_REQ_PROCESSED) {
    onResponseStartTs = ts;
  } else if (state != ST_RSP_PROCESSING && state != ST_RSP_PROCESSED) {
    startingOffset.Reset();
    return true;
  }
  state = ST_RSP_PROCESSING;
  onResponseFinishTs = ts;
  if (!r) {
    startingOffset.Reset();
    sendAllPendings("OnResponse EOF");
    return true;
  }
  if (!resume(*r)) return true;
  return ProcessLoop(*r, false);
}

bool MongoDBConnectionState::resume(tcp::TcpReader& r) {
  if (r.Fits(startingOffset)) {
    r.Load(startingOffset);
    return true;
  }
  setCorrupted(fmt::format("unfinished message lost: offset {} beyond the buffered data",
                           OfsText(startingOffset)));
  startingOffset.Reset();
  r.Clear();
  return false;
}

bool MongoDBConnectionState::ProcessLoop(tcp::TcpReader& r, bool isRequest) {
  const char* header = isRequest ? "Request" : "Response";
  std::optional<MongoMsg> kept;
  for (int msgnr = 0;; ++msgnr) {
    std::optional<MongoMsg> msg;
    Error err;
    if (kept) {
      msg = std::move(kept);
      kept.reset();
    } else if (r.RemainingBytes() == 0) {
      log::Debugf("{{{}}} {} consumed packets containing {} msg", origin, header, msgnr);
      if (state == ST_REQ_PROCESSING) state = ST_REQ_PROCESSED;
      if (state == ST_RSP_PROCESSING) state = ST_RSP_PROCESSED;
      startingOffset.Reset();
      r.Clear();
      return true;
    } else {
      msg = GetMsg(r, isRequest, &err);
    }

    if (err) {
      if (capture::IsEOF(err)) {
        startingOffset = r.TrimAndSave();
        return false;
      }
      if (msgnr == 0 && err.Text().rfind(payloadIsHTTPerrPfx, 0) == 0) {
        log::Debugf("{{{}}} ### HTTP detected, conn nuked: {}", origin, err.Text());
        addCustomErrorQuery("HTTP_TO_NATIVE_PORT", err.Text(), payloadIsHTTPerrDigest);
        state = ST_NUKED;
        startingOffset.Reset();
        r.Clear();
        return true;
      }
      setCorrupted(err.Text());
    } else {
      const PayloadType* t = LookupOp(msg->op);
      if (t && t->processor) {
        if (t->needGetLastErr) {
          msg->reqID = 0;
          Error ahead;
          auto next = GetMsg(r, isRequest, &ahead);
          if (next && next->op == OP_QUERY && next->args.size() > 2 &&
              next->args[2] == "getlasterror" && next->reqID != 0) {
            msg->reqID = next->reqID;
          } else if (next) {
            kept = std::move(next);
          }
        }
      }
      // Processors take over the arguments they keep: the lines below show
      // them as they arrived.
      const bool debug = log::CurrentLevel() >= log::DEBUG;
      std::string argsText = debug ? ArgsText(msg->args) : std::string();
      if (t && t->processor) {
        if (Error perr = t->processor(*this, *msg)) {
          setCorrupted(fmt::format(
              "corruption detected processing {}[{}] op=[{}] reqID={} rspTo={} args={} err=[{}]",
              header, msgnr, OpName(msg->op), msg->reqID, msg->rspTo,
              debug ? argsText : ArgsText(msg->args), perr.Text()));
        }
      }
      if (state < ST_CORRUPTED_REQ && debug) {
        log::Debugf("{{{}}} {}[{}] processed op=[{}] reqID={} rspTo={} args={}", origin, header,
                    msgnr, OpName(msg->op), msg->reqID, msg->rspTo, argsText);
      }
      GiveBackArgs(std::move(msg->args));
    }

    if (state >= ST_CORRUPTED_REQ) {
      r.Load(startingOffset);
      uint32_t n = std::min<uint32_t>(100, r.RemainingBytes());
      std::vector<uint8_t> head(n);
      Error re;
      if (r.Read(head.data(), n, &re) == n && !re && log::CurrentLevel() >= log::DEBUG) {
        std::string text, hex;
        for (uint8_t b : head) {
          text += (b < 0x20 || b > 0x7E) ? '.' : static_cast<char>(b);
          hex += fmt::format("{:02x}", b);
        }
        log::Debugf("{{{}}} {}[{}] ### corrupted {}:[{}][{}]", origin, header, msgnr,
                    r.RemainingBytes() + n, text, hex);
      }
      startingOffset.Reset();
      r.Clear();
      return true;
    }
  }
}

}  // namespace qv::mongo
