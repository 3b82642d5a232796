#include "core/channel.h"

namespace qv {

int WaitAny(const std::vector<Selectable*>& chans, std::optional<Clock::time_point> deadline) {
  auto anyReady = [&] {
    for (auto* c : chans) {
      if (c->ReadyHint()) return true;
    }
    return false;
  };
  detail::Waiter w;
  if (!anyReady()) {
    // Nap first (see kNap): fired early only by a quarter-full or closed channel.
    w.napping = true;
    for (auto* c : chans) c->AddWaiter(&w);
    for (int i = 0; i < detail::kNaps && !anyReady(); ++i) {
      if (deadline && Clock::now() >= *deadline) break;
      std::unique_lock<std::mutex> lock(w.mu);
      w.cv.wait_for(lock, detail::kNap, [&] { return w.fired; });
      w.fired = false;
    }
    w.napping = false;
  } else {
    for (auto* c : chans) c->AddWaiter(&w);
  }
  int result = -1;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(w.mu);
      w.fired = false;
    }
    for (size_t i = 0; i < chans.size(); ++i) {
      if (chans[i]->Ready()) {
        result = static_cast<int>(i);
        break;
      }
    }
    if (result >= 0) break;
    std::unique_lock<std::mutex> lock(w.mu);
    if (deadline) {
      if (!w.cv.wait_until(lock, *deadline, [&] { return w.fired; })) break;
    } else {
      w.cv.wait(lock, [&] { return w.fired; });
    }
  }
  for (auto* c : chans) c->RemoveWaiter(&w);
  return result;
}

}  // namespace qv
