#pragma once
// Builds BSON documents for tests (the project itself only decodes BSON).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv::testsupport {

class Doc {
 public:
  using Bytes = std::vector<uint8_t>;

  Doc& Double(const std::string& k, double v) {
    Head(0x01, k);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Le(bits, 8);
    return *this;
  }
  Doc& Str(const std::string& k, const std::string& v) {
    Head(0x02, k);
    Le(v.size() + 1, 4);
    body_.insert(body_.end(), v.begin(), v.end());
    body_.push_back(0);
    return *this;
  }
  Doc& Sub(const std::string& k, const Doc& d) { return Raw(0x03, k, d.Bytes_()); }
  Doc& Array(const std::string& k, const Doc& d) { return Raw(0x04, k, d.Bytes_()); }
  Doc& Bin(const std::string& k, uint8_t subtype, const Bytes& data) {
    Head(0x05, k);
    Le(data.size(), 4);
    body_.push_back(subtype);
    body_.insert(body_.end(), data.begin(), data.end());
    return *this;
  }
  Doc& Oid(const std::string& k, const std::string& twelve) {
    Head(0x07, k);
    body_.insert(body_.end(), twelve.begin(), twelve.end());
    return *this;
  }
  Doc& Bool(const std::string& k, bool v, uint8_t raw = 0xFF) {
    Head(0x08, k);
    body_.push_back(raw != 0xFF ? raw : static_cast<uint8_t>(v ? 1 : 0));
    return *this;
  }
  Doc& Date(const std::string& k, int64_t ms) {
    Head(0x09, k);
    Le(static_cast<uint64_t>(ms), 8);
    return *this;
  }
  Doc& Null(const std::string& k) {
    Head(0x0A, k);
    return *this;
  }
  Doc& Int32(const std::string& k, int32_t v) {
    Head(0x10, k);
    Le(static_cast<uint32_t>(v), 4);
    return *this;
  }
  Doc& Int64(const std::string& k, int64_t v) {
    Head(0x12, k);
    Le(static_cast<uint64_t>(v), 8);
    return *this;
  }
  // Any element from its kind and raw value bytes.
  Doc& Raw(uint8_t kind, const std::string& k, const Bytes& value) {
    Head(kind, k);
    body_.insert(body_.end(), value.begin(), value.end());
    return *this;
  }

  Bytes Bytes_() const {
    Bytes out;
    uint32_t n = static_cast<uint32_t>(body_.size() + 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body_.begin(), body_.end());
    out.push_back(0);
    return out;
  }
  operator Bytes() const { return Bytes_(); }

 private:
  void Head(uint8_t kind, const std::string& k) {
    body_.push_back(kind);
    body_.insert(body_.end(), k.begin(), k.end());
    body_.push_back(0);
  }
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes body_;
};

// Little-endian integers and C strings for message payloads.
inline void PutI32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
inline void PutI64(std::vector<uint8_t>& b, int64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}
inline void PutCStr(std::vector<uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
inline void Append(std::vector<uint8_t>& b, const std::vector<uint8_t>& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// A whole wire message: the 16-byte header and the payload.
inline std::vector<uint8_t> WireMsg(int32_t reqID, int32_t rspTo, int32_t op,
                                    const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m;
  PutI32(m, static_cast<int32_t>(payload.size() + 16));
  PutI32(m, reqID);
  PutI32(m, rspTo);
  PutI32(m, op);
  Append(m, payload);
  return m;
}

// OP_QUERY, OP_REPLY and friends.
inline std::vector<uint8_t> OpQuery(int32_t reqID, const std::string& ns, const std::vector<uint8_t>& query,
                                    int32_t flags = 0, int32_t skip = 0, int32_t ret = 0,
                                    const std::vector<uint8_t>& selector = {}) {
  std::vector<uint8_t> p;
  PutI32(p, flags);
  PutCStr(p, ns);
  PutI32(p, skip);
  PutI32(p, ret);
  Append(p, query);
  Append(p, selector);
  return WireMsg(reqID, 0, 2004, p);
}
inline std::vector<uint8_t> OpReply(int32_t reqID, int32_t rspTo, const std::vector<std::vector<uint8_t>>& docs,
                                    int32_t flags = 0, int64_t cursor = 0) {
  std::vector<uint8_t> p;
  PutI32(p, flags);
  PutI64(p, cursor);
  PutI32(p, 0);
  PutI32(p, static_cast<int32_t>(docs.size()));
  for (auto& d : docs) Append(p, d);
  return WireMsg(reqID, rspTo, 1, p);
}
inline std::vector<uint8_t> OpGetMore(int32_t reqID, const std::string& ns, int64_t cursor) {
  std::vector<uint8_t> p;
  PutI32(p, 0);
  PutCStr(p, ns);
  PutI32(p, 0);
  PutI64(p, cursor);
  return WireMsg(reqID, 0, 2005, p);
}
inline std::vector<uint8_t> OpInsert(int32_t reqID, const std::string& ns, const std::vector<uint8_t>& doc) {
  std::vector<uint8_t> p;
  PutI32(p, 0);
  PutCStr(p, ns);
  Append(p, doc);
  return WireMsg(reqID, 0, 2002, p);
}
inline std::vector<uint8_t> OpInsert(int32_t reqID, const std::string& ns,
                                     const std::vector<std::vector<uint8_t>>& docs) {
  std::vector<uint8_t> p;
  PutI32(p, 0);
  PutCStr(p, ns);
  for (const auto& d : docs) Append(p, d);
  return WireMsg(reqID, 0, 2002, p);
}

inline std::vector<uint8_t> OpUpdate(int32_t reqID, const std::string& ns, const std::vector<uint8_t>& sel,
                                     const std::vector<uint8_t>& upd, int32_t flags = 0) {
  std::vector<uint8_t> p;
  PutI32(p, 0);
  PutCStr(p, ns);
  PutI32(p, flags);
  Append(p, sel);
  Append(p, upd);
  return WireMsg(reqID, 0, 2001, p);
}
inline std::vector<uint8_t> OpDelete(int32_t reqID, const std::string& ns, const std::vector<uint8_t>& sel,
                                     int32_t flags = 0) {
  std::vector<uint8_t> p;
  PutI32(p, 0);
  PutCStr(p, ns);
  PutI32(p, flags);
  Append(p, sel);
  return WireMsg(reqID, 0, 2006, p);
}
inline std::vector<uint8_t> OpKillCursors(int32_t reqID, const std::vector<int64_t>& ids) {
  std::vector<uint8_t> p;
  PutI32(p, 0);
  PutI32(p, static_cast<int32_t>(ids.size()));
  for (auto id : ids) PutI64(p, id);
  return WireMsg(reqID, 0, 2007, p);
}

}  // namespace qv::testsupport
