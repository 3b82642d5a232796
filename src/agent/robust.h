#pragma once
// The robust task runner: calls a task again after a fault, unless faults
// keep arriving faster than RateLimit per second for longer than Timeout, in
// which case the process ends.
#include <chrono>
#include <functional>

#include "core/text.h"

namespace qv::agent {

struct RunOptions {
  double RateLimit = 0;   // faults per second; 0 means 1
  Duration Timeout{0};    // 0 means 1 second
  bool PrintStack = false;
  Duration RetryDelay{0};
  // Replaceable by tests: the clock, and what ends the process.
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(const std::string& message)> giveUp;
};

// Returns the number of faults once `fn` returns normally.
int Run(const std::function<void()>& fn, const RunOptions* opts = nullptr);

}  // namespace qv::agent
