#pragma once
// Decoding of BSON documents (all integers little-endian) into ordered
// documents (D, fields in wire order, duplicates kept) or string-keyed maps
// (M). Only decoding: nothing here encodes BSON. No read leaves the input,
// and nesting deeper than kMaxDepth is treated as corruption.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace qv::bson {

// MongoDB refuses documents nested more than 100 levels deep; the decoder
// accepts a little more and calls anything deeper corrupted.
inline constexpr int kMaxDepth = 128;

struct Value;
struct DocElem;
using D = std::vector<DocElem>;
using M = std::map<std::string, Value>;
using List = std::vector<Value>;
using Bytes = std::vector<uint8_t>;

struct Null {};
struct Undefined {};
struct Int32 {  // a BSON int32, widened
  int64_t v;
};
struct ObjectId {
  std::string raw;  // the 12 bytes
  std::string Hex() const;
  std::string String() const;  // ObjectIdHex("...")
  bool Valid() const { return raw.size() == 12; }
};
struct Binary {
  uint8_t Kind;
  Bytes Data;
};
struct RegEx {
  std::string Pattern, Options;
};
struct DBPointer {
  std::string Namespace;
  ObjectId Id;
};
struct Symbol {
  std::string s;
};
struct MongoTimestamp {
  int64_t v;
};
struct MinKey {};
struct MaxKey {};
// A UTC datetime: milliseconds since the epoch; `zero` for the zero time.
struct Time {
  int64_t ms;
  bool zero;
};
struct JavaScript;
// A BSON Decimal128: an IEEE 754-2008 decimal128 in its binary integer
// encoding, the two little-endian 64-bit halves as they arrive.
struct Decimal128 {
  uint64_t low = 0, high = 0;
  // The canonical text (as MongoDB's drivers print it): "1.234", "-0",
  // "1E+3", "1.0E-7", "Infinity", "NaN".
  std::string String() const;
};

using ValueVariant =
    std::variant<Null, double, std::string, std::shared_ptr<D>, std::shared_ptr<M>,
                 std::shared_ptr<List>, Bytes, Binary, Undefined, ObjectId, bool, Time, RegEx,
                 DBPointer, std::shared_ptr<JavaScript>, Symbol, Int32, MongoTimestamp, int64_t,
                 MaxKey, MinKey, Decimal128>;

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  template <typename T>
  const T* As() const {
    return std::get_if<T>(this);
  }
  bool IsNull() const { return std::holds_alternative<Null>(*this); }
  const D* Doc() const {
    auto p = As<std::shared_ptr<D>>();
    return p ? p->get() : nullptr;
  }
  const List* Arr() const {
    auto p = As<std::shared_ptr<List>>();
    return p ? p->get() : nullptr;
  }
  // A short type name (int, float64, int64, bool, bson.D, bson.ObjectId, ...).
  std::string TypeName() const;
};

struct JavaScript {
  std::string Code;
  Value Scope;  // an M, or Null
};

struct DocElem {
  std::string Name;
  Value Val;
};

// The elements under their names; a later duplicate overwrites an earlier one.
M Map(const D& d);
// The value of the last element of that name (what Map would keep), or none.
const Value* Last(const D& d, std::string_view name);
// Sorts by name, bytewise ascending (not stable).
void Sort(D& d);

// Decodes exactly one document. Errors: "Document is corrupted",
// "Unknown element kind (0x%02X)".
Error Unmarshal(std::span<const uint8_t> in, D* out);
Error Unmarshal(std::span<const uint8_t> in, M* out);

// Reading without building: Check accepts exactly the inputs Unmarshal
// accepts, with the same errors, and allocates nothing; a checked document
// can then be walked in place.
Error Check(std::span<const uint8_t> in);

// The element kinds of the format.
enum class Kind : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kJavaScript = 0x0D,
  kSymbol = 0x0E,
  kJavaScriptWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// One element of a checked document or array, pointing into its bytes.
struct RawElem {
  bson::Kind Kind;
  std::string_view Name;
  std::span<const uint8_t> Val;  // the value's encoding
};
inline uint32_t RawLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline size_t RawCStrLen(const uint8_t* p) {
  return std::char_traits<char>::length(reinterpret_cast<const char*>(p)) + 1;
}
// The length of the encoded value of that kind starting at p. Unchecked:
// only for values inside a checked document.
inline size_t RawValueLenUnchecked(Kind k, const uint8_t* p) {
  switch (static_cast<uint8_t>(k)) {
    case 0x01:
    case 0x09:
    case 0x11:
    case 0x12:
      return 8;
    case 0x02:
    case 0x0D:
    case 0x0E:
      return 4 + RawLe32(p);
    case 0x03:
    case 0x04:
      return RawLe32(p);
    case 0x05:
      return 5 + RawLe32(p);
    case 0x07:
      return 12;
    case 0x08:
      return 1;
    case 0x0B: {
      size_t a = RawCStrLen(p);
      return a + RawCStrLen(p + a);
    }
    case 0x0C:
      return 4 + RawLe32(p) + 12;
    case 0x0F: {
      size_t code = 4 + RawLe32(p + 4);
      return 4 + code + RawLe32(p + 4 + code);
    }
    case 0x10:
      return 4;
    case 0x13:
      return 16;
    default:  // 0x06, 0x0A, 0x7F, 0xFF
      return 0;
  }
}


// The index of the first 0 among the n bytes at p, or n. Eight bytes at a
// time, without a branch per byte: element names are short but many, and
// of every length.
[[gnu::always_inline]] inline size_t ZeroAt(const uint8_t* p, size_t n) {
  size_t k = 0;
  for (; n - k >= 8; k += 8) {
    uint64_t v;
    std::memcpy(&v, p + k, 8);
    const uint64_t z = (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
    if (z) return k + static_cast<size_t>(__builtin_ctzll(z)) / 8;
  }
  while (k < n && p[k] != 0) ++k;
  return k;
}

// Whether an element name is the literal: compared by length first, then
// in place with a length known when compiling (a few word loads, no call).
template <size_t N>
[[gnu::always_inline]] inline bool NameIs(std::string_view n, const char (&lit)[N]) {
  return n.size() == N - 1 && std::memcmp(n.data(), lit, N - 1) == 0;
}

// Calls f(const RawElem&) for each element of a checked document or array,
// in wire order. `doc` starts with the document's length.
template <typename F>
void ForEachElem(std::span<const uint8_t> doc, F&& f) {
  const uint8_t* p = doc.data() + 4;
  const uint8_t* const end = doc.data() + doc.size();
  while (*p != 0) {
    RawElem e;
    e.Kind = static_cast<Kind>(*p++);
    const size_t nameLen = ZeroAt(p, static_cast<size_t>(end - p));
    e.Name = std::string_view(reinterpret_cast<const char*>(p), nameLen);
    p += nameLen + 1;
    e.Val = std::span<const uint8_t>(p, RawValueLenUnchecked(e.Kind, p));
    p += e.Val.size();
    f(e);
  }
}
// The text of a checked string value (kind 0x02, 0x0D or 0x0E).
std::string_view RawString(std::span<const uint8_t> val);
// Whether a checked binary value (kind 0x05) decodes as plain bytes
// (subtypes 0x00 and 0x02) rather than a Binary.
inline bool RawIsBytes(std::span<const uint8_t> val) { return val[4] == 0x00 || val[4] == 0x02; }

namespace detail {

// The pieces of the checking walk (Check, DocView::Make and their visiting
// forms). Each reads only before `end`, the end of the innermost frame: a
// value running past it is corrupt either way.
bool FastFrame(const uint8_t* in, size_t n, size_t& i, int depth);

[[gnu::always_inline]] inline bool FastStr(const uint8_t* in, size_t end, size_t& i) {
  if (end - i < 4) return false;
  const int64_t l = static_cast<int32_t>(RawLe32(in + i));
  i += 4;
  if (l < 1 || static_cast<uint64_t>(l) > end - i) return false;
  i += static_cast<size_t>(l);
  return in[i - 1] == 0;
}

[[gnu::always_inline]] inline bool FastCStr(const uint8_t* in, size_t end, size_t& i) {
  const size_t k = i + ZeroAt(in + i, end - i);
  if (k >= end) return false;
  i = k + 1;
  return true;
}

[[gnu::always_inline]] inline bool FastSkip(size_t end, size_t& i, size_t len) {
  if (end - i < len) return false;
  i += len;
  return true;
}

// One value of that kind at i; nested documents through FastFrame.
[[gnu::always_inline]] inline bool FastValue(const uint8_t* in, size_t end, size_t& i,
                                             uint8_t kind, int depth) {
  switch (kind) {
    case 0x01:
    case 0x09:
    case 0x11:
    case 0x12:
      return FastSkip(end, i, 8);
    case 0x02:
    case 0x0D:
    case 0x0E:
      return FastStr(in, end, i);
    case 0x03:
    case 0x04:
      return FastFrame(in, end, i, depth + 1);
    case 0x05: {
      if (end - i < 4) return false;
      const int64_t l = static_cast<int32_t>(RawLe32(in + i));
      i += 4;
      if (l < 0) return false;
      return FastSkip(end, i, 1 + static_cast<size_t>(l));
    }
    case 0x06:
    case 0x0A:
    case 0x7F:
    case 0xFF:
      return true;
    case 0x07:
      return FastSkip(end, i, 12);
    case 0x08:
      return FastSkip(end, i, 1);
    case 0x0B:
      return FastCStr(in, end, i) && FastCStr(in, end, i);
    case 0x0C:
      return FastStr(in, end, i) && FastSkip(end, i, 12);
    case 0x0F:
      return FastSkip(end, i, 4) && FastStr(in, end, i) && FastFrame(in, end, i, depth + 1);
    case 0x10:
      return FastSkip(end, i, 4);
    case 0x13:
      return FastSkip(end, i, 16);
    default:
      return false;
  }
}

// Opens the frame (document or array) at i inside [0, n) at that depth:
// its length fits and its last byte is 0. Sets its end; i moves past the
// length.
[[gnu::always_inline]] inline bool OpenFrame(const uint8_t* in, size_t n, size_t& i, int depth,
                                             size_t* end) {
  if (depth > kMaxDepth || n - i < 4) return false;
  const size_t start = i;
  const int64_t len = static_cast<int32_t>(RawLe32(in + i));
  if (len <= 4 || static_cast<uint64_t>(len) > n - start) return false;
  *end = start + static_cast<size_t>(len);
  if (in[*end - 1] != 0) return false;
  i += 4;
  return true;
}

// A value v is not told about, checked as FastValue checks it. A visitor
// may keep documents it has seen pass (v.Recall, v.Remember): a document
// whose bytes equal one of those, at the same depth, passes without a walk.
template <typename V>
[[gnu::always_inline]] inline bool SkipValue(const uint8_t* in, size_t end, size_t& i,
                                             uint8_t kind, int depth, V& v) {
  if constexpr (requires(const uint8_t* p, size_t k) {
                  { v.Recall(depth, p, k) } -> std::same_as<size_t>;
                  v.Remember(depth, p, k);
                }) {
    if (kind == 0x03) {
      if (const size_t len = v.Recall(depth, in + i, end - i)) {
        i += len;
        return true;
      }
      const size_t at = i;
      if (!FastValue(in, end, i, kind, depth)) return false;
      v.Remember(depth, in + at, i - at);
      return true;
    }
  }
  return FastValue(in, end, i, kind, depth);
}

// The frame at i inside [0, n), checked as FastFrame checks it, telling v
// of its elements: see DocView::MakeVisiting.
template <typename V>
bool VisitFrame(const uint8_t* in, size_t n, size_t& i, int depth, V& v) {
  size_t end;
  if (!OpenFrame(in, n, i, depth, &end)) return false;
  while (true) {
    const uint8_t kind = in[i];  // i < end here
    if (kind == 0) break;
    const size_t nameAt = ++i;
    if (!FastCStr(in, end, i) || i >= end) return false;
    const size_t valueAt = i;
    const std::string_view name(reinterpret_cast<const char*>(in + nameAt), valueAt - 1 - nameAt);
    const bool follow = v.Enter(depth, static_cast<Kind>(kind), name);
    const bool ok = follow && (kind == 0x03 || kind == 0x04)
                        ? VisitFrame(in, end, i, depth + 1, v)
                        : SkipValue(in, end, i, kind, depth, v);
    if (!ok || i >= end) return false;
    if (follow) {
      v.Leave(depth, RawElem{static_cast<Kind>(kind), name,
                             std::span<const uint8_t>(in + valueAt, i - valueAt)});
    }
  }
  return ++i == end;
}


// The length of the value of that kind at p, when it lies within the n
// bytes there.
bool CheckedValueLen(Kind k, const uint8_t* p, size_t n, size_t* len);

}  // namespace detail

// A document that passed Check: only Make (or the empty default) creates
// one, so code holding a DocView walks it without further checks. Points
// into bytes it does not own.
class DocView {
 public:
  DocView() = default;  // no document (Empty())
  // The document at the start of bytes (its length from its first four
  // bytes), when it checks.
  static bool Make(std::span<const uint8_t> bytes, DocView* out);
  // Make, and Find(name) in the same walk: *found tells whether the
  // document has such an element (then *elem is its first).
  static bool MakeFinding(std::span<const uint8_t> bytes, std::string_view name, DocView* out,
                          RawElem* elem, bool* found);
  // Make, telling a visitor of the elements in the same walk, for reading
  // a document while it is checked. In wire order, depth first (depth 1 is
  // the top level):
  //   bool v.Enter(int depth, Kind kind, std::string_view name)
  //     before the element's value is checked; true to be told of the
  //     elements inside it (a document or an array) and of its end;
  //   void v.Leave(int depth, const RawElem& e)
  //     once its value is checked, for an element entered with true;
  // and optionally, for the documents it is not told about:
  //   size_t v.Recall(int depth, const uint8_t* p, size_t left)
  //     the length of the document at p (left bytes there) when its bytes
  //     are those of a document v was given to Remember at that depth,
  //     else 0;
  //   void v.Remember(int depth, const uint8_t* p, size_t len)
  //     a document that has just passed the check at that depth.
  // A document that does not check may have told v of some of its
  // elements; what v gathered is then to be thrown away. Accepts exactly
  // what Make accepts.
  template <typename V>
  static bool MakeVisiting(std::span<const uint8_t> bytes, DocView* out, V& v) {
    if (bytes.size() < 5) return false;
    const uint32_t l = RawLe32(bytes.data());
    if (l < 5 || l > bytes.size() || l > 0x7FFFFFFF) return false;
    size_t i = 0;
    if (!detail::VisitFrame(bytes.data(), l, i, 1, v)) return false;
    *out = DocView(bytes.subspan(0, l));
    return true;
  }

  bool Empty() const { return bytes_.empty(); }
  // The document's bytes, length prefix and final 0 included.
  std::span<const uint8_t> Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }
  // Calls f(const RawElem&) for each element in wire order.
  template <typename F>
  void ForEach(F&& f) const {
    if (!bytes_.empty()) ForEachElem(bytes_, f);
  }
  // The first element of that name.
  bool Find(std::string_view name, RawElem* out) const;
  // The first element.
  bool First(RawElem* out) const;
  // A nested document or array value of a checked document as a view.
  static DocView Nested(const RawElem& e) { return DocView(e.Val); }

 private:
  explicit DocView(std::span<const uint8_t> b) : bytes_(b) {}
  std::span<const uint8_t> bytes_;
};

// A walk over a document's elements that checks each element as it reaches
// it (its kind known, its name ended, its value inside the document) and
// nothing else: nested documents are checked only when opened, and what is
// never reached is never read. For reading a few fields of a large document
// (a reply's outcome beside a batch of documents) without checking all of
// it.
class Iter {
 public:
  Iter() = default;  // no document: Next() is false
  // The document at the start of bytes, when its length fits and it ends in 0.
  static bool Init(std::span<const uint8_t> bytes, Iter* out) {
    *out = Iter();
    if (bytes.size() < 5) return false;
    const uint32_t l = RawLe32(bytes.data());
    if (l < 5 || l > bytes.size() || bytes[l - 1] != 0) return false;
    out->p_ = bytes.data() + 4;
    out->end_ = bytes.data() + l - 1;
    return true;
  }
  // A document or array element reached by a walk, as a walk of its own.
  static bool Open(const RawElem& e, Iter* out) {
    return (e.Kind == Kind::kDocument || e.Kind == Kind::kArray) && Init(e.Val, out);
  }
  // The next element; false at the end, or at a malformed element (Corrupt()).
  bool Next(RawElem* e);
  bool Corrupt() const { return corrupt_; }

 private:
  // A malformed element: the walk ends there.
  bool Fail() {
    corrupt_ = true;
    p_ = end_;
    return false;
  }
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;  // the document's final 0
  bool corrupt_ = false;
};

[[gnu::always_inline]] inline bool Iter::Next(RawElem* e) {
  // Past the end (or no document: both null, or a malformed element seen:
  // p_ was moved to the end).
  if (p_ >= end_) return false;
  const uint8_t kind = *p_;
  if (kind == 0) {  // a 0 before the end: the document is shorter than it says
    return Fail();
  }
  const uint8_t* name = p_ + 1;
  const size_t room = static_cast<size_t>(end_ - name);
  const size_t nameLen = ZeroAt(name, room);
  if (nameLen >= room) return Fail();
  const uint8_t* val = name + nameLen + 1;
  const size_t left = static_cast<size_t>(end_ - val);
  size_t len = 0;
  bool ok;
  // The usual kinds here; the rest through CheckedValueLen.
  switch (kind) {
    case 0x01:  // double
    case 0x09:  // date
    case 0x11:  // timestamp
    case 0x12:  // int64
      len = 8;
      ok = left >= 8;
      break;
    case 0x10:  // int32
      len = 4;
      ok = left >= 4;
      break;
    case 0x08:  // bool
      len = 1;
      ok = left >= 1;
      break;
    case 0x02: {  // string
      const int64_t l = left >= 4 ? static_cast<int32_t>(RawLe32(val)) : 0;
      ok = l >= 1 && static_cast<uint64_t>(l) <= left - 4 && val[4 + l - 1] == 0;
      len = ok ? 4 + static_cast<size_t>(l) : 0;
      break;
    }
    case 0x03:  // document
    case 0x04: {  // array
      const int64_t l = left >= 5 ? static_cast<int32_t>(RawLe32(val)) : 0;
      ok = l >= 5 && static_cast<uint64_t>(l) <= left && val[l - 1] == 0;
      len = static_cast<size_t>(ok ? l : 0);
      break;
    }
    default:
      ok = detail::CheckedValueLen(static_cast<Kind>(kind), val, left, &len);
  }
  if (!ok) return Fail();
  e->Kind = static_cast<Kind>(kind);
  e->Name = std::string_view(reinterpret_cast<const char*>(name), nameLen);
  e->Val = std::span<const uint8_t>(val, len);
  p_ = val + len;
  return true;
}

// Numeric values of checked elements: int32, int64 and double (truncated)
// as int64; false for other kinds.
inline bool RawInt64(const RawElem& e, int64_t* out) {
  switch (e.Kind) {
    case Kind::kInt32:
      *out = static_cast<int32_t>(RawLe32(e.Val.data()));
      return true;
    case Kind::kInt64: {
      const uint64_t v = RawLe32(e.Val.data()) | uint64_t{RawLe32(e.Val.data() + 4)} << 32;
      *out = static_cast<int64_t>(v);
      return true;
    }
    case Kind::kDouble: {
      const uint64_t v = RawLe32(e.Val.data()) | uint64_t{RawLe32(e.Val.data() + 4)} << 32;
      double d;
      std::memcpy(&d, &v, 8);
      if (!(d > -9.2e18 && d < 9.2e18)) return false;
      *out = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qv::bson
