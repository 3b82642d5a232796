#include "agent/robust.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "agent/throw_site.h"
#include "telemetry/telemetry.h"

namespace qv::agent {

namespace {

std::string DefaultTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
            1000000000;
  std::string frac;
  if (ns) {
    frac = fmt::format(".{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
  }
  char zone[16];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return std::string(buf) + frac + " " + zone;
}

// The standard logger: standard error with the date and time.
void StdLog(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf + text;
  if (line.back() != '\n') line += '\n';
  (void)::write(2, line.data(), line.size());
}

std::string FaultText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

int Run(const std::function<void()>& fn, const RunOptions* given) {
  RunOptions o = given ? *given : RunOptions{};
  if (o.RateLimit == 0) o.RateLimit = 1.0;
  if (o.Timeout == Duration(0)) o.Timeout = std::chrono::seconds(1);
  auto now = o.now ? o.now : [] { return std::chrono::system_clock::now(); };
  auto avg = telemetry::NewMovingAverage(std::chrono::duration<double>(o.Timeout).count());
  int faults = 0;
  auto before = now();
  bool belowLimit = true, beforeTimeout = true;
  std::chrono::system_clock::time_point startAboveLimit{};
  while (true) {
    std::exception_ptr fault;
    ThrowSite site;
    try {
      fn();
    } catch (...) {
      site = LastThrowSite();
      fault = std::current_exception();
    }
    if (!fault) return faults;
    ++faults;
    auto after = now();
    double duration = std::chrono::duration<double>(after - before).count();
    if (duration > 0) {
      avg->Add(1 / duration);
      double rate = avg->Value();
      if (rate > o.RateLimit) {
        if (belowLimit) startAboveLimit = after;
        beforeTimeout = after < startAboveLimit + o.Timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    before = after;
    if (belowLimit || beforeTimeout) {
      // The stack where the fault was thrown (the one catching it says
      // nothing): unavailable for a throw the hook does not see.
      if (o.PrintStack) {
        std::string trace = FormatThrowSite(site);
        if (trace.empty()) trace = "(stack trace unavailable)\n";
        StdLog(fmt::format("[robustly] {}\n{}", FaultText(fault), trace));
      }
      if (o.RetryDelay > Duration(0)) std::this_thread::sleep_for(o.RetryDelay);
      continue;
    }
    std::string msg = fmt::format("giving up after {} errors at {:.2f}/sec since {}", faults,
                                  avg->Value(), DefaultTime(startAboveLimit));
    if (o.giveUp) {
      o.giveUp(msg);
      return faults;
    }
    StdLog("panic: " + msg);
    _exit(2);
  }
}

}  // namespace qv::agent
