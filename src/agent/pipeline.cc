#include "agent/pipeline.h"

#include <fmt/format.h>

#include "agent/options.h"
#include "agent/profile.h"
#include "analytics/counters.h"
#include "analytics/filters.h"
#include "analytics/metrics_link.h"
#include "analytics/settings.h"
#include "analytics/stream_stats.h"
#include "api/checkin.h"
#include "api/queries.h"
#include "capture/bindings.h"
#include "capture/devices.h"
#include "capture/tls_probe.h"
#include "core/memory.h"
#include "core/thread.h"
#include "log/log.h"
#include "mongo/session/state.h"
#include "tcp/watchdog.h"
#include "telemetry/aggregator.h"

namespace qv::agent {

void ReportInactivity(const std::string& name);

namespace {

void Update(const std::string& task, TaskState state, const std::string& err) {
  api::Update(task, state, err);
}

}  // namespace

Pipeline::Pipeline(PipelineSettings settings, api::Client* client, const FactoryMaker& makeFactory,
                   const std::atomic<bool>* stopRequested)
    : s_(std::move(settings)),
      client_(client),
      stopRequested_(stopRequested),
      digests_(s_.digestQueue) {
  factory_ = makeFactory(&events_, s_.decoder);
  budget_ = std::make_shared<tcp::StreamBudget>(s_.streamBufferBytes, s_.streamLengthLimit);
  if (s_.measureConnectionLatency) synResponses_ = std::make_unique<Channel<Duration>>(64);
  if (s_.sampling) {
    samples_ = std::make_unique<Channel<records::QuerySample>>(analytics::kSampleQueueLength);
  }
}

Pipeline::~Pipeline() {
  // Only after a fault between Start and Stop: the threads are left to the
  // process's end rather than joined against queues nobody will close.
  for (Thread* t :
       {&startupReports_, &profiler_, &fanOut_, &sampleMetrics_, &sampleReader_, &queryLogFlusher_,
        &checkinLoop_, &digestUpload_, &sampleStats_, &trackDropped_, &snifferEvents_, &synEvents_,
        &loginEvents_, &aggregator_, &watchdog_, &tlsLoop_}) {
    if (t->joinable()) t->detach();
  }
  for (auto* v : {&lossTasks_, &otherLoops_}) {
    for (auto& t : *v) {
      if (t.joinable()) t.detach();
    }
  }
}

namespace {
// The thread name of a supervised task (the system keeps 15 bytes).
std::string ThreadNameOf(const std::string& task) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"sampleMetrics", "metrics"},
      {"SendDigestsToAPI", "api digests"},
      {"sampleStats", "sampler"},
      {"trackDroppedSamples", "own counters"},
      {"sampleSnifferEvents", "conn events"},
      {"sampleSynResponseEvents", "syn events"},
      {"sampleLoginFailureEvents", "login events"},
      {"aggregator.SendToAggregator", "aggregator"},
      {"sampleStreamLoss", "stream loss"},
      {"samplePacketStats", "packet stats"},
      {"tlsCapture", "capture tls"}};
  for (const auto& [t, n] : kNames) {
    if (task == t) return n;
  }
  return task;
}
}  // namespace

// A supervised task: reported "Started" and "Exited" under its name,
// restarted by the robust runner after a fault.
Thread Pipeline::Supervised(const std::string& name, std::function<void()> fn) {
  return Thread(ThreadNameOf(name), [name, opts = s_.robust, fn = std::move(fn)] {
    api::Update(name, TaskState::kStarted, "");
    Run(fn, &opts);
    api::Update(name, TaskState::kExited, "");
  });
}

void Pipeline::StartReports() {
  if (!client_) return;
  // The configuration report, the first check-in and the start-up event go
  // out beside the start-up, not in its way: a slow or unreachable backend
  // must not hold the capture back.
  startupReports_ = Thread("api startup", [client = client_, s = s_] {
    if (s.fetchConfig) {
      if (Error err = client->Agents.ReportConfig(s.hostID, s.name, s.currentConfig)) {
        log::Warnf("can't report config to API: {}", err.Text());
      }
    }
    if (!s.dry) {
      api::Send(s.hostID);
      api::SendStartupEvent(client, s.hostID, s.name, s.version);
    }
  });
  // Profile upload: on its own, not supervised; a set-up error ends it.
  if (!s_.profiling.empty()) {
    profiler_ = Thread("profiler", [this] {
      if (Error err = prof::Profile(client_, s_.hostID, s_.name, s_.profiling, quitProfile_)) {
        log::GetOutput().Println(err.Text());
      }
    });
  }
}

void Pipeline::Start() {
  const bool dry = s_.dry;
  const uint64_t host = s_.hostID;
  auto every = [this](std::chrono::seconds d) { return std::make_unique<Ticker>(clock_, d); };
  sec_ = every(std::chrono::seconds(1));
  min_ = every(std::chrono::seconds(60));
  checkinTicks_ = every(std::chrono::seconds(1));
  digestTicks_ = every(std::chrono::seconds(1));
  countTicks_ = every(std::chrono::seconds(1));
  connTicks_ = every(std::chrono::seconds(1));
  synTicks_ = every(std::chrono::seconds(1));
  loginTicks_ = every(std::chrono::seconds(1));
  fans_ = analytics::FanOut(events_, 2, 1024, s_.blockFanout, &fanOutDropped_, &fanOut_);

  sampleMetrics_ = Supervised("sampleMetrics", [this, dry, host] {
    analytics::SampleMetrics(s_.metrics, *fans_[0], stats_, host, sec_->C(), min_->C(), dry, Update,
                             &fanOutDropped_);
  });

  // The samples' reader: the metrics-agent link, or in a dry run a reader
  // that discards them. Either puts 1 on quitSendSamples when it is done.
  if (!dry) {
    sampleReader_ = Thread("link owner", [this, host] {
      Run(
          [&] {
            const Error fault = analytics::ConnectToMetrics(
                quitSendSamples_, s_.runDir, s_.metricsAgentName, host, linkExitRequest_,
                &metricsAgentData_, samples_.get(),
                [](std::string name, std::function<void()> body) {
                  return Thread(std::move(name), std::move(body));
                },
                Update);
            if (fault) log::Fatalln(fault.Text());
          },
          &s_.robust);
    });
  } else if (samples_) {
    sampleReader_ = Thread("samples drain", [this] {
      while (samples_->Recv()) {
      }
      quitSendSamples_.Send(1);
    });
  }

  if (!s_.queryLogFile.empty()) {
    Error err;
    queryLog_ = analytics::QueryLog::Open(s_.queryLogFile, s_.queryLogBuffer, &err);
    if (!queryLog_) {
      log::Warnf("couldn't open {} to log queries: {}", s_.queryLogFile, err.Text());
    } else {
      queryLogTicks_ = std::make_unique<Ticker>(clock_, std::chrono::seconds(1));
      queryLogFlusher_ = Thread(
          "query log", [this] { analytics::RunQueryLogFlusher(*queryLog_, queryLogTicks_->C()); });
    }
  }

  // The check-in loop and the digest upload talk to the backend; not in a
  // dry run.
  if (!dry && client_) {
    checkinLoop_ = Thread("api checkin", [this, host] {
      Run([&] { api::SendLoop(host, checkinTicks_->C()); }, &s_.robust);
    });
    digestUpload_ = Supervised("SendDigestsToAPI", [this] {
      api::SendDigestsToAPI(client_, s_.queryObfuscation, s_.digestQueue, digests_,
                            digestTicks_->C(), &quitSendQuery_);
    });
  }

  // The sampler: new families go on the digest queue, samples on the
  // samples queue, every outcome on sampleOutcomes. What does not fit is
  // counted as discarded.
  sampleStats_ = Thread("sampler owner", [this, host] {
    Supervised("sampleStats", [this, host] {
      Error err;
      analytics::SamplerSetup setup;
      static_cast<analytics::SamplerSettings&>(setup) = s_.sampler;
      setup.hostID = host;
      setup.queryLog = queryLog_.get();
      setup.filters = analytics::DefaultSampleFilters(
          s_.sampler.sampleMinFamilyTime, *s_.sampleFilters, s_.sampler.sampleInterval,
          static_cast<int>(s_.sampler.maxSampleSlots), analytics::kSampleRateLimit, &err);
      analytics::SampleStats(*fans_[1], digests_, samples_.get(), sampleOutcomes_,
                             std::move(setup));
    }).join();
    quitSampleStats_.Send(1);
  });
  trackDropped_ = Supervised("trackDroppedSamples", [this, dry, host] {
    analytics::TrackDroppedSamples(sampleOutcomes_, sampleOutcomesDone_, countTicks_->C(), stats_,
                                   s_.metrics.agentMetricName, host, dry);
  });

  // Connection events of the capture loops, counted every second.
  snifferEvents_ = Supervised("sampleSnifferEvents", [this, dry, host] {
    analytics::SampleSnifferEvents(connCounts_, connCountsDone_, connTicks_->C(), stats_,
                                   s_.metrics.agentMetricName, host, dry);
  });
  if (synResponses_) {
    synEvents_ = Supervised("sampleSynResponseEvents", [this, dry, host] {
      analytics::SampleSynResponseEvents(*synResponses_, synTicks_->C(), stats_, host, dry);
    });
  }
  // Login events (none are decoded by this program; the counters exist).
  loginEvents_ = Supervised("sampleLoginFailureEvents", [this, dry, host] {
    analytics::SampleLoginFailureEvents(analytics::LoginEvents(), loginTicks_->C(), stats_, host,
                                        dry, &loginEventsDone_);
  });

  // The aggregator's address is resolved now, so that a bad one stops the
  // start-up, and the log says where the metrics go.
  if (!dry && s_.aggregator.uri != telemetry::kDummyAddr) {
    Error err;
    auto probe = telemetry::UDPClient("udp", s_.aggregator.uri, &err);
    if (!probe) log::Fatalf("unable to create UDP client: {}", err.Text());
    log::Printf("sending metrics to {} ({})", s_.aggregator.uri, probe->Destination());
  }
  if (dry) {
    aggregator_ = Thread("stats drain", [this] {
      while (stats_.Recv()) {
      }
    });
  } else {
    aggregator_ = Supervised("aggregator.SendToAggregator", [this] {
      telemetry::SenderOptions opts;
      opts.refusedNamesMetric =
          "agents." + s_.metrics.agentMetricName + ".aggregator.refused_names.tput";
      const Error fault =
          s_.aggregator.binary
              ? telemetry::SendBinaryToAggregator(stats_, &quitSendAgg_, s_.aggregator.uri,
                                                  log::GetOutput(), s_.aggregator.batchSize, opts)
              : telemetry::SendToAggregator(stats_, &quitSendAgg_, s_.aggregator.uri,
                                            log::GetOutput(), opts);
      if (fault) log::Fatalln(fault.Text());
    });
  }
}

std::shared_ptr<tcp::TcpConnectionSniffer> Pipeline::MakeSniffer(const std::string& device,
                                                                 bool file) {
  Error err;
  std::shared_ptr<tcp::TcpConnectionSniffer> s;
  const uint8_t sub = s_.subsampling;
  if (file) {
    s = tcp::NewTcpDumpSniffer(s_.dumpFile, s_.binding, s_.ipv6, true, sub, synResponses_.get(),
                               factory_, &err);
  } else {
    s = tcp::NewTcpConnectionSniffer(device, s_.binding, s_.liveCapture, s_.ipv6, true, sub,
                                     synResponses_.get(), factory_, &err);
  }
  if (!s && stopRequested_ && stopRequested_->load()) {
    // A stop ended the wait for the capture's first bytes.
    log::Debugf("no sniffer: stopped while opening: {}", err.Text());
    return nullptr;
  }
  if (!s) log::Fatalf("error creating sniffer: {}", err.Text());
  s->budget = budget_;
  ApplyCaptureOptions(*s, &connCounts_);
  s->counters.onFirstTls = [hint = tlsHint_, where = file ? s_.dumpFile : device] {
    if (hint.empty()) {
      log::Printf("encrypted (TLS) connections seen on {}: TLS capture reads them", where);
    } else {
      log::Warnf("encrypted (TLS) connections seen on {}: nothing of them can be decoded; {}",
                 where, hint);
    }
  };
  if (tls_) {
    s->counters.onTls = [tls = tls_](const capture::TcpAddr& server) {
      tls->OnEncryptedConnection(server);
    };
  }
  return s;
}

// Each capture loop's loss counters, every second, and once more at the end;
// and the capture library's packet totals of the loop.
void Pipeline::SampleLoss(const std::string& name, std::shared_ptr<tcp::TcpConnectionSniffer> s) {
  const bool dry = s_.dry;
  const uint64_t host = s_.hostID;
  lossTickers_.push_back(std::make_unique<Ticker>(clock_, std::chrono::seconds(1)));
  auto* ticks = &lossTickers_.back()->C();
  lossTasks_.push_back(Supervised("sampleStreamLoss", [this, name, s, ticks, dry, host] {
    analytics::SampleStreamLoss(name, s, *ticks, stats_, s_.metrics.agentMetricName, host, dry);
  }));
  lossTickers_.push_back(std::make_unique<Ticker>(clock_, std::chrono::seconds(1)));
  auto* pticks = &lossTickers_.back()->C();
  lossTasks_.push_back(Supervised("samplePacketStats", [this, name, s, pticks, dry, host] {
    analytics::SamplePacketStats(name, *s, *pticks, stats_, host, dry);
  }));
}

void Pipeline::StartTlsCapture() {
  if (!s_.tlsCapture) {
    tlsHint_ =
        "TLS capture is off (--tls-capture off): with --tls-capture auto the agent reads "
        "their plaintext from the servers' libssl";
    log::Printf("TLS capture is off (--tls-capture off)");
    return;
  }
  tcp::TlsSnifferSettings ts;
  if (auto b = capture::ParseBindings(s_.binding)) {
    for (const auto& one : b->bind) {
      auto [ip, port] = capture::getIPandPort(one, true);
      if (port == 0) continue;
      capture::TcpAddr a;
      if (ip) a.ip = *ip;  // none: "0", every address
      a.port = port;
      ts.endpoints.push_back(a);
    }
  }
  Error err;
  auto probe = ts.endpoints.empty() ? nullptr : capture::TlsProbe::Open(&err);
  if (!probe) {
    if (ts.endpoints.empty()) err = Error("a port: the binding names none");
    tlsHint_ = "TLS capture is unavailable: missing " + err.Text();
    log::Warnf("TLS capture is off: missing {}", err.Text());
    return;
  }
  ReleaseFreeMemory();  // loading read the kernel's type information
  tls_ = std::make_shared<tcp::TlsSniffer>(std::move(probe), std::move(ts), factory_, budget_);
  const bool dry = s_.dry;
  const uint64_t host = s_.hostID;
  lossTickers_.push_back(std::make_unique<Ticker>(clock_, std::chrono::seconds(1)));
  auto* ticks = &lossTickers_.back()->C();
  lossTasks_.push_back(Supervised("sampleStreamLoss", [this, ticks, dry, host] {
    analytics::SampleStreamLoss("tls", tls_, *ticks, stats_, s_.metrics.agentMetricName, host, dry);
  }));
  log::Printf("TLS capture is on: the servers' libssl is probed through eBPF");
  tls_->Start();
  tlsLoop_ = Supervised("tlsCapture", [this] { tls_->Run(); });
}

namespace {

// Runs a sniffer on this thread with its events handed to the fan-out in
// groups (mongo::EventBatch): whenever the capture loop may wait for
// packets, and at the end, what is held goes.
void RunBatched(tcp::TcpConnectionSniffer& s, int64_t maxConnections) {
  mongo::EventBatch batch;
  s.SetBurstEnd(&mongo::EventBatch::Flush);
  s.Run(maxConnections);
}

}  // namespace

void Pipeline::Capture() {
  auto stopped = [this] { return stopRequested_ && stopRequested_->load(); };
  if (!s_.dumpFile.empty()) {
    tlsHint_ = "a capture file holds no keys";
    log::Printf("creating {} sniffer agent for file: {}", s_.name, s_.dumpFile);
    auto s = MakeSniffer(capture::kTestDevice, true);
    if (!s) return;
    SampleLoss(s_.dumpFile, s);
    api::Update("sniffer.Run", TaskState::kStarted, "");
    if (!stopped()) RunBatched(*s, s_.maxConnections);
    api::Update("sniffer.Run", TaskState::kExited, "");
    return;
  }
  std::vector<std::string> devices;
  if (!s_.captureDevice.empty()) {
    devices = {s_.captureDevice};
  } else {
    Error err;
    devices = capture::NetworkDevices(&err);
    if (err) log::Warnln(err.Text());
  }
  log::Printf("Capture devices ({}) can be: {}", devices.size(), ToText(devices));
  std::vector<std::string> kept;
  for (const auto& d : devices) {
    if (!capture::DenormalizeBindings(s_.binding, s_.ipv6, true, d).empty()) kept.push_back(d);
  }
  if (kept != devices) {
    if (kept.empty()) {
      log::Printf("No capture device matched binding={}", s_.binding);
      if (!s_.dry) std::this_thread::sleep_for(std::chrono::seconds(60));
    } else {
      log::Printf("Capture devices ({}) will be: {}", kept.size(), ToText(kept));
    }
  }
  // The capture watchdog, over the full device list: a binding change or
  // 61 minutes without traffic stop the loops and restart the agent.
  watchdog_ = Thread("watchdog", [this, devices] {
    Ticker minutes(clock_, std::chrono::seconds(60));
    tcp::WatchdogHooks hooks;
    // The bounded exit after a stop: status 0, so that the service starts
    // the agent again.
    hooks.exitAfter = [](std::chrono::seconds d) {
      Thread("exit timer", [d] {
        std::this_thread::sleep_for(d);
        std::_Exit(0);
      }).detach();
    };
    tcp::Watchdog(
        devices, s_.binding, s_.ipv6, quitNetWatchdog_, minutes.C(),
        [name = s_.name] { ReportInactivity(name); }, std::move(hooks));
  });
  StartTlsCapture();
  for (size_t i = 0; i < kept.size(); ++i) {
    log::Printf("creating {} sniffer agent for device {} of {}: {}", s_.name, i, kept.size(),
                kept[i]);
    auto s = MakeSniffer(kept[i], false);
    if (!s) break;
    SampleLoss(kept[i], s);
    if (i == 0) api::Update("sniffer.Run", TaskState::kStarted, "");
    if (i + 1 < kept.size()) {
      // A loop that ends before the last one ends the process 10 s later,
      // unless the agent has stopped by then.
      otherLoops_.push_back(Thread("capture " + kept[i], [this, s, stopped, dev = kept[i]] {
        if (!stopped()) RunBatched(*s, s_.maxConnections);
        if (WaitAny({&loopsDone_}, Clock::now() + std::chrono::seconds(10)) >= 0) return;
        log::Println("Forcing exit from", dev, "sniffer");
        std::exit(0);
      }));
    } else {
      if (!stopped()) RunBatched(*s, s_.maxConnections);
      api::Update("sniffer.Run", TaskState::kExited, "");
    }
  }
}

void Pipeline::Stop() {
  const bool dry = s_.dry;
  // Queues close from the upstream end; each consumer drains what it holds
  // before the next queue closes. The backend gets a few seconds for the
  // last digests and check-in; a slow one cannot hold the exit longer.
  api::EndRequestsBy(std::chrono::steady_clock::now() + kBackendGraceAtExit);
  // The TLS loop ends its sessions (their last events go out) and detaches
  // its probes.
  if (tls_) {
    tls_->Stop();
    if (tlsLoop_.joinable()) tlsLoop_.join();
  }
  for (auto& t : lossTickers_) t->Stop();
  for (auto& t : lossTasks_) t.join();
  events_.Close();
  if (fanOut_.joinable()) fanOut_.join();  // both consumer queues closed once drained
  // The watchdog stops the loops that are left and bounds the rest of the
  // shutdown (10 s).
  quitNetWatchdog_.Close();
  if (watchdog_.joinable()) watchdog_.join();
  quitSampleStats_.Recv();
  sampleStats_.join();
  digests_.Close();
  digestTicks_->Stop();  // the digest upload's last pass at once, not at the next tick
  if (samples_) samples_->Close();
  linkExitRequest_.Close();
  if (sampleReader_.joinable()) {
    quitSendSamples_.Recv();
    sampleReader_.join();
  }
  connCountsDone_.Close();
  snifferEvents_.join();
  analytics::LoginEvents().Close();
  loginEventsDone_.Recv();
  loginEvents_.join();
  if (synResponses_) {
    synResponses_->Close();
    synEvents_.join();
  }
  if (dry) {
    // In a dry run the metrics task keeps serving its ticks until they end.
    sec_->Stop();
    min_->Stop();
  }
  // The per-second metrics emit the last, partial second before `stats`
  // closes, so that nothing is lost on the way out.
  sampleMetrics_.join();
  // The last digest pass (bounded by the backend's grace) counts its
  // outcomes; the metrics above are out already and never wait for it.
  if (digestUpload_.joinable()) {
    quitSendQuery_.Recv();
    digestUpload_.join();
  }
  // The last query-log records reach the file (the sampler has ended);
  // those the file would not take are counted with the others.
  if (queryLog_) {
    queryLogTicks_->Stop();
    queryLogFlusher_.join();
    sampleOutcomes_.Count(analytics::SampleState::kQueryLogDropped, queryLog_->Close());
  }
  // Every sample and digest outcome is in: the agent's own counters send
  // their last totals before `stats` closes.
  sampleOutcomesDone_.Close();
  trackDropped_.join();
  stats_.Close();
  if (!dry) quitSendAgg_.Recv();
  aggregator_.join();
  checkinTicks_->Stop();
  if (checkinLoop_.joinable()) checkinLoop_.join();
  if (startupReports_.joinable()) startupReports_.join();
  quitProfile_.Close();
  if (profiler_.joinable()) profiler_.join();
  loopsDone_.Close();
  for (auto& t : otherLoops_) t.join();
}

}  // namespace qv::agent
