#include "bson/bson.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace qv::bson {

namespace {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Corrupted() { throw Fault("Document is corrupted"); }

class Decoder {
 public:
  Decoder(const uint8_t* in, size_t n) : in_(in), n_(n) {}

  void ReadDocElems(D* out) {
    bool saved = docTypeD_;
    docTypeD_ = true;
    out->clear();
    out->reserve(8);
    ReadDocWith([&](std::string_view name, uint8_t kind) {
      std::string key(name);
      Value v = ReadElem(kind);
      out->push_back({std::move(key), std::move(v)});
    });
    docTypeD_ = saved;
  }

  void ReadDocTo(M* out) {
    bool saved = docTypeD_;
    docTypeD_ = false;
    out->clear();
    ReadDocWith([&](std::string_view name, uint8_t kind) {
      std::string key(name);
      Value v = ReadElem(kind);
      (*out)[std::move(key)] = std::move(v);
    });
    docTypeD_ = saved;
  }

  size_t Pos() const { return i_; }

  // The same reads and checks as ReadDocElems/ReadElem, building nothing.
  void SkipDoc() {
    ReadDocWith([&](std::string_view, uint8_t kind) { SkipElem(kind); });
  }

 private:
  // The framing shared by documents and arrays: a length that fits the input
  // and a closing 0x00 exactly at the end. Returns the end position.
  size_t OpenFrame() {
    if (++depth_ > kMaxDepth) Corrupted();
    size_t start = i_;
    int64_t len = ReadInt32();
    if (len <= 4 || static_cast<uint64_t>(len) > n_ - start) Corrupted();
    size_t end = start + static_cast<size_t>(len);
    if (in_[end - 1] != 0) Corrupted();
    return end;
  }
  void CloseFrame(size_t end) {
    i_++;
    if (i_ != end) Corrupted();
    --depth_;
  }

  // The element loop of a document: onElem(name, kind) reads the value.
  template <typename F>
  void ReadDocWith(F&& onElem) {
    size_t end = OpenFrame();
    while (true) {
      if (i_ >= n_) Corrupted();
      if (in_[i_] == 0) break;
      uint8_t kind = ReadByte();
      size_t at = i_;
      SkipCStr();
      std::string_view name(reinterpret_cast<const char*>(in_ + at), i_ - at - 1);
      if (i_ >= end) Corrupted();
      onElem(name, kind);
      if (i_ >= end) Corrupted();
    }
    CloseFrame(end);
  }

  // The element loop of an array (keys skipped unchecked): onElem(kind).
  template <typename F>
  void ReadListWith(F&& onElem) {
    size_t end = OpenFrame();
    while (true) {
      if (i_ >= n_) Corrupted();
      if (in_[i_] == 0) break;
      uint8_t kind = ReadByte();
      while (i_ < end && in_[i_] != 0) i_++;
      if (i_ >= end) Corrupted();
      i_++;
      if (i_ >= end) Corrupted();
      onElem(kind);
      if (i_ >= end) Corrupted();
    }
    CloseFrame(end);
  }

  List ReadSliceDoc() {
    List out;
    ReadListWith([&](uint8_t kind) { out.push_back(ReadElem(kind)); });
    return out;
  }

  Value ReadElem(uint8_t kind) {
    switch (kind) {
      case 0x01:
        return ReadFloat64();
      case 0x02:
        return ReadStr();
      case 0x03:
        if (docTypeD_) {
          auto d = std::make_shared<D>();
          ReadDocElems(d.get());
          return d;
        } else {
          auto m = std::make_shared<M>();
          ReadDocTo(m.get());
          return m;
        }
      case 0x04:
        return std::make_shared<List>(ReadSliceDoc());
      case 0x05: {
        auto b = ReadBinary();
        if (b.Kind == 0x00 || b.Kind == 0x02) return std::move(b.Data);
        return b;
      }
      case 0x06:
        return Undefined{};
      case 0x07:
        return ObjectId{ReadRaw(12)};
      case 0x08:
        return ReadByte() == 1;
      case 0x09: {
        int64_t ms = ReadInt64();
        if (ms == -62135596800000LL) return Time{ms, true};
        return Time{ms, false};
      }
      case 0x0A:
        return Null{};
      case 0x0B: {
        RegEx r;
        r.Pattern = ReadCStr();
        r.Options = ReadCStr();
        return r;
      }
      case 0x0C: {
        DBPointer p;
        p.Namespace = ReadStr();
        p.Id = ObjectId{ReadRaw(12)};
        return p;
      }
      case 0x0D: {
        auto js = std::make_shared<JavaScript>();
        js->Code = ReadStr();
        js->Scope = Null{};
        return js;
      }
      case 0x0E:
        return Symbol{ReadStr()};
      case 0x0F: {
        ReadRaw(4);  // total length
        auto js = std::make_shared<JavaScript>();
        js->Code = ReadStr();
        auto m = std::make_shared<M>();
        bool saved = docTypeD_;
        ReadDocTo(m.get());
        docTypeD_ = saved;
        js->Scope = m;
        return js;
      }
      case 0x10:
        return Int32{ReadInt32()};
      case 0x11:
        return MongoTimestamp{ReadInt64()};
      case 0x12:
        return ReadInt64();
      case 0x13: {
        Decimal128 d;
        d.low = static_cast<uint64_t>(ReadInt64());
        d.high = static_cast<uint64_t>(ReadInt64());
        return d;
      }
      case 0x7F:
        return MaxKey{};
      case 0xFF:
        return MinKey{};
      default:
        throw Fault(fmt::format("Unknown element kind (0x{:02X})", kind));
    }
  }

  void SkipList() {
    ReadListWith([&](uint8_t kind) { SkipElem(kind); });
  }

  void SkipElem(uint8_t kind) {
    switch (kind) {
      case 0x01:
      case 0x09:
      case 0x11:
      case 0x12:
        Take(8);
        return;
      case 0x02:
      case 0x0D:
      case 0x0E:
        SkipStr();
        return;
      case 0x03:
        SkipDoc();
        return;
      case 0x04:
        SkipList();
        return;
      case 0x05: {
        int64_t l = ReadInt32();
        Take(1);
        Take(l);
        return;
      }
      case 0x06:
      case 0x0A:
      case 0x7F:
      case 0xFF:
        return;
      case 0x07:
        Take(12);
        return;
      case 0x08:
        Take(1);
        return;
      case 0x0B:
        SkipCStr();
        SkipCStr();
        return;
      case 0x0C:
        SkipStr();
        Take(12);
        return;
      case 0x0F:
        Take(4);
        SkipStr();
        SkipDoc();
        return;
      case 0x10:
        Take(4);
        return;
      case 0x13:
        Take(16);
        return;
      default:
        throw Fault(fmt::format("Unknown element kind (0x{:02X})", kind));
    }
  }
  void SkipCStr() {
    // Names are short: a plain loop beats a library call here.
    size_t k = i_;
    while (k < n_ && in_[k] != 0) ++k;
    if (k >= n_) Corrupted();
    i_ = k + 1;
  }
  void SkipStr() {
    int64_t l = ReadInt32();
    if (l < 1) Corrupted();
    Take(l - 1);
    if (ReadByte() != 0) Corrupted();
  }

  const uint8_t* Take(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > n_ - i_) Corrupted();
    const uint8_t* p = in_ + i_;
    i_ += static_cast<size_t>(n);
    return p;
  }
  std::string ReadRaw(int64_t n) {
    const uint8_t* p = Take(n);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  uint8_t ReadByte() { return *Take(1); }
  int32_t ReadInt32() {
    const uint8_t* p = Take(4);
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
  }
  int64_t ReadInt64() {
    const uint8_t* p = Take(8);
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
    return static_cast<int64_t>(v);
  }
  double ReadFloat64() {
    int64_t bits = ReadInt64();
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  std::string ReadCStr() {
    size_t at = i_;
    SkipCStr();
    return std::string(reinterpret_cast<const char*>(in_ + at), i_ - at - 1);
  }
  std::string ReadStr() {
    int64_t l = ReadInt32();
    if (l < 1) Corrupted();
    std::string s = ReadRaw(l - 1);
    if (ReadByte() != 0) Corrupted();
    return s;
  }
  Binary ReadBinary() {
    int64_t l = ReadInt32();
    Binary b;
    b.Kind = ReadByte();
    const uint8_t* p = Take(l);
    b.Data.assign(p, p + l);
    if (b.Kind == 0x02 && b.Data.size() >= 4) b.Data.erase(b.Data.begin(), b.Data.begin() + 4);
    return b;
  }

  const uint8_t* in_;
  size_t n_;
  size_t i_ = 0;
  int depth_ = 0;
  bool docTypeD_ = false;
};

}  // namespace

std::string ObjectId::Hex() const {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string ObjectId::String() const { return "ObjectIdHex(\"" + Hex() + "\")"; }

std::string Value::TypeName() const {
  static const char* const kNames[] = {
      "nil",        "float64",          "string",       "bson.D",           "bson.M",
      "[]interface {}", "[]uint8",      "bson.Binary",  "bson.Undefined",   "bson.ObjectId",
      "bool",       "time.Time",        "bson.RegEx",   "bson.DBPointer",   "bson.JavaScript",
      "bson.Symbol", "int",             "bson.MongoTimestamp", "int64",     "bson.orderKey",
      "bson.orderKey", "bson.Decimal128"};
  return kNames[index()];
}

std::string Decimal128::String() const {
  const bool negative = (high >> 63) != 0;
  const unsigned combination = static_cast<unsigned>(high >> 58) & 0x1F;
  int exponent;
  unsigned __int128 significand;
  if ((combination >> 3) == 3) {
    if (combination == 0x1E) return negative ? "-Infinity" : "Infinity";
    if (combination == 0x1F) return "NaN";
    // The form with an implied 100 prefix exceeds 34 digits: non-canonical,
    // read as zero.
    exponent = static_cast<int>((high >> 47) & 0x3FFF) - 6176;
    significand = 0;
  } else {
    exponent = static_cast<int>((high >> 49) & 0x3FFF) - 6176;
    significand = static_cast<unsigned __int128>(high & 0x1FFFFFFFFFFFF) << 64 | low;
    // 10^34: more digits than decimal128 holds is non-canonical, read as zero.
    const unsigned __int128 limit =
        static_cast<unsigned __int128>(0x1ED09BEAD87C0) << 64 | 0x378D8E6400000000ULL;
    if (significand >= limit) significand = 0;
  }
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(significand % 10));
    significand /= 10;
  } while (significand != 0);
  std::reverse(digits.begin(), digits.end());
  std::string out = negative ? "-" : "";
  const int adjusted = static_cast<int>(digits.size()) - 1 + exponent;
  if (exponent > 0 || adjusted < -6) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    out += 'E';
    if (adjusted >= 0) out += '+';
    out += std::to_string(adjusted);
  } else if (exponent == 0) {
    out += digits;
  } else {
    int point = static_cast<int>(digits.size()) + exponent;  // digits before the point
    if (point > 0) {
      out += digits.substr(0, static_cast<size_t>(point)) + '.' + digits.substr(static_cast<size_t>(point));
    } else {
      out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    }
  }
  return out;
}

M Map(const D& d) {
  M m;
  for (const auto& e : d) m[e.Name] = e.Val;
  return m;
}

const Value* Last(const D& d, std::string_view name) {
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    if (it->Name == name) return &it->Val;
  }
  return nullptr;
}

void Sort(D& d) {
  std::sort(d.begin(), d.end(), [](const DocElem& a, const DocElem& b) { return a.Name < b.Name; });
}

namespace {

// Runs one decode; faults become the returned error.
template <typename F>
Error Decode(std::span<const uint8_t> in, F&& read) {
  try {
    Decoder dec(in.data(), in.size());
    read(dec);
    return {};
  } catch (const Fault& f) {
    return Error(f.what());
  }
}

}  // namespace

Error Unmarshal(std::span<const uint8_t> in, D* out) {
  return Decode(in, [&](Decoder& d) { d.ReadDocElems(out); });
}

Error Unmarshal(std::span<const uint8_t> in, M* out) {
  return Decode(in, [&](Decoder& d) { d.ReadDocTo(out); });
}

namespace detail {

// The validity test of Check without exceptions, for the usual valid
// input: it accepts exactly what the decoder's skipping accepts (a failure
// goes through the decoder again for its error text). A document or array
// starting at i, inside [0, n).
bool FastFrame(const uint8_t* in, size_t n, size_t& i, int depth) {
  size_t end;
  if (!OpenFrame(in, n, i, depth, &end)) return false;
  while (true) {
    const uint8_t kind = in[i];  // i < end here
    if (kind == 0) break;
    ++i;
    if (!FastCStr(in, end, i) || i >= end) return false;
    if (!FastValue(in, end, i, kind, depth) || i >= end) return false;
  }
  return ++i == end;
}

}  // namespace detail

Error Check(std::span<const uint8_t> in) {
  size_t i = 0;
  if (detail::FastFrame(in.data(), in.size(), i, 1)) return {};
  return Decode(in, [&](Decoder& d) { d.SkipDoc(); });
}

namespace {
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
}  // namespace

std::string_view RawString(std::span<const uint8_t> val) {
  return std::string_view(reinterpret_cast<const char*>(val.data()) + 4, Le32(val.data()) - 1);
}

bool DocView::Make(std::span<const uint8_t> bytes, DocView* out) {
  if (bytes.size() < 5) return false;
  const uint32_t l = Le32(bytes.data());
  if (l < 5 || l > bytes.size() || l > 0x7FFFFFFF) return false;
  auto doc = bytes.subspan(0, l);
  if (Check(doc)) return false;
  *out = DocView(doc);
  return true;
}

bool DocView::MakeFinding(std::span<const uint8_t> bytes, std::string_view name, DocView* out,
                          RawElem* elem, bool* found) {
  struct Finder {
    std::string_view name;
    RawElem* elem;
    bool* found;
    bool Enter(int depth, Kind, std::string_view n) {
      return depth == 1 && !*found && n.size() == name.size() && n == name;
    }
    void Leave(int, const RawElem& e) {
      *elem = e;
      *found = true;
    }
  } finder{name, elem, found};
  *found = false;
  if (!MakeVisiting(bytes, out, finder)) {
    *found = false;
    return false;
  }
  return true;
}

bool DocView::Find(std::string_view name, RawElem* out) const {
  if (bytes_.empty()) return false;
  const uint8_t* p = bytes_.data() + 4;
  const uint8_t* const end = bytes_.data() + bytes_.size();
  while (*p != 0) {
    const Kind kind = static_cast<Kind>(*p++);
    const size_t nameLen = ZeroAt(p, static_cast<size_t>(end - p));
    const std::string_view n(reinterpret_cast<const char*>(p), nameLen);
    p += nameLen + 1;
    const size_t len = RawValueLenUnchecked(kind, p);
    if (n == name) {
      *out = RawElem{kind, n, std::span<const uint8_t>(p, len)};
      return true;
    }
    p += len;
  }
  return false;
}

bool DocView::First(RawElem* out) const {
  if (bytes_.size() <= 5) return false;
  const uint8_t* p = bytes_.data() + 4;
  const Kind kind = static_cast<Kind>(*p++);
  const size_t nameLen = ZeroAt(p, bytes_.size() - 5);
  out->Kind = kind;
  out->Name = std::string_view(reinterpret_cast<const char*>(p), nameLen);
  p += nameLen + 1;
  out->Val = std::span<const uint8_t>(p, RawValueLenUnchecked(kind, p));
  return true;
}

namespace detail {

// The length of the value of that kind at p, when it lies within the n
// bytes there.
bool CheckedValueLen(Kind k, const uint8_t* p, size_t n, size_t* len) {
  auto fixed = [&](size_t l) {
    *len = l;
    return l <= n;
  };
  switch (k) {
    case Kind::kDouble:
    case Kind::kDateTime:
    case Kind::kTimestamp:
    case Kind::kInt64:
      return fixed(8);
    case Kind::kString:
    case Kind::kJavaScript:
    case Kind::kSymbol: {
      if (n < 4) return false;
      const int64_t l = static_cast<int32_t>(Le32(p));
      if (l < 1 || static_cast<uint64_t>(l) > n - 4 || p[4 + l - 1] != 0) return false;
      *len = 4 + static_cast<size_t>(l);
      return true;
    }
    case Kind::kDocument:
    case Kind::kArray: {
      if (n < 5) return false;
      const int64_t l = static_cast<int32_t>(Le32(p));
      if (l < 5 || static_cast<uint64_t>(l) > n || p[l - 1] != 0) return false;
      *len = static_cast<size_t>(l);
      return true;
    }
    case Kind::kBinary: {
      if (n < 5) return false;
      const int64_t l = static_cast<int32_t>(Le32(p));
      if (l < 0 || static_cast<uint64_t>(l) > n - 5) return false;
      *len = 5 + static_cast<size_t>(l);
      return true;
    }
    case Kind::kUndefined:
    case Kind::kNull:
    case Kind::kMaxKey:
    case Kind::kMinKey:
      return fixed(0);
    case Kind::kObjectId:
      return fixed(12);
    case Kind::kBool:
      return fixed(1);
    case Kind::kRegex: {
      const size_t a = ZeroAt(p, n);
      if (a >= n) return false;
      const size_t b = ZeroAt(p + a + 1, n - a - 1);
      if (b >= n - a - 1) return false;
      *len = a + 1 + b + 1;
      return true;
    }
    case Kind::kDBPointer: {
      size_t s;
      if (!CheckedValueLen(Kind::kString, p, n, &s)) return false;
      *len = s + 12;
      return *len <= n;
    }
    case Kind::kJavaScriptWithScope: {
      // Measured as the decoder measures it: the code and the scope after
      // the leading total, which is not relied on.
      size_t code, scope;
      if (n < 4 || !CheckedValueLen(Kind::kString, p + 4, n - 4, &code) ||
          !CheckedValueLen(Kind::kDocument, p + 4 + code, n - 4 - code, &scope)) {
        return false;
      }
      *len = 4 + code + scope;
      return true;
    }
    case Kind::kInt32:
      return fixed(4);
    case Kind::kDecimal128:
      return fixed(16);
  }
  return false;
}

}  // namespace detail

}  // namespace qv::bson
