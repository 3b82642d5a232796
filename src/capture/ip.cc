#include "capture/ip.h"

#include <arpa/inet.h>

#include <charconv>

namespace qv::capture {

bool IP::IsUnspecified() const {
  for (int i = 0; i < len; ++i) {
    if (b[i]) return false;
  }
  return len != 0;
}

std::string IP::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Written by hand: a connection's first message names its peer, and with
// many short connections the formatting library's general path cost more
// than decoding the message.
char* WriteIPv4(const uint8_t b[4], char* p) {
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = std::to_chars(p, p + 3, b[i]).ptr;
  }
  return p;
}

void IP::AppendTo(std::string& out) const {
  char buf[48];
  char* p = buf;
  if (len == 4) {
    out.append(buf, WriteIPv4(b.data(), buf));
    return;
  }
  if (len != 16) {
    out += "<nil>";
    return;
  }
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
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (p != buf && p[-1] != ':') *p++ = ':';
    p = std::to_chars(p, buf + sizeof buf, w[i], 16).ptr;
  }
  out.append(buf, p);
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
