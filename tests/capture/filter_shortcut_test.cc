// The capture-file filter's shortcut against the filter itself, compiled by
// libpcap: whatever the shortcut lets through, the filter must let through.
#include <pcap/pcap.h>

#include <gtest/gtest.h>

#include <random>

#include "capture/devices.h"
#include "capture/pcap.h"
#include "support/capture_builder.h"

namespace qv::capture {
namespace {

using testsupport::Bytes;
using testsupport::CaptureBuilder;
using testsupport::Segment;

TcpAddr Addr(const char* ip, uint16_t port) { return {*ParseIP(ip), port}; }

// A compiled filter as the agent installs it on a capture file of `link`.
struct Compiled {
  bpf_program prog{};
  Compiled(int link, const std::vector<TcpAddr>& binds, uint8_t n) {
    pcap_t* dead = pcap_open_dead(link, 262144);
    std::string text = BuildFilter(binds, n);
    if (link == DLT_EN10MB) text = TaggedFilter(text);
    EXPECT_EQ(pcap_compile(dead, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << text;
    pcap_close(dead);
  }
  ~Compiled() { pcap_freecode(&prog); }
  bool Accepts(const Bytes& f, uint32_t caplen) const {
    pcap_pkthdr h{};
    h.caplen = caplen;
    h.len = static_cast<uint32_t>(f.size());
    return pcap_offline_filter(&prog, &h, f.data()) != 0;
  }
};

TEST(FilterShortcut, NeverAcceptsWhatTheFilterRefuses) {
  struct Binding {
    std::vector<TcpAddr> binds;
    uint8_t subsampling;
  } bindings[] = {
      {{Addr("0.0.0.0", 27017)}, 0},
      {{Addr("10.0.0.5", 27017)}, 0},
      {{Addr("10.0.0.5", 27017)}, 2},
      {{Addr("10.0.0.5", 27017)}, 8},
      {{Addr("::", 27017), Addr("10.0.0.5", 27117)}, 3},
      {{Addr("::1", 27017)}, 0},
  };
  // Frames of both directions, both families, bound and other ports and
  // hosts, client ports with and without low zero bits, IP options.
  std::vector<Segment> segs;
  for (const char* client : {"10.1.2.3", "10.0.0.5", "::1", "2001:db8::7"}) {
    const bool v6 = std::string(client).find(':') != std::string::npos;
    for (const char* server : {"10.0.0.5", "10.0.0.6", "::1"}) {
      if (v6 != (std::string(server).find(':') != std::string::npos)) continue;
      for (uint16_t sport : {27017, 27117, 27018}) {
        for (uint16_t cport : {40000, 40001, 40960}) {
          for (int options : {0, 8}) {
            if (v6 && options) continue;
            for (bool toServer : {true, false}) {
              Segment s;
              s.src = {client, cport};
              s.dst = {server, sport};
              if (!toServer) std::swap(s.src, s.dst);
              s.ipOptions = options;
              s.payload = testsupport::ToBytes("payload");
              segs.push_back(s);
            }
          }
        }
      }
    }
  }
  std::mt19937 rnd(7);
  size_t shortcutAccepted = 0, filterAccepted = 0, compared = 0;
  for (int link : {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL}) {
    CaptureBuilder b(link);
    for (const auto& bind : bindings) {
      Compiled filter(link, bind.binds, bind.subsampling);
      FilterShortcut shortcut;
      shortcut.Set(bind.binds, bind.subsampling);
      for (const auto& s : segs) {
        const Bytes whole = b.Frame(s);
        // The frame as built, then cut short and with bytes changed at
        // random in its headers (fragments, protocols, lengths, link types).
        for (int k = 0; k < 40; ++k) {
          Bytes f = whole;
          uint32_t caplen = static_cast<uint32_t>(f.size());
          if (k > 0) {
            for (int m = 0; m < 1 + k % 3; ++m) f[rnd() % std::min<size_t>(f.size(), 64)] = static_cast<uint8_t>(rnd());
            if (k % 4 == 0) caplen = static_cast<uint32_t>(rnd() % f.size());
          }
          pcap_pkthdr h{};
          h.caplen = caplen;
          h.len = static_cast<uint32_t>(f.size());
          const bool fast = shortcut.Accepts(link, h, f.data());
          const bool slow = filter.Accepts(f, caplen);
          ASSERT_TRUE(!fast || slow) << "link " << link << " frame " << k << " from " << s.src.ip;
          ++compared;
          if (k == 0 && slow) {
            ++filterAccepted;
            shortcutAccepted += fast;
            // A whole IPv4 frame on the links it knows is never left to the filter.
            if (!s.src.v6() && link != DLT_NULL) {
              EXPECT_TRUE(fast) << link << " " << s.src.ip;
            }
          }
        }
      }
      shortcut.Clear();
      pcap_pkthdr empty{};
      EXPECT_FALSE(shortcut.Accepts(link, empty, nullptr));
    }
  }
  EXPECT_GT(shortcutAccepted, filterAccepted / 3);
  EXPECT_GT(compared, 100000u);
}

}  // namespace
}  // namespace qv::capture
