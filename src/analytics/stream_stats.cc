#include "analytics/stream_stats.h"

namespace qv::analytics {

telemetry::Sample StreamLossSample(const std::string& interfaceName, const CaptureStats& s,
                                   const std::string& agentMetricName, uint64_t hostID,
                                   telemetry::Ts ts) {
  telemetry::Sample sample;
  sample.Host = hostID;
  sample.Timestamp = ts;
  const std::string base = "agents." + agentMetricName + ".stream." +
                           telemetry::ScrubMetricNameComponent(interfaceName) + ".";
  auto add = [&](const char* name, uint64_t v) {
    sample.Add({base + name + ".tput", static_cast<double>(v), telemetry::kDelta});
  };
  const LossTotals c = s.Loss();
  add("gap_bytes", c.gapBytes);
  add("dropped_bytes", c.droppedBytes);
  add("corrupted", c.corrupted);
  add("unmatched_replies", c.unmatchedReplies);
  add("over_limit", c.overLimit);
  add("midstream_connections", c.midStream);
  add("decompress_failed", c.decompressFailed);
  add("unanswered_requests", c.unanswered);
  add("truncated_bytes", c.truncatedBytes);
  add("undecoded_frames", c.undecodedFrames);
  add("tls_connections", c.tlsConnections);
  add("tls_sessions_covered", c.tlsCovered);
  add("tls_sessions_not_covered", c.tlsNotCovered);
  return sample;
}

void SampleStreamLoss(const std::string& interfaceName, std::shared_ptr<const CaptureStats> loop,
                      Channel<std::chrono::system_clock::time_point>& ticker,
                      Channel<telemetry::Sample>& out, const std::string& agentMetricName,
                      uint64_t hostID, bool dryRun) {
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
    if (!dryRun) out.Send(StreamLossSample(interfaceName, *loop, agentMetricName, hostID, ts));
    if (!t) return;
  }
}

}  // namespace qv::analytics
