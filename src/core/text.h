#pragma once
// Text helpers shared by every subsystem: quoting, number and duration texts,
// and the "print" and "line" styles that join operands into one text.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace qv {

using Duration = std::chrono::nanoseconds;

// A double-quoted string with backslash escapes; printable Unicode is kept and
// invalid UTF-8 bytes are written as \xNN.
std::string Quote(std::string_view s);

// The shortest decimal that reads back to the same value: plain when the decimal
// exponent lies in -4..5, otherwise in exponent form (1e+06, 1.5e-05).
std::string FormatFloat(double v);

// Durations as 0s, 1.5µs, 300ms, 1m30s, 1h0m0s, -5s.
std::string FormatDuration(Duration d);

// Parses 1h30m, 1.5s, 300ms, -2m, 0. Returns the error text on failure.
std::optional<Duration> ParseDuration(std::string_view s, std::string* err = nullptr);

// Integer parsing with an optional sign and the 0x, 0o, 0b and leading-0 base
// prefixes. The error is "parse error" or "value out of range".
std::optional<int64_t> ParseInt(std::string_view s, std::string* err = nullptr);
std::optional<uint64_t> ParseUint(std::string_view s, std::string* err = nullptr);
// A quick hash for short texts, with the given seed (texts off the wire are
// hashed with a per-process random one, so that nobody can choose texts that
// all land on one slot). Reads eight bytes at a time and the last 0 to 7 in
// at most two loads.
inline uint64_t QuickHash(std::string_view s, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = seed ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = uint64_t{a} << 32 | b;
  } else if (n > 0) {
    w = uint64_t{p[0]} << 16 | uint64_t{p[n / 2]} << 8 | p[n - 1];
  }
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}
// This process's random seed for QuickHash (odd, never 0).
uint64_t ProcessHashSeed();


// The value of a plain decimal text (digits only); false when it is not one
// or does not fit in 64 bits. The quick form of ParseDecimalUint.
inline bool DecimalUint(std::string_view s, uint64_t* out) {
  constexpr uint64_t kMax = UINT64_MAX;
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > kMax / 10 || (v == kMax / 10 && d > kMax % 10)) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}
// Decimal digits only (no sign, no prefix); the error names the text:
// strconv.ParseUint: parsing "x": invalid syntax (or value out of range).
std::optional<uint64_t> ParseDecimalUint(std::string_view s, std::string* err = nullptr);
std::optional<double> ParseFloat(std::string_view s, std::string* err = nullptr);
// true/false in the usual spellings (1, t, T, TRUE, true, True and the negatives).
std::optional<bool> ParseBool(std::string_view s);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The text without leading and trailing ASCII white space, in place.
std::string_view TrimSpaceView(std::string_view s);
// s cut to at most `width` bytes, never inside a UTF-8 sequence; when it is
// cut, `mark` (an ellipsis, say) ends it within the width.
std::string CutText(std::string_view s, size_t width, std::string_view mark = {});
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// Whether s lowered (ASCII) equals `lower`, without building the lowered text.
bool LowerEquals(std::string_view s, std::string_view lower);
std::string ToUpper(std::string_view s);

// --- Operand texts --------------------------------------------------------

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string ToText(const T& v);

namespace detail {
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string ToText(const T& v) {
  if constexpr (StringLike<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::to_string(static_cast<int>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    return FormatDuration(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.Text();
  } else if constexpr (detail::IsVector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += ToText(e);
    }
    out += ']';
    return out;
  } else {
    return fmt::format("{}", v);
  }
}

// Print style: operands concatenated, with a space between two neighbours only
// when neither is a string.
template <typename... Ts>
std::string PrintText(const Ts&... vs) {
  std::string out;
  [[maybe_unused]] bool prevString = false;
  [[maybe_unused]] bool first = true;
  (
      [&](const auto& v) {
        constexpr bool isString = StringLike<std::decay_t<decltype(v)>>;
        if (!first && !isString && !prevString) out += ' ';
        out += ToText(v);
        prevString = isString;
        first = false;
      }(vs),
      ...);
  return out;
}

// Line style: every operand separated by one space, then a newline.
template <typename... Ts>
std::string LineText(const Ts&... vs) {
  std::string out;
  [[maybe_unused]] bool first = true;
  (
      [&](const auto& v) {
        if (!first) out += ' ';
        out += ToText(v);
        first = false;
      }(vs),
      ...);
  out += '\n';
  return out;
}

}  // namespace qv

// {fmt} support so that durations and errors format with "{}" as their texts.
template <>
struct fmt::formatter<qv::Duration> : fmt::formatter<std::string_view> {
  auto format(qv::Duration d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qv::FormatDuration(d), ctx);
  }
};
template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
