#include "capture/bindings.h"

#include "core/text.h"

namespace qv::capture {

namespace {

// Any decimal number below 65536, leading zeros included.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return ParseIP(text);
}

std::pair<std::optional<IP>, uint16_t> getIPandPort(std::string_view s, bool relaxed) {
  const std::pair<std::optional<IP>, uint16_t> none{std::nullopt, 0};
  if (s.size() < (relaxed ? 3u : 4u)) return none;
  auto last = s.rfind(':');
  if (last == std::string_view::npos) return none;
  auto port = ParsePort(s.substr(last + 1));
  if (!port) return none;
  std::string_view host = s.substr(0, last);

  if (host.find(':') == std::string_view::npos && host.find('[') == std::string_view::npos) {
    // ip:port with an IPv4 address, or 0:port.
    if (host == "0") {
      if (!relaxed) return none;
      IP any;
      any.len = 16;
      return {any, *port};
    }
    if (host.size() < 7) return none;
    auto ip = ParseIP(host);
    if (!ip || !ip->Is4()) return none;
    return {ip, *port};
  }
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 4) return none;  // at least two characters inside
    auto ip = ParseIP(host.substr(1, host.size() - 2));
    if (!ip) return none;
    return {ip, *port};
  }
  // A bare IPv6 address: everything before the last colon.
  auto ip = ParseIP(host);
  if (!ip) return none;
  return {ip, *port};
}

std::string GetBindStr(std::string_view ipAndPort) {
  auto [ip, port] = getIPandPort(ipAndPort, true);
  if (!ip) return "";
  if (ip->Is4()) return ip->String() + ":" + std::to_string(port);
  return "[" + ip->String() + "]:" + std::to_string(port);
}

std::string Bindings::GetBinds() const { return Join(bind, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text) {
  Bindings b;
  std::string list;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    b.namespace_ = parts[0];
    list = parts[1].substr(0, parts[1].size() - 1);
  } else {
    list = std::string(text);
  }
  for (const auto& element : Split(list, ",")) {
    std::string canonical = GetBindStr(element);
    if (canonical.empty()) return std::nullopt;
    b.bind.push_back(std::move(canonical));
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

bool SetupNetNamespace(const Bindings& b) { return b.GetNamespace().empty(); }

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace qv::capture
