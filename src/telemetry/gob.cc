#include "telemetry/gob.h"

#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv::telemetry::gob {

void Writer::Uint(uint64_t u) {
  if (u < 128) {
    out_->push_back(static_cast<uint8_t>(u));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  while (u > 0) {
    buf[n++] = static_cast<uint8_t>(u);
    u >>= 8;
  }
  out_->push_back(static_cast<uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) out_->push_back(buf[i]);
}

void Writer::Int(int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  Uint(u);
}

void Writer::Float(double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, 8);
  Uint(__builtin_bswap64(bits));
}

void Writer::String(std::string_view s) {
  Uint(s.size());
  out_->insert(out_->end(), s.begin(), s.end());
}

namespace {

// CommonType{Name, Id}
void Common(Writer& w, std::string_view name, int64_t id) {
  int r = w.BeginRecord();
  if (!name.empty()) {
    w.Field(0);
    w.String(name);
  }
  w.Field(1);
  w.Int(id);
  w.EndRecord(r);
}

}  // namespace

// wireType{StructT: &structType{CommonType{name, id}, Field: fields}}
void DefineStruct(Writer& top, int64_t id, std::string_view name, FieldList fields) {
  top.Message(-id, [&](Writer& w) {
    int wire = w.BeginRecord();
    w.Field(2);
    int st = w.BeginRecord();
    w.Field(0);
    Common(w, name, id);
    w.Field(1);
    w.Uint(fields.size());
    for (const auto& [fname, fid] : fields) {
      int f = w.BeginRecord();
      w.Field(0);
      w.String(fname);
      w.Field(1);
      w.Int(fid);
      w.EndRecord(f);
    }
    w.EndRecord(st);
    w.EndRecord(wire);
  });
}

// wireType{SliceT: &sliceType{CommonType{name, id}, Elem: elem}}
void DefineSlice(Writer& top, int64_t id, std::string_view name, int64_t elem) {
  top.Message(-id, [&](Writer& w) {
    int wire = w.BeginRecord();
    w.Field(1);
    int slice = w.BeginRecord();
    w.Field(0);
    Common(w, name, id);
    w.Field(1);
    w.Int(elem);
    w.EndRecord(slice);
    w.EndRecord(wire);
  });
}

void EncodeObservations(const Observation* obs, size_t n, std::vector<uint8_t>* out) {
  Writer top(out);
  DefineSlice(top, kObservationListType, "", kObservationType);
  DefineStruct(top, kObservationType, "Observation",
               {{"Host", kUint}, {"Name", kString}, {"Value", kFloat}, {"Type", kUint},
                {"Timestamp", kUint}, {"Rate", kFloat}});
  // The value: a singleton list (field delta 0), then the records.
  top.Message(kObservationListType, [&](Writer& w) {
    w.Uint(0);
    w.Uint(n);
    for (size_t i = 0; i < n; ++i) {
      const Observation& o = obs[i];
      int r = w.BeginRecord();
      if (o.Host != 0) {
        w.Field(0);
        w.Uint(o.Host);
      }
      if (!o.Name.empty()) {
        w.Field(1);
        w.String(o.Name);
      }
      if (o.Value != 0) {
        w.Field(2);
        w.Float(o.Value);
      }
      if (o.Type != 0) {
        w.Field(3);
        w.Uint(o.Type);
      }
      if (o.Timestamp != 0) {
        w.Field(4);
        w.Uint(o.Timestamp);
      }
      if (o.Rate != 0) {
        w.Field(5);
        w.Float(o.Rate);
      }
      w.EndRecord(r);
    }
  });
}

namespace {

// Record fields that are left out when zero.
void Str(Writer& w, int n, std::string_view v) {
  if (v.empty()) return;
  w.Field(n);
  w.String(v);
}
void UintF(Writer& w, int n, uint64_t v) {
  if (v == 0) return;
  w.Field(n);
  w.Uint(v);
}
void IntF(Writer& w, int n, int64_t v) {
  if (v == 0) return;
  w.Field(n);
  w.Int(v);
}
void FloatF(Writer& w, int n, double v) {
  if (v == 0) return;
  w.Field(n);
  w.Float(v);
}

// A JSON text's object, or null.
nlohmann::json Object(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json(nullptr);
}
std::string JStr(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double JNum(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

void SampleEncoder::Encode(const records::QuerySample& s, std::vector<uint8_t>* out) {
  Writer top(out);
  if (!defined_) {
    DefineStruct(top, kQuerySampleType, "QuerySample",
                 {{"Query", kUint}, {"Database", kString}, {"User", kString}, {"Origin", kString},
                  {"Host", kUint}, {"Ts", kUint}, {"Latency", kFloat}, {"Text", kBytes},
                  {"Truncated", kBool}, {"SampleError", kString}, {"SampleWarnings", kUint},
                  {"Explain", kExplainType}, {"Plan", kInterface}, {"Warnings", kWarningListType},
                  {"ExplainError", kExplainErrorType}, {"ConnectionId", kString}});
    DefineStruct(top, kExplainType, "Explain",
                 {{"Id", kInt}, {"SelectType", kString}, {"Table", kString}, {"Partitions", kString},
                  {"Type", kString}, {"PossibleKeys", kString}, {"Key", kString}, {"KeyLen", kInt},
                  {"Ref", kString}, {"Rows", kInt}, {"Filtered", kFloat}, {"Extra", kString}});
    DefineSlice(top, kWarningListType, "[]QueryWarning", kWarningType);
    DefineStruct(top, kWarningType, "QueryWarning",
                 {{"Level", kString}, {"Code", kInt}, {"Message", kString}});
    DefineStruct(top, kExplainErrorType, "ExplainError", {{"Code", kInt}, {"Message", kString}});
    defined_ = true;
  }
  const nlohmann::json explain = Object(s.Explain), explainError = Object(s.ExplainError);
  top.Message(kQuerySampleType, [&](Writer& w) {
    int r = w.BeginRecord();
    UintF(w, 0, s.Query);
    Str(w, 1, s.Database);
    Str(w, 2, s.User);
    Str(w, 3, s.Origin);
    UintF(w, 4, s.Host);
    UintF(w, 5, s.Ts);
    FloatF(w, 6, s.Latency);
    Str(w, 7, s.Text);  // bytes: the same length-prefixed form
    if (s.Truncated) {
      w.Field(8);
      w.Uint(1);
    }
    Str(w, 9, s.SampleError);
    UintF(w, 10, s.SampleWarnings);
    if (!explain.is_null()) {
      w.Field(11);
      int e = w.BeginRecord();
      IntF(w, 0, static_cast<int64_t>(JNum(explain, "id")));
      Str(w, 1, JStr(explain, "selectType"));
      Str(w, 2, JStr(explain, "table"));
      Str(w, 3, JStr(explain, "partitions"));
      Str(w, 4, JStr(explain, "type"));
      Str(w, 5, JStr(explain, "possibleKeys"));
      Str(w, 6, JStr(explain, "key"));
      IntF(w, 7, static_cast<int64_t>(JNum(explain, "keyLen")));
      Str(w, 8, JStr(explain, "ref"));
      IntF(w, 9, static_cast<int64_t>(JNum(explain, "rows")));
      FloatF(w, 10, static_cast<double>(static_cast<float>(JNum(explain, "filtered"))));
      Str(w, 11, JStr(explain, "extra"));
      w.EndRecord(e);
    }
    if (!s.Warnings.empty()) {
      w.Field(13);
      w.Uint(s.Warnings.size());
      for (const auto& q : s.Warnings) {
        int e = w.BeginRecord();
        Str(w, 0, q.Level);
        IntF(w, 1, q.Code);
        Str(w, 2, q.Message);
        w.EndRecord(e);
      }
    }
    if (!explainError.is_null()) {
      w.Field(14);
      int e = w.BeginRecord();
      IntF(w, 0, static_cast<int64_t>(JNum(explainError, "code")));
      Str(w, 1, JStr(explainError, "message"));
      w.EndRecord(e);
    }
    Str(w, 15, s.ConnectionId);
    w.EndRecord(r);
  });
}

// ---- reading

struct StreamReader::Type {
  enum Kind { kStruct, kSlice, kArray, kMap, kOpaque } kind = kOpaque;
  std::string name;
  std::vector<std::pair<std::string, int64_t>> fields;  // kStruct
  int64_t elem = 0, key = 0;                            // kSlice, kArray, kMap
};

namespace {

constexpr size_t kMaxMessage = 8 << 20;
constexpr uint64_t kMaxFieldDelta = 1 << 16;
constexpr int kMaxDepth = 32;

// A cursor over one message.
struct Msg {
  const uint8_t* p;
  const uint8_t* end;
  std::string* err;
  bool Fail(const char* what) {
    if (err->empty()) *err = std::string("gob: ") + what;
    return false;
  }
  bool Uint(uint64_t* v) {
    if (p >= end) return Fail("message truncated");
    const uint8_t b = *p++;
    if (b < 128) {
      *v = b;
      return true;
    }
    const int n = 256 - b;
    if (n > 8 || end - p < n) return Fail("bad unsigned integer");
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) x = x << 8 | *p++;
    *v = x;
    return true;
  }
  bool Int(int64_t* v) {
    uint64_t u = 0;
    if (!Uint(&u)) return false;
    *v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  bool Bytes(std::string* s) {
    uint64_t n = 0;
    if (!Uint(&n)) return false;
    if (n > static_cast<uint64_t>(end - p)) return Fail("string runs past its message");
    s->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return true;
  }
};

// CommonType{Name, Id}
bool ReadCommon(Msg& m, StreamReader::Type* t, int64_t* id) {
  uint64_t delta = 0;
  int field = -1;
  while (m.Uint(&delta) && delta != 0) {
    if (delta > kMaxFieldDelta) return m.Fail("bad field number");
    field += static_cast<int>(delta);
    if (field == 0) {
      if (!m.Bytes(&t->name)) return false;
    } else if (field == 1) {
      if (!m.Int(id)) return false;
    } else {
      return m.Fail("bad type definition");
    }
  }
  return m.err->empty();
}

// A definition: wireType{ArrayT, SliceT, StructT, MapT, GobEncoderT,
// BinaryMarshalerT, TextMarshalerT}, one of them set.
bool ReadWireType(Msg& m, StreamReader::Type* t) {
  uint64_t delta = 0;
  int field = -1;
  while (m.Uint(&delta) && delta != 0) {
    if (delta > kMaxFieldDelta) return m.Fail("bad field number");
    field += static_cast<int>(delta);
    int64_t id = 0;
    uint64_t d2 = 0;
    int f2 = -1;
    switch (field) {
      case 0:  // arrayType{CommonType, Elem, Len}
      case 1:  // sliceType{CommonType, Elem}
      case 3:  // mapType{CommonType, Key, Elem}
        t->kind = field == 0 ? StreamReader::Type::kArray
                  : field == 1 ? StreamReader::Type::kSlice
                               : StreamReader::Type::kMap;
        while (m.Uint(&d2) && d2 != 0) {
          if (d2 > kMaxFieldDelta) return m.Fail("bad field number");
          f2 += static_cast<int>(d2);
          int64_t v = 0;
          if (f2 == 0) {
            if (!ReadCommon(m, t, &id)) return false;
          } else if (f2 == 1 || f2 == 2) {
            if (!m.Int(&v)) return false;
            if (field == 3 && f2 == 1) t->key = v;
            else if (f2 == (field == 3 ? 2 : 1)) t->elem = v;
          } else {
            return m.Fail("bad type definition");
          }
        }
        break;
      case 2: {  // structType{CommonType, Field []*fieldType{Name, Id}}
        t->kind = StreamReader::Type::kStruct;
        while (m.Uint(&d2) && d2 != 0) {
          if (d2 > kMaxFieldDelta) return m.Fail("bad field number");
          f2 += static_cast<int>(d2);
          if (f2 == 0) {
            if (!ReadCommon(m, t, &id)) return false;
          } else if (f2 == 1) {
            uint64_t n = 0;
            if (!m.Uint(&n)) return false;
            if (n > 4096) return m.Fail("too many fields");
            for (uint64_t i = 0; i < n; ++i) {
              std::string name;
              int64_t fid = 0;
              uint64_t d3 = 0;
              int f3 = -1;
              while (m.Uint(&d3) && d3 != 0) {
                if (d3 > kMaxFieldDelta) return m.Fail("bad field number");
                f3 += static_cast<int>(d3);
                if (f3 == 0) {
                  if (!m.Bytes(&name)) return false;
                } else if (f3 == 1) {
                  if (!m.Int(&fid)) return false;
                } else {
                  return m.Fail("bad type definition");
                }
              }
              t->fields.emplace_back(std::move(name), fid);
            }
          } else {
            return m.Fail("bad type definition");
          }
        }
        break;
      }
      case 4:
      case 5:
      case 6:  // gobEncoderType{CommonType}: the value is opaque bytes
        t->kind = StreamReader::Type::kOpaque;
        while (m.Uint(&d2) && d2 != 0) {
          if (d2 > kMaxFieldDelta) return m.Fail("bad field number");
          f2 += static_cast<int>(d2);
          if (f2 != 0 || !ReadCommon(m, t, &id)) return m.Fail("bad type definition");
        }
        break;
      default:
        return m.Fail("bad type definition");
    }
  }
  return m.err->empty();
}

}  // namespace

namespace {

using Types = std::map<int64_t, std::shared_ptr<StreamReader::Type>>;

// Reads one value of type `id`; its text in *text when it is a scalar.
bool ReadValue(Msg& m, const Types& types, int64_t id, std::string* text, int depth);

bool ReadStruct(Msg& m, const Types& types, const StreamReader::Type& t,
                std::map<std::string, std::string>* fields, int depth) {
  uint64_t delta = 0;
  int64_t field = -1;
  while (m.Uint(&delta) && delta != 0) {
    if (delta > kMaxFieldDelta) return m.Fail("field number out of range");
    field += static_cast<int64_t>(delta);
    if (field < 0 || static_cast<size_t>(field) >= t.fields.size()) return m.Fail("field number out of range");
    std::string text;
    if (!ReadValue(m, types, t.fields[static_cast<size_t>(field)].second, &text, depth + 1)) return false;
    if (fields) (*fields)[t.fields[static_cast<size_t>(field)].first] = std::move(text);
  }
  return m.err->empty();
}

bool ReadValue(Msg& m, const Types& types, int64_t id, std::string* text, int depth) {
  if (depth > kMaxDepth) return m.Fail("nesting too deep");
  uint64_t u = 0;
  int64_t i = 0;
  switch (id) {
    case kBool:
      if (!m.Uint(&u)) return false;
      *text = u ? "true" : "false";
      return true;
    case kInt:
      if (!m.Int(&i)) return false;
      *text = std::to_string(i);
      return true;
    case kUint:
      if (!m.Uint(&u)) return false;
      *text = std::to_string(u);
      return true;
    case kFloat: {
      if (!m.Uint(&u)) return false;
      const uint64_t bits = __builtin_bswap64(u);
      double d;
      std::memcpy(&d, &bits, 8);
      *text = fmt::format("{}", d);
      return true;
    }
    case kBytes:
    case kString:
      return m.Bytes(text);
    case 7: {  // complex: two floats
      uint64_t a = 0, b = 0;
      return m.Uint(&a) && m.Uint(&b);
    }
    case kInterface:
      return m.Fail("interface values are not read");
    default:
      break;
  }
  auto it = types.find(id);
  if (it == types.end()) return m.Fail("value of an undefined type");
  const StreamReader::Type& t = *it->second;
  std::string ignored;
  switch (t.kind) {
    case StreamReader::Type::kStruct:
      return ReadStruct(m, types, t, nullptr, depth);
    case StreamReader::Type::kSlice:
    case StreamReader::Type::kArray: {
      if (!m.Uint(&u)) return false;
      if (u > static_cast<uint64_t>(m.end - m.p)) return m.Fail("list longer than its message");
      for (uint64_t k = 0; k < u; ++k) {
        if (!ReadValue(m, types, t.elem, &ignored, depth + 1)) return false;
      }
      return true;
    }
    case StreamReader::Type::kMap: {
      if (!m.Uint(&u)) return false;
      if (u > static_cast<uint64_t>(m.end - m.p)) return m.Fail("map longer than its message");
      for (uint64_t k = 0; k < u; ++k) {
        if (!ReadValue(m, types, t.key, &ignored, depth + 1) ||
            !ReadValue(m, types, t.elem, &ignored, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case StreamReader::Type::kOpaque:
      return m.Bytes(&ignored);
  }
  return m.Fail("bad type");
}

}  // namespace

bool StreamReader::fill(size_t n, std::string* err) {
  while (buf_.size() - at_ < n) {
    if (at_ > 0 && at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    uint8_t chunk[4096];
    Error e;
    const size_t got = read_(chunk, sizeof chunk, &e);
    if (got == 0) {
      if (e && !e.Is(Errc::kEndOfStream)) {
        ended_ = e;
      } else if (buf_.size() > at_) {
        *err = "gob: stream ended inside a message";
      } else {
        ended_ = Error(Errc::kEndOfStream, "EOF");
      }
      if (err->empty()) *err = ended_.Text();
      return false;
    }
    buf_.insert(buf_.end(), chunk, chunk + got);
  }
  return true;
}

bool StreamReader::Next(std::map<std::string, std::string>* fields, Error* err) {
  ended_ = Error();
  std::string text;
  const bool got = next(fields, &text);
  if (!got) *err = ended_ ? ended_ : Error(text);
  return got;
}

bool StreamReader::next(std::map<std::string, std::string>* fields, std::string* err) {
  err->clear();
  while (true) {
    // The message length: an unsigned integer of 1 to 9 bytes.
    if (!fill(1, err)) return false;
    const uint8_t b = buf_[at_];
    const size_t lenBytes = b < 128 ? 1 : static_cast<size_t>(1 + (256 - b));
    if (lenBytes > 9) {
      *err = "gob: bad message length";
      return false;
    }
    if (!fill(lenBytes, err)) return false;
    Msg head{buf_.data() + at_, buf_.data() + at_ + lenBytes, err};
    uint64_t len = 0;
    if (!head.Uint(&len)) return false;
    if (len == 0 || len > kMaxMessage) {
      *err = "gob: bad message length";
      return false;
    }
    at_ += lenBytes;
    if (!fill(static_cast<size_t>(len), err)) return false;
    Msg m{buf_.data() + at_, buf_.data() + at_ + len, err};
    at_ += static_cast<size_t>(len);
    int64_t id = 0;
    if (!m.Int(&id)) return false;
    if (id < 0) {
      if (id < -(int64_t{1} << 40) || -id < 65 || types_.count(-id)) {
        *err = "gob: bad or duplicate type number";
        return false;
      }
      auto t = std::make_shared<Type>();
      if (!ReadWireType(m, t.get())) return false;
      types_[-id] = t;
      continue;
    }
    auto it = types_.find(id);
    if (it != types_.end() && it->second->kind == Type::kStruct) {
      fields->clear();
      if (!ReadStruct(m, types_, *it->second, fields, 0)) return false;
      return true;
    }
    // Any other value: a 0, then the value; read past it.
    uint64_t zero = 0;
    std::string ignored;
    if (!m.Uint(&zero) || zero != 0 || !ReadValue(m, types_, id, &ignored, 0)) {
      if (err->empty()) *err = "gob: bad value";
      return false;
    }
  }
}

}  // namespace qv::telemetry::gob
