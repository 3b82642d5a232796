#include "core/ticker.h"

#include <algorithm>

#include "core/thread.h"

namespace qv {

Clockwork::Clockwork() {
  th_ = Thread("ticker", [this] {
    run();
  });
}

Clockwork::~Clockwork() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    tickers_.clear();
  }
  cv_.notify_all();
  th_.join();
}

Clockwork& Clockwork::Shared() {
  static Clockwork shared;
  return shared;
}

void Clockwork::add(Ticker* t) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    t->next_ = Clock::now() + t->period_;
    tickers_.push_back(t);
  }
  cv_.notify_all();
}

void Clockwork::remove(Ticker* t) {
  std::lock_guard<std::mutex> lock(mu_);
  tickers_.erase(std::remove(tickers_.begin(), tickers_.end(), t), tickers_.end());
}

void Clockwork::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    for (Ticker* t : tickers_) {
      // One tick per period passed; one late by more than a period finds
      // the channel full and is dropped, as a reader that fell behind would.
      if (t->next_ <= now) {
        t->ch_.TrySend(std::chrono::system_clock::now());
        t->next_ += t->period_;
      }
      earliest = std::min(earliest, t->next_);
    }
    if (earliest <= now) continue;
    cv_.wait_until(lock, earliest);
  }
}

Ticker::Ticker(Clockwork& clock, Clock::duration period) : clock_(clock), period_(period) { clock_.add(this); }

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  clock_.remove(this);
  if (!ch_.Closed()) {
    try {
      ch_.Close();
    } catch (const ChannelFault&) {
      // closed at the same moment by another Stop
    }
  }
}

}  // namespace qv
