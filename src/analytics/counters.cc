#include "analytics/counters.h"

#include <array>
#include <optional>

#include "analytics/settings.h"
#include "log/log.h"

namespace qv::analytics {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The loop of the counters fed by a queue: values are counted as they come
// (they go before a waiting tick); a tick calls onTick with its time; the
// queue's end, or the ticker's, calls onClose (the last totals) and ends
// the loop.
template <typename T, typename Count, typename OnTick, typename OnClose>
void CountLoop(Channel<T>& inbound, Channel<TimePoint>& ticker, Count count, OnTick onTick,
               OnClose onClose) {
  std::vector<Selectable*> watch = {&inbound, &ticker};
  while (true) {
    T v;
    auto got = inbound.TryRecv(&v);
    if (got == Channel<T>::Status::Value) {
      count(v);
      continue;
    }
    if (got == Channel<T>::Status::Closed) {
      onClose();
      return;
    }
    TimePoint t;
    auto tick = ticker.TryRecv(&t);
    if (tick == Channel<TimePoint>::Status::Closed) {
      onClose();
      return;
    }
    if (tick == Channel<TimePoint>::Status::Value) {
      onTick(t);
      continue;
    }
    WaitAny(watch);
  }
}

// The running totals since the last tick go out at the end too, stamped
// with the next whole second: nothing counted is lost at shutdown.
telemetry::Ts FinalStamp(const std::function<TimePoint()>& now) {
  return telemetry::FromTime(telemetry::NextBoundary(now(), std::chrono::seconds(1)));
}

}  // namespace

void TrackDroppedSamples(const SampleOutcomes& outcomes, Channel<int>& done,
                         Channel<TimePoint>& ticker, Channel<telemetry::Sample>& out,
                         const std::string& agentMetricName, uint64_t hostID, bool dryRun,
                         std::function<TimePoint()> now) {
  static const char* const kNames[] = {
      ".samples_sent.tput",      ".samples_failedsend.tput",  ".samples_audit.tput",
      ".samples_important.tput", ".samples_ratelimited.tput", ".samples_dropped.tput",
      ".digests_sent.tput",      ".digests_discarded.tput",   ".query_log_dropped.tput"};
  static_assert(std::size(kNames) == kSampleStates);
  const std::string base = "agents." + agentMetricName;
  // Samples the queue refused are said at most once a minute (and the last
  // ones at the end), with the count since the last time.
  uint64_t saidRefused = 0;
  std::optional<TimePoint> lastSaid;
  auto sayRefused = [&](TimePoint t, bool last) {
    const uint64_t refused = outcomes.Total(SampleState::kSampleFailedSend);
    if (refused == saidRefused) return;
    if (lastSaid && !last && t - *lastSaid < std::chrono::minutes(1)) return;
    log::Warnf("lost {} samples since {}: the queue to the metrics agent was full",
               refused - saidRefused, lastSaid ? "the last report" : "the start");
    saidRefused = refused;
    lastSaid = t;
  };
  auto emit = [&](telemetry::Ts ts) {
    telemetry::Sample sample;
    sample.Host = hostID;
    sample.Timestamp = ts;
    for (size_t i = 0; i < kSampleStates; ++i) {
      const auto total = outcomes.Total(static_cast<SampleState>(i));
      sample.Add({base + kNames[i], static_cast<double>(total), telemetry::kDelta});
    }
    if (!dryRun) out.Send(std::move(sample));
  };
  // The totals are counted elsewhere: `done` carries no values, only its end.
  CountLoop(
      done, ticker, [](int) {},
      [&](TimePoint) {
        const TimePoint t = now();
        emit(telemetry::FromTime(t));
        sayRefused(t, false);
      },
      [&] {
        emit(FinalStamp(now));
        sayRefused(now(), true);
      });
}

void SampleSnifferEvents(const tcp::ConnectionEventCounts& counts, Channel<int>& done,
                         Channel<TimePoint>& ticker, Channel<telemetry::Sample>& out,
                         const std::string& agentMetricName, uint64_t hostID, bool dryRun,
                         std::function<TimePoint()> now) {
  const std::string base = "agents." + agentMetricName + ".connections.";
  auto emit = [&](telemetry::Ts ts) {
    const tcp::ConnectionEventCounts::Totals t = counts.Read();
    telemetry::Sample sample;
    sample.Host = hostID;
    sample.Timestamp = ts;
    sample.Add({base + "dropped_idle.tput", static_cast<double>(t.droppedIdle), telemetry::kDelta});
    sample.Add({base + "evicted.tput", static_cast<double>(t.evicted), telemetry::kDelta});
    sample.Add({base + "open.tput", static_cast<double>(t.open), telemetry::kDelta});
    sample.Add({base + "close.tput", static_cast<double>(t.close), telemetry::kDelta});
    sample.Add({base + "tracked.count", static_cast<double>(t.Tracked()), telemetry::kGauge});
    if (!dryRun) out.Send(std::move(sample));
  };
  // The totals are counted elsewhere: `done` carries no values, only its end.
  CountLoop(
      done, ticker, [](int) {}, [&](TimePoint) { emit(telemetry::FromTime(now())); },
      [&] { emit(FinalStamp(now)); });
}

void SampleSynResponseEvents(Channel<Duration>& inbound,
                             Channel<std::chrono::system_clock::time_point>& ticker,
                             Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun) {
  uint64_t cnt = 0, nanos = 0;
  CountLoop(
      inbound, ticker,
      [&](Duration d) {
        ++cnt;
        nanos += static_cast<uint64_t>(d.count());
      },
      [&](std::chrono::system_clock::time_point t) {
        telemetry::Sample s;
        s.Host = hostID;
        s.Timestamp = telemetry::FromTime(t);
        const uint64_t us = nanos / 1000;
        s.Add({"host.connections.tput", static_cast<double>(cnt), telemetry::kCounter});
        s.Add({"host.connections.time_us", static_cast<double>(us), telemetry::kCounter});
        if (cnt > 0) {
          s.Add({"host.connections.latency_us", static_cast<double>(us) / static_cast<double>(cnt),
                 telemetry::kCounter});
        }
        if (!dryRun) out.Send(std::move(s));
        cnt = nanos = 0;
      },
      [] {});
}

Channel<LoginEvent>& LoginEvents() {
  static auto* q = new Channel<LoginEvent>(64);
  return *q;
}

void SampleLoginFailureEvents(Channel<LoginEvent>& inbound,
                              Channel<std::chrono::system_clock::time_point>& ticker,
                              Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun,
                              Channel<int>* done) {
  uint64_t blocked = 0, failure = 0, other = 0;
  CountLoop(
      inbound, ticker,
      [&](LoginEvent e) {
        if (e == kLoginBlocked) {
          ++blocked;
        } else if (e == kLoginFailure) {
          ++failure;
        } else {
          ++other;
        }
      },
      [&](std::chrono::system_clock::time_point t) {
        telemetry::Sample s;
        s.Host = hostID;
        s.Timestamp = telemetry::FromTime(t);
        s.Add({"host.auth.blocked.tput", static_cast<double>(blocked), telemetry::kGauge});
        s.Add({"host.auth.failure.tput", static_cast<double>(failure), telemetry::kGauge});
        s.Add({"host.auth.other.tput", static_cast<double>(other), telemetry::kGauge});
        if (!dryRun) out.Send(std::move(s));
        blocked = failure = other = 0;
      },
      [] {});
  if (inbound.Closed() && done) done->Close();
}

void SamplePacketStats(const std::string& interfaceName, CaptureStats& loop,
                       Channel<std::chrono::system_clock::time_point>& ticker,
                       Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun,
                       std::function<std::chrono::system_clock::time_point()> now) {
  const std::string base = "libpcap." + interfaceName + ".";
  std::string lastWarning;
  while (ticker.Recv()) {
    Error err;
    auto st = loop.Packets(&err);
    if (!st) {
      if (err.Is(Errc::kEndOfStream)) return;
      // The same answer every second (a capture file has no statistics):
      // said once.
      if (err.Text() != lastWarning) log::Warnln("PacketStats:", err.Text());
      lastWarning = err.Text();
      continue;
    }
    lastWarning.clear();
    telemetry::Sample sample;
    sample.Host = hostID;
    sample.Timestamp = telemetry::FromTime(now());
    sample.Add(
        {base + "packets_received.tput", static_cast<double>(st->received), telemetry::kDelta});
    sample.Add(
        {base + "packets_captured.tput", static_cast<double>(st->captured), telemetry::kDelta});
    sample.Add(
        {base + "packets_dropped.tput", static_cast<double>(st->dropped), telemetry::kDelta});
    sample.Add(
        {base + "packets_ifdropped.tput", static_cast<double>(st->ifDropped), telemetry::kDelta});
    if (!dryRun) out.Send(std::move(sample));
  }
}

}  // namespace qv::analytics
