#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "bson/bson.h"
#include "capture/packet.h"
#include "containers/string_table.h"
#include "core/text.h"
#include "mongo/digest.h"
#include "mongo/settings.h"
#include "mongo/wire/cursor.h"
#include "mongo/wire/message.h"

namespace qv::mongo {

namespace {

// A cursor over a payload, with the copies the legacy bodies keep.
struct Cur : ByteCursor {
  using ByteCursor::ByteCursor;
  bool CStr(std::string* s) {
    std::string_view v;
    if (!CStrView(&v)) return false;
    s->assign(v);
    return true;
  }
  std::span<const uint8_t> Rest() const { return b.subspan(i); }
};

// The payload ends inside a field.
void Eof(Refusal* why) { why->Set(Malformed::kShortField, "EOF"); }

bool BadFlags(int32_t flags, uint32_t forbidden, Refusal* why) {
  if (static_cast<uint32_t>(flags) & forbidden) {
    why->Set(Malformed::kFlags,
             fmt::format("unknown bits set in flag={:04x}", static_cast<uint32_t>(flags)));
    return true;
  }
  return false;
}

bool BadZero(Cur& c, Refusal* why) {
  int32_t zero;
  if (!c.I32(&zero)) {
    Eof(why);
    return true;
  }
  if (zero != 0) {
    why->Set(Malformed::kReserved, fmt::format("ZERO reserved field must be 0, but is {}", zero));
    return true;
  }
  return false;
}

bool SortLists(const DecoderSettings& s) { return s.digest.sort >= SortPolite; }

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

void QueryRequest::Clear() {
  database.clear();
  collection.clear();
  method.clear();
  extracted.clear();
  text.clear();
  selector.clear();
  raw.clear();
  application.clear();
  command = secret = exhaust = false;
  textId = 0;
  cursorId = 0;
  cursorIds.clear();
}

void ReplyOutcome::Clear() {
  returned = 0;
  failure.clear();
  errmsg.clear();
  cursorId = 0;
  batchRows = writtenRows = -1;
  writeFailure.clear();
  commandFailure.clear();
  codeName.clear();
  extraWarnings = 0;
  lastError.clear();
  inserted = -1;
  upserted = false;
  notes = 0;
  hasDocCursor = false;
  docCursorId = 0;
  authDone = false;
  speculative = Speculative::kNone;
}

bool MongoMsg::IsGetLastError() const {
  auto* q = std::get_if<QueryRequest>(&body);
  return op == OpCode::kQuery && q && q->method == "getlasterror" && reqID != 0;
}

namespace {

// The fields of BodyText, appended quoted and cut to 200 bytes.
struct QuotedList {
  std::string out = "[]string{";
  bool first = true;
  void Add(std::string_view v) {
    if (!first) out += ", ";
    first = false;
    out += Quote(v.size() > 200 ? v.substr(0, 200) : v);
  }
  void Add(uint64_t v) {
    std::string d;
    AppendDecimal(d, v);
    Add(std::string_view(d));
  }
};

}  // namespace

std::string BodyText(const MessageBody& body) {
  QuotedList l;
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, QueryRequest>) {
          l.Add(b.database);
          l.Add(b.collection);
          l.Add(b.method);
          if (b.method == "getmore") {
            l.Add(b.cursorId);
          } else {
            l.Add(b.extracted);
          }
          l.Add(b.text);
          l.Add(b.selector);
          l.Add(b.raw);
        } else if constexpr (std::is_same_v<T, ReplyOutcome>) {
          l.Add(b.returned);
          l.Add(b.failure);
          l.Add(b.errmsg);
          l.Add(b.cursorId);
        } else if constexpr (std::is_same_v<T, GetMoreRequest>) {
          l.Add(b.ns);
          l.Add(b.cursorId);
        } else if constexpr (std::is_same_v<T, UpdateRequest>) {
          l.Add(b.ns);
          l.Add(b.selector);
          l.Add(b.update);
        } else if constexpr (std::is_same_v<T, InsertRequest>) {
          l.Add(b.ns);
          l.Add(b.documents);
        } else if constexpr (std::is_same_v<T, DeleteRequest>) {
          l.Add(b.ns);
          l.Add(b.selector);
          l.Add(b.limit);
        } else if constexpr (std::is_same_v<T, KillCursorsRequest>) {
          for (uint64_t id : b.ids) l.Add(id);
        }
      },
      body);
  return l.out + "}";
}

namespace {

// What a find's text starts with: its collection (the whole namespace for
// admin and system collections) and a dot. Each thread keeps those of the
// namespaces it has seen lately, each with a serial number of its own that
// is never given again on the thread (so that a text kept by shape can note
// the prefix it last came with).
struct Prefix {
  std::string text;
  uint64_t serial = 0;
};

const Prefix& FindPrefix(std::string_view nsv, std::string_view database, size_t dot) {
  constexpr size_t kKept = 256;
  thread_local containers::StringTable<Prefix> prefixes;
  thread_local uint64_t serials = 0;
  if (const Prefix* kept = prefixes.Find(nsv)) return *kept;
  std::string_view second;
  if (dot != std::string_view::npos) {
    second = nsv.substr(dot + 1);
    second = second.substr(0, second.find('.'));
  }
  bool whole = LowerEquals(database, "admin") ||
               (dot != std::string_view::npos && LowerEquals(second, "system"));
  Prefix prefix;
  appendDigestString(prefix.text, whole ? nsv : nsv.substr(nsv.rfind('.') + 1));
  prefix.text += '.';
  prefix.serial = ++serials;
  if (prefixes.size() >= kKept) prefixes.clear();
  return prefixes.Put(nsv, std::move(prefix));
}

}  // namespace

namespace {

// The first element's name in lower case, without a leading '_' (as the
// command table is keyed), in buf; "" when longer than the buffer.
std::string_view LowerName(std::string_view name, std::array<char, 32>& buf) {
  if (!name.empty() && name[0] == '_') name.remove_prefix(1);
  if (name.size() > buf.size()) return {};
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buf.data(), name.size());
}

// The user name of a SCRAM client-first message ("n,,n=<user>,r=..."),
// with "=2C" and "=3D" unescaped; "" when it is none.
std::string ScramUser(std::span<const uint8_t> payload) {
  std::string_view m(reinterpret_cast<const char*>(payload.data()), payload.size());
  // The GS2 header: channel binding flag, optional authorisation id.
  size_t c1 = m.find(',');
  if (c1 == std::string_view::npos) return "";
  size_t c2 = m.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return "";
  std::string_view bare = m.substr(c2 + 1);
  if (bare.rfind("n=", 0) != 0) return "";
  std::string_view user = bare.substr(2, bare.find(',') - 2);
  std::string out;
  for (size_t i = 0; i < user.size(); ++i) {
    if (user[i] == '=' && i + 2 < user.size() + 0 && user.substr(i, 3) == "=2C") {
      out += ',';
      i += 2;
    } else if (user[i] == '=' && user.substr(i, 3) == "=3D") {
      out += '=';
      i += 2;
    } else {
      out += user[i];
    }
  }
  return out;
}

// The payload of a saslStart document, as bytes.
bool SaslPayload(const bson::DocView& d, std::span<const uint8_t>* out) {
  bson::RawElem e;
  if (!d.Find("payload", &e)) return false;
  if (e.Kind == bson::Kind::kBinary) {
    uint32_t n = static_cast<uint32_t>(capture::ReadNumber_int32_le(e.Val.data()));
    size_t at = 5;
    if (e.Val[4] == 0x02 && n >= 4) {  // the old binary subtype repeats the length
      n -= 4;
      at += 4;
    }
    *out = e.Val.subspan(at, std::min<size_t>(n, e.Val.size() - at));
    return true;
  }
  if (e.Kind == bson::Kind::kString) {
    auto s = bson::RawString(e.Val);
    *out = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return true;
  }
  return false;
}

std::string StringField(const bson::DocView& d, std::string_view name) {
  bson::RawElem e;
  if (d.Find(name, &e) && e.Kind == bson::Kind::kString) {
    return std::string(TrimSpaceView(bson::RawString(e.Val)));
  }
  return "";
}

// The user a speculative authentication inside a handshake names.
std::string SpeculativeUser(const bson::RawElem& spec) {
  if (spec.Kind != bson::Kind::kDocument) return "";
  bson::DocView d = bson::DocView::Nested(spec);
  bson::RawElem first;
  if (!d.First(&first)) return "";
  std::array<char, 32> buf;
  std::string_view name = LowerName(first.Name, buf);
  if (name == "saslstart") {
    std::span<const uint8_t> payload;
    return SaslPayload(d, &payload) ? ScramUser(payload) : "";
  }
  if (name == "authenticate") return StringField(d, "user");
  return "";
}

// "name (driver version)", "name" or "(driver version)" from a handshake's
// client document, or "".
std::string HandshakeApplication(const bson::DocView& doc) {
  bson::RawElem client, part, v;
  if (!doc.Find("client", &client) || client.Kind != bson::Kind::kDocument) return {};
  auto text = [&](const char* section, const char* field) {
    std::string out;
    if (bson::DocView::Nested(client).Find(section, &part) && part.Kind == bson::Kind::kDocument &&
        bson::DocView::Nested(part).Find(field, &v) && v.Kind == bson::Kind::kString) {
      out.assign(bson::RawString(v.Val));
    }
    return out;
  };
  std::string out = text("application", "name");
  const std::string driver = text("driver", "name"), version = text("driver", "version");
  if (!driver.empty()) {
    out += out.empty() ? "(" : " (";
    out += driver;
    if (!version.empty()) out += " " + version;
    out += ")";
  }
  return out;
}

// What the command table's parse leaves to the command itself: the method
// of a document it could not render, the cursors of getMore and
// killCursors, the user of an authentication; and the exchanges whose
// documents hold credentials, which keep no raw text.
void CommandExtras(const DecoderSettings& s, const bson::DocView& doc, QueryRequest& out) {
  bson::RawElem first;
  if (!doc.First(&first)) return;
  std::array<char, 32> buf;
  const std::string_view name = LowerName(first.Name, buf);
  if (out.method.empty()) out.method.assign(name);
  bool secret = false;
  switch (name.size()) {
    case 7:  // getmore
      if (name == "getmore") {
        int64_t id = 0;
        if (bson::RawInt64(first, &id)) out.cursorId = static_cast<uint64_t>(id);
        out.collection = StringField(doc, "collection");
      }
      break;
    case 11:  // killcursors
      if (name == "killcursors") {
        bson::RawElem list;
        if (doc.Find("cursors", &list) && list.Kind == bson::Kind::kArray) {
          bson::DocView::Nested(list).ForEach([&](const bson::RawElem& e) {
            int64_t id = 0;
            if (bson::RawInt64(e, &id)) out.cursorIds.push_back(static_cast<uint64_t>(id));
          });
        }
      }
      break;
    case 9:  // saslstart
      if (name == "saslstart") {
        std::span<const uint8_t> payload;
        if (SaslPayload(doc, &payload)) out.extracted = ScramUser(payload);
        secret = true;
      }
      break;
    case 5:  // hello
    case 8:  // ismaster
      if (name == "hello" || name == "ismaster") {
        if (s.keepClientApplication) out.application = HandshakeApplication(doc);
        bson::RawElem spec;
        if (doc.Find("speculativeAuthenticate", &spec)) {
          out.extracted = SpeculativeUser(spec);
          secret = true;
        }
      }
      break;
    default:
      break;
  }
  // (copydb's key is made of the source's password and nonce.)
  if (name == "saslcontinue" || name == "authenticate" || name == "getnonce" || name == "copydb" ||
      name == "copydbgetnonce" || name == "copydbsaslstart" || name == "createuser" ||
      name == "updateuser") {
    secret = true;
  }
  if (secret) {
    out.raw.clear();
    out.secret = true;
  }
}

// The ids of find texts by the serials of the shape and the prefix they
// were made of (a find's text is its prefix and its shape's text), in an
// open-addressed table. It starts at 1,024 slots and doubles while more
// than half are in use, up to 32,768 (768 KB); at that size it is emptied
// once three quarters are in use. A thread that sees thousands of families
// then keeps the ids of all of them instead of hashing their texts again
// (a table that replaced pairs kept losing, in a round of families, the
// ones about to come back), and one that sees a few stays small. Pairs of
// serials a thread's shape cache no longer gives stay until it is emptied.
class FindIds {
 public:
  FindIds() : slots_(size_t{1} << kFirstBits) {}

  uint64_t IdOf(uint64_t shape, uint64_t prefix, std::string_view text) {
    const size_t i = SlotOf(shape, prefix);
    const Slot& s = slots_[i];
    if (s.shape == shape && s.prefix == prefix) return s.id;
    return Miss(i, shape, prefix, text);
  }

 private:
  static constexpr int kFirstBits = 10, kMaxBits = 15;
  struct Slot {
    uint64_t shape = 0, prefix = 0;  // serials (0: empty)
    uint64_t id = 0;
  };

  size_t Mask() const { return slots_.size() - 1; }
  size_t SlotOf(uint64_t shape, uint64_t prefix) const {
    const uint64_t mixed = shape * 0x9E3779B97F4A7C15u ^ prefix * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<size_t>(mixed >> (64 - bits_));
  }
  // Probes on from the pair's home slot i, which holds another pair or none.
  [[gnu::noinline]] uint64_t Miss(size_t i, uint64_t shape, uint64_t prefix,
                                  std::string_view text) {
    while (slots_[i].shape != 0) {
      if (slots_[i].shape == shape && slots_[i].prefix == prefix) return slots_[i].id;
      i = (i + 1) & Mask();
    }
    const uint64_t id = IDFromString(text);
    // More than half in use (three quarters at the largest size).
    if (used_ + 1 > slots_.size() / 4 * (bits_ < kMaxBits ? 2 : 3)) {
      if (bits_ < kMaxBits) {
        Grow();
      } else {
        slots_.assign(slots_.size(), Slot{});
        used_ = 0;
      }
      i = FreeSlot(shape, prefix);
    }
    slots_[i] = {shape, prefix, id};
    ++used_;
    return id;
  }
  void Grow() {
    std::vector<Slot> old(size_t{1} << (bits_ + 1));
    old.swap(slots_);
    ++bits_;
    for (const Slot& s : old) {
      if (s.shape != 0) slots_[FreeSlot(s.shape, s.prefix)] = s;
    }
  }
  // The first free slot from the pair's home on (the table is never full).
  size_t FreeSlot(uint64_t shape, uint64_t prefix) const {
    size_t i = SlotOf(shape, prefix);
    while (slots_[i].shape != 0) i = (i + 1) & Mask();
    return i;
  }

  std::vector<Slot> slots_;
  int bits_ = kFirstBits;
  size_t used_ = 0;
};

// The request of a checked query or command document and its text (and,
// for OP_QUERY, the return-fields selector after it, in rest) on a
// namespace.
void RequestOf(const DecoderSettings& s, std::string_view nsv, bool itsAfind,
               const bson::DocView& doc, const QueryTextView& view, std::span<const uint8_t> rest,
               bool selector, MessageBody* body, Refusal* why) {
  const QueryText& q = *view.parts;
  QueryRequest& out = Reuse<QueryRequest>(*body);
  if (s.maxRawTextLength == 0 || static_cast<int64_t>(view.length) <= s.maxRawTextLength) {
    out.raw.assign(reinterpret_cast<const char*>(rest.data()), view.length);
  }
  size_t dot = nsv.find('.');
  std::string_view database = nsv.substr(0, dot);
  out.database.assign(database);
  // (The request was just cleared: parts a find does not have are left
  // alone, not assigned empty.)
  if (!q.collection.empty()) out.collection.assign(q.collection);
  if (!q.command.empty()) out.method.assign(q.command);
  if (!q.args.empty()) out.extracted.assign(q.args);
  const Prefix* prefix = nullptr;
  if (itsAfind) {
    prefix = &FindPrefix(nsv, database, dot);
    out.text.assign(prefix->text);
    out.text += q.text;
  } else {
    out.text.assign(q.text);
    out.textId = q.textId;
    out.command = true;
    CommandExtras(s, doc, out);
  }
  if (selector && rest.size() - view.length > 4) {
    auto [list, len] = getDocument(rest.subspan(view.length), SortLists(s));
    if (len == 0)
      return why->Set(Malformed::kDocument,
                      fmt::format("cannot parse returnFieldsSelector [{}]", list));
    out.selector.assign(list);
  }
  // A find's id is that of its whole text, which the text kept for its
  // shape and its prefix decide: each thread notes the ids of the pairs it
  // has seen lately, by their serials (a selector joins the digest: its id
  // is found later).
  if (prefix && out.selector.empty() && q.shapeSerial != 0) {
    // Allocated by the threads that decode finds only (not in every
    // thread's own storage).
    thread_local FindIds ids;
    out.textId = ids.IdOf(q.shapeSerial, prefix->serial, out.text);
  }
}

// The same for the document at the start of rest, checked here unless the
// caller has.
void QueryRequestOf(const DecoderSettings& s, std::string_view nsv, std::span<const uint8_t> rest,
                    bool selector, MessageBody* body, Refusal* why,
                    const bson::DocView* checked = nullptr) {
  const bool itsAfind = !nsv.ends_with(".$cmd");
  bson::DocView doc;
  QueryTextView view;
  if (checked) {
    doc = *checked;
    view = getQueryView(doc, itsAfind, s.digest);
  } else if (!checkQueryView(rest, itsAfind, s.digest, &doc, &view)) {
    return why->Set(Malformed::kDocument, "cannot parse query [corrupt query]");
  }
  RequestOf(s, nsv, itsAfind, doc, view, rest, selector, body, why);
}

}  // namespace

static void DecodeQuery(const DecoderSettings& s, std::span<const uint8_t> p, MessageBody* out,
                        Refusal* why) {
  Cur c{p};
  int32_t flags;
  if (!c.I32(&flags)) return Eof(why);
  if (BadFlags(flags, 0xFFFFFF01, why)) return;
  std::string_view nsv;
  if (!c.CStrView(&nsv)) return Eof(why);
  if (c.Left() < 12) return Eof(why);
  int32_t skip, ret;
  c.I32(&skip);
  c.I32(&ret);
  if (skip < 0) return why->Set(Malformed::kNegative, fmt::format("numberToSkip={} < 0", skip));
  QueryRequestOf(s, nsv, c.Rest(), true, out, why);
  if (auto* q = std::get_if<QueryRequest>(out)) q->exhaust = flags & 0x40;
}

void CommandRequest(const DecoderSettings& s, std::string_view database, const bson::DocView& doc,
                    MessageBody* out, Refusal* why) {
  thread_local std::string ns;
  ns.assign(database);
  ns += ".$cmd";
  QueryRequestOf(s, ns, doc.Bytes(), false, out, why, &doc);
}

void OpMsgBody(const DecoderSettings& s, const OpMsg& msg, bool isRequest, MessageBody* out,
               Refusal* why) {
  if (!isRequest) return CommandReply(msg.body, out, why);
  // Sequences are folded into a checked body only.
  bson::DocView doc;
  if (!msg.sequences.empty() && !bson::DocView::Make(msg.body, &doc)) {
    return why->Set(Malformed::kDocument, "cannot parse query [corrupt query]");
  }
  // The document is checked, its text found and its $db read in one walk.
  QueryTextView view;
  bson::RawElem db;
  bool hasDb = false;
  if (!checkQueryView(FoldSequences(msg), false, s.digest, &doc, &view, "$db", &db, &hasDb)) {
    return why->Set(Malformed::kDocument, "cannot parse query [corrupt query]");
  }
  std::string_view database;
  if (hasDb && db.Kind == bson::Kind::kString) {
    database = bson::RawString(db.Val);
  }
  thread_local std::string ns;
  ns.assign(database);
  ns += ".$cmd";
  RequestOf(s, ns, false, doc, view, doc.Bytes(), false, out, why);
}

std::span<const uint8_t> FoldSequences(const OpMsg& msg) {
  if (msg.sequences.empty()) return msg.body;
  thread_local std::vector<uint8_t> buf;
  auto body = msg.body;
  buf.assign(body.begin(), body.end() - 1);  // without its final 0
  auto put32 = [](std::vector<uint8_t>& b, size_t at, size_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  char index[24];
  for (const DocSequence& s : msg.sequences) {
    buf.push_back(static_cast<uint8_t>(bson::Kind::kArray));
    buf.insert(buf.end(), s.identifier.begin(), s.identifier.end());
    buf.push_back(0);
    const size_t arrayAt = buf.size();
    buf.resize(buf.size() + 4);
    size_t i = 0, at = 0;
    while (at < s.documents.size()) {
      const uint8_t* d = s.documents.data() + at;
      const size_t len = static_cast<uint32_t>(capture::ReadNumber_int32_le(d));
      buf.push_back(static_cast<uint8_t>(bson::Kind::kDocument));
      auto [end, ec] = std::to_chars(index, index + sizeof index, i++);
      (void)ec;
      buf.insert(buf.end(), index, end);
      buf.push_back(0);
      buf.insert(buf.end(), d, d + len);
      at += len;
    }
    buf.push_back(0);
    put32(buf, arrayAt, buf.size() - arrayAt);
  }
  buf.push_back(0);
  put32(buf, 0, buf.size());
  return buf;
}

static void DecodeGetMore(std::span<const uint8_t> p, MessageBody* out, Refusal* why) {
  Cur c{p};
  int32_t zero;
  if (!c.I32(&zero)) return Eof(why);
  std::string_view ns;
  if (!c.CStrView(&ns)) return Eof(why);
  if (c.Left() < 12) return Eof(why);
  if (c.Left() > 12)
    return why->Set(Malformed::kTrailing,
                    fmt::format("{} extra bytes after packet end", c.Left() - 12));
  int32_t ret;
  c.I32(&ret);
  auto& g = Reuse<GetMoreRequest>(*out);
  appendDigestString(g.ns, ns);
  c.U64(&g.cursorId);
}

static void DecodeUpdate(const DecoderSettings& s, std::span<const uint8_t> p, MessageBody* out,
                         Refusal* why) {
  Cur c{p};
  if (BadZero(c, why)) return;
  std::string_view ns;
  if (!c.CStrView(&ns)) return Eof(why);
  if (c.Left() < 12) return Eof(why);
  int32_t flags;
  c.I32(&flags);
  if (BadFlags(flags, 0xFFFFFFFC, why)) return;
  auto [sel, slen] = getDocument(c.Rest(), SortLists(s));
  if (slen == 0)
    return why->Set(Malformed::kDocument, fmt::format("cannot parse selector [{}]", sel));
  c.i += slen;
  std::string upd = "[?]";
  if (s.digest.strip != StripAggressive) {
    auto [u, ulen] = getDocument(c.Rest(), SortLists(s));
    if (ulen == 0)
      return why->Set(Malformed::kDocument, fmt::format("cannot parse update [{}]", u));
    upd = std::move(u);
  }
  auto& u = Reuse<UpdateRequest>(*out);
  appendDigestString(u.ns, ns);
  u.selector = std::move(sel);
  u.update = std::move(upd);
}

static void DecodeInsert(std::span<const uint8_t> p, MessageBody* out, Refusal* why) {
  Cur c{p};
  int32_t flags;
  if (!c.I32(&flags)) return Eof(why);
  if (BadFlags(flags, 0xFFFFFFFE, why)) return;
  std::string_view ns;
  if (!c.CStrView(&ns)) return Eof(why);
  auto& i = Reuse<InsertRequest>(*out);
  appendDigestString(i.ns, ns);
  // Its documents, by their lengths (at least one: a message cut short
  // still held one).
  uint64_t n = 0;
  for (auto rest = c.Rest(); rest.size() >= 5;) {
    const int32_t len = capture::ReadNumber_int32_le(rest.data());
    if (len < 5 || static_cast<size_t>(len) > rest.size()) break;
    ++n;
    rest = rest.subspan(static_cast<size_t>(len));
  }
  i.documents = n > 0 ? n : 1;
}

static void DecodeDelete(const DecoderSettings& s, std::span<const uint8_t> p, MessageBody* out,
                         Refusal* why) {
  Cur c{p};
  if (BadZero(c, why)) return;
  std::string_view ns;
  if (!c.CStrView(&ns)) return Eof(why);
  if (c.Left() < 8) return Eof(why);
  int32_t flags;
  c.I32(&flags);
  if (BadFlags(flags, 0xFFFFFFFE, why)) return;
  auto [sel, slen] = getDocument(c.Rest(), SortLists(s));
  if (slen == 0)
    return why->Set(Malformed::kDocument, fmt::format("cannot parse document [{}]", sel));
  auto& d = Reuse<DeleteRequest>(*out);
  appendDigestString(d.ns, ns);
  d.selector = std::move(sel);
  d.limit = (flags & 1) ? "1" : "";
}

static void DecodeKillCursors(std::span<const uint8_t> p, MessageBody* out, Refusal* why) {
  Cur c{p};
  if (BadZero(c, why)) return;
  int32_t n;
  if (!c.I32(&n)) return Eof(why);
  if (n < 0 || c.Left() != static_cast<size_t>(n) * 8) {
    return why->Set(Malformed::kCursorCount,
                    fmt::format("numberOfCursorIDs={} and {} bytes follow", n, c.Left()));
  }
  auto& k = Reuse<KillCursorsRequest>(*out);
  for (int32_t i = 0; i < n; ++i) {
    uint64_t id = 0;
    c.U64(&id);
    k.ids.push_back(id);
  }
}

using bson::NameIs;

namespace {

// The first element of that name in a walk, checked as far as it reads.
bool FindIn(std::span<const uint8_t> doc, std::string_view name, bson::RawElem* out) {
  bson::Iter it;
  if (!bson::Iter::Init(doc, &it)) return false;
  while (it.Next(out)) {
    if (out->Name == name) return true;
  }
  return false;
}

// A code as the events carry it: an integer in decimal, a string as it is.
std::string CodeText(std::span<const uint8_t> doc) {
  bson::RawElem code;
  if (!FindIn(doc, "code", &code)) return "NOCODE";
  int64_t v = 0;
  if (bson::RawInt64(code, &v)) return std::to_string(v);
  if (code.Kind == bson::Kind::kString) return std::string(bson::RawString(code.Val));
  return "UNK";
}

}  // namespace

bool SummariseReply(std::span<const uint8_t> doc, ReplyOutcome& out) {
  // Only the fields read here are checked: a reply's batch of documents
  // is counted, never walked.
  std::optional<bson::RawElem> errmsg;
  bool lastError = false;  // getlasterror's err is set
  int64_t n = -1, nModified = -1, lastN = -1;
  bool writeErrors = false;
  bool failed = false;  // ok: 0
  std::optional<bson::RawElem> code;
  bson::Iter top;
  if (!bson::Iter::Init(doc, &top)) return false;
  bson::RawElem e;
  bool corrupt = false;
  // The lengths and first letters of the names read below: the others (a
  // query's own fields, in the usual reply) are passed over without a
  // comparison.
  static constexpr std::string_view kRead[] = {"errmsg",      "ok",
                                               "code",        "codeName",
                                               "cursor",      "n",
                                               "nModified",   "lastErrorObject",
                                               "writeErrors", "writeConcernError",
                                               "done",        "speculativeAuthenticate",
                                               "err",         "nInserted",
                                               "upserted",    "wnote",
                                               "jnote"};
  // By length, the first letters of the names of that length.
  static constexpr std::array<uint32_t, 32> kReadFirst = [] {
    std::array<uint32_t, 32> m{};
    for (std::string_view n : kRead) m[n.size()] |= uint32_t{1} << (n[0] - 'a');
    return m;
  }();
  while (top.Next(&e)) {
    const std::string_view name = e.Name;
    if (name.empty() || name.size() >= 32) continue;
    const unsigned first = static_cast<unsigned char>(name[0]) - 'a';
    if (first >= 26 || !(kReadFirst[name.size()] >> first & 1)) continue;
    if (NameIs(name, "errmsg")) {
      errmsg = e;
    } else if (NameIs(name, "ok")) {
      int64_t v = 1;
      if (e.Kind == bson::Kind::kBool) {
        failed = e.Val[0] == 0;
      } else if (bson::RawInt64(e, &v)) {
        failed = v == 0;
      }
    } else if (NameIs(name, "code")) {
      code = e;
    } else if (NameIs(name, "codeName") && e.Kind == bson::Kind::kString) {
      out.codeName.assign(bson::RawString(e.Val));
    } else if (NameIs(name, "cursor") && e.Kind == bson::Kind::kDocument) {
      bson::Iter c;
      bson::RawElem f;
      if (!bson::Iter::Open(e, &c)) corrupt = true;
      while (c.Next(&f)) {
        int64_t id = 0;
        if (NameIs(f.Name, "id") && bson::RawInt64(f, &id)) {
          out.hasDocCursor = true;
          out.docCursorId = static_cast<uint64_t>(id);
        } else if ((NameIs(f.Name, "firstBatch") || NameIs(f.Name, "nextBatch")) &&
                   f.Kind == bson::Kind::kArray) {
          bson::Iter batch;
          bson::RawElem d;
          int64_t count = 0;
          if (!bson::Iter::Open(f, &batch)) corrupt = true;
          while (batch.Next(&d)) ++count;
          corrupt = corrupt || batch.Corrupt();
          out.batchRows = count;
        }
      }
      corrupt = corrupt || c.Corrupt();
    } else if (NameIs(name, "n")) {
      bson::RawInt64(e, &n);
    } else if (NameIs(name, "nModified")) {
      bson::RawInt64(e, &nModified);
    } else if (NameIs(name, "lastErrorObject") && e.Kind == bson::Kind::kDocument) {
      bson::RawElem f;
      if (FindIn(e.Val, "n", &f)) bson::RawInt64(f, &lastN);
    } else if (NameIs(name, "writeErrors") && e.Kind == bson::Kind::kArray) {
      bson::Iter list;
      bson::RawElem w;
      if (!bson::Iter::Open(e, &list)) corrupt = true;
      while (list.Next(&w)) {
        if (!writeErrors && w.Kind == bson::Kind::kDocument) {
          out.writeFailure = CodeText(w.Val);
          writeErrors = true;
        } else {
          ++out.extraWarnings;
        }
      }
      corrupt = corrupt || list.Corrupt();
    } else if (NameIs(name, "writeConcernError") && e.Kind == bson::Kind::kDocument) {
      if (out.writeFailure.empty() && !writeErrors) {
        out.writeFailure = CodeText(e.Val);
      } else {
        ++out.extraWarnings;
      }
    } else if (NameIs(name, "err")) {
      lastError = e.Kind != bson::Kind::kNull;
    } else if (NameIs(name, "nInserted")) {
      bson::RawInt64(e, &out.inserted);
    } else if (NameIs(name, "upserted")) {
      out.upserted = e.Kind != bson::Kind::kNull;
    } else if ((NameIs(name, "wnote") || NameIs(name, "jnote")) && e.Kind == bson::Kind::kString) {
      ++out.notes;
    } else if (NameIs(name, "done") && e.Kind == bson::Kind::kBool) {
      out.authDone = e.Val[0] != 0;
    } else if (NameIs(name, "speculativeAuthenticate") && e.Kind == bson::Kind::kDocument) {
      bson::RawElem f;
      out.speculative = FindIn(e.Val, "conversationId", &f) ? ReplyOutcome::Speculative::kUnderWay
                                                            : ReplyOutcome::Speculative::kComplete;
    }
  }
  if (corrupt || top.Corrupt()) return false;
  if (errmsg && errmsg->Kind != bson::Kind::kNull) {
    if (errmsg->Kind == bson::Kind::kString) {
      out.errmsg.assign(bson::RawString(errmsg->Val));
    } else {
      // The type's name comes from decoding the document (which checks it).
      bool ok;
      auto [d, len] = getBSON(doc, &ok);
      const bson::Value* v = ok ? bson::Last(d, "errmsg") : nullptr;
      out.errmsg = v ? "UNK-" + v->TypeName() : "UNK";
    }
  }
  auto codeText = [&] {
    int64_t v = 0;
    if (!code) return std::string("NOCODE");
    if (bson::RawInt64(*code, &v)) return std::to_string(v);
    if (code->Kind == bson::Kind::kString) return std::string(bson::RawString(code->Val));
    return std::string("UNK");
  };
  if (failed) {
    out.commandFailure = codeText();
  } else if (lastError) {
    out.lastError = codeText();
  } else {
    out.codeName.clear();
  }
  out.writtenRows = n >= 0 ? n : nModified >= 0 ? nModified : lastN;
  return true;
}

static void DecodeReply(std::span<const uint8_t> p, bool truncated, MessageBody* out,
                        Refusal* why) {
  Cur c{p};
  int32_t flags, from, returned;
  uint64_t cursor = 0;
  if (!c.I32(&flags)) return Eof(why);
  if (BadFlags(flags, 0xFFFFFFF0, why)) return;
  if (!c.U64(&cursor) || !c.I32(&from) || !c.I32(&returned)) return Eof(why);
  if (flags & 0x3) cursor = 0;
  if (from < 0) return why->Set(Malformed::kNegative, fmt::format("startingFrom={} < 0", from));
  if (returned < 0)
    return why->Set(Malformed::kNegative, fmt::format("numberReturned={} < 0", returned));
  ReplyOutcome& r = Reuse<ReplyOutcome>(*out);
  if (flags & 0x2) {
    bool ok = false;
    bson::D d;
    if (!truncated) std::tie(d, std::ignore) = getBSON(c.Rest(), &ok);
    if (!ok) {
      r.failure = "UNK";
    } else {
      const bson::Value* code = bson::Last(d, "code");
      if (!code || code->IsNull()) {
        r.failure = "NOCODE";
      } else if (auto s = code->As<std::string>()) {
        r.failure = *s;
      } else if (auto i = code->As<bson::Int32>()) {
        r.failure = std::to_string(i->v);
      } else {
        r.failure = "UNK-" + code->TypeName();
      }
    }
    returned = 0;
  }
  if (!(flags & 0x2) && returned == 1 && !truncated && !SummariseReply(c.Rest(), r)) {
    // An undecodable document says nothing.
    const std::string failure = std::move(r.failure);
    r.Clear();
    r.failure = failure;
  }
  r.returned = static_cast<uint64_t>(returned);
  r.cursorId = cursor;
}

void CommandReply(std::span<const uint8_t> doc, MessageBody* out, Refusal* why) {
  ReplyOutcome& r = Reuse<ReplyOutcome>(*out);
  r.returned = 1;
  if (!SummariseReply(doc, r)) why->Set(Malformed::kDocument, "corrupt reply document");
}

Decoded DecodeLegacyBody(const DecoderSettings& s, OpCode op, std::span<const uint8_t> payload,
                         bool truncated, MessageBody* out, Refusal* why) {
  switch (op) {
    case OpCode::kReply:
      DecodeReply(payload, truncated, out, why);
      break;
    case OpCode::kQuery:
      DecodeQuery(s, payload, out, why);
      break;
    case OpCode::kGetMore:
      DecodeGetMore(payload, out, why);
      break;
    case OpCode::kUpdate:
      DecodeUpdate(s, payload, out, why);
      break;
    case OpCode::kInsert:
      DecodeInsert(payload, out, why);
      break;
    case OpCode::kDelete:
      DecodeDelete(s, payload, out, why);
      break;
    case OpCode::kKillCursors:
      DecodeKillCursors(payload, out, why);
      break;
    case OpCode::kLegacyMsg:
    case OpCode::kGetByOid:
      out->emplace<std::monostate>();
      break;
    case OpCode::kCommand:
    case OpCode::kCommandReply:
    case OpCode::kCompressed:
    case OpCode::kMsg:
    default:
      why->Set(Malformed::kOpCode,
               fmt::format("opcode {} has no legacy body", static_cast<int32_t>(op)));
      break;
  }
  if (*why) return Decoded::Bad(why->reason);
  return Decoded::Done(payload.size());
}

}  // namespace qv::mongo
