#include "core/ticker.h"
#include "core/thread_name.h"

namespace qv {

Ticker::Ticker(Clock::duration period) {
  th_ = std::thread([this, period] {
    NameThisThread("ticker");
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_until(lock, next, [&] { return stop_; })) {
      ch_.TrySend(std::chrono::system_clock::now());
      next += period;
    }
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  th_.join();
  ch_.Close();
}

}  // namespace qv
