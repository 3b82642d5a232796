// The capture watchdog with its minute ticks fed by the test: traffic,
// silence, no callback, a binding change, and the change winning over
// inactivity on the same tick.
#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "support/log_capture.h"
#include "tcp/sniffer.h"

namespace qv::tcp {
namespace {

struct Run {
  std::vector<std::chrono::seconds> exits;
  int stops = 0, callbacks = 0;
  WatchdogOutcome outcome{};
  std::string log;
};

// Feeds `ticks` minute ticks; at each, `traffic(i)` sets the flags and
// `fingerprint(i)` is what the bindings look like (both from the bindings
// hook, which the watchdog calls first on every tick, so the flags are set
// just before it reads them). Then quits.
Run Drive(int ticks, const std::function<void(int)>& traffic, const std::function<std::string(int)>& fingerprint,
          bool withCallback) {
  testsupport::ScopedLogCapture logs;
  log::SetLevel(log::DEBUG);
  Run r;
  std::mutex mu;
  std::atomic<int> seen{-1};  // -1: the fingerprint at start
  Channel<int> quit(1);
  Channel<Ticker::Time> ch(ticks + 1);
  WatchdogHooks hooks;
  hooks.bindings = [&] {
    const int i = seen.load();
    if (i >= 0) traffic(i);
    seen.fetch_add(1);
    return fingerprint(i < 0 ? 0 : i);
  };
  hooks.exitAfter = [&](std::chrono::seconds d) {
    std::lock_guard<std::mutex> lock(mu);
    r.exits.push_back(d);
  };
  // Run on a detached thread of its own: it shares the count, not the frame.
  auto stops = std::make_shared<std::atomic<int>>(0);
  hooks.stopLoops = [stops] { stops->fetch_add(1); };
  std::function<void()> callback;
  if (withCallback) callback = [&] { ++r.callbacks; };
  sniffedRequest = 0;
  sniffedResponse = 0;
  std::thread dog([&] { r.outcome = Watchdog({"eth0", "lo"}, "0.0.0.0:27017", false, quit, ch, callback, hooks); });
  for (int i = 0; i < ticks; ++i) ch.Send(std::chrono::system_clock::now());
  // Every tick handled, or the watchdog stopped watching.
  auto stopped = [&] { return stops->load() > 0; };
  for (int k = 0; k < 5000 && seen.load() < ticks && !stopped(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quit.Close();
  dog.join();
  for (int k = 0; k < 1000 && !stopped(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  r.stops = stops->load();
  log::SetLevel(log::INFO);
  r.log = logs.All();
  return r;
}

auto Both = [](int) {
  sniffedRequest = 1;
  sniffedResponse = 1;
};
auto RequestsOnly = [](int) { sniffedRequest = 1; };
auto Same = [](int) { return std::string("10.0.0.1:27017"); };

TEST(Watchdog, TrafficKeepsItQuietUntilTheShutdown) {
  auto r = Drive(5, Both, Same, true);
  EXPECT_EQ(r.outcome, WatchdogOutcome::kQuit);
  EXPECT_EQ(r.exits, std::vector<std::chrono::seconds>{std::chrono::seconds(10)});
  EXPECT_EQ(r.stops, 1);
  EXPECT_EQ(r.callbacks, 0);
  EXPECT_NE(r.log.find("Network watchdog inactivityMinutes = 0\n"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("inactivityMinutes = 1\n"), std::string::npos);
}

TEST(Watchdog, SixtyOneQuietMinutesEndIt) {
  // Requests without responses never make a minute active.
  auto r = Drive(100, RequestsOnly, Same, true);
  EXPECT_EQ(r.outcome, WatchdogOutcome::kInactive);
  EXPECT_EQ(r.exits, std::vector<std::chrono::seconds>{std::chrono::seconds(20)});
  EXPECT_EQ(r.callbacks, 1);
  EXPECT_EQ(r.stops, 1);
  EXPECT_NE(r.log.find("inactivityMinutes = 60\n"), std::string::npos);
  EXPECT_NE(r.log.find("No sniffer activity in 61 minutes, forcing agent exit"), std::string::npos);
  EXPECT_NE(r.log.find("BreakLoop worked"), std::string::npos);
  // Without a callback there is no inactivity tracking at all.
  auto none = Drive(100, RequestsOnly, Same, false);
  EXPECT_EQ(none.outcome, WatchdogOutcome::kQuit);
  EXPECT_EQ(none.log.find("inactivityMinutes"), std::string::npos);
}

TEST(Watchdog, ABindingChangeEndsItAndWinsOverInactivity) {
  auto r = Drive(10, Both, [](int i) { return std::string(i < 3 ? "A" : "A,B"); }, true);
  EXPECT_EQ(r.outcome, WatchdogOutcome::kBindings);
  EXPECT_EQ(r.exits, std::vector<std::chrono::seconds>{std::chrono::seconds(10)});
  EXPECT_NE(r.log.find("Bindings ([eth0 lo]/0.0.0.0:27017/false) changed from {A} to {A,B}"),
            std::string::npos)
      << r.log;
  // On the 61st quiet tick the fingerprint changes too: the change wins.
  auto both = Drive(100, RequestsOnly, [](int i) { return std::string(i < 60 ? "A" : "B"); }, true);
  EXPECT_EQ(both.outcome, WatchdogOutcome::kBindings);
  EXPECT_EQ(both.callbacks, 0);
  EXPECT_EQ(both.exits, std::vector<std::chrono::seconds>{std::chrono::seconds(10)});
}

}  // namespace
}  // namespace qv::tcp
