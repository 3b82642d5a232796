#include "analytics/stream_stats.h"

#include "analytics/settings.h"

namespace qv::analytics {

telemetry::Sample StreamLossSample(const std::string& interfaceName, tcp::TcpConnectionSniffer& s,
                                   uint64_t hostID, telemetry::Ts ts) {
  telemetry::Sample sample;
  sample.Host = hostID;
  sample.Timestamp = ts;
  const std::string base = "agents." + QueryAgentMetricName + ".stream." +
                           telemetry::ScrubMetricNameComponent(interfaceName) + ".";
  auto add = [&](const char* name, uint64_t v) {
    sample.Add({base + name + ".tput", static_cast<double>(v), telemetry::kDelta});
  };
  const auto& c = s.counters;
  add("gap_bytes", c.gapBytes.load(std::memory_order_relaxed));
  add("dropped_bytes", c.droppedBytes.load(std::memory_order_relaxed));
  add("corrupted", c.corrupted.load(std::memory_order_relaxed));
  add("unmatched_replies", c.unmatchedReplies.load(std::memory_order_relaxed));
  add("over_limit", c.overLimit.load(std::memory_order_relaxed));
  add("midstream_connections", c.midStream.load(std::memory_order_relaxed));
  add("decompress_failed", c.decompressFailed.load(std::memory_order_relaxed));
  add("unanswered_requests", c.unanswered.load(std::memory_order_relaxed));
  add("truncated_bytes", c.truncatedBytes.load(std::memory_order_relaxed));
  add("undecoded_frames", s.UndecodedFrames());
  return sample;
}

void SampleStreamLoss(const std::string& interfaceName,
                      std::shared_ptr<tcp::TcpConnectionSniffer> sniffer,
                      Channel<std::chrono::system_clock::time_point>& ticker,
                      Channel<telemetry::Sample>& out, uint64_t hostID, bool dryRun) {
  telemetry::Ts last = 0;
  while (true) {
    auto t = ticker.Recv();
    telemetry::Ts ts;
    if (t) {
      ts = telemetry::FromTime(*t);
    } else {
      // The final sample: the next whole second, never one already sent.
      ts = telemetry::FromTime(
          telemetry::NextBoundary(std::chrono::system_clock::now(), std::chrono::seconds(1)));
      if (last != 0 && ts <= last) ts = last + 1;
    }
    last = ts;
    if (!dryRun) out.Send(StreamLossSample(interfaceName, *sniffer, hostID, ts));
    if (!t) return;
  }
}

}  // namespace qv::analytics
