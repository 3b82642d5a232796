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

TEST(Async, MessagesAndRepliesOnTheConnectionsOwnThread) {
  auto sniffer = std::make_shared<TcpConnectionSniffer>();
  sniffer->device = "test0";
  auto log = std::make_shared<CallLog>();
  auto conn =
      std::make_shared<TcpConnection>(7, std::make_unique<testsupport::RecordingHandler>(log), sniffer->budget.get());
  ASSERT_TRUE(conn->setAsyncMode(sniffer));
  ASSERT_EQ(sniffer->activeAsyncConns.load(), 1);
  auto m = Framed(std::string(26, 'a'));
  conn->enqueue(Pkt(true, 100, 7, Bytes(m.begin(), m.begin() + 10)));
  conn->enqueue(Pkt(true, 120, 7, Bytes(m.begin() + 20, m.end())));
  conn->enqueue(Pkt(true, 110, 7, Bytes(m.begin() + 10, m.begin() + 20)));
  conn->enqueue(Pkt(false, 7, 130, Framed("ok")));
  EXPECT_TRUE(WaitFor([&] { return log->Messages().size() == 2; }));
  EXPECT_EQ(log->Messages(), (V{"REQ " + std::string(26, 'a'), "RSP ok"}));
  conn->close();
  EXPECT_TRUE(WaitFor([&] { return conn->syncStatus == statusClosed; }));
  EXPECT_EQ(sniffer->activeAsyncConns.load(), 0);
  EXPECT_EQ(log->Get().back(), "OnClear");
}

class Throwing : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  uint64_t OnData(bool, capture::Timestamp, TcpReader&, bool) override {
    throw std::runtime_error("decoder fault");
  }
  void OnGap(bool, capture::Timestamp, uint64_t) override {}
};

TEST(AsyncFault, IsContainedAndNothingIsEnqueuedAfterTheQueueCloses) {
  testsupport::ScopedLogCapture out;
  auto sniffer = std::make_shared<TcpConnectionSniffer>();
  sniffer->device = "test0";
  auto conn = std::make_shared<TcpConnection>(9, std::make_unique<Throwing>(), sniffer->budget.get());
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
