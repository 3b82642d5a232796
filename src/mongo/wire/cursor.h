#pragma once
// A bounded reader over the bytes of one message or payload: each read
// checks what is left before `end`, says whether it could, and moves on
// only when it could. Numbers are little-endian, as on the wire. The wire's
// decoders (codec.cc, validators.cc) build on it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qv::mongo {

struct ByteCursor {
  std::span<const uint8_t> b;
  size_t i = 0;
  size_t end = 0;  // the readable end (a message's checksum lies past it)

  explicit ByteCursor(std::span<const uint8_t> bytes, size_t at = 0) : b(bytes), i(at), end(bytes.size()) {}
  ByteCursor(std::span<const uint8_t> bytes, size_t at, size_t readableEnd) : b(bytes), i(at), end(readableEnd) {}

  size_t Left() const { return end - i; }
  bool U8(uint8_t* v) {
    if (Left() < 1) return false;
    *v = b[i++];
    return true;
  }
  [[gnu::always_inline]] bool U32(uint32_t* v) {
    if (Left() < 4) return false;
    *v = Le32At(i);
    i += 4;
    return true;
  }
  [[gnu::always_inline]] bool I32(int32_t* v) {
    uint32_t u = 0;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool U64(uint64_t* v) {
    if (Left() < 8) return false;
    *v = uint64_t{Le32At(i)} | uint64_t{Le32At(i + 4)} << 32;
    i += 8;
    return true;
  }
  // The C string at the cursor, in place (its terminating 0 is read past).
  bool CStrView(std::string_view* s) {
    const uint8_t* from = b.data() + i;
    const void* z = std::memchr(from, 0, Left());
    if (!z) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - from);
    *s = std::string_view(reinterpret_cast<const char*>(from), n);
    i += n + 1;
    return true;
  }
  // Unchecked: the caller knows 4 bytes are there.
  uint32_t Le32At(size_t at) const {
    const uint8_t* p = b.data() + at;
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
};

}  // namespace qv::mongo
