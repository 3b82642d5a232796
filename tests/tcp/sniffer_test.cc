// The capture loop over capture files made by the capture builder.
#include "tcp/sniffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "support/capture_builder.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/recording_handler.h"

namespace qv::tcp {
namespace {

using testsupport::Bytes;
using testsupport::CallLog;
using testsupport::CaptureBuilder;
using testsupport::Conversation;
using testsupport::Endpoint;
using testsupport::Framed;
using testsupport::Segment;
using V = std::vector<std::string>;

const Endpoint kServer{"127.0.0.1", 27017};

struct Result {
  uint64_t opened = 0, closed = 0, droppedIdle = 0, evicted = 0;
  std::vector<Duration> synTimes;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  uint32_t captured = 0;
};

Result RunFile(const CaptureBuilder& b, CapSyncMode mode = CapSync, int64_t maxConn = 100,
               bool report = true, const std::string& binding = "127.0.0.1:27017") {
  static int n = 0;
  std::string path = ::testing::TempDir() + "qv-sniffer-" + std::to_string(::getpid()) + "-" +
                     std::to_string(n++) + ".pcap";
  EXPECT_TRUE(b.Write(path));
  Result r;
  ConnectionEventCounts events;
  Channel<Duration> syn(1000);
  Error err;
  auto s = NewTcpDumpSniffer(path, binding, true, true, 0, &syn,
                             testsupport::RecordingFactory(r.log), &err);
  EXPECT_TRUE(s) << err.Text();
  if (!s) return r;
  s->ConnectionEvents = &events;
  s->SetSyncMode(mode);
  s->ReportIncompletePayload(report);
  auto gen = std::dynamic_pointer_cast<capture::LibpcapTcpPacketGenerator>(s->handle);
  auto pcap = &gen->Handle();
  s->Run(maxConn);
  r.captured = pcap->PktCount();
  syn.Close();
  r.opened = events.open.load();
  r.closed = events.close.load();
  r.droppedIdle = events.droppedIdle.load();
  r.evicted = events.evicted.load();
  while (auto d = syn.Recv()) r.synTimes.push_back(*d);
  std::filesystem::remove(path);
  return r;
}

TEST(Keys, ClientSideKeyInBothDirections) {
  CaptureBuilder b;
  Segment req;
  req.src = {"10.0.0.9", 4000};
  req.dst = {"10.0.0.5", 890};
  Segment rsp = req;
  std::swap(rsp.src, rsp.dst);
  auto decode = [&](const Segment& s) {
    Bytes f = b.Frame(s);
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<uint32_t>(f.size());
    TcpPacket p;
    EXPECT_TRUE(capture::NewPacketAllocless(h, f.data(), 1, &p));
    return p;
  };
  auto server = KeyOf({*capture::ParseIP("10.0.0.5"), 890});
  auto client = KeyOf({*capture::ParseIP("10.0.0.9"), 4000});
  EXPECT_EQ(DstKey(decode(req)), server);
  EXPECT_EQ(SrcKey(decode(req)), client);
  EXPECT_EQ(SrcKey(decode(rsp)), server);
  EXPECT_EQ(DstKey(decode(rsp)), client);
  EXPECT_EQ(client, uint64_t{0x0900000A} << 16 | 4000);
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint32_t words[4];
  std::memcpy(words, v6, 16);
  EXPECT_EQ(ipv6hash48(v6), ipv6hash48_comp(words));
  EXPECT_EQ(ipv6hash48(v6), uint64_t{0x20} << 40 | uint64_t{0x01} << 32 | uint64_t{0x0d} << 24 |
                                uint64_t{0xb8} << 16 | uint64_t{0x00} << 8 | uint64_t{0x01});
}

TEST(Sniffer, WhatCreatesAConnection) {
  CaptureBuilder b;
  Segment ack;
  ack.src = {"10.0.0.9", 4000};
  ack.dst = kServer;
  b.Add(ack);  // a bare ACK of an unknown connection
  Segment rsp;
  rsp.src = kServer;
  rsp.dst = {"10.0.0.9", 4001};
  rsp.payload = Framed("orphan");
  b.Add(rsp);  // a response with payload of an unknown connection
  Segment synack = rsp;
  synack.dst = {"10.0.0.9", 4002};
  synack.payload.clear();
  synack.flags = testsupport::SYN | testsupport::ACK;
  b.Add(synack);  // the server's SYN-ACK creates one
  Segment rst = ack;
  rst.src = {"10.0.0.9", 4003};
  rst.flags = testsupport::RST;
  b.Add(rst);  // a RST of an unknown connection: nothing
  Conversation c(b, {"10.0.0.9", 4004}, kServer);
  c.Request(Framed("q"));  // a request with payload creates one
  c.Rst();
  auto r = RunFile(b);
  EXPECT_EQ(r.opened, 2u);
  EXPECT_EQ(r.closed, 1u);
  EXPECT_EQ(r.log->Messages(), V{"REQ q"});
}

TEST(Sniffer, AFinEndsOneDirection) {
  // The client's FIN leaves the server's direction open: its reply is still
  // delivered, and the connection ends at the server's FIN.
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.9", 4000}, kServer);
  c.Handshake();
  c.Request(Framed("q"));
  c.Fin();
  c.Response(Framed("late reply"));
  c.Fin(false);
  c.Response(Framed("after both"));  // belongs to no connection any more
  Conversation d(b, {"10.0.0.9", 4001}, kServer);
  d.Request(Framed("q2"));
  d.Fin(false);
  d.Request(Framed("more"));  // the client may still send after the server's FIN
  d.Rst();
  for (auto mode : {CapSync, CapAsync}) {
    auto r = RunFile(b, mode);
    auto got = r.log->Messages();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (V{"REQ more", "REQ q", "REQ q2", "RSP late reply"})) << int(mode);
    EXPECT_EQ(r.opened, 2u);
    EXPECT_EQ(r.closed, 2u);
  }
}

TEST(Sniffer, LeastRecentlyUsedIsEvicted) {
  // Two slots. Client A sends a request then a keep-alive; B sends a request
  // and gets a reply followed by a keep-alive from B (after a response: no
  // refresh). C then evicts the least recently used: B.
  CaptureBuilder b;
  Conversation a(b, {"10.0.0.1", 1}, kServer);
  Conversation bb(b, {"10.0.0.2", 2}, kServer);
  Conversation cc(b, {"10.0.0.3", 3}, kServer);
  a.Request(Framed("a1"));
  bb.Request(Framed("b1"));
  bb.Response(Framed("b1r"));
  a.Ack();   // keep-alive after a request: A refreshed
  bb.Ack();  // after a response: B stays least recent
  cc.Request(Framed("c1"));
  a.Request(Framed("a2"));  // A still known: no new open
  auto r = RunFile(b, CapSync, 2);
  EXPECT_EQ(r.opened, 3u);
  EXPECT_EQ(r.evicted, 1u);  // an eviction, not an idle drop
  EXPECT_EQ(r.droppedIdle, 0u);
  EXPECT_EQ(r.closed, 0u);
}

TEST(Sniffer, SynToFirstResponseTime) {
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.9", 4000}, kServer);
  c.Handshake();  // SYN at t, SYN-ACK t+100us, ACK t+200us
  c.Clock() += 2600;
  c.Request(Framed("q"));   // t+2900us
  c.Response(Framed("r"));  // t+3000us
  c.Request(Framed("q2"));
  c.Response(Framed("r2"));  // not measured again
  auto r = RunFile(b);
  ASSERT_EQ(r.synTimes.size(), 1u);
  EXPECT_EQ(r.synTimes[0], std::chrono::microseconds(3000));
  EXPECT_EQ(r.log->Messages(), (V{"REQ q", "RSP r", "REQ q2", "RSP r2"}));
}

TEST(Sniffer, ZeroCapacityFailsAndIsLogged) {
  testsupport::ScopedLogCapture log;
  CaptureBuilder b;
  auto r = RunFile(b, CapSync, 0);
  EXPECT_NE(log.All().find("TCP sniffer exiting with panic: QVtestDEV invalid list capacity"),
            std::string::npos)
      << log.All();
}

// Many interleaved connections with single- and multi-segment messages,
// retransmissions and out-of-order segments.
CaptureBuilder Mixed(int conns, int rounds) {
  CaptureBuilder b;
  std::vector<Conversation> cs;
  cs.reserve(static_cast<size_t>(conns));
  for (int i = 0; i < conns; ++i) {
    cs.emplace_back(
        b, Endpoint{"10.1.0." + std::to_string(i + 1), static_cast<uint16_t>(40000 + i)}, kServer);
    cs.back().Handshake();
  }
  for (int k = 0; k < rounds; ++k) {
    for (int i = 0; i < conns; ++i) {
      auto& c = cs[static_cast<size_t>(i)];
      std::string tag = std::to_string(i) + "/" + std::to_string(k);
      c.Request(Framed("req " + tag + std::string(static_cast<size_t>(k * 37 % 3000), 'x')),
                1 + static_cast<size_t>((i + k) % 3));
      c.Response(Framed("rsp " + tag), 1 + static_cast<size_t>(k % 2));
    }
  }
  for (auto& c : cs) {
    c.Fin();
    c.Fin(false);
  }
  return b;
}

TEST(Sniffer, AllModesDeliverTheSameMessages) {
  auto b = Mixed(20, 15);
  auto sync = RunFile(b, CapSync);
  auto async = RunFile(b, CapAsync);
  auto autom = RunFile(b, CapAuto);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto want = sorted(sync.log->Messages());
  ASSERT_EQ(want.size(), 20u * 15u * 2u);
  EXPECT_EQ(sorted(async.log->Messages()), want);
  EXPECT_EQ(sorted(autom.log->Messages()), want);
  // Per connection, the order is kept in every mode.
  auto perConn = [](const std::vector<std::string>& msgs) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& m : msgs) out[m.substr(8, m.find('/') - 8)].push_back(m);
    return out;
  };
  auto order = perConn(sync.log->Messages());
  EXPECT_EQ(order.size(), 20u);
  EXPECT_EQ(perConn(async.log->Messages()), order);
  EXPECT_EQ(perConn(autom.log->Messages()), order);
  EXPECT_EQ(sync.closed, 20u);
  EXPECT_EQ(async.closed, 20u);
}

TEST(Sniffer, AsyncFlushesAMessageThatStopsGrowing) {
  // Without partial reporting a multi-segment request stays buffered until
  // the response; with it, the end of the capture flushes everything.
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.9", 4000}, kServer);
  c.Request(Framed(std::string(3000, 'y')), 3);
  auto r = RunFile(b, CapAsync, 100, true);
  EXPECT_EQ(r.log->Messages(), V{"REQ " + std::string(3000, 'y')});
}

// Loopback frames reach 65,549 bytes: a live capture there never uses the
// default snapshot length of 65535, and says so. The installed filter begins
// with the plain expression and also matches VLAN-tagged frames.
// The capture loop says when it has handed over what it had and may wait
// for more (SetBurstEnd), so that what a consumer gathers per packet never
// waits for a packet that does not come: after a live device's block, after
// each frame of a pipe, at the end of a file. Each case records how many
// messages had been handed over at each such call.
struct Bursts {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::mutex mu;
  std::vector<size_t> seen;  // messages handed over, at each call
  std::condition_variable cv;
  void Hook(TcpConnectionSniffer& s) {
    s.SetBurstEnd([this] {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(log->Messages().size());
      cv.notify_all();
    });
  }
  // Whether a call came with at least n messages handed over, within 5 s.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5),
                       [&] { return !seen.empty() && seen.back() >= n; });
  }
};

TEST(Sniffer, TheLoopSaysWhenItMayWait) {
  CaptureBuilder b;
  Conversation c(b, {"10.0.0.1", 40000}, kServer);
  c.Handshake();
  c.Request(Framed("one"));
  c.Response(Framed("uno"));
  c.Request(Framed("two"));
  const std::string path =
      ::testing::TempDir() + "qv-bursts-" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(b.Write(path));
  // A regular file: at its end, with everything handed over.
  {
    Bursts bursts;
    Error err;
    auto s = NewTcpDumpSniffer(path, "127.0.0.1:27017", true, true, 0, nullptr,
                               testsupport::RecordingFactory(bursts.log), &err);
    ASSERT_TRUE(s) << err.Text();
    bursts.Hook(*s);
    s->Run(10);
    ASSERT_FALSE(bursts.seen.empty());
    EXPECT_EQ(bursts.seen.back(), 3u);
  }
  // A pipe left open after the frames: a call with all three handed over
  // comes while the writer still holds its end (the loop does not wait for
  // the end of the pipe, nor for a next frame, to say so).
  {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string fifo = path + ".fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Bursts bursts;
    std::atomic<bool> sawAllWhileOpen{false};
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // until the sniffer opens it
      if (fd < 0) return;
      for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      sawAllWhileOpen = bursts.WaitFor(3);
      ::close(fd);
    });
    Error err;
    auto s = NewTcpDumpSniffer(fifo, "127.0.0.1:27017", true, true, 0, nullptr,
                               testsupport::RecordingFactory(bursts.log), &err);
    EXPECT_TRUE(s) << err.Text();
    if (s) {
      bursts.Hook(*s);
      s->Run(10);
    }
    writer.join();
    EXPECT_TRUE(sawAllWhileOpen);
    ::unlink(fifo.c_str());
  }
  std::filesystem::remove(path);
}

// Live: a message and then silence. The loop says it may wait with the
// message handed over, with no packet after it.
TEST(Sniffer, TheLiveLoopSaysWhenItMayWait) {
  int port = 0;
  const int listener = testsupport::LoopbackSocket(&port, 4);
  Bursts bursts;
  Error err;
  auto live = NewTcpConnectionSniffer("lo", "127.0.0.1:" + std::to_string(port),
                                      {1 << 20, 65535, 10}, false, true, 0, nullptr,
                                      testsupport::RecordingFactory(bursts.log), &err);
  if (!live) {
    ::close(listener);
    GTEST_SKIP() << "no live capture here: " << err.Text();
  }
  bursts.Hook(*live);
  std::thread t([&] { live->Run(10); });
  while (live->GetPacketStats(nullptr) == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  const Bytes msg = Framed("hello");
  ASSERT_EQ(::send(client, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  char buf[64];
  EXPECT_EQ(::recv(server, buf, sizeof buf, 0), static_cast<ssize_t>(msg.size()));
  EXPECT_TRUE(bursts.WaitFor(1)) << ::testing::PrintToString(bursts.log->Get());
  live->handle->BreakLoop();
  t.join();
  for (int fd : {client, server, listener}) ::close(fd);
}

TEST(Sniffer, LiveSnapshotLengthAndFilter) {
  testsupport::ScopedLogCapture out;
  Error err;
  auto live = NewTcpConnectionSniffer(
      "lo", "127.0.0.1:27017", {1 << 20, 65535, 10}, false, true, 0, nullptr,
      testsupport::RecordingFactory(std::make_shared<CallLog>()), &err);
  if (!live) GTEST_SKIP() << "no live capture here: " << err.Text();
  auto& pcap =
      std::dynamic_pointer_cast<capture::LibpcapTcpPacketGenerator>(live->handle)->Handle();
  EXPECT_GE(pcap.Snaplen, 65536 + 14);
  EXPECT_NE(out.All().find("[lo] capture-snaplen 65535 is below the largest frame of the device"),
            std::string::npos)
      << out.All();
  const std::string plain =
      "ip and tcp and ((dst host 127.0.0.1 and dst port 27017) or (src host 127.0.0.1 and src port "
      "27017))";
  ASSERT_EQ(pcap.Filters.size(), 1u);
  EXPECT_EQ(pcap.Filters[0], plain + " or (vlan and (" + plain + " or (vlan and " + plain + ")))");
  EXPECT_NE(out.All().find("[lo] Applying filter: " + plain + " or (vlan"), std::string::npos);
  live->handle->Close();
}

TEST(Sniffer, WhenOneSnifferEndsTheOtherEndsToo) {
  Error err;
  auto live =
      NewTcpConnectionSniffer("lo", "127.0.0.1:1", {1 << 20, 65535, 10}, false, true, 0, nullptr,
                              testsupport::RecordingFactory(std::make_shared<CallLog>()), &err);
  if (!live) GTEST_SKIP() << "no live capture here: " << err.Text();
  std::atomic<bool> ended{false};
  std::thread t([&] {
    live->Run(10);
    ended = true;
  });
  while (live->GetPacketStats(nullptr) == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CaptureBuilder b;
  RunFile(b);  // a file sniffer that ends at once
  for (int i = 0; i < 2000 && !ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ended);
  if (!ended) live->handle->BreakLoop();
  t.join();
}

}  // namespace
}  // namespace qv::tcp
