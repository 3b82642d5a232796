#include "core/channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <thread>
#include <vector>

#include "core/ticker.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedFifoAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_TRUE(ch.FullHint());
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_FALSE(ch.FullHint());
  ch.Send(4);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  EXPECT_THROW(ch.Send(5), ChannelFault);
  EXPECT_THROW(ch.Close(), ChannelFault);  // exactly once
  EXPECT_EQ(ch.Recv(), 2);                 // drained after close
  EXPECT_EQ(ch.Recv(), 4);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v;
  EXPECT_EQ(ch.TryRecv(&v), Channel<int>::Status::Closed);
}

TEST(Channel, BatchesKeepOrderAndCapacity) {
  Channel<int> ch(3);
  std::vector<int> in = {1, 2, 3, 4, 5};
  EXPECT_EQ(ch.TrySendAll(in.begin(), in.end()), 3u);  // as many as fit
  std::vector<int> out;
  EXPECT_EQ(ch.TryRecvBatch(&out, 2), Channel<int>::Status::Value);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  // A blocking batch send waits for room; a receiver drains it meanwhile.
  std::thread producer([&] { ch.SendAll(in.begin() + 3, in.end()); });
  while (out.size() < 5) ASSERT_TRUE(ch.RecvBatch(&out, 8));
  producer.join();
  EXPECT_EQ(out, in);
  ch.Close();
  EXPECT_FALSE(ch.RecvBatch(&out, 8));  // closed and drained
  EXPECT_EQ(ch.TryRecvBatch(&out, 8), Channel<int>::Status::Closed);
  EXPECT_EQ(ch.TrySendAll(in.begin(), in.end()), 0u);
  EXPECT_THROW(ch.SendAll(in.begin(), in.end()), ChannelFault);
}

// Values keep their order while the buffer wraps around and grows, and a
// taken value is not held on to by the channel.
TEST(Channel, OrderAcrossWrapAndGrowth) {
  Channel<std::shared_ptr<int>> ch(1000);
  int next = 0, expect = 0;
  std::vector<std::shared_ptr<int>> out;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 7 + 13 * round; ++i) ASSERT_TRUE(ch.TrySend(std::make_shared<int>(next++)));
    out.clear();
    ASSERT_EQ(ch.TryRecvBatch(&out, 5 + 9 * round), Channel<std::shared_ptr<int>>::Status::Value);
    for (const auto& v : out) EXPECT_EQ(*v, expect++);
  }
  std::weak_ptr<int> taken = out.back();
  out.clear();
  EXPECT_TRUE(taken.expired());
  while (ch.TryRecvBatch(&out, 1000) == Channel<std::shared_ptr<int>>::Status::Value) {}
  for (const auto& v : out) EXPECT_EQ(*v, expect++);
  EXPECT_EQ(expect, next);
  // A large channel, filled past the block it keeps and drained, then used
  // again.
  Channel<int> big(10000);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(big.TrySend(i));
    std::vector<int> got;
    while (big.TryRecvBatch(&got, 700) == Channel<int>::Status::Value) {}
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
  }
}

TEST(Channel, SendBlocksWhileFull) {
  Channel<int> ch(1);
  ch.Send(1);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Channel, RendezvousWaitsForTheReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  std::atomic<bool> done{false};
  std::thread t([&] {
    ch.Send(7);
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(done);
  std::thread r([&] { EXPECT_EQ(ch.Recv(), 8); });
  while (!ch.TrySend(8)) std::this_thread::yield();  // succeeds once the receiver waits
  r.join();
}

TEST(Channel, WaitAnyAndDeadline) {
  Channel<int> a(1), b(1);
  auto deadline = Clock::now() + 30ms;
  EXPECT_EQ(WaitAny({&a, &b}, deadline), -1);
  EXPECT_GE(Clock::now(), deadline);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Send(3);
  });
  EXPECT_EQ(WaitAny({&a, &b}), 1);
  t.join();
  int v = 0;
  EXPECT_EQ(b.TryRecv(&v), Channel<int>::Status::Value);
  EXPECT_EQ(v, 3);
  a.Close();
  EXPECT_EQ(WaitAny({&a, &b}, Clock::now() + 1s), 0);  // closed counts as ready
  EXPECT_EQ(b.RecvUntil(Clock::now() + 5ms, &v), Channel<int>::Status::Empty);
}

TEST(Ticker, DeliversTicks) {
  Ticker t(5ms);
  auto first = t.C().Recv();
  auto second = t.C().Recv();
  ASSERT_TRUE(first && second);
  EXPECT_GT(*second, *first);
  t.Stop();
  while (t.C().Recv()) {
  }  // closed once stopped
}

// Many tickers on one clockwork: one thread for all of them, each at its own
// period, and one stopped leaves the others ticking.
TEST(Ticker, OneClockworkDrivesMany) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  Clockwork clock;
  const size_t before = threads();
  std::vector<std::unique_ptr<Ticker>> ts;
  for (int i = 0; i < 10; ++i) ts.push_back(std::make_unique<Ticker>(clock, std::chrono::milliseconds(2 + i)));
  EXPECT_EQ(threads(), before);
  ts[0]->Stop();
  EXPECT_FALSE(ts[0]->C().Recv().has_value() && ts[0]->C().Recv().has_value()) << "closed after at most one tick";
  for (size_t i = 1; i < ts.size(); ++i) {
    auto a = ts[i]->C().Recv();
    auto b = ts[i]->C().Recv();
    ASSERT_TRUE(a && b) << i;
    EXPECT_GE(*b, *a) << i;
  }
}

}  // namespace
}  // namespace qv
