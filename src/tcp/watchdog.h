// The capture watchdog: once a minute it recomputes which server endpoints
// the binding resolves to on the capture devices and checks that the
// capture loops still see traffic. When the endpoints change, when there
// has been no traffic for 61 minutes (both a request and a response make a
// minute active), or when the agent shuts down, it stops every capture loop
// and makes sure the process ends with status 0 within 10 s (20 s after
// inactivity), so that a fresh start picks up the new situation.
//
// Outcomes, one per run:
//   quit       `quit` got a value or closed: loops stopped, exit in 10 s
//   bindings   the fingerprint changed (WARN "Bindings (...) changed from
//              {old} to {new}"): loops stopped, exit in 10 s
//   inactive   61 quiet minutes (WARN "No sniffer activity in 61 minutes,
//              forcing agent exit"), the callback called once: loops
//              stopped, exit in 20 s
// Without an inactivity callback there is no inactivity tracking at all.
// A binding change wins over inactivity on the same tick. A capture file
// has no watchdog.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/ticker.h"

namespace qv::tcp {

// What the watchdog does to the world; tests replace the parts.
struct WatchdogHooks {
  // The endpoint fingerprint (computeCurrentBindings by default).
  std::function<std::string()> bindings;
  // Arms the one-shot exit (the process ends with status 0 after the
  // delay; nothing cancels it). The program's owner gives it: a library
  // does not end the process, so without it nothing happens.
  std::function<void(std::chrono::seconds)> exitAfter;
  // Stops every capture loop (run on a thread of its own).
  std::function<void()> stopLoops;
};

enum class WatchdogOutcome { kQuit, kBindings, kInactive };

inline constexpr uint32_t kInactivityLimitMinutes = 61;

// Runs until it schedules an exit; returns what made it do so, once
// `quit` has been signalled afterwards (the start-up signals it on its
// way out). `ticks` are the minute ticks.
WatchdogOutcome Watchdog(const std::vector<std::string>& devices, const std::string& binding,
                         bool supportIPv6, Channel<int>& quit, Channel<Ticker::Time>& ticks,
                         std::function<void()> aboutToExitDueToInactivity, WatchdogHooks hooks = {});

}  // namespace qv::tcp
