#pragma once
// Tickers: each delivers the wall-clock time on a channel of capacity 1
// every period; a tick that finds the previous one still unread is dropped.
// Stop ends the ticks and closes the channel, so its readers see the end.
//
// One thread, a Clockwork's, drives every ticker made from it: the agent's
// owner keeps one for all of its periodic work. A ticker made without one
// runs on the process's shared clockwork.
//
// Thread-safety: C() may be read from any thread; Stop may be called from
// any thread, once or more; no tick is sent after Stop returns. A Clockwork
// must outlive the tickers made from it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/thread.h"

namespace qv {

class Ticker;

class Clockwork {
 public:
  Clockwork();
  ~Clockwork();  // stops the thread (tickers still made from it tick no more)
  Clockwork(const Clockwork&) = delete;
  Clockwork& operator=(const Clockwork&) = delete;

  // The process's shared clockwork, started on first use.
  static Clockwork& Shared();

 private:
  friend class Ticker;
  void add(Ticker* t);
  void remove(Ticker* t);
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Ticker*> tickers_;  // under mu_
  Thread th_;
};

class Ticker {
 public:
  using Time = std::chrono::system_clock::time_point;

  Ticker(Clockwork& clock, Clock::duration period);
  explicit Ticker(Clock::duration period) : Ticker(Clockwork::Shared(), period) {}
  ~Ticker();  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Channel<Time>& C() { return ch_; }
  void Stop();

 private:
  friend class Clockwork;
  Clockwork& clock_;
  const Clock::duration period_;
  Clock::time_point next_;  // under the clockwork's lock
  Channel<Time> ch_{1};
};

}  // namespace qv
