#include "tcp/watchdog.h"
#include "core/thread.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "capture/devices.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace qv::tcp {

namespace {

std::string DeviceList(const std::vector<std::string>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) out += (i ? " " : "") + devices[i];
  return out + "]";
}

// Waits for a value on, or the closing of, `quit`.
void WaitQuit(Channel<int>& quit) {
  int v;
  while (true) {
    WaitAny({&quit});
    if (quit.TryRecv(&v) != Channel<int>::Status::Empty) return;
  }
}

}  // namespace

WatchdogOutcome Watchdog(const std::vector<std::string>& devices, const std::string& binding,
                         bool supportIPv6, Channel<int>& quit, Channel<Ticker::Time>& ticks,
                         std::function<void()> aboutToExitDueToInactivity, WatchdogHooks hooks) {
  if (!hooks.bindings) {
    hooks.bindings = [&] { return capture::computeCurrentBindings(devices, binding, supportIPv6); };
  }
  if (!hooks.exitAfter) hooks.exitAfter = [](std::chrono::seconds) {};
  if (!hooks.stopLoops) hooks.stopLoops = [] { nukeAllSniffers(); };
  auto stopLoops = [&] {
    Thread("stop loops", [stop = hooks.stopLoops] {
      stop();
    }).detach();
  };

  const std::string orig = hooks.bindings();
  uint32_t inactivityMinutes = 0;
  log::Debugf("Network watchdog started");
  while (true) {
    const int which = WaitAny({&quit, &ticks});
    Ticker::Time t;
    const auto got = which == 1 ? ticks.TryRecv(&t) : Channel<Ticker::Time>::Status::Empty;
    if (which == 0 || got == Channel<Ticker::Time>::Status::Closed) {
      if (which != 0) WaitQuit(quit);  // no more ticks: only the quit is left to wait for
      log::Debugf("Network watchdog was asked to quit");
      hooks.exitAfter(std::chrono::seconds(10));
      stopLoops();
      return WatchdogOutcome::kQuit;
    }
    if (got != Channel<Ticker::Time>::Status::Value) continue;
    const std::string cur = hooks.bindings();
    if (cur != orig) {
      hooks.exitAfter(std::chrono::seconds(10));
      log::Warnf("Bindings ({}/{}/{}) changed from {{{}}} to {{{}}}", DeviceList(devices), binding,
                 supportIPv6 ? "true" : "false", orig, cur);
      stopLoops();
      WaitQuit(quit);
      log::Debugf("BreakLoop worked");
      return WatchdogOutcome::kBindings;
    }
    if (!aboutToExitDueToInactivity) continue;
    uint64_t one = 1;
    bool active = sniffedResponse.compare_exchange_strong(one, 0);
    if (active) {
      one = 1;
      active = sniffedRequest.compare_exchange_strong(one, 0);
    }
    inactivityMinutes = active ? 0 : inactivityMinutes + 1;
    if (inactivityMinutes < kInactivityLimitMinutes) {
      log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes);
      continue;
    }
    hooks.exitAfter(std::chrono::seconds(20));
    log::Warnln("No sniffer activity in", inactivityMinutes, "minutes, forcing agent exit");
    aboutToExitDueToInactivity();
    stopLoops();
    WaitQuit(quit);
    log::Debugf("BreakLoop worked");
    return WatchdogOutcome::kInactive;
  }
}

}  // namespace qv::tcp
