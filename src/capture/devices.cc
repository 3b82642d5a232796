#include "capture/devices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "capture/bindings.h"
#include "core/text.h"
#include "log/log.h"

namespace qv::capture {

namespace {

int PrefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* b;
  size_t n;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

InterfaceAddrs SystemInterfaceAddrs(const std::string& device) {
  InterfaceAddrs out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    out.err = Error(std::strerror(errno));
    return out;
  }
  bool any = device == "any";
  out.exists = any;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!any && device != a->ifa_name) continue;
    out.exists = true;
    if (!a->ifa_addr) continue;
    IP ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::memcpy(ip.b.data(), &sin->sin_addr, 4);
      ip.len = 4;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(ip.b.data(), &sin6->sin6_addr, 16);
      ip.len = 16;
    } else {
      continue;
    }
    out.addrs.push_back(fmt::format("{}/{}", ip.String(), PrefixLen(a->ifa_netmask)));
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> NetworkDevices(Error* err) {
  struct if_nameindex* names = if_nameindex();
  if (!names) {
    if (err) *err = Error(fmt::format("Cannot list network interfaces: {}", std::strerror(errno)));
    return {};
  }
  std::vector<std::string> out;
  for (struct if_nameindex* n = names; n->if_index != 0 || n->if_name; ++n) {
    if (!n->if_name) break;
    log::Debugln("Keeping interface:", n->if_name);
    out.emplace_back(n->if_name);
  }
  if_freenameindex(names);
  for (const auto& name : out) log::Debugln("Monitoring interface:", name);
  return out;
}

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  Error err;
  auto all = NetworkDevices(&err);
  if (err) return {};
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<TcpAddr> DenormalizeBindings(const std::string& bindingscsv, bool supportIPv6,
                                         bool quiet, const std::string& device,
                                         const InterfaceAddrsFn& interfaceAddrs) {
  const int v = quiet ? 99 : 1;
  const int info = log::INFO * v, warn = log::WARN * v, debug = log::DEBUG * v;
  log::Writef(info, "bindingscsv {} iface {}", bindingscsv, device);
  auto binds = Split(bindingscsv, ",");

  std::vector<std::string> addrs;
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    log::Writef(info, "testing device addr: {}", ToText(addrs));
  } else if (device == "any") {
    auto all = interfaceAddrs("any");
    if (all.err || all.addrs.empty()) {
      log::Writeln(warn, "error retrieving all addresses", all.err);
      return {};
    }
    addrs = all.addrs;
    log::Writef(info, "all addresses: {}", ToText(addrs));
  } else {
    auto iface = interfaceAddrs(device);
    if (!iface.exists) {
      log::Writef(info, "no iface matches {}", device);
      return {};
    }
    if (iface.err || iface.addrs.empty()) {
      log::Writef(info, "iface {} has no addr", device);
      return {};
    }
    addrs = iface.addrs;
    log::Writef(info, "iface {} has addr: {}", device, ToText(addrs));
  }

  // Classify the interface.
  std::vector<std::pair<std::string, IP>> kept;
  bool v4 = false, v6 = false;
  for (const auto& a : addrs) {
    auto ip = ParseIP(std::string_view(a).substr(0, a.find('/')));
    if (!ip) continue;
    if (ip->Is4()) {
      v4 = true;
    } else {
      v6 = true;
      if (ip->IsUnspecified()) v4 = true;
    }
    kept.emplace_back(a, *ip);
  }
  if (!v4 && !v6) {
    log::Writef(info, "iface {} does not support IPv4 nor IPv6", device);
    return {};
  }

  std::vector<TcpAddr> out;
  for (const auto& text : binds) {
    auto [ip, port] = getIPandPort(text, true);
    if (!ip) {
      log::Writef(warn, "Unable to resolve TCP address {}: address {}: invalid address", text, text);
      continue;
    }
    TcpAddr addr{*ip, port};
    bool unspecified = ip->IsUnspecified();
    bool isV4 = ip->Is4();
    if (isV4) {
      if (!v4) {
        log::Writeln(info, "ResolveTCPAddr", text, "=>", addr.String(),
                     "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      log::Writeln(info, "ResolveTCPAddr", text, "=>", addr.String(), "(IPv4)");
    } else if (supportIPv6 && v6) {
      log::Writeln(info, "ResolveTCPAddr", text, "=>", addr.String(), "(IPv6)");
    } else if (unspecified) {
      TcpAddr any4{*ParseIP("0.0.0.0"), port};
      log::Writeln(info, "ResolveTCPAddr", text, "=>", addr.String(), "(IPv6) =>", any4.String(),
                   "(IPv4)");
      addr = any4;
      isV4 = true;
    } else {
      log::Writeln(info, "ResolveTCPAddr", text, "=>", addr.String(),
                   "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    if (unspecified && device == kTestDevice) {
      // A capture file may come from any host: the port of any address (of
      // either family when IPv6 is supported).
      if (supportIPv6) addr.ip = *ParseIP("::");
      out.push_back(addr);
      log::Writef(debug, "ip {} (any address of the capture)", addr.ip.String());
    } else if (unspecified) {
      log::Write(debug, "tcpAddr IP IsUnspecified");
      for (const auto& [ifaddr, ifip] : kept) {
        if (ifip.Is4()) {
          out.push_back({ifip, port});
          log::Writeln(debug, "if", ifaddr, "ip", ifip.String(), "(IPv4)");
        } else if (isV4) {
          log::Writeln(debug, "if", ifaddr, "ip", ifip.String(), "(IPv6) -- skipping (bind is IPv4)");
        } else {
          out.push_back({ifip, port});
          log::Writeln(debug, "if", ifaddr, "ip", ifip.String(), "(IPv6)");
        }
      }
    } else {
      out.push_back(addr);
      if (isV4) {
        log::Writef(debug, "ip {} (IPv4)", addr.ip.String());
      } else {
        log::Writef(debug, "ip {} (IPv6)", addr.ip.String());
      }
    }
  }

  std::sort(out.begin(), out.end(),
            [](const TcpAddr& a, const TcpAddr& b) { return a.String() < b.String(); });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const TcpAddr& a, const TcpAddr& b) { return a.String() == b.String(); }),
            out.end());
  for (const auto& a : out) {
    if (a.ip.Is4()) {
      log::Writef(info, "Bind: {} (IPv4)", a.String());
    } else {
      log::Writef(info, "Bind: {} (IPv6)", a.String());
    }
  }
  return out;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& binding, bool supportIPv6,
                                   const InterfaceAddrsFn& interfaceAddrs) {
  std::string out;
  for (const auto& dev : getDeviceList(devices)) {
    auto addrs = DenormalizeBindings(binding, supportIPv6, true, dev, interfaceAddrs);
    if (addrs.empty()) continue;
    out += dev + "-";
    for (const auto& a : addrs) out += a.String() + "-";
  }
  return out;
}

std::string BuildFilter(const std::vector<TcpAddr>& bindings, uint8_t captureSubsampling) {
  uint8_t n = std::min(captureSubsampling, kMaxSubsampling);
  bool usingIPv6 = std::any_of(bindings.begin(), bindings.end(),
                               [](const TcpAddr& a) { return !a.ip.Is4(); });
  std::string filter = usingIPv6 ? "(ip6 or ip) and tcp and (" : "ip and tcp and (";
  auto mask = static_cast<uint8_t>((1u << n) - 1);
  std::string masktext = (mask == 0 || mask == 255) ? "" : fmt::format("&{}", mask);
  for (size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    std::string ip = b.ip.String();
    if (i) filter += " or ";
    if (b.ip.IsUnspecified()) {
      // Any address (a capture file's binding): the port alone.
      filter += fmt::format("(dst port {}) or (src port {})", b.port, b.port);
    } else if (mask != 0 && b.ip.Is4()) {
      filter += fmt::format(
          "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and "
          "tcp[3]{}=0)",
          ip, b.port, masktext, ip, b.port, masktext);
    } else {
      filter += fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", ip,
                            b.port, ip, b.port);
    }
  }
  return filter + ")";
}

std::string TaggedFilter(const std::string& filter) {
  return filter + " or (vlan and (" + filter + " or (vlan and " + filter + ")))";
}

int64_t MinSnaplen(const std::string& device) {
  int mtu = 0;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    auto mtuOf = [fd](const char* name) {
      ifreq r{};
      std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
      return ioctl(fd, SIOCGIFMTU, &r) == 0 ? r.ifr_mtu : 0;
    };
    if (device == "any") {
      if (struct if_nameindex* names = if_nameindex()) {
        for (auto* n = names; n->if_name; ++n) mtu = std::max(mtu, mtuOf(n->if_name));
        if_freenameindex(names);
      }
    } else {
      mtu = mtuOf(device.c_str());
    }
    close(fd);
  }
  // "any" captures with the Linux cooked header (20 bytes in its second
  // form), other devices with Ethernet's.
  int64_t header = device == "any" ? 20 : 14;
  return std::max<int64_t>(mtu, 65535) + header + 8;
}

std::shared_ptr<Pcap> customPcapOpenLive(const std::string& device, int32_t buffSize,
                                         int32_t snaplen, bool promisc, int32_t timeoutMs,
                                         Error* err) {
  if (timeoutMs < minSnifferTimeout) timeoutMs = minSnifferTimeout;
  auto fail = [&](const char* step, const Error& e, const std::shared_ptr<Pcap>& h) {
    log::Warnln(step, e.Text());
    if (h) h->Close();
    if (err) *err = e;
    return std::shared_ptr<Pcap>();
  };
  Error e;
  auto h = Pcap::Create(device, &e);
  if (e) return fail("Create failed:", e, h);
  if ((e = h->SetBufferSize(buffSize))) return fail("SetBufferSize failed:", e, h);
  if ((e = h->SetSnaplen(snaplen))) return fail("SetSnaplen failed:", e, h);
  if (promisc) {
    if (h->SetPromisc(true)) log::Print("Cannot set promiscuous mode");
  }
  if ((e = h->SetTimeout(timeoutMs))) return fail("SetTimeout failed:", e, h);
  if ((e = h->Activate())) {
    // The result code alone does not tell an operator what to do about the
    // commonest failure, a process without the capture capabilities.
    if (h->LastActivateResult() == PCAP_ERROR_PERM_DENIED) {
      log::Warnf("[{}] live capture is not permitted to this process ({}): it needs the "
                 "capabilities CAP_NET_RAW and CAP_NET_ADMIN, or root. The service unit grants "
                 "them to its user; for a run by hand: setcap cap_net_raw,cap_net_admin=eip <program>",
                 device, h->LibraryError());
    }
    return fail("Activate failed:", e, h);
  }
  return h;
}

}  // namespace qv::capture
