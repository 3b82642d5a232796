#include "mongo/digest.h"

// MD5 through OpenSSL's direct functions, deprecated in 3.0 in favour of
// EVP: EVP's first use sets up the provider machinery (some millions of
// instructions at start), and each EVP digest costs more than the hash of a
// short text itself. The hash is the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "containers/string_table.h"
#include "core/text.h"
#include "log/log.h"
#include "mongo/commands.h"

namespace qv::mongo {

namespace {

bool IsSep(char c) { return c == '_' || c == '-' || c == ':' || c == '$' || c == '.'; }
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A short rendering of a document for the debug lines.
std::string DocText(const bson::D& d);
std::string ValText(const bson::Value& v) {
  if (auto s = v.As<std::string>()) return Quote(*s);
  if (auto doc = v.Doc()) return DocText(*doc);
  if (auto f = v.As<double>()) return FormatFloat(*f);
  if (auto i = v.As<bson::Int32>()) return std::to_string(i->v);
  if (auto i = v.As<int64_t>()) return std::to_string(*i);
  if (auto b = v.As<bool>()) return *b ? "true" : "false";
  if (v.IsNull()) return "<nil>";
  return v.TypeName() + "{...}";
}
std::string DocText(const bson::D& d) {
  std::string out = "bson.D{";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += ", ";
    out += "bson.DocElem{Name:" + Quote(d[i].Name) + ", Value:" + ValText(d[i].Val) + "}";
  }
  return out + "}";
}

}  // namespace

size_t skipHex(std::string_view b) {
  size_t n = 0;
  while (n < b.size() && IsHex(b[n])) ++n;
  if (n == 0) return 0;
  if (n < b.size() && IsLetter(b[n])) return 0;
  return n;
}

void appendDigestString(std::string& out, std::string_view s) {
  // Most names are plain lower-case words, which stay as they are.
  size_t plain = 0;
  while (plain < s.size() && s[plain] >= 'a' && s[plain] <= 'z') ++plain;
  if (plain == s.size()) {
    out.append(s);
    return;
  }
  // The text never grows: each byte gives at most one, a hex run one '?',
  // and the '?' that ends it takes the place of the byte that stopped it.
  const size_t base = out.size();
  out.resize(base + s.size());
  char* o = out.data();
  size_t n = base;
  bool afterSep = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (afterSep) {
      if (IsSep(c)) {
        o[n++] = c;
        ++i;
        continue;
      }
      size_t h = skipHex(s.substr(i));
      if (h > 0) {
        o[n++] = '?';
        i += h;
        afterSep = i < s.size() && IsSep(s[i]);
        continue;
      }
      afterSep = false;
    }
    if (c >= 'a' && c <= 'z') {
      o[n++] = c;
    } else if (c >= 'A' && c <= 'Z') {
      o[n++] = static_cast<char>(c - 'A' + 'a');
    } else if (IsSep(c)) {
      afterSep = !(c == '_' && n == base);
      o[n++] = c;
    } else {
      if (n == base || o[n - 1] != '?') o[n++] = '?';
      break;
    }
    ++i;
  }
  out.resize(n);
}

std::string digestString(std::string_view s) {
  std::string out;
  appendDigestString(out, s);
  return out;
}

namespace {

uint64_t Md5Head(std::string_view s) {
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | md[i];
  return v;
}

struct IdCache {
  std::mutex mu;
  containers::StringTable<uint64_t> ids;
};

// `hash`: the digest's StringTable hash.
uint64_t SharedId(std::string_view s, uint64_t hash) {
  // Digests repeat (they name query families): one process-wide cache of
  // recent ones, shared by every connection thread.
  constexpr size_t kCacheSize = 32768;
  static auto* cache = new IdCache();
  {
    std::lock_guard<std::mutex> lock(cache->mu);
    if (const uint64_t* id = cache->ids.Find(s, hash)) return *id;
  }
  uint64_t v = Md5Head(s);
  std::lock_guard<std::mutex> lock(cache->mu);
  if (cache->ids.size() >= kCacheSize) cache->ids.clear();
  return cache->ids.Put(s, hash, v);
}

}  // namespace

uint64_t IDFromString(std::string_view s) {
  // Each thread remembers its last digest (the same query often comes many
  // times in a row) and keeps the ids of its recent ones in a small
  // direct-mapped table: the usual query takes neither the shared cache's
  // lock nor its slower lookup.
  // A slot's digest is compared only when its hash is the digest's: with
  // many families most slots hold another, and its text would be one more
  // miss of the cache.
  struct Recent {
    uint64_t hash = 0;
    uint64_t id = 0;
    bool set = false;
    std::string digest;
  };
  // A power of two, and room for a few hundred families: fewer slots made
  // one digest in three of 64 interleaved families take the shared lock.
  constexpr size_t kSlots = 256;
  thread_local std::array<Recent, kSlots> recent;
  thread_local Recent* last = nullptr;
  if (last && last->digest == s) return last->id;
  const uint64_t h = containers::StringTable<uint64_t>::Hash(s);
  Recent& r = recent[h & (kSlots - 1)];
  if (!r.set || r.hash != h || r.digest != s) {
    r.id = SharedId(s, h);
    r.hash = h;
    r.digest.assign(s);
    r.set = true;
  }
  last = &r;
  return r.id;
}


std::pair<bson::D, size_t> getBSON(std::span<const uint8_t> bytes, bool* ok) {
  *ok = false;
  if (bytes.size() < 4) return {{}, 0};
  int64_t l = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                   uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
  if (l < 4 || static_cast<uint64_t>(l) > bytes.size()) return {{}, 0};
  bson::D d;
  if (bson::Unmarshal(bytes.subspan(0, static_cast<size_t>(l)), &d)) return {{}, 0};
  *ok = true;
  return {std::move(d), static_cast<size_t>(l)};
}

namespace {

// The length of the checked document at the start of bytes, or 0 when it
// does not decode (what getBSON accepts).
size_t CheckedDoc(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return 0;
  int64_t l = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                   uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
  if (l < 4 || static_cast<uint64_t>(l) > bytes.size()) return 0;
  if (bson::Check(bytes.subspan(0, static_cast<size_t>(l)))) return 0;
  return static_cast<size_t>(l);
}

bool IsDocEmpty(std::span<const uint8_t> doc) { return doc[4] == 0; }

// The elements of a checked document from its `from`-th on, sorted by name
// when asked. Held on the stack for the usual small documents.
class Elems {
 public:
  Elems(std::span<const uint8_t> doc, size_t from, bool sorted) {
    size_t i = 0;
    bson::ForEachElem(doc, [&](const bson::RawElem& e) {
      if (i++ < from) return;
      if (n_ < kInline) {
        inline_[n_] = e;
      } else {
        if (n_ == kInline) more_.assign(inline_.begin(), inline_.end());
        more_.push_back(e);
      }
      ++n_;
    });
    if (sorted) {
      std::sort(begin(), end(), [](const bson::RawElem& a, const bson::RawElem& b) {
        return a.Name < b.Name;
      });
    }
  }
  bson::RawElem* begin() { return n_ > kInline ? more_.data() : inline_.data(); }
  bson::RawElem* end() { return begin() + n_; }
  size_t size() const { return n_; }
  const bson::RawElem& operator[](size_t i) { return begin()[i]; }

 private:
  static constexpr size_t kInline = 16;
  std::array<bson::RawElem, kInline> inline_;
  std::vector<bson::RawElem> more_;
  size_t n_ = 0;
};

// A checked document decoded, for the rare paths that need its values.
bson::D Decoded(std::span<const uint8_t> doc) {
  bson::D d;
  (void)bson::Unmarshal(doc, &d);
  return d;
}
std::string DocTextOf(std::span<const uint8_t> doc) { return DocText(Decoded(doc)); }

bool IsBytes(const bson::RawElem& e) { return e.Kind == bson::Kind::kBinary && bson::RawIsBytes(e.Val); }
bool IsNested(const bson::RawElem& e) { return e.Kind == bson::Kind::kDocument || e.Kind == bson::Kind::kArray || IsBytes(e); }

}  // namespace

std::pair<std::string, size_t> getDocument(std::span<const uint8_t> bytes, bool sortIt) {
  size_t l = CheckedDoc(bytes);
  if (l == 0) return {"corrupt doc", 0};
  auto doc = bytes.subspan(0, l);
  if (IsDocEmpty(doc)) return {"", l};
  Elems elems(doc, 0, sortIt);
  std::string out = "[";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out += ",";
    out += elems[i].Name;
  }
  out += ']';
  return {std::move(out), l};
}

QueryText getQuery(std::span<const uint8_t> bytes, bool itsAfind, DigestLevels levels) {
  QueryText q;
  getQuery(bytes, itsAfind, &q, levels);
  return q;
}

namespace {

bool parseBSONCacheable(std::span<const uint8_t> docIn, std::string& out, bool itsAfind,
                        QueryText* parts, DigestLevels levels);

using bson::NameIs;

// What drivers add to commands from the client's settings and for
// sessions, cluster time, transactions and routing (the generic command
// arguments): no part of a command's family, so that one query run with
// other client settings stays one family.
[[gnu::always_inline]] inline bool IsDriverField(std::string_view n) {
  switch (n.size()) {
    case 3: return NameIs(n, "$db");
    case 4: return NameIs(n, "lsid");
    case 7: return NameIs(n, "comment");
    case 9: return NameIs(n, "txnNumber") || NameIs(n, "apiStrict") || NameIs(n, "maxTimeMS");
    case 10: return NameIs(n, "autocommit") || NameIs(n, "apiVersion");
    case 11: return NameIs(n, "readConcern");
    case 12: return NameIs(n, "$clusterTime") || NameIs(n, "writeConcern");
    case 15: return NameIs(n, "$readPreference");
    case 16: return NameIs(n, "startTransaction");
    case 20: return NameIs(n, "apiDeprecationErrors");
    default: return false;
  }
}


// Query texts by the shape of their document. A text depends on the element
// names, kinds and nesting, the leading string of a command (its collection)
// and the digest settings, never on the other values; so the queries of one
// family, which differ only in values, share one entry. Only texts made
// without a log line or an argument extractor are kept (those read values or
// must log every time). One cache per decoding thread, bounded, that grows
// with the shapes the thread sees: connections on threads of their own each
// have one, and a thread that sees thousands of families keeps their texts.
// It holds at most kMaxEntries, with keys and texts of kMaxBytes in all, in
// a table of at most 8,192 slots of 200 bytes: under 3 MB.
//
// The key is built while the document is checked (one walk for both; see
// Keyer): each element as its kind, its name and a 0; a nested document or
// array follows with its own elements and a 0 (no element kind is 0); byte
// data adds its subtype; a command's first element, when a string, adds a 0
// and its value (length first). What drivers add to a command takes no
// part.
class ShapeCache {
 public:
  static constexpr size_t kMaxEntries = 4095;  // the table's 8,192 slots at most half full
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr size_t kMaxKey = 256;

  // Starts a key; false from Put once it would grow beyond kMaxKey.
  void Begin(bool itsAfind, DigestLevels levels) {
    n_ = 0;
    key_[n_++] = itsAfind ? 'f' : 'c';
    key_[n_++] = static_cast<char>(levels.sort);
    key_[n_++] = static_cast<char>(levels.strip);
  }
  [[gnu::always_inline]] bool Put(const void* p, size_t len) {
    if (len > kMaxKey - n_) return false;
    std::memcpy(key_.data() + n_, p, len);
    n_ += len;
    return true;
  }
  // Put for a short run of bytes that may be read 16 at a time (readable
  // up to `readable`): one fixed-size copy instead of a call.
  [[gnu::always_inline]] bool PutShort(const char* p, size_t len, const char* readable) {
    if (len <= 16 && readable - p >= 16 && n_ + 16 <= kMaxKey) {
      std::memcpy(key_.data() + n_, p, 16);
      n_ += len;
      return true;
    }
    return Put(p, len);
  }

  const QueryText* Find() const {
    return entries_.Find(std::string_view(key_.data(), n_));
  }

  const QueryText& Keep(const QueryText& q) {
    const size_t bytes = n_ + q.text.size() + q.collection.size() + q.command.size() + q.args.size();
    if (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes) {
      entries_.clear();
      bytes_ = 0;
    }
    bytes_ += bytes;
    QueryText& kept = entries_.Put(std::string_view(key_.data(), n_), q);
    kept.shapeSerial = ++serials_;
    return kept;
  }

 private:
  std::array<char, kMaxKey> key_;
  size_t n_ = 0;
  containers::StringTable<QueryText> entries_;
  size_t bytes_ = 0;  // of the kept keys and texts
  uint64_t serials_ = 0;
};

// Documents the checking walk passed lately without being told of their
// elements: a driver's session and cluster time, which repeat from one
// request to the next. One whose bytes equal such a document's, at the same
// depth, passes without a walk. The least recently used is replaced.
class CheckedFrames {
 public:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kMaxLen = 512;  // longer ones are walked

  size_t Recall(int depth, const uint8_t* p, size_t left) {
    if (left < 4) return 0;
    const size_t len = bson::RawLe32(p);
    if (len < 5 || len > left || len > kMaxLen) return 0;
    const uint64_t tail = TailOf(p, len);
    for (Slot& s : slots_) {
      if (s.depth == depth && s.bytes.size() == len && s.tail == tail &&
          std::memcmp(s.bytes.data(), p, len) == 0) {
        s.used = ++clock_;
        return len;
      }
    }
    return 0;
  }
  void Remember(int depth, const uint8_t* p, size_t len) {
    if (len > kMaxLen) return;
    Slot* oldest = &slots_[0];
    for (Slot& s : slots_) {
      if (s.used < oldest->used) oldest = &s;
    }
    oldest->depth = depth;
    oldest->tail = TailOf(p, len);
    oldest->bytes.assign(reinterpret_cast<const char*>(p), len);
    oldest->used = ++clock_;
  }

 private:
  // The eight bytes before the document's final 0 (its first four in a
  // short one), compared before the whole: kept documents of one length
  // (session ids) mostly differ there.
  static uint64_t TailOf(const uint8_t* p, size_t len) {
    uint64_t v = 0;
    std::memcpy(&v, len >= 9 ? p + len - 9 : p, len >= 9 ? 8 : 4);
    return v;
  }
  struct Slot {
    int depth = 0;  // 0: empty
    uint64_t used = 0;
    uint64_t tail = 0;
    std::string bytes;
  };
  std::array<Slot, kSlots> slots_;
  uint64_t clock_ = 0;
};

thread_local CheckedFrames tFrames;

// Whether two (short) texts are the same: compared in place, without a
// call (the name looked for is "$db").
[[gnu::always_inline]] inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The visitor of the checking walk that builds the shape key, and finds one
// top-level element by name on the way (a command's $db).
struct Keyer {
  ShapeCache& cache;
  bool command;
  const char* readable;   // the end of the bytes the document lies in
  std::string_view find;  // "" for none
  bson::RawElem* found;
  bool* hasFound;
  bool ok = true;  // the key fits
  bool first = true;
  // What the top-level element being walked is for (nested elements leave
  // these alone: they are entered and left within it).
  bool topKeyed = false, topWanted = false, topCollection = false;

  [[gnu::always_inline]] bool Enter(int depth, bson::Kind kind, std::string_view name) {
    if (depth == 1) {
      topWanted = !find.empty() && !*hasFound && SameBytes(name, find);
      topCollection = first && command && kind == bson::Kind::kString;
      first = false;
      topKeyed = !(command && IsDriverField(name));
      if (!topKeyed) return topWanted || topCollection;
    }
    // The kind, the name and its terminating 0 as they lie in the document.
    if (ok) ok = cache.PutShort(name.data() - 1, name.size() + 2, readable);
    return true;
  }

  // The driver's fields, passed over unkeyed, are documents seen before.
  size_t Recall(int depth, const uint8_t* p, size_t left) { return tFrames.Recall(depth, p, left); }
  void Remember(int depth, const uint8_t* p, size_t len) { tFrames.Remember(depth, p, len); }

  [[gnu::always_inline]] void Leave(int depth, const bson::RawElem& e) {
    if (depth == 1) {
      if (topWanted) {
        *found = e;
        *hasFound = true;
      }
      if (topCollection && ok) {
        // A 0 where an element would start (the top level has no closing
        // 0), then the string with its length.
        ok = cache.Put("", 1) && cache.Put(e.Val.data(), e.Val.size());
      }
      if (!topKeyed) return;
    }
    if (!ok) return;
    if (e.Kind == bson::Kind::kDocument || e.Kind == bson::Kind::kArray) {
      ok = cache.Put("", 1);
    } else if (e.Kind == bson::Kind::kBinary) {
      ok = cache.Put(e.Val.data() + 4, 1);
    }
  }
};

thread_local ShapeCache tShapes;

// The text of a checked document whose key the cache holds (keyed).
QueryTextView ViewOf(const bson::DocView& checked, bool itsAfind, bool keyed, DigestLevels levels) {
  thread_local QueryText scratch;  // reused: its strings keep their capacity
  QueryText* q = &scratch;
  q->text.clear();
  q->collection.clear();
  q->command.clear();
  q->args.clear();
  const size_t l = checked.Size();
  q->length = l;
  auto doc = checked.Bytes();
  if (IsDocEmpty(doc)) {
    q->text = itsAfind ? "find()" : "{}";
    return {q, l};
  }
  if (keyed) {
    // (A kept text's own length is that of the first document of its shape.)
    if (const QueryText* hit = tShapes.Find()) return {hit, l};
  }
  q->text.reserve(64);
  q->textId = 0;
  if (parseBSONCacheable(doc, q->text, itsAfind, q, levels) && keyed) {
    // A command's text is its digest (a find's text gets its namespace in
    // front): its id, found once for the family.
    if (!itsAfind) q->textId = IDFromString(q->text);
    return {&tShapes.Keep(*q), l};
  }
  return {q, l};
}

}  // namespace

void getQuery(std::span<const uint8_t> bytes, bool itsAfind, QueryText* q, DigestLevels levels) {
  QueryTextView v = getQueryView(bytes, itsAfind, levels);
  if (v.parts != q) *q = *v.parts;
  q->length = v.length;
}

bool checkQueryView(std::span<const uint8_t> bytes, bool itsAfind, DigestLevels levels,
                    bson::DocView* doc, QueryTextView* view, std::string_view find,
                    bson::RawElem* found, bool* hasFound) {
  bool none = false;
  if (!found) find = {};
  Keyer k{tShapes, !itsAfind, reinterpret_cast<const char*>(bytes.data() + bytes.size()), find,
          found, hasFound ? hasFound : &none};
  *k.hasFound = false;
  tShapes.Begin(itsAfind, levels);
  if (!bson::DocView::MakeVisiting(bytes, doc, k)) {
    *k.hasFound = false;
    return false;
  }
  *view = ViewOf(*doc, itsAfind, k.ok, levels);
  return true;
}

QueryTextView getQueryView(std::span<const uint8_t> bytes, bool itsAfind, DigestLevels levels) {
  bson::DocView doc;
  QueryTextView v;
  if (!checkQueryView(bytes, itsAfind, levels, &doc, &v)) {
    thread_local QueryText corrupt;
    corrupt = QueryText{};
    corrupt.text = "corrupt query";
    return {&corrupt, 0};
  }
  return v;
}

QueryTextView getQueryView(const bson::DocView& checked, bool itsAfind, DigestLevels levels) {
  bson::DocView again;
  QueryTextView v;
  checkQueryView(checked.Bytes(), itsAfind, levels, &again, &v);  // checks, as it did before
  return v;
}

namespace {

// The value rules shared by the arguments and the nested documents. Returns
// false after writing "..." for byte data.
bool WriteValue(const bson::RawElem& v, std::string& out, bool sort, bool recurse,
                bool* byteData) {
  if (v.Kind == bson::Kind::kArray) {
    if (IsDocEmpty(v.Val)) {
      out += '?';
      return true;
    }
    bool first = true, ok = true;
    bson::ForEachElem(v.Val, [&](const bson::RawElem& item) {
      if (!ok) return;
      if (!first) out += ", ";
      first = false;
      if (item.Kind == bson::Kind::kDocument) {
        ok = parseBSONrec(item.Val, out, sort, recurse);
      } else {
        out += '?';
      }
    });
    return ok;
  }
  if (v.Kind == bson::Kind::kDocument) return parseBSONrec(v.Val, out, sort, recurse);
  if (IsBytes(v)) {
    out += "...";
    *byteData = true;
    return false;
  }
  out += '?';
  return true;
}

// The Go type name of an element's value, as the decoder would build it.
std::string ValueTypeName(const bson::RawElem& e) {
  // A one-element document around the value, decoded.
  std::vector<uint8_t> doc(4, 0);
  doc.push_back(static_cast<uint8_t>(e.Kind));
  doc.push_back('x');
  doc.push_back(0);
  doc.insert(doc.end(), e.Val.begin(), e.Val.end());
  doc.push_back(0);
  auto n = static_cast<uint32_t>(doc.size());
  for (int k = 0; k < 4; ++k) doc[static_cast<size_t>(k)] = static_cast<uint8_t>(n >> (8 * k));
  bson::D d;
  if (bson::Unmarshal(doc, &d) || d.empty()) return "";
  return d[0].Val.TypeName();
}

}  // namespace

bool parseBSONrec(std::span<const uint8_t> in, std::string& out, bool sortAllTheThings,
                  bool recurse) {
  Elems doc(in, 0, sortAllTheThings);
  out += '{';
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    if (i) out += ", ";
    appendDigestString(out, TrimSpaceView(e.Name));
    out += ':';
    if (recurse && IsNested(e)) {
      bool byteData = false;
      if (!WriteValue(e, out, sortAllTheThings, recurse, &byteData)) {
        if (byteData && log::CurrentLevel() >= log::DEBUG) {
          log::Debugf("arg type? [{}]", ValueTypeName(e));
        }
        return false;
      }
    } else {
      out += '?';
    }
  }
  out += '}';
  return true;
}

void parseBSON(std::span<const uint8_t> docIn, std::string& out, bool itsAfind, QueryText* parts,
               DigestLevels levels) {
  parseBSONCacheable(docIn, out, itsAfind, parts, levels);
}

namespace {

// parseBSON; true when the text came out whole, without a log line and
// without reading values beyond the leading string (see ShapeCache).
bool parseBSONCacheable(std::span<const uint8_t> docIn, std::string& out, bool itsAfind,
                        QueryText* parts, DigestLevels levels) {
  bool cacheable = true;
  std::string_view troublesomeField;
  bool sortAll = levels.sort == SortEverything;
  std::string collection, command, args;
  size_t firstArg = 0;
  if (itsAfind) {
    command = "find";
    out += "find(";
    sortAll = levels.sort >= SortAggressive;
  } else {
    if (IsDocEmpty(docIn)) return false;
    bson::RawElem first{};
    bson::ForEachElem(docIn.subspan(0), [&, seen = false](const bson::RawElem& e) mutable {
      if (!seen) first = e;
      seen = true;
    });
    std::string name = ToLower(TrimSpace(first.Name));
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    command = name;
    const MethodDesc* desc = LookupCommand(name);
    if (!desc) {
      // Every request of an unknown command would say it: the first, then
      // one line a minute.
      static log::Repeats repeats;
      uint64_t held = 0;
      if (repeats.Take(&held)) log::Println("Unknown method", name + log::HeldBackText(held));
      cacheable = false;
      command = digestString(command);
      sortAll = true;
    } else {
      if (desc->hasCollection) {
        if (first.Kind != bson::Kind::kString) {
          out.clear();
          if (log::CurrentLevel() >= log::DEBUG) {
            log::Debugf("cannot get collection {}", DocTextOf(docIn));
          }
          return false;
        }
        collection = TrimSpace(bson::RawString(first.Val));
        appendDigestString(out, collection);
        out += '.';
      }
      if (desc->argsExtractor) {
        bson::D d = Decoded(docIn);
        auto [a, ok] = desc->argsExtractor(d);
        if (!ok) {
          out.clear();
          log::Printf("invalid args for command [{}] [err={}] {}", command, a, DocText(d));
          return false;
        }
        args = a;
        cacheable = false;
      }
      troublesomeField = desc->troublesomeField;
      if (!troublesomeField.empty() && levels.sort >= SortAggressive) sortAll = true;
    }
    out += command;
    out += '(';
    firstArg = 1;
  }
  Elems argList(docIn, firstArg, sortAll);
  size_t written = 0;
  for (size_t i = 0; i < argList.size(); ++i) {
    const auto& e = argList[i];
    // What drivers add for sessions, transactions and routing is no part
    // of a command's family.
    if (!itsAfind && IsDriverField(e.Name)) continue;
    if (written++) out += ", ";
    // Written straight into the text (digestString lowers ASCII letters itself).
    const size_t nameAt = out.size();
    appendDigestString(out, TrimSpaceView(e.Name));
    const size_t nameLen = out.size() - nameAt;
    const bool troublesome =
        std::string_view(out.data() + nameAt, nameLen) == std::string_view(troublesomeField);
    out += ':';
    bool forceSort = false, recurse = true;
    if (troublesome) {
      if (levels.strip == StripAggressive) {
        // An update's or delete's statements: the shape of the first (its
        // filter, its update) names the family, as the legacy opcodes'
        // texts do; how many statements a batch holds does not.
        if ((command == "update" || command == "delete") && e.Kind == bson::Kind::kArray) {
          bool shown = false, ok = true;
          bson::ForEachElem(e.Val, [&](const bson::RawElem& item) {
            if (shown || item.Kind != bson::Kind::kDocument) return;
            shown = true;
            ok = parseBSONrec(item.Val, out, sortAll, true);
          });
          if (!ok) return false;
          if (shown) continue;
        }
        out += '?';
        continue;
      }
      forceSort = levels.sort >= SortPolite;
      recurse = levels.strip == StripNone;
    }
    bool byteData = false;
    if (!WriteValue(e, out, sortAll || forceSort, recurse, &byteData)) {
      if (log::CurrentLevel() >= log::DEBUG) {
        std::string argName = out.substr(nameAt, nameLen);
        if (IsBytes(e)) {
          log::Debugf("arg type? [{}] [{}] {}", argName, ValueTypeName(e), DocTextOf(docIn));
        } else {
          log::Debugf("full doc for previous arg type error{} [{}]: {}", e.Kind == bson::Kind::kArray ? 1 : 2,
                      argName, DocTextOf(docIn));
        }
      }
      return false;  // collection, command and args stay empty
    }
  }
  out += ')';
  parts->collection = std::move(collection);
  parts->command = std::move(command);
  parts->args = std::move(args);
  return cacheable;
}

}  // namespace

// ---- Full text --------------------------------------------------------------

namespace {

struct JsonFail {};

void JsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Validate one UTF-8 sequence.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = cp << 6 | (b & 0x3F);
    }
    if (valid) {
      uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) valid = false;
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Base64(const bson::Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                          static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Days since 1970-01-01 to a civil date.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

std::string Rfc3339(const bson::Time& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  int64_t secs = t.ms / 1000;
  int64_t nanos = (t.ms % 1000) * 1000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  // The local zone's offset at that instant.
  long offset = 0;
  time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm)) offset = tm.tm_gmtoff;
  int64_t local = secs + offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  if (y < 0 || y > 9999) throw JsonFail{};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nanos) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) return out + "Z";
  long a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

void JsonValue(std::string& out, const bson::Value& v);

void JsonMap(std::string& out, const bson::M& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    JsonString(out, k);
    out += ':';
    JsonValue(out, v);
  }
  out += '}';
}

void JsonValue(std::string& out, const bson::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bson::Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(x) || std::isinf(x)) throw JsonFail{};
          out += FormatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          JsonString(out, x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<bson::M>>) {
          JsonMap(out, *x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<bson::D>>) {
          JsonMap(out, bson::Map(*x));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<bson::List>>) {
          out += '[';
          for (size_t i = 0; i < x->size(); ++i) {
            if (i) out += ',';
            JsonValue(out, (*x)[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, bson::Bytes>) {
          out += '"' + Base64(x) + '"';
        } else if constexpr (std::is_same_v<T, bson::Binary>) {
          out += "{\"Kind\":" + std::to_string(x.Kind) + ",\"Data\":\"" + Base64(x.Data) + "\"}";
        } else if constexpr (std::is_same_v<T, bson::Undefined>) {
          out += "{}";
        } else if constexpr (std::is_same_v<T, bson::ObjectId>) {
          out += '"' + x.Hex() + '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, bson::Time>) {
          out += '"' + Rfc3339(x) + '"';
        } else if constexpr (std::is_same_v<T, bson::RegEx>) {
          out += "{\"Pattern\":";
          JsonString(out, x.Pattern);
          out += ",\"Options\":";
          JsonString(out, x.Options);
          out += '}';
        } else if constexpr (std::is_same_v<T, bson::DBPointer>) {
          out += "{\"Namespace\":";
          JsonString(out, x.Namespace);
          out += ",\"Id\":\"" + x.Id.Hex() + "\"}";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<bson::JavaScript>>) {
          out += "{\"Code\":";
          JsonString(out, x->Code);
          out += ",\"Scope\":";
          JsonValue(out, x->Scope);
          out += '}';
        } else if constexpr (std::is_same_v<T, bson::Symbol>) {
          JsonString(out, x.s);
        } else if constexpr (std::is_same_v<T, bson::Int32>) {
          out += std::to_string(x.v);
        } else if constexpr (std::is_same_v<T, bson::MongoTimestamp>) {
          out += std::to_string(x.v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, bson::MaxKey>) {
          out += "9223372036854775807";
        } else if constexpr (std::is_same_v<T, bson::MinKey>) {
          out += "-9223372036854775808";
        } else if constexpr (std::is_same_v<T, bson::Decimal128>) {
          out += "{\"$numberDecimal\":\"" + x.String() + "\"}";
        }
      },
      static_cast<const bson::ValueVariant&>(v));
}

}  // namespace

std::string FullText(std::span<const uint8_t> raw) {
  if (raw.empty()) return "";
  bson::M m;
  if (bson::Unmarshal(raw, &m)) return "";
  std::string out;
  try {
    JsonMap(out, m);
  } catch (const JsonFail&) {
    return "";
  }
  return out;
}

}  // namespace qv::mongo
