#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "bson/bson.h"
#include "capture/packet.h"
#include "containers/string_table.h"
#include "core/text.h"
#include "mongo/digest.h"
#include "mongo/settings.h"
#include "mongo/wire.h"

namespace qv::mongo {

namespace {

using Args = std::vector<std::string>;

// A bounded cursor over a payload.
struct Cur {
  std::span<const uint8_t> b;
  size_t i = 0;
  size_t Left() const { return b.size() - i; }
  bool I32(int32_t* v) {
    if (Left() < 4) return false;
    *v = capture::ReadNumber_int32_le(b.data() + i);
    i += 4;
    return true;
  }
  bool U64(uint64_t* v) {
    if (Left() < 8) return false;
    *v = capture::ReadNumber_uint64_le(b.data() + i);
    i += 8;
    return true;
  }
  // The C string at the cursor, in place.
  bool CStrView(std::string_view* s) {
    const uint8_t* from = b.data() + i;
    const void* z = std::memchr(from, 0, Left());
    if (!z) return false;
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - from);
    *s = std::string_view(reinterpret_cast<const char*>(from), n);
    i += n + 1;
    return true;
  }
  bool CStr(std::string* s) {
    Error err;
    auto slice = capture::GetCSlice(b.subspan(i), &err);
    if (err) return false;
    s->assign(slice.begin(), slice.end());
    i += slice.size() + 1;
    return true;
  }
  std::span<const uint8_t> Rest() const { return b.subspan(i); }
};

Args Fail(Error* err, std::string text) {
  *err = Error(std::move(text));
  return {};
}
Args Eof(Error* err) {
  *err = capture::ErrEOF();
  return {};
}

bool BadFlags(int32_t flags, uint32_t forbidden, Error* err) {
  if (static_cast<uint32_t>(flags) & forbidden) {
    *err = Error(fmt::format("unknown bits set in flag={:04x}", static_cast<uint32_t>(flags)));
    return true;
  }
  return false;
}

bool BadZero(Cur& c, Error* err) {
  int32_t zero;
  if (!c.I32(&zero)) {
    *err = capture::ErrEOF();
    return true;
  }
  if (zero != 0) {
    *err = Error(fmt::format("ZERO reserved field must be 0, but is {}", zero));
    return true;
  }
  return false;
}

bool SortLists() { return DigestSortLevel >= SortPolite; }

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Spare lists by length (replies take 4 strings, queries 7).
thread_local std::array<Args, 8> spareArgs;

}  // namespace

Args TakeArgs(size_t n) {
  Args a;
  if (n < spareArgs.size()) a = std::move(spareArgs[n]);
  a.resize(n);
  for (auto& s : a) s.clear();
  return a;
}

void GiveBackArgs(Args&& args) {
  if (args.size() < spareArgs.size()) spareArgs[args.size()] = std::move(args);
}

Args validator_dummy(std::span<const uint8_t>, bool, Error*) { return {}; }

namespace {

// What a find's text starts with: its collection (the whole namespace for
// admin and system collections) and a dot. Each thread keeps those of the
// namespaces it has seen lately.
const std::string& FindPrefix(std::string_view nsv, std::string_view database, size_t dot) {
  constexpr size_t kKept = 256;
  thread_local containers::StringTable<std::string> prefixes;
  if (const std::string* kept = prefixes.Find(nsv)) return *kept;
  std::string_view second;
  if (dot != std::string_view::npos) {
    second = nsv.substr(dot + 1);
    second = second.substr(0, second.find('.'));
  }
  bool whole = LowerEquals(database, "admin") ||
               (dot != std::string_view::npos && LowerEquals(second, "system"));
  std::string prefix;
  appendDigestString(prefix, whole ? nsv : nsv.substr(nsv.rfind('.') + 1));
  prefix += '.';
  if (prefixes.size() >= kKept) prefixes.clear();
  return prefixes.Put(nsv, std::move(prefix));
}

}  // namespace

Args validator_OP_QUERY(std::span<const uint8_t> p, bool, Error* err) {
  Cur c{p};
  int32_t flags;
  if (!c.I32(&flags)) return Eof(err);
  if (BadFlags(flags, 0xFFFFFF01, err)) return {};
  std::string_view nsv;
  if (!c.CStrView(&nsv)) return Eof(err);
  if (c.Left() < 12) return Eof(err);
  int32_t skip, ret;
  c.I32(&skip);
  c.I32(&ret);
  if (skip < 0) return Fail(err, fmt::format("numberToSkip={} < 0", skip));
  bool itsAfind = !(nsv.size() >= 5 && nsv.compare(nsv.size() - 5, 5, ".$cmd") == 0);
  const QueryTextView view = getQueryView(c.Rest(), itsAfind);
  const QueryText& q = *view.parts;
  if (view.length == 0) return Fail(err, fmt::format("cannot parse query [{}]", q.text));
  Args out = TakeArgs(7);
  if (static_cast<int64_t>(view.length) <= MaxSampleLength) {
    out[6].assign(reinterpret_cast<const char*>(c.Rest().data()), view.length);
  }
  size_t dot = nsv.find('.');
  std::string_view database = nsv.substr(0, dot);
  out[0].assign(database);
  out[1].assign(q.collection);
  out[2].assign(q.command);
  out[3].assign(q.args);
  if (itsAfind) {
    out[4].assign(FindPrefix(nsv, database, dot));
    out[4] += q.text;
  } else {
    out[4].assign(q.text);
  }
  c.i += view.length;
  if (c.Left() > 4) {
    auto [list, len] = getDocument(c.Rest(), SortLists());
    if (len == 0) return Fail(err, fmt::format("cannot parse returnFieldsSelector [{}]", list));
    out[5].assign(list);
  }
  return out;
}

Args validator_OP_GET_MORE(std::span<const uint8_t> p, bool, Error* err) {
  Cur c{p};
  int32_t zero;
  if (!c.I32(&zero)) return Eof(err);
  std::string ns;
  if (!c.CStr(&ns)) return Eof(err);
  if (c.Left() < 12) return Eof(err);
  if (c.Left() > 12) return Fail(err, fmt::format("{} extra bytes after packet end", c.Left() - 12));
  int32_t ret;
  uint64_t cursor = 0;
  c.I32(&ret);
  c.U64(&cursor);
  return {digestString(ns), std::to_string(cursor)};
}

Args validator_OP_UPDATE(std::span<const uint8_t> p, bool, Error* err) {
  Cur c{p};
  if (BadZero(c, err)) return {};
  std::string ns;
  if (!c.CStr(&ns)) return Eof(err);
  if (c.Left() < 12) return Eof(err);
  int32_t flags;
  c.I32(&flags);
  if (BadFlags(flags, 0xFFFFFFFC, err)) return {};
  auto [sel, slen] = getDocument(c.Rest(), SortLists());
  if (slen == 0) return Fail(err, fmt::format("cannot parse selector [{}]", sel));
  c.i += slen;
  std::string upd = "[?]";
  if (DigestStripLevel != StripAggressive) {
    auto [u, ulen] = getDocument(c.Rest(), SortLists());
    if (ulen == 0) return Fail(err, fmt::format("cannot parse update [{}]", u));
    upd = u;
  }
  return {digestString(ns), sel, upd};
}

Args validator_OP_INSERT(std::span<const uint8_t> p, bool, Error* err) {
  Cur c{p};
  int32_t flags;
  if (!c.I32(&flags)) return Eof(err);
  if (BadFlags(flags, 0xFFFFFFFE, err)) return {};
  std::string ns;
  if (!c.CStr(&ns)) return Eof(err);
  return {digestString(ns), "1"};
}

Args validator_OP_DELETE(std::span<const uint8_t> p, bool, Error* err) {
  Cur c{p};
  if (BadZero(c, err)) return {};
  std::string ns;
  if (!c.CStr(&ns)) return Eof(err);
  if (c.Left() < 8) return Eof(err);
  int32_t flags;
  c.I32(&flags);
  if (BadFlags(flags, 0xFFFFFFFE, err)) return {};
  std::string limit = (flags & 1) ? "1" : "";
  auto [sel, slen] = getDocument(c.Rest(), SortLists());
  if (slen == 0) return Fail(err, fmt::format("cannot parse document [{}]", sel));
  return {digestString(ns), sel, limit};
}

Args validator_OP_KILL_CURSORS(std::span<const uint8_t> p, bool, Error* err) {
  Cur c{p};
  if (BadZero(c, err)) return {};
  int32_t n;
  if (!c.I32(&n)) return Eof(err);
  if (n < 0 || c.Left() != static_cast<size_t>(n) * 8) {
    return Fail(err, fmt::format("numberOfCursorIDs={} and {} bytes follow", n, c.Left()));
  }
  Args out;
  for (int32_t k = 0; k < n; ++k) {
    uint64_t id = 0;
    c.U64(&id);
    out.push_back(std::to_string(id));
  }
  return out;
}

Args validator_OP_REPLY(std::span<const uint8_t> p, bool truncated, Error* err) {
  Cur c{p};
  int32_t flags, from, returned;
  uint64_t cursor = 0;
  if (!c.I32(&flags)) return Eof(err);
  if (BadFlags(flags, 0xFFFFFFF0, err)) return {};
  if (!c.U64(&cursor) || !c.I32(&from) || !c.I32(&returned)) return Eof(err);
  if (flags & 0x3) cursor = 0;
  if (from < 0) return Fail(err, fmt::format("startingFrom={} < 0", from));
  if (returned < 0) return Fail(err, fmt::format("numberReturned={} < 0", returned));
  std::string failure, warning;
  if (flags & 0x2) {
    bool ok = false;
    bson::D d;
    if (!truncated) std::tie(d, std::ignore) = getBSON(c.Rest(), &ok);
    if (!ok) {
      failure = "UNK";
    } else {
      const bson::Value* code = bson::Last(d, "code");
      if (!code || code->IsNull()) {
        failure = "NOCODE";
      } else if (auto s = code->As<std::string>()) {
        failure = *s;
      } else if (auto i = code->As<bson::Int32>()) {
        failure = std::to_string(i->v);
      } else {
        failure = "UNK-" + code->TypeName();
      }
    }
    returned = 0;
  } else if (returned == 1 && !truncated) {
    // Read in place: only the last "errmsg" matters.
    auto rest = c.Rest();
    int64_t l = rest.size() < 4 ? 0 : capture::ReadNumber_int32_le(rest.data());
    if (l >= 4 && static_cast<uint64_t>(l) <= rest.size() &&
        !bson::Check(rest.subspan(0, static_cast<size_t>(l)))) {
      std::optional<bson::RawElem> errmsg;
      bson::ForEachElem(rest, [&](const bson::RawElem& e) {
        if (e.Name == "errmsg") errmsg = e;
      });
      if (errmsg && errmsg->Kind != 0x0A) {
        if (errmsg->Kind == 0x02) {
          warning = bson::RawString(errmsg->Val);
        } else {
          bool ok;
          auto [d, len] = getBSON(rest, &ok);
          warning = "UNK-" + bson::Last(d, "errmsg")->TypeName();
        }
      }
    }
  }
  Args out = TakeArgs(4);
  AppendDecimal(out[0], static_cast<uint64_t>(returned));
  out[1].assign(failure);
  out[2].assign(warning);
  AppendDecimal(out[3], cursor);
  return out;
}

}  // namespace qv::mongo
