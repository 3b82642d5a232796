#pragma once
// Capture devices and the server endpoints of the binding on each of them,
// the capture filter, and the live-open sequence.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/ip.h"
#include "capture/pcap.h"
#include "core/error.h"

namespace qv::capture {

// The device name used for a capture from a file (addresses 127.0.0.1, ::1).
inline constexpr const char* kTestDevice = "QVtestDEV";
inline constexpr int32_t minSnifferTimeout = 10;  // ms
inline constexpr uint8_t kMaxSubsampling = 8;

// The interfaces of this host, in the order the system lists them.
std::vector<std::string> NetworkDevices(Error* err);
// The list itself, or the host's interfaces sorted by name when it is empty.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

// An interface's addresses as "addr/prefix" texts. `exists` is false when no
// interface has that name; "any" gives every address of the host.
struct InterfaceAddrs {
  bool exists = false;
  std::vector<std::string> addrs;
  Error err;
};
using InterfaceAddrsFn = std::function<InterfaceAddrs(const std::string& device)>;
// The host's own, from getifaddrs.
InterfaceAddrs SystemInterfaceAddrs(const std::string& device);

// The server endpoints of the binding on one device, sorted by text. A quiet
// call logs nothing.
// (`interfaceAddrs` answers for the devices; tests give their own.)
std::vector<TcpAddr> DenormalizeBindings(
    const std::string& bindingscsv, bool supportIPv6, bool quiet, const std::string& device,
    const InterfaceAddrsFn& interfaceAddrs = SystemInterfaceAddrs);
// The binding fingerprint: for each device with endpoints, "dev-" and each
// endpoint followed by "-".
std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   const std::string& binding, bool supportIPv6,
                                   const InterfaceAddrsFn& interfaceAddrs = SystemInterfaceAddrs);

// The capture filter for the endpoints; subsampling keeps one client
// connection in 2**n (n capped at 8).
// The filter for an Ethernet capture: the same expression matches frames
// with up to two VLAN tags too. (libpcap's `vlan` shifts the offsets of what
// follows it, so each alternative repeats the expression.)
std::string TaggedFilter(const std::string& filter);
// The snapshot length for a live capture on the device: at least the
// largest frame it can deliver (its MTU, or a whole IP packet when segments
// are coalesced, plus the link header and two VLAN tags).
int64_t MinSnaplen(const std::string& device);
std::string BuildFilter(const std::vector<TcpAddr>& bindings, uint8_t captureSubsampling);

// Creates, configures and activates a live capture.
std::shared_ptr<Pcap> customPcapOpenLive(const std::string& device, int32_t buffSize,
                                         int32_t snaplen, bool promisc, int32_t timeoutMs,
                                         Error* err);

}  // namespace qv::capture
