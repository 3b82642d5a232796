#include "agent/agent.h"

#include <unistd.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "agent/guards.h"
#include "agent/options.h"
#include "agent/profile.h"
#include "agent/robust.h"
#include "analytics/counters.h"
#include "analytics/filters.h"
#include "analytics/metrics.h"
#include "analytics/metrics_link.h"
#include "analytics/query_log.h"
#include "analytics/sampler.h"
#include "analytics/settings.h"
#include "analytics/stream_stats.h"
#include "api/checkin.h"
#include "api/queries.h"
#include "api/settings.h"
#include "capture/devices.h"
#include "core/ticker.h"
#include "log/log.h"
#include "mongo/state.h"
#include "telemetry/aggregator.h"
#include "telemetry/settings.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace qv::agent {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Starts a supervised task: reported "Started" and "Exited" under its name,
// restarted by the robust runner after a fault.
std::thread Supervised(const std::string& name, const RunOptions& opts, std::function<void()> fn) {
  return std::thread([name, opts, fn = std::move(fn)] {
    api::Update(name, "Started", "");
    Run(fn, &opts);
    api::Update(name, "Exited", "");
  });
}

std::shared_ptr<tcp::TcpConnectionSniffer> MakeSniffer(const std::string& device, bool file,
                                                       Channel<Duration>* synResponseChan,
                                                       Channel<tcp::ConnectionState>* lruChannel,
                                                       tcp::TcpConnectionHandlerFactory factory) {
  Error err;
  std::shared_ptr<tcp::TcpConnectionSniffer> s;
  uint8_t sub = SubsamplingBits();
  if (file) {
    s = tcp::NewTcpDumpSniffer(DumpFile, Binding, SupportIPV6, true, sub, synResponseChan,
                               std::move(factory), &err);
  } else {
    s = tcp::NewTcpConnectionSniffer(device, Binding, CaptureBuflen, CaptureSnaplen, CaptureTimeout,
                                     SupportIPV6, true, sub, synResponseChan, std::move(factory),
                                     &err);
  }
  if (!s) log::Fatalf("error creating sniffer: {}", err.Text());
  s->ReportIncompletePayload(SnifferReportIncompletePayload);
  s->SetSyncMode(static_cast<tcp::CapSyncMode>(captureModeVal));
  s->ConnectionEvent = lruChannel;
  return s;
}

}  // namespace

void ReportInactivity(const std::string& name) {
  if (analytics::DryRun || !APIClient) return;
  api::Event e;
  e.Start = static_cast<uint32_t>(std::time(nullptr));
  e.UUID = telemetry::Rand();
  e.Host = HostID;
  e.Type = "Sniffer Agent Dry";
  e.Level = "info";
  e.Message = fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", name, 61);
  const bool sent = !APIClient->Events.Create(e);
  api::Update("Pcap", "Error", sent ? e.UUID : "");
  api::Send(HostID);
}

std::string StartupLine(const config::Config& config) {
  std::string sub = CaptureSubsampling ? fmt::format("subsampling 2**{}, ", CaptureSubsampling) : "";
  std::string ipv6 = std::string(SupportIPv6Option.Is("auto") ? "auto->" : "") +
                     (SupportIPV6 ? "enabled" : "disabled");
  return fmt::format(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} "
      "maxDigestSlots={}, {}sending to {} and {}",
      config.Name, config.Version, CaptureMode, NumProcs, HostID, rawBinding, ipv6, MaxConnections,
      analytics::MaxQuerySlots, sub, telemetry::AggrURI, api::APIURI);
}

namespace {
constexpr std::chrono::seconds kBackendGraceAtExit{5};
}  // namespace

namespace {
// Set by the stop signal: no capture loop starts after it.
std::atomic<bool> stopRequested{false};
}  // namespace

void RunSnifferAgent(const config::Config& config, const std::string& godeps,
                     bool measureConnectionLatency, tcp::TcpConnectionHandlerFactory factory) {
  const bool dry = analytics::DryRun;
  // One agent per host id and lock directory (a supervisor keeps its child
  // single itself).
  if (!IsSupervisorChild()) {
    if (LockProcess(LockDir, fmt::format("{}_{}", config.Name, HostID))) {
      std::fputs("another instance appears to be running\n", stderr);
      std::exit(1);
    }
  }
  log::Printf("{}", StartupLine(config));
  // A stop signal ends the capture loops; the shutdown below then drains
  // every queue as at the end of a capture file.
  HandleStandardSignals(config.Name, config.Version, [] {
    stopRequested.store(true);
    // Again a little later: a loop may have been starting as the signal came.
    for (int ms : {0, 100, 500}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      tcp::nukeAllSniffers();
    }
  });
  api::Client* client = APIClient.get();
  api::Setup(config.Name, config.Version, godeps, client);
  // The configuration report, the first check-in and the start-up event go
  // out beside the start-up, not in its way: a slow or unreachable backend
  // must not hold the capture back.
  std::thread startupReports;
  if (client) {
    const auto current = config.CurrentConfig();  // secrets (token, proxy password) masked
    const std::string name = config.Name, version = config.Version;
    startupReports = std::thread([client, current, name, version, dry] {
      if (api::FetchConfig) {
        if (Error err = client->Agents.ReportConfig(HostID, name, current)) {
          log::Warnf("can't report config to API: {}", err.Text());
        }
      }
      if (!dry) {
        api::Send(HostID);
        api::SendStartupEvent(client, HostID, name, version);
      }
    });
  }

  // Profile upload: on its own, not supervised; a set-up error ends it.
  Channel<int> quitProfile(0);
  std::thread profiler;
  if (!Profiling.empty() && client) {
    const std::string name = config.Name;
    profiler = std::thread([client, name, &quitProfile] {
      if (Error err = prof::Profile(client, HostID, name, Profiling, quitProfile)) {
        log::Println{err.Text()};
      }
    });
  }

  if (!dry) {
    // Wait for the next whole second of the wall clock.
    auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(telemetry::NextBoundary(now, std::chrono::seconds(1)));
  }

  RunOptions robust;
  robust.RateLimit = RobustRate;
  robust.Timeout = RobustTimeout;
  robust.PrintStack = true;

  Channel<telemetry::Sample> stats(32);
  std::vector<std::thread> tasks;

  auto& events = mongo::QueryEvents();
  auto fans = analytics::FanOut(events, 2, 1024, analytics::BlockFanout);

  Ticker sec(std::chrono::seconds(1)), min(std::chrono::seconds(60));
  Channel<int> quitSampleMetrics(0);
  tasks.push_back(Supervised("sampleMetrics", robust, [&] {
    analytics::SampleMetrics(*fans[0], stats, HostID, sec.C(), min.C(), dry,
                             [](const std::string& t, const std::string& s, const std::string& e) {
                               api::Update(t, s, e);
                             });
  }));
  // The sampler: new families go on the digest queue (read by the digest
  // upload), samples on the samples queue (read by the metrics-agent link),
  // every outcome on droppedSamples (counted below). What does not fit is
  // counted as discarded.
  const size_t digestQueue = static_cast<size_t>(std::max<int64_t>(1, api::DigestQueueSize));
  Channel<records::Query> apiQuery(digestQueue);
  std::unique_ptr<Channel<records::QuerySample>> samples;
  if (!analytics::DisableSampling) samples = std::make_unique<Channel<records::QuerySample>>(64);
  // The samples' reader: the metrics-agent link, or in a dry run a reader
  // that discards them. Either puts 1 on quitSendSamples when it is done.
  Channel<int> quitSendSamples(1), linkExitRequest(0);
  std::thread sampleReader;
  if (!dry) {
    // The settings are copied: a fatal exit elsewhere during the start-up
    // runs the static destructors while this thread may still read them.
    sampleReader = std::thread([&, runDir = RunDir, agentName = analytics::MetricsAgentName] {
      Run([&] {
            analytics::ConnectToMetrics(
                quitSendSamples, runDir, agentName, HostID, linkExitRequest,
                &analytics::MetricsState(), samples.get(),
                [](std::function<void()> body) { return std::thread(std::move(body)); },
                [](const std::string& t, const std::string& st, const std::string& e) {
                  api::Update(t, st, e);
                });
          },
          &robust);
    });
  } else if (samples) {
    sampleReader = std::thread([&] {
      while (samples->Recv()) {
      }
      quitSendSamples.Send(1);
    });
  }
  Channel<analytics::SampleState> droppedSamples(digestQueue);
  std::unique_ptr<analytics::QueryLog> queryLog;
  std::unique_ptr<Ticker> queryLogTicks;
  std::thread queryLogFlusher;
  if (!analytics::QueryLogFileName.empty()) {
    Error err;
    queryLog = analytics::QueryLog::Open(analytics::QueryLogFileName,
                                         analytics::QueryLogBufferSize, &err);
    if (!queryLog) {
      log::Debugf("couldn't open {} to log queries", analytics::QueryLogFileName);
    } else {
      queryLogTicks = std::make_unique<Ticker>(std::chrono::seconds(1));
      queryLogFlusher = std::thread([&] { analytics::RunQueryLogFlusher(*queryLog, queryLogTicks->C()); });
    }
  }
  // The check-in loop and the digest upload talk to the backend; not in a
  // dry run.
  Ticker checkinTicks(std::chrono::seconds(1)), digestTicks(std::chrono::seconds(1));
  Channel<int> quitSendQuery(1);
  std::thread checkinLoop, digestUpload;
  if (!dry && client) {
    checkinLoop = std::thread([&] { Run([&] { api::SendLoop(HostID, checkinTicks.C()); }, &robust); });
    digestUpload = Supervised("SendDigestsToAPI", robust, [&] {
      api::SendDigestsToAPI(client, api::QueryObfuscation, digestQueue, apiQuery, digestTicks.C(),
                            &quitSendQuery);
    });
  }
  Channel<int> quitSampleStats(0);
  tasks.push_back(std::thread([&] {
    Supervised("sampleStats", robust, [&] {
      Error err;
      analytics::SamplerSetup setup;
      setup.maxQuerySlots = static_cast<size_t>(analytics::MaxQuerySlots);
      setup.maxSampleLength = mongo::MaxSampleLength;
      setup.maxImportantSampleLength = analytics::MaxImportantSampleLength;
      setup.hostID = HostID;
      setup.queryLog = queryLog.get();
      setup.filters = analytics::DefaultSampleFilters(
          analytics::SampleMinFamilyTime, analytics::SampleFilters(), analytics::SampleInterval,
          static_cast<int>(analytics::MaxSampleSlots), analytics::kSampleRateLimit, &err);
      analytics::SampleStats(*fans[1], apiQuery, samples.get(), droppedSamples, std::move(setup));
    }).join();
    quitSampleStats.Send(1);
  }));
  Ticker countTicks(std::chrono::seconds(1));
  std::thread trackDropped = Supervised("trackDroppedSamples", robust, [&] {
    analytics::TrackDroppedSamples(droppedSamples, countTicks.C(), stats, HostID, dry);
  });

  // Connection events of the capture loops, counted every second.
  Channel<tcp::ConnectionState> lruChannel(64);
  Ticker connTicks(std::chrono::seconds(1));
  std::thread snifferEvents = Supervised("sampleSnifferEvents", robust, [&] {
    analytics::SampleSnifferEvents(lruChannel, connTicks.C(), stats, HostID, dry);
  });

  std::unique_ptr<Channel<Duration>> synResponseChan;
  Ticker synTicks(std::chrono::seconds(1));
  std::thread synEvents;
  if (measureConnectionLatency) {
    synResponseChan = std::make_unique<Channel<Duration>>(64);
    synEvents = Supervised("sampleSynResponseEvents", robust, [&] {
      analytics::SampleSynResponseEvents(*synResponseChan, synTicks.C(), stats, HostID, dry);
    });
  }
  // Login events (none are decoded by this program; the counters exist).
  Ticker loginTicks(std::chrono::seconds(1));
  Channel<int> loginEventsDone(0);
  std::thread loginEvents = Supervised("sampleLoginFailureEvents", robust, [&] {
    analytics::SampleLoginFailureEvents(analytics::LoginEvents(), loginTicks.C(), stats, HostID,
                                        dry, &loginEventsDone);
  });

  // The aggregator's address is resolved now, so that a bad one stops the
  // start-up, and the log says where the metrics go.
  if (!dry && telemetry::AggrURI != telemetry::kDummyAddr) {
    Error err;
    auto probe = telemetry::UDPClient("udp", telemetry::AggrURI, &err);
    if (!probe) log::Fatalf("unable to create UDP client: {}", err.Text());
    log::Printf("sending metrics to {} ({})", telemetry::AggrURI, probe->Destination());
  }
  Channel<int> quitSendAgg(0);
  if (dry) {
    tasks.push_back(std::thread([&] {
      while (stats.Recv()) {
      }
    }));
  } else {
    tasks.push_back(Supervised("aggregator.SendToAggregator", robust, [&] {
      telemetry::SenderOptions opts;
      opts.refusedNamesMetric = "agents." + analytics::QueryAgentMetricName + ".aggregator.refused_names.tput";
      if (telemetry::AggrBinProto) {
        telemetry::SendBinaryToAggregator(stats, &quitSendAgg, telemetry::AggrURI, log::GetOutput(),
                                          telemetry::SampleBatchSize, opts);
      } else {
        telemetry::SendToAggregator(stats, &quitSendAgg, telemetry::AggrURI, log::GetOutput(), opts);
      }
    }));
  }

  // Each capture loop's loss counters, every second, and once more at the end.
  std::vector<std::unique_ptr<Ticker>> lossTickers;
  std::vector<std::thread> lossTasks;
  auto sampleLoss = [&](const std::string& name, std::shared_ptr<tcp::TcpConnectionSniffer> s) {
    lossTickers.push_back(std::make_unique<Ticker>(std::chrono::seconds(1)));
    auto* ticks = &lossTickers.back()->C();
    lossTasks.push_back(Supervised("sampleStreamLoss", robust, [name, s, ticks, &stats, dry] {
      analytics::SampleStreamLoss(name, s, *ticks, stats, HostID, dry);
    }));
    // The capture library's packet totals of the loop.
    lossTickers.push_back(std::make_unique<Ticker>(std::chrono::seconds(1)));
    auto* pticks = &lossTickers.back()->C();
    lossTasks.push_back(Supervised("samplePacketStats", robust, [name, s, pticks, &stats, dry] {
      analytics::SamplePacketStats(name, *s, *pticks, stats, HostID, dry);
    }));
  };

  Channel<int> quitNetWatchdog(1);
  std::thread watchdog;
  if (!DumpFile.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", config.Name, DumpFile);
    auto s = MakeSniffer(capture::kTestDevice, true, synResponseChan.get(), &lruChannel, factory);
    sampleLoss(DumpFile, s);
    api::Update("sniffer.Run", "Started", "");
    if (!stopRequested.load()) s->Run(MaxConnections);
    api::Update("sniffer.Run", "Exited", "");
  } else {
    std::vector<std::string> devices;
    if (!CaptureDevice.empty()) {
      devices = {CaptureDevice};
    } else {
      Error err;
      devices = capture::NetworkDevices(&err);
      if (err) log::Warnln(err.Text());
    }
    log::Printf("Capture devices ({}) can be: {}", devices.size(), ToText(devices));
    std::vector<std::string> kept;
    for (const auto& d : devices) {
      if (!capture::DenormalizeBindings(Binding, SupportIPV6, true, d).empty()) kept.push_back(d);
    }
    if (kept != devices) {
      if (kept.empty()) {
        log::Printf("No capture device matched binding={}", Binding);
        if (!dry) std::this_thread::sleep_for(std::chrono::seconds(60));
      } else {
        log::Printf("Capture devices ({}) will be: {}", kept.size(), ToText(kept));
      }
    }
    // The capture watchdog, over the full device list: a binding change or
    // 61 minutes without traffic stop the loops and restart the agent.
    watchdog = std::thread([devices, &quitNetWatchdog, name = config.Name] {
      Ticker minutes(std::chrono::seconds(60));
      tcp::Watchdog(devices, Binding, SupportIPV6, quitNetWatchdog, minutes.C(),
                    [name] { ReportInactivity(name); });
    });
    for (size_t i = 0; i < kept.size(); ++i) {
      log::Printf("creating {} sniffer agent for device {} of {}: {}", config.Name, i, kept.size(),
                  kept[i]);
      auto s = MakeSniffer(kept[i], false, synResponseChan.get(), &lruChannel, factory);
      sampleLoss(kept[i], s);
      if (i == 0) api::Update("sniffer.Run", "Started", "");
      if (i + 1 < kept.size()) {
        std::string dev = kept[i];
        std::thread([s, dev] {
          if (!stopRequested.load()) s->Run(MaxConnections);
          std::this_thread::sleep_for(std::chrono::seconds(10));
          log::Println("Forcing exit from", dev, "sniffer");
          std::exit(0);
        }).detach();
      } else {
        if (!stopRequested.load()) s->Run(MaxConnections);
        api::Update("sniffer.Run", "Exited", "");
      }
    }
  }

  // Shutdown: queues are closed from the upstream end; each consumer drains
  // what it holds before the next queue closes. The backend gets a few
  // seconds for the last digests and check-in; a slow one cannot hold the
  // exit longer.
  api::EndRequestsBy(std::chrono::steady_clock::now() + kBackendGraceAtExit);
  for (auto& t : lossTickers) t->Stop();
  for (auto& t : lossTasks) t.join();
  events.Close();
  // The watchdog stops the loops that are left and bounds the rest of the
  // shutdown (10 s).
  quitNetWatchdog.Close();
  if (watchdog.joinable()) watchdog.join();
  quitSampleStats.Recv();
  apiQuery.Close();
  digestTicks.Stop();  // the digest upload's last pass at once, not at the next tick
  droppedSamples.Close();
  if (samples) samples->Close();
  linkExitRequest.Close();
  if (sampleReader.joinable()) {
    quitSendSamples.Recv();
    sampleReader.join();
  }
  trackDropped.join();  // its last totals go out before `stats` closes
  lruChannel.Close();
  snifferEvents.join();
  analytics::LoginEvents().Close();
  loginEventsDone.Recv();
  loginEvents.join();
  if (synResponseChan) {
    synResponseChan->Close();
    synEvents.join();
  }
  if (dry) {
    // In dry run the metrics task keeps serving its ticks until they end.
    sec.Stop();
    min.Stop();
  }
  // The per-second metrics emit the last, partial second before `stats`
  // closes, so that nothing is lost on the way out.
  tasks[0].join();
  stats.Close();
  if (!dry) quitSendAgg.Recv();
  for (size_t i = 1; i < tasks.size(); ++i) tasks[i].join();
  // The backend is waited for last: the metrics above never wait for it.
  if (digestUpload.joinable()) {
    quitSendQuery.Recv();
    digestUpload.join();
  }
  if (queryLog) {
    queryLogTicks->Stop();
    queryLogFlusher.join();
    queryLog->Close();  // the last records reach the file
  }
  checkinTicks.Stop();
  if (checkinLoop.joinable()) checkinLoop.join();
  if (startupReports.joinable()) startupReports.join();
  quitProfile.Close();
  if (profiler.joinable()) profiler.join();
  log::Printf("{} version {} exiting main", config.Name, config.Version);
}

}  // namespace qv::agent
