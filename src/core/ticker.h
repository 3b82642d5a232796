#pragma once
// A ticker delivers the wall-clock time on a channel of capacity 1 every
// period; a tick that finds the previous one still unread is dropped. Stop
// ends the ticks and closes the channel, so its readers see the end.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/channel.h"

namespace qv {

class Ticker {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit Ticker(Clock::duration period);
  ~Ticker();  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<Time>& C() { return ch_; }
  void Stop();

 private:
  Channel<Time> ch_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace qv
