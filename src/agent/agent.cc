#include "agent/agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "agent/guards.h"
#include "agent/options.h"
#include "agent/pipeline.h"
#include "api/checkin.h"
#include "api/net.h"
#include "capture/pcap.h"
#include "core/safe_file.h"
#include "log/log.h"
#include "mongo/settings.h"

namespace qv::agent {

void ReportInactivity(const std::string& name) {
  if (DryRun || !APIClient) return;
  api::Event e;
  e.Start = static_cast<uint32_t>(std::time(nullptr));
  e.UUID = telemetry::Rand();
  e.Host = HostID;
  e.Type = "Sniffer Agent Dry";
  e.Level = "info";
  e.Message =
      fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", name, 61);
  const bool sent = !APIClient->Events.Create(e);
  api::Update("Pcap", TaskState::kError, sent ? e.UUID : "");
  api::Send(HostID);
}

std::string StartupLine(const config::Config& config) {
  std::string sub =
      CaptureSubsampling ? fmt::format("subsampling 2**{}, ", CaptureSubsampling) : "";
  std::string ipv6 = std::string(SupportIPv6Option.Is("auto") ? "auto->" : "") +
                     (SupportIPV6 ? "enabled" : "disabled");
  return fmt::format(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} "
      "maxDigestSlots={}, {}sending to {} and {}",
      config.Name, config.Version, CaptureMode, NumProcs, HostID, rawBinding, ipv6, MaxConnections,
      Sampler.maxQuerySlots, sub, Aggregator.uri, api::MaskURLPassword(APIURI));
}

namespace {
// Set by the stop signal: no capture loop starts after it.
std::atomic<bool> stopRequested{false};
}  // namespace

void RunSnifferAgent(const config::Config& config, const std::string& godeps,
                     bool measureConnectionLatency, FactoryMaker makeFactory) {
  const bool dry = DryRun;
  // One agent per host id and lock directory (a supervisor keeps its child
  // single itself).
  if (!IsSupervisorChild()) {
    if (LockProcess(LockDir, fmt::format("{}_{}", config.Name, HostID))) {
      std::fputs("another instance appears to be running\n", stderr);
      std::exit(1);
    }
  }
  // Samples go to what listens in the run directory: only this user or
  // root may place it there.
  if (!dry) {
    if (Error err = CheckOwnDirectory(RunDir)) log::Fatal("run-dir " + err.Text());
  }
  log::Printf("{}", StartupLine(config));
  // A stop signal ends the capture loops; the shutdown below then drains
  // every queue as at the end of a capture file.
  SetStopAction([] {
    stopRequested.store(true);
    // A capture pipe or FIFO whose writer is silent (or not there yet)
    // ends its read now.
    capture::InterruptStreamReads();
    // Again a little later: a loop may have been starting as the signal came.
    for (int ms : {0, 100, 500}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      tcp::nukeAllSniffers();
    }
  });
  api::Client* client = APIClient.get();
  api::Setup(config.Name, config.Version, godeps, client);

  PipelineSettings ps;
  ps.name = config.Name;
  ps.version = config.Version;
  ps.hostID = HostID;
  ps.dry = dry;
  ps.measureConnectionLatency = measureConnectionLatency;
  ps.blockFanout = BlockFanout;
  ps.digestQueue = static_cast<size_t>(std::max<int64_t>(1, DigestQueueSize));
  ps.sampling = !DisableSampling;
  ps.queryLogFile = QueryLogFileName;
  ps.queryLogBuffer = static_cast<size_t>(QueryLogBufferSize);
  ps.dumpFile = DumpFile;
  ps.captureDevice = CaptureDevice;
  ps.tlsCapture = TlsCapture == "auto";
  ps.binding = Binding;
  ps.ipv6 = SupportIPV6;
  ps.maxConnections = MaxConnections;
  ps.robust.RateLimit = RobustRate;
  ps.robust.Timeout = RobustTimeout;
  ps.robust.PrintStack = true;
  ps.profiling = client ? Profiling : "";
  // Copied: a fatal exit elsewhere during the start-up runs the static
  // destructors while a task may still read them.
  ps.runDir = RunDir;
  ps.metricsAgentName = MetricsAgentName;
  ps.metrics = Metrics;
  ps.fetchConfig = FetchConfig;
  ps.queryObfuscation = QueryObfuscation;
  ps.liveCapture = LiveCapture;
  ps.streamBufferBytes = StreamBufferMB << 20;
  ps.streamLengthLimit = StreamLengthLimit;
  ps.subsampling = SubsamplingBits();
  ps.sampler = Sampler;
  ps.decoder = Decoder;
  ps.aggregator = Aggregator;
  *ps.sampleFilters = std::move(SampleFilters);
  if (client) ps.currentConfig = config.CurrentConfig();  // secrets (token, proxy password) masked

  Pipeline pipeline(std::move(ps), client, std::move(makeFactory), &stopRequested);
  pipeline.StartReports();
  if (!dry) {
    // Wait for the next whole second of the wall clock.
    auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(telemetry::NextBoundary(now, std::chrono::seconds(1)));
  }
  pipeline.Start();
  pipeline.Capture();
  pipeline.Stop();
  log::Printf("{} version {} exiting main", config.Name, config.Version);
}

}  // namespace qv::agent
