// Connections on their own threads: messages that stop growing, and faults.
#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "support/capture_builder.h"
#include "support/log_capture.h"
#include "support/recording_handler.h"
#include "tcp/sniffer.h"

namespace qv::tcp {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::CallLog;
using testsupport::Framed;
using V = std::vector<std::string>;

TcpPacketRef Pkt(bool req, uint32_t seq, uint32_t ack, Bytes payload) {
  auto p = std::make_shared<TcpPacket>();
  p->IsRequest = req;
  p->Seq = seq;
  p->AckSeq = ack;
  p->Flags = capture::kACK;
  p->SetOwnedPayload(std::move(payload));
  return p;
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class Async : public ::testing::Test {
 protected:
  void SetUp() override {
    minBulkTimeout = 5ms;
    maxBulkTimeout = 40ms;
    sniffer->device = "test0";
    sniffer->reportIncompletePayload = true;
    conn->setAsyncMode(sniffer);
  }
  void TearDown() override {
    minBulkTimeout = 200ms;
    maxBulkTimeout = 5s;
  }
  std::shared_ptr<TcpConnectionSniffer> sniffer = std::make_shared<TcpConnectionSniffer>();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<TcpConnection> conn =
      std::make_shared<TcpConnection>(7, std::make_unique<testsupport::RecordingHandler>(log));
};

TEST_F(Async, BulkRequestIsOfferedOnceItStopsGrowing) {
  auto m = Framed(std::string(30, 'a'));
  ASSERT_EQ(sniffer->activeAsyncConns.load(), 1);
  conn->enqueue(Pkt(true, 100, 7, Bytes(m.begin(), m.begin() + 10)));
  conn->enqueue(Pkt(true, 110, 7, Bytes(m.begin() + 10, m.begin() + 20)));
  conn->enqueue(Pkt(true, 120, 7, Bytes(m.begin() + 20, m.end())));
  // No response ever comes: the quiet wait delivers the message.
  EXPECT_TRUE(WaitFor([&] { return log->Messages() == V{"REQ " + std::string(30, 'a')}; }));
  conn->close(true);
  EXPECT_TRUE(WaitFor([&] { return conn->syncStatus == statusClosed; }));
  EXPECT_EQ(sniffer->activeAsyncConns.load(), 0);
}

TEST_F(Async, AStalledMessageIsForcedAfterTheLongestWait) {
  // Bytes behind a gap never become readable; the forced delivery discards.
  auto m = Framed(std::string(30, 'a'));
  conn->enqueue(Pkt(true, 100, 7, Bytes(m.begin(), m.begin() + 10)));
  conn->enqueue(Pkt(true, 150, 7, Bytes(m.begin() + 10, m.begin() + 20)));
  EXPECT_TRUE(WaitFor([&] {
    auto c = log->Get();
    return std::find(c.begin(), c.end(), "REQ nil") != c.end();
  }));
  conn->close(true);
  EXPECT_TRUE(WaitFor([&] { return conn->syncStatus == statusClosed; }));
}

class Throwing : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(capture::Timestamp, TcpReader* r) override {
    if (r) throw std::runtime_error("decoder fault");
    return false;
  }
  bool OnResponse(capture::Timestamp, TcpReader*) override { return false; }
};

TEST(AsyncFault, IsContainedAndNothingIsEnqueuedAfterTheQueueCloses) {
  testsupport::ScopedLogCapture out;
  auto sniffer = std::make_shared<TcpConnectionSniffer>();
  sniffer->device = "test0";
  auto conn = std::make_shared<TcpConnection>(9, std::make_unique<Throwing>());
  conn->setAsyncMode(sniffer);
  conn->enqueue(Pkt(true, 100, 7, Framed("boom")));
  EXPECT_TRUE(WaitFor([&] { return conn->syncStatus == statusClosed; }));
  // The queue is closed: later packets are refused, not enqueued.
  EXPECT_FALSE(conn->enqueue(Pkt(true, 200, 7, Framed("late"))));
  EXPECT_EQ(sniffer->activeAsyncConns.load(), 0);
  EXPECT_NE(out.All().find("Recovered from panic: test0 decoder fault"), std::string::npos) << out.All();
}

}  // namespace
}  // namespace qv::tcp
