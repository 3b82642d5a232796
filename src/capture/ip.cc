#include "capture/ip.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace qv::capture {

bool IP::IsUnspecified() const {
  for (int i = 0; i < len; ++i) {
    if (b[i]) return false;
  }
  return len != 0;
}

std::string IP::String() const {
  if (len == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  if (len != 16) return "<nil>";
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero words is written as "::" (the first
  // such run on a tie).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, ip.b.begin())) {
      IP v4;
      std::copy(ip.b.begin() + 12, ip.b.end(), v4.b.begin());
      v4.len = 4;
      return v4;
    }
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

}  // namespace qv::capture
