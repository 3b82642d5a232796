#pragma once
// A ticker delivers the time on a channel of capacity 1 every period; a tick
// that finds the previous one still unread is dropped.
#include <atomic>
#include <memory>
#include <thread>

#include "core/channel.h"

namespace qv {

class Ticker {
 public:
  explicit Ticker(Clock::duration period);
  ~Ticker();  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<Clock::time_point>& C() { return *ch_; }
  void Stop();

 private:
  std::shared_ptr<Channel<Clock::time_point>> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace qv
