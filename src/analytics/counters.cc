#include "analytics/counters.h"

#include <array>

#include "analytics/settings.h"
#include "capture/packet.h"
#include "log/log.h"

namespace qv::analytics {

void TrackDroppedSamples(Channel<SampleState>& inbound,
                         Channel<std::chrono::system_clock::time_point>& ticker,
                         Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun,
                         std::function<std::chrono::system_clock::time_point()> now) {
  static const char* const kNames[] = {".samples_sent.tput",     ".samples_failedsend.tput",
                                       ".samples_audit.tput",    ".samples_important.tput",
                                       ".samples_ratelimited.tput", ".samples_dropped.tput",
                                       ".digests_sent.tput",     ".digests_discarded.tput"};
  std::array<uint64_t, 8> totals{};
  const std::string base = "agents." + QueryAgentMetricName;
  std::vector<Selectable*> watch = {&inbound, &ticker};
  while (true) {
    SampleState s;
    auto got = inbound.TryRecv(&s);
    if (got == Channel<SampleState>::Status::Value) {
      const auto i = static_cast<size_t>(s);
      if (i < totals.size()) {
        ++totals[i];
      } else {
        log::Warnln("Unknown Sample status sent to TrackDroppedSamples", static_cast<int>(i));
      }
      continue;
    }
    auto emit = [&](telemetry::Ts ts) {
      telemetry::Sample sample;
      sample.Host = hostID;
      sample.Timestamp = ts;
      for (size_t i = 0; i < totals.size(); ++i) {
        sample.Add({base + kNames[i], static_cast<double>(totals[i]), telemetry::kDelta});
      }
      if (!dryRun) out.Send(std::move(sample));
    };
    if (got == Channel<SampleState>::Status::Closed) {
      // The totals since the last tick go out too, stamped with the next
      // whole second: nothing counted is lost at shutdown.
      emit(telemetry::FromTime(telemetry::NextBoundary(now(), std::chrono::seconds(1))));
      return;
    }
    std::chrono::system_clock::time_point t;
    auto tick = ticker.TryRecv(&t);
    if (tick == Channel<std::chrono::system_clock::time_point>::Status::Closed) return;
    if (tick == Channel<std::chrono::system_clock::time_point>::Status::Value) {
      emit(telemetry::FromTime(now()));
      continue;
    }
    WaitAny(watch);
  }
}

void SampleSnifferEvents(Channel<tcp::ConnectionState>& inbound,
                         Channel<std::chrono::system_clock::time_point>& ticker,
                         Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun,
                         std::function<std::chrono::system_clock::time_point()> now) {
  uint64_t open = 0, close = 0, idle = 0;
  const std::string base = "agents." + QueryAgentMetricName + ".connections.";
  std::vector<Selectable*> watch = {&inbound, &ticker};
  while (true) {
    tcp::ConnectionState s;
    auto got = inbound.TryRecv(&s);
    if (got == Channel<tcp::ConnectionState>::Status::Value) {
      if (s == tcp::ConnOpen) ++open;
      if (s == tcp::ConnClose) ++close;
      if (s == tcp::ConnDroppedIdle) ++idle;
      continue;
    }
    auto emit = [&](telemetry::Ts ts) {
      telemetry::Sample sample;
      sample.Host = hostID;
      sample.Timestamp = ts;
      sample.Add({base + "dropped_idle.tput", static_cast<double>(idle), telemetry::kDelta});
      sample.Add({base + "open.tput", static_cast<double>(open), telemetry::kDelta});
      sample.Add({base + "close.tput", static_cast<double>(close), telemetry::kDelta});
      sample.Add({base + "tracked.count", static_cast<double>(open - close - idle), telemetry::kGauge});
      if (!dryRun) out.Send(std::move(sample));
    };
    if (got == Channel<tcp::ConnectionState>::Status::Closed) {
      // The totals since the last tick go out too (see TrackDroppedSamples).
      emit(telemetry::FromTime(telemetry::NextBoundary(now(), std::chrono::seconds(1))));
      return;
    }
    std::chrono::system_clock::time_point t;
    auto tick = ticker.TryRecv(&t);
    if (tick == Channel<std::chrono::system_clock::time_point>::Status::Closed) return;
    if (tick == Channel<std::chrono::system_clock::time_point>::Status::Value) {
      emit(telemetry::FromTime(now()));
      continue;
    }
    WaitAny(watch);
  }
}

void SamplePacketStats(const std::string& interfaceName, tcp::TcpConnectionSniffer& sniffer,
                       Channel<std::chrono::system_clock::time_point>& ticker,
                       Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun,
                       std::function<std::chrono::system_clock::time_point()> now) {
  const std::string base = "libpcap." + interfaceName + ".";
  while (ticker.Recv()) {
    Error err;
    auto st = sniffer.GetPacketStats(&err);
    if (!st) {
      if (capture::IsEOF(err)) return;
      log::Warnln("PacketStats:", err.Text());
      continue;
    }
    telemetry::Sample sample;
    sample.Host = hostID;
    sample.Timestamp = telemetry::FromTime(now());
    sample.Add({base + "packets_received.tput", static_cast<double>(st->Received), telemetry::kDelta});
    sample.Add({base + "packets_captured.tput", static_cast<double>(st->Captured), telemetry::kDelta});
    sample.Add({base + "packets_dropped.tput", static_cast<double>(st->Dropped), telemetry::kDelta});
    sample.Add({base + "packets_ifdropped.tput", static_cast<double>(st->IfDropped), telemetry::kDelta});
    if (!dryRun) out.Send(std::move(sample));
  }
}

}  // namespace qv::analytics
