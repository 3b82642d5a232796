#pragma once
// The monitored server endpoints as given by the binding option:
// "ip:port,..." or "namespace@(ip:port,...)". IPv6 endpoints are written
// "[addr]:port"; "0:port" means every address.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/ip.h"

namespace qv::capture {

// A literal IP, with surrounding brackets allowed; none for texts shorter
// than two characters or anything that is not a literal address.
std::optional<IP> GetIP(std::string_view text);

// Splits "ip:port" in the forms above. Any failure gives no IP and port 0.
// Without `relaxed` the text needs 4 characters and "0:port" is refused.
std::pair<std::optional<IP>, uint16_t> getIPandPort(std::string_view ipAndPort, bool relaxed);

// The canonical text of a bind element ("1.2.3.4:27017", "[::1]:27017"), or ""
// when it does not parse.
std::string GetBindStr(std::string_view ipAndPort);

struct Bindings {
  std::vector<std::string> bind;  // canonical bind texts, in the order given
  std::string namespace_;         // network namespace name, empty when none

  std::string GetBinds() const;
  std::string GetNamespace() const { return namespace_; }
  std::string String() const;
  bool Equal(const Bindings& o) const { return String() == o.String(); }
};

// Parses the binding text; none when any element is invalid.
std::optional<Bindings> ParseBindings(std::string_view text);

// This platform build has no network namespaces: succeeds exactly when none
// is named.
bool SetupNetNamespace(const Bindings& b);
// Marks the steps that a namespace-aware build would run in the default
// namespace; the returned function restores the previous one.
std::function<void()> SetDefaultNetNamespace();

}  // namespace qv::capture
