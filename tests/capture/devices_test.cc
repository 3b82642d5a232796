#include "capture/devices.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/log.h"
#include "support/capture_builder.h"
#include "support/log_capture.h"

namespace qv::capture {
namespace {

class Devices : public ::testing::Test {
 protected:
  // The host these tests pretend to run on.
  const InterfaceAddrsFn host = [](const std::string& dev) {
    InterfaceAddrs a;
    if (dev == "eth0") a = {true, {"10.0.0.5/24", "fe80::1/64"}, {}};
    if (dev == "eth1") a = {true, {}, {}};
    if (dev == "v6only") a = {true, {"fe80::2/64"}, {}};
    if (dev == "any") a = {true, {"10.0.0.5/24", "127.0.0.1/8"}, {}};
    return a;
  };
  static std::vector<std::string> Texts(const std::vector<TcpAddr>& v) {
    std::vector<std::string> out;
    for (auto& a : v) out.push_back(a.String());
    return out;
  }
};

TEST_F(Devices, DenormalizeBindings) {
  using V = std::vector<std::string>;
  struct Case {
    std::string binding;
    bool v6;
    std::string dev;
    V want;
  } cases[] = {
      {"0.0.0.0:27017", false, "eth0", {"10.0.0.5:27017"}},
      {"[::]:27017", true, "eth0", {"10.0.0.5:27017", "[fe80::1]:27017"}},
      {"[::]:27017", false, "eth0", {"10.0.0.5:27017"}},
      {"[fe80::1]:27017", false, "eth0", {}},
      {"[fe80::1]:27017", true, "eth0", {"[fe80::1]:27017"}},
      {"192.168.9.9:1", false, "eth0", {"192.168.9.9:1"}},  // not the interface's own
      {"10.0.0.5:2,10.0.0.5:2,10.0.0.5:1", false, "eth0", {"10.0.0.5:1", "10.0.0.5:2"}},
      {"0.0.0.0:27017", false, "eth1", {}},
      {"0.0.0.0:27017", false, "nosuch", {}},
      {"0.0.0.0:27017", false, "v6only", {}},
      // A capture file may come from any host: any address, by port.
      {"0.0.0.0:27017", false, kTestDevice, {"0.0.0.0:27017"}},
      {"0.0.0.0:27017", true, kTestDevice, {"[::]:27017"}},
      {"0.0.0.0:27017", false, "any", {"10.0.0.5:27017", "127.0.0.1:27017"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(DenormalizeBindings(c.binding, c.v6, true, c.dev, host)), c.want)
        << c.binding << " on " << c.dev;
  }
}

TEST_F(Devices, QuietCallsLogNothingAndLoudOnesDo) {
  std::string all;
  {
    testsupport::ScopedLogCapture log;
    log::SetLevel(log::DEBUG);
    DenormalizeBindings("0.0.0.0:27017,[fe80::9]:1", false, true, "eth0", host);
    EXPECT_TRUE(log.All().empty());
    DenormalizeBindings("0.0.0.0:27017", false, false, "eth0", host);
    all = log.All();
    log::SetLevel(log::INFO);
  }
  EXPECT_NE(all.find("bindingscsv 0.0.0.0:27017 iface eth0"), std::string::npos);
  EXPECT_NE(all.find("iface eth0 has addr: [10.0.0.5/24 fe80::1/64]"), std::string::npos);
  EXPECT_NE(all.find("ResolveTCPAddr 0.0.0.0:27017 => 0.0.0.0:27017 (IPv4)"), std::string::npos);
  EXPECT_NE(all.find("if fe80::1/64 ip fe80::1 (IPv6) -- skipping (bind is IPv4)"), std::string::npos);
  EXPECT_NE(all.find("Bind: 10.0.0.5:27017 (IPv4)"), std::string::npos);
}

TEST_F(Devices, FingerprintOverDevices) {
  EXPECT_EQ(computeCurrentBindings({"eth0", "eth1"}, "0.0.0.0:27017", false, host),
            "eth0-10.0.0.5:27017-");
}

TEST(Filter, TextsAndSubsampling) {
  TcpAddr a{*ParseIP("10.0.0.5"), 27017};
  TcpAddr b{*ParseIP("10.0.0.6"), 27018};
  TcpAddr v6{*ParseIP("::1"), 27017};
  struct Case {
    std::vector<TcpAddr> binds;
    uint8_t n;
    std::string want;
  } cases[] = {
      {{a}, 0, "ip and tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017))"},
      {{a}, 2, "ip and tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&3=0) or (src host 10.0.0.5 and src port 27017 and tcp[3]&3=0))"},
      {{a}, 3, "ip and tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&7=0) or (src host 10.0.0.5 and src port 27017 and tcp[3]&7=0))"},
      {{a}, 8, "ip and tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.5 and src port 27017 and tcp[3]=0))"},
      {{a}, 9, "ip and tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.5 and src port 27017 and tcp[3]=0))"},
      {{a, b}, 0, "ip and tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017) or (dst host 10.0.0.6 and dst port 27018) or (src host 10.0.0.6 and src port 27018))"},
      {{v6}, 2, "(ip6 or ip) and tcp and ((dst host ::1 and dst port 27017) or (src host ::1 and src port 27017))"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildFilter(c.binds, c.n), c.want);
}

TEST(PcapHandle, StatsFilterAndClose) {
  EXPECT_EQ(canonicDevice("{GUID}"), "\\Device\\NPF_{GUID}");
  EXPECT_EQ(canonicDevice("\\Device\\x"), "\\Device\\x");
  EXPECT_EQ(canonicDevice(""), "\\Device\\NPF_");
  Stat s{1, 2, 3, 4};
  EXPECT_EQ(s.String(), "Captured: 1\nReceived: 2\nDropped: 3\nIfDropped: 4");
  EXPECT_EQ(s.JsonString(), R"("stat":{"captured":1,"received":2,"dropped":3,"ifDropped":4})");

  // A file whose frames are all undecodable: skipped, but counted.
  testsupport::CaptureBuilder b;
  for (int i = 0; i < 3; ++i) b.AddRaw(1, testsupport::Bytes(60, 0xEE));
  auto path = ::testing::TempDir() + "qv-undecodable.pcap";
  ASSERT_TRUE(b.Write(path));
  Error err;
  auto h = Pcap::OpenOffline(path, &err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h->Snaplen, 262144);
  auto bad = h->Setfilter("tcp and and");
  EXPECT_TRUE(bad);
  EXPECT_TRUE(h->Filters.empty());
  EXPECT_FALSE(h->Setfilter("tcp or not tcp"));
  EXPECT_EQ(h->Filters, std::vector<std::string>{"tcp or not tcp"});
  LibpcapTcpPacketGenerator gen(h);
  Error eof;
  EXPECT_FALSE(gen.GetPacket(&eof));
  EXPECT_TRUE(IsEOF(eof));
  EXPECT_EQ(h->PktCount(), 3u);
  h->Close();
  h->Close();  // harmless

  Error open;
  auto missing = Pcap::OpenOffline("/nonexistent.pcap", &open);
  EXPECT_TRUE(open);
  missing->Close();
  EXPECT_TRUE(h->SetBufferSize(-1).Text() == "negative buffer size");
}

TEST(PcapHandle, LiveOpenRaisesTheTimeout) {
  Error err;
  auto h = customPcapOpenLive("lo", 1 << 20, 65535, false, 0, &err);
  if (!h) GTEST_SKIP() << "no live capture here: " << err.Text();
  EXPECT_EQ(h->Timeout, minSnifferTimeout);
  EXPECT_EQ(h->Snaplen, 65535);
  h->Close();
  auto none = customPcapOpenLive("qv-no-such-device", 1 << 20, 65535, false, 5, &err);
  EXPECT_FALSE(none);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace qv::capture
