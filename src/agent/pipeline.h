#pragma once
// The running agent in one place: every queue between its tasks, with its
// name and size, and every long-lived thread, started here and joined here
// on the way out.
//
// Data flows one way, top to bottom:
//
//   capture loops: the capture file, or one per device carrying a binding
//   (the last on the calling thread, the others on "capture <device>"),
//   and in live capture the TLS loop ("capture tls": plaintext of the
//   servers' TLS connections through eBPF, fed to connections alike)
//     frames -> packets -> connections -> messages -> query events
//     (inside the loop: a read-ahead thread for a file on several
//     processors; one thread per connection in the asynchronous mode)
//        |                          |                        |
//        | query events             | connection counts      | SYN-to-response
//        v                          v  (atomic totals)       v
//   events (1024)              connCounts               synResponses (64, when
//        |  fanOut                  |  sampleSnifferEvents   | measured)
//        |                          |                        |  sampleSynResponseEvents
//        +-> metricsEvents (1024) -> sampleMetrics ----------------------------+
//        +-> samplerEvents (1024) -> sampleStats                                |
//               | new families -> digests (digest-queue-size)                   |
//               |                   -> SendDigestsToAPI -> backend (HTTPS)      |
//               | samples -> samples (64) -> metricsLink -> metrics agent       |
//               |                  (a discarding reader in a dry run)           |
//               |     metrics agent -> metricsAgentData (256; nothing reads it) |
//               | outcomes -> sampleOutcomes (atomic totals)                    |
//               |                   -> trackDroppedSamples ---------------------+
//               | new families -> query log (flushed by queryLogFlusher)        |
//   per loop: sampleStreamLoss, samplePacketStats ------------------------------+
//   loginEvents (64; nothing decodes logins) -> sampleLoginFailureEvents -------+
//                                                                               v
//                                   stats (32) -> SendToAggregator -> aggregator (UDP)
//
//   beside the flow: startupReports (configuration report, first check-in,
//   start-up event), checkinLoop, profiler (when asked for), watchdog (live
//   capture only; it may stop the loops and end the process), and one
//   clockwork thread ("ticker") that drives every periodic task's ticker.
//
// The threads, by the names ps -L, top -H and /proc/<pid>/task/*/comm show
// (a test holds a running agent's threads to this list):
//   qv-mongo-query    the main thread: start-up, then the last capture loop
//   capture <device>  the capture loops of the other devices
//   capture pump      reads a capture pipe (a FIFO, standard input)
//   capture read      reads a capture file ahead, on several processors
//   capture tls       the TLS capture loop (live capture, where it runs)
//   conn              a connection's own decoder (asynchronous mode)
//   fanout            copies query events to metrics and the sampler
//   metrics           sampleMetrics: the per-second query metrics
//   sampler owner     runs the sampler, then signals its end
//   sampler           sampleStats: families, samples, digests
//   own counters      trackDroppedSamples: the sampler's outcomes
//   conn events       sampleSnifferEvents: the connection counts every second
//   syn events        sampleSynResponseEvents (when measured)
//   login events      sampleLoginFailureEvents
//   stream loss       sampleStreamLoss, one per capture loop
//   packet stats      samplePacketStats, one per capture loop
//   aggregator        SendToAggregator
//   stats drain       discards the metrics in a dry run
//   api startup       the configuration report, first check-in, start-up event
//   api checkin       the check-in loop
//   api digests       SendDigestsToAPI
//   link owner        ConnectToMetrics: the metrics-agent link's owner
//   samples drain     discards the samples in a dry run
//   link              the link's dialler
//   link watch        the link's watcher
//   link <n>          the link's functions on a connection
//   query log         flushes the query log
//   profiler          sends thread profiles, when asked for
//   watchdog          live capture: bindings and inactivity
//   ticker            the clockwork that drives every ticker
//   signals           waits for the stop signals
//   stop              runs the stop action
//   stop loops        the watchdog's stop of the capture loops
//   exit timer        the watchdog's bounded exit
//   log <stream>      the supervisor's readers of standard output and error
//
// Outside the pipeline, because they belong to the process rather than to a
// run: the stop-signal handler (guards.h), the supervisor's stream readers
// (log.h), and the watchdog's own stop and exit timers (watchdog.h).
//
// Shutdown, once the capture loops have returned: queues close from the
// upstream end, and each consumer drains what it holds before the queue after
// it closes, so that the last partial second, the last samples, the query log
// and the last digests all go out. The backend is given kBackendGraceAtExit;
// a slow one cannot hold the exit longer, and the metrics never wait for it.
//
// Thread-safety: one thread calls Start, Capture and Stop, in that order.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/robust.h"
#include "analytics/metrics.h"
#include "analytics/metrics_link.h"
#include "analytics/query_log.h"
#include "analytics/sampler.h"
#include "api/client.h"
#include "core/channel.h"
#include "core/records.h"
#include "core/thread.h"
#include "core/ticker.h"
#include "mongo/settings.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"
#include "tcp/tls_sniffer.h"
#include "telemetry/aggregator.h"
#include "telemetry/telemetry.h"

namespace qv::agent {

// What the pipeline is built from; read from the options once, at start-up.
struct PipelineSettings {
  std::string name, version;  // the program's
  uint64_t hostID = 0;
  bool dry = false;  // nothing sent anywhere
  bool measureConnectionLatency = false;
  bool blockFanout = false;      // a full consumer queue holds the fan-out
  size_t digestQueue = 1;        // digests waiting for upload
  bool sampling = true;          // samples are made at all
  std::string queryLogFile;      // "" for none
  size_t queryLogBuffer = 0;
  std::string dumpFile;          // "" for live capture
  std::string captureDevice;     // "" for every device carrying a binding
  bool tlsCapture = true;        // live capture: TLS plaintext through eBPF where possible
  std::string binding;
  bool ipv6 = false;
  int64_t maxConnections = 0;
  RunOptions robust;
  std::string profiling;         // "" for no profile upload
  std::map<std::string, std::string> currentConfig;  // the report's, secrets masked
  std::string runDir, metricsAgentName;
  analytics::MetricsSettings metrics;  // the per-second metrics
  bool fetchConfig = true;       // the configuration report goes to the backend
  int64_t queryObfuscation = 0;  // of the digests uploaded
  // The capture loops.
  tcp::LiveCaptureSettings liveCapture;
  uint8_t subsampling = 0;
  // What the connections of every capture loop may buffer between them
  // (bytes), and one message's bound in full-size segments (0: none).
  int64_t streamBufferBytes = tcp::StreamBudget::kDefaultBytes;
  int64_t streamLengthLimit = tcp::StreamBudget::kDefaultLengthLimit;
  // The decoders' settings, handed to the factory.
  mongo::DecoderSettings decoder;
  // The sampler, and the filters the options made for its chain.
  // (The sampler's first start takes them.)
  std::shared_ptr<std::vector<std::unique_ptr<analytics::Filter>>> sampleFilters =
      std::make_shared<std::vector<std::unique_ptr<analytics::Filter>>>();
  analytics::SamplerSettings sampler;
  // The aggregator.
  telemetry::AggregatorSettings aggregator;
};

constexpr std::chrono::seconds kBackendGraceAtExit{5};

// Makes the connection handlers' factory that sends query events to `events`.
using FactoryMaker = std::function<tcp::TcpConnectionHandlerFactory(
    analytics::EventQueue* events, const mongo::DecoderSettings& decoder)>;

class Pipeline {
 public:
  // `client` (not owned) may be null: nothing then talks to the backend.
  // `stopRequested` (not owned) is set by the stop signal: no capture loop
  // starts after it.
  Pipeline(PipelineSettings settings, api::Client* client, const FactoryMaker& makeFactory,
           const std::atomic<bool>* stopRequested);
  ~Pipeline();  // joins whatever Stop did not (only after a fault in Start)
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The start-up reports and the profiler, which do not wait for the whole
  // second.
  void StartReports();
  // Every task of the flow above.
  void Start();
  // Runs the capture loops; returns when the last one has.
  void Capture();
  // The ordered shutdown; every thread is joined when it returns.
  void Stop();

 private:
  Thread Supervised(const std::string& name, std::function<void()> fn);
  std::shared_ptr<tcp::TcpConnectionSniffer> MakeSniffer(const std::string& device, bool file);
  void SampleLoss(const std::string& name, std::shared_ptr<tcp::TcpConnectionSniffer> s);
  // Live capture: starts the TLS capture loop where it can run, and sets
  // what a libpcap loop says when it meets an encrypted connection.
  void StartTlsCapture();

  const PipelineSettings s_;
  api::Client* client_;
  tcp::TcpConnectionHandlerFactory factory_;
  std::shared_ptr<tcp::StreamBudget> budget_;  // shared by every capture loop
  const std::atomic<bool>* stopRequested_;

  // Queues, upstream first.
  // The decoders put finished query events here (a capture loop in groups).
  analytics::EventQueue events_{1024};
  std::vector<std::shared_ptr<analytics::EventQueue>> fans_;  // metricsEvents, samplerEvents
  tcp::ConnectionEventCounts connCounts_;  // of every capture loop
  Channel<int> connCountsDone_{1};          // closed once every loop has ended
  std::unique_ptr<Channel<Duration>> synResponses_;
  Channel<records::Query> digests_;
  std::unique_ptr<Channel<records::QuerySample>> samples_;
  analytics::SampleOutcomes sampleOutcomes_;  // counted by the sampler
  Channel<int> sampleOutcomesDone_{1};        // closed once the sampler has ended
  Channel<telemetry::Sample> stats_{32};
  // Ends and done signals.
  Channel<int> quitProfile_{0}, quitSampleStats_{0}, quitSendSamples_{1}, linkExitRequest_{0},
      quitSendQuery_{1}, loginEventsDone_{0}, quitSendAgg_{0}, quitNetWatchdog_{1};

  std::unique_ptr<analytics::QueryLog> queryLog_;

  // Tickers, one per periodic task, made by Start (after the agent waited
  // for a whole second, so that they tick on whole seconds), all driven by
  // one thread (declared first: it outlives them).
  Clockwork clock_;
  std::unique_ptr<Ticker> sec_, min_, checkinTicks_, digestTicks_, countTicks_, connTicks_, synTicks_,
      loginTicks_, queryLogTicks_;
  std::vector<std::unique_ptr<Ticker>> lossTickers_;

  // Threads.
  std::atomic<uint64_t> fanOutDropped_{0};  // events the fan-out dropped, since start
  // What the metrics agent sends back (its server variables); nothing reads it.
  Channel<analytics::MetricAgentData> metricsAgentData_{analytics::kMetricsStateSize};
  Thread startupReports_, profiler_, fanOut_, sampleMetrics_, sampleReader_,
      queryLogFlusher_, checkinLoop_, digestUpload_, sampleStats_, trackDropped_, snifferEvents_,
      synEvents_, loginEvents_, aggregator_, watchdog_;
  std::vector<Thread> lossTasks_;
  // The capture loops of all devices but the last.
  std::vector<Thread> otherLoops_;
  // The TLS capture loop (live capture, where it runs), and what a libpcap
  // loop says at its first encrypted connection.
  std::shared_ptr<tcp::TlsSniffer> tls_;
  Thread tlsLoop_;
  std::string tlsHint_;
  Channel<int> loopsDone_{0};  // closed at the end of Stop: the other loops' timers end
};

}  // namespace qv::agent
