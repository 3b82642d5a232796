#pragma once
// Literal IP addresses: 4 bytes for IPv4 (and IPv4-mapped IPv6), 16 for IPv6.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::capture {

struct IP {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;  // 4 or 16

  bool Is4() const { return len == 4; }
  bool IsUnspecified() const;
  bool operator==(const IP& o) const { return len == o.len && b == o.b; }
  // Dotted decimal, or the standard shortest IPv6 text (RFC 5952).
  std::string String() const;
  // The same text, appended to `out` (no allocation when it has room).
  void AppendTo(std::string& out) const;
};

// Writes the dotted decimal text of the IPv4 address b at p (room for 15
// bytes); returns its end.
char* WriteIPv4(const uint8_t b[4], char* p);

// Parses a literal address; an address with an IPv4 form comes back in it.
std::optional<IP> ParseIP(std::string_view text);

}  // namespace qv::capture

namespace qv::capture {

// A TCP endpoint; its text is "1.2.3.4:27017" or "[::1]:27017".
struct TcpAddr {
  IP ip;
  uint16_t port = 0;
  std::string String() const {
    if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
    return "[" + ip.String() + "]:" + std::to_string(port);
  }
};

}  // namespace qv::capture
