#include "core/ticker.h"

namespace qv {

Ticker::Ticker(Clock::duration period) : ch_(std::make_shared<Channel<Clock::time_point>>(1)) {
  th_ = std::thread([this, period] {
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_until(lock, next, [&] { return stop_; })) {
      ch_->TrySend(Clock::now());
      next += period;
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (th_.joinable()) th_.join();
}

}  // namespace qv
