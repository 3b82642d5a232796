#include "agent/options.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/guards.h"
#include "agent/version.h"
#include "analytics/filters.h"
#include "analytics/metrics_link.h"
#include "api/client.h"
#include "api/net.h"
#include "capture/bindings.h"
#include "core/channel.h"
#include "core/safe_file.h"
#include "log/log.h"
#include "mongo/settings.h"
#include "tcp/budget.h"

namespace qv::agent {

namespace {

// List values bound to options and handed to the digest module afterwards.
config::StringSlice digestPfxCollapse;
config::StringSlice tagBlacklist;

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ApplyCaptureOptions(tcp::TcpConnectionSniffer& s, tcp::ConnectionEventCounts* connEvents) {
  s.ReportIncompletePayload(SnifferReportIncompletePayload);
  s.SetSyncMode(static_cast<tcp::CapSyncMode>(captureModeVal));
  s.ConnectionEvents = connEvents;
}

Error LimitProcessors(int64_t n) {
  if (n <= 0) return {};
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return Error(fmt::format("sched_getaffinity: {}", std::strerror(errno)));
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int64_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    return Error(fmt::format("sched_setaffinity: {}", std::strerror(errno)));
  }
  SetOneProcessor(taken == 1);
  if (taken == 1) {
    // On one processor the agent's threads take turns: a reader woken by a
    // batch of events would preempt the capture thread at once, costing two
    // thread switches per batch, and it would preempt the database server
    // as well. The batch policy keeps the same share of the processor but
    // takes no turn on a wake-up: a woken thread runs when the running one
    // waits or its time slice ends. The threads started later inherit it.
    sched_param none{};
    if (sched_setscheduler(0, SCHED_BATCH, &none) != 0) {
      log::Debugf("sched_setscheduler(SCHED_BATCH): {}", std::strerror(errno));
    }
  }
  return {};
}

void ParseDebugQueries(const std::string& text) {
  for (const auto& piece : Split(text, " ")) {
    std::string err;
    std::string trimmed = TrimSpace(piece);
    if (auto id = ParseDecimalUint(trimmed, &err)) {
      DebugQueries.insert(*id);
    } else if (!piece.empty()) {
      log::Warnf("debugQueries({}) parsing error for [{}]: {}", text, piece, err);
    }
  }
}

namespace {

// The print-and-exit options. The registry keeps pointers to its options'
// values for the life of the process (the configuration report reads them
// all): these live as long.
bool buildVersion = false, license = false, helpSecret = false;

// Every option with its help text; which are hidden from the usage and
// which are secret.
void DeclareOptions(config::Config& config) {
  digestPfxCollapse.items = DigestPrefixCollapse;
  config.Init();
  config.Hide({"build-version",
               "license",
               "tag-with-conn-id-level",
               "disable-tagging",
               "disable-db-metrics",
               "disable-user-metrics",
               "disable-caller-metrics",
               "robust-rate",
               "robust-timeout",
               "override-os-certs",
               "sample-batch-size",
               "dump-file",
               "capture-mode",
               "capture-subsampling",
               "subsample-scaling",
               "profiling",
               "fetch-config",
               "help-secret",
               "query-log",
               "query-log-buffer-size",
               "pid-dir",
               "disable-sampling",
               "max-sample-length",
               "mysql-metrics-uri",
               "block-fanout",
               "samples-per-interval",
               "sample-distribution-factor"});

  buildVersion = license = helpSecret = false;
  auto& c = config;
  c.Add(&buildVersion, "build-version", "Print the packages and versions in this build");
  c.Add(&license, "license", "Print the usage terms of this program");
  c.Add(&TagWithConnIDLevel, "tag-with-conn-id-level", "Tag each query with its connection id",
        {0, 2});
  c.Add(&Metrics.disableTagging, "disable-tagging", "Disable query comment tagging feature");
  c.Add(&Metrics.disableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  c.Add(&Metrics.disableUserMetrics, "disable-user-metrics",
        "Disable per-user metrics for queries");
  c.Add(&Metrics.disableCallerMetrics, "disable-caller-metrics",
        "Disable per-host metrics for queries");
  c.Add(&RobustRate, "robust-rate", "Maximum permitted number of task faults per second",
        {0.001, 1e6});
  c.Add(&RobustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate",
        {0.001, 86400});
  c.Add(&HostID, "host-id", "Perform work related to this host ID");
  c.Add(&Aggregator.uri, "aggr-uri", "The URI of the Quorvane qv-aggregator agent");
  c.Add(&ProxyURI, "proxy-uri", "The URI for a http, https or socks5 proxy");
  c.Add(&APIURI, "api-uri", "The URI of the Quorvane API");
  c.Add(&OverrideOSCerts, "override-os-certs",
        "Use embedded CA certificates instead of the ones supplied by the OS");
  c.Add(&Aggregator.binary, "aggr-bin-proto",
        "Use the binary protocol when sending to qv-aggregator");
  c.Add(&Aggregator.batchSize, "sample-batch-size",
        "The number of specimens to send in a single datagram to the aggregator, if using binary "
        "encoding.",
        {1, 10000});
  c.Add(&APIToken, "api-token", "The token to use for API communications");
  c.Add(&QueryObfuscation, "query-obfuscation",
        fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2), {0, 2});
  c.Add(&DumpFile, "dump-file", "Read from this tcpdump file");
  c.Add(&CaptureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  c.Add(&TlsCapture, "tls-capture",
        "Read TLS connections' plaintext from the servers' libssl through eBPF: auto or off");
  c.Add(&CaptureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  c.Add(&LiveCapture.buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer",
        {65536, 2147483647});
  c.Add(&LiveCapture.snaplen, "capture-snaplen", "Maximum snapshot length to capture", {1, 262144});
  c.Add(&LiveCapture.timeoutMs, "capture-timeout",
        "Maximum time to wait before emptying capture buffer", {0, 60000});
  c.Add(&SupportIPv6Option, "support-ipv6", "Enable support for capturing IPv6 packets");
  c.Add(&MaxConnections, "max-conn", "Track at most this many connections", {1, 10000000});
  c.Add(&Binding, "binding",
        "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  c.Add(&CaptureSubsampling, "capture-subsampling",
        "Capture one connection in 2**n. Default 2**0 = 1, so all connections", {0, 255});
  c.Add(&SubsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  c.Add(&LogDir, "log-dir",
        "Directory where this program will write its log (for --log-type=file)");
  c.Add(&LogType, "log-type", "Output type for logging (file|syslog|stderr)");
  c.Add(&LogLevelOption, "log-level",
        fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1),
                    log::LevelName(6)),
        {0, 7});
  c.Add(&LogMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation",
        {0, 1048576});
  c.Add(&LogMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)", {0, 100000});
  c.Add(&Profiling, "profiling",
        "Runtime profiles to upload, as type/interval pairs (for example cpu/30s)");
  c.Add(&FetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  c.Add(&helpSecret, "help-secret", "Print all configuration options");
  c.Add(&QueryLogFileName, "query-log",
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
        "is empty.");
  c.Add(&QueryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.",
        {1, 67108864});
  c.Add(&TagDelimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  c.Add(&LockDir, "lock-dir", "Directory where this program will write its lock file");
  c.Add(&PidDir, "pid-dir", "Directory where this program will write its PID file");
  c.Add(&StreamLengthLimit, "stream-length-limit",
        "Max. number of packets to track per stream per connection. (To cap memory/gc)",
        {1, 1048576});
  c.Add(&StreamBufferMB, "stream-buffer-mb",
        "Megabytes of message data all connections together may buffer; one message may take "
        "an eighth of it",
        {1, 1073741824});
  c.Add(&DisableSampling, "disable-sampling", "Do not take full-text samples of queries");
  c.Add(&MaxDigestLengthOption, "max-digest-length",
        "Max length of query text to be digested (-1=infinite)", {-1, 2147483583});
  c.Add(&Sampler.maxSampleLength, "max-sample-length",
        "Max length for queries to be captured (0=infinite)", {0, 1073741824});
  c.Add(&Sampler.maxImportantSampleLength, "max-important-sample-length",
        "Max length for important queryies to be captured (0=infinite)", {0, 1073741824});
  c.Add(&MaxSampleMsgLength, "max-sample-msg-length", "Max length for the encoded sampling message",
        {1, 67108864});
  c.Add(&MysqlMetricsURI, "mysql-metrics-uri",
        "The URI of the Quorvane qv-mysql-metrics agent (DEPRECATED)");
  c.Add(&RunDir, "run-dir", "Base run directory for Quorvane's agents");
  c.Add(&Sampler.sampleInterval, "sample-interval",
        "Number of seconds between mandatory sampling (per family)", {0, 31536000});
  c.Add(&Sampler.sampleMinFamilyTime, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling", {0, 31536000});
  c.Add(&Sampler.maxSampleSlots, "max-sample-slots",
        "Max number of families to simultaneously keep sample data for", {1, 45805});
  c.Add(&Sampler.maxQuerySlots, "max-query-slots", "Max number of query digests to remember",
        {1, 10000000});
  c.Add(&digestPfxCollapse, "digest-pfx-collapse",
        "List of comma separated prefixes that trigger aggresive digesting of the rest of the "
        "identifier");
  c.Add(&QueryWhitelistPattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified "
        "defaults to all queries. Operates independently of query-blacklist-pattern.");
  c.Add(&QueryBlacklistPattern, "query-blacklist-pattern",
        "Regular expression describing the queries that should not be sampled. If not specified "
        "defaults to no queries. Operates independently of query-whitelist-pattern.");
  c.Add(&QueryAuditPattern, "query-audit-pattern",
        "Regular expression describing the queries that should be audited. Queries that match "
        "this pattern will be sampled at the first occurrence.");
  c.Add(&tagBlacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  c.Add(&NumProcs, "num-procs", "Number of processors to use at once", {0, 4096});
  c.Add(&DigestQueueSize, "digest-queue-size",
        "The number of query digests to queue for sending to the api at a time. If more queries "
        "than this are seen in a second they will be discarded, and we will try to send the "
        "digest the next time we see the query.",
        {1, 1000000});
  c.Add(&BlockFanout, "block-fanout", "Do not drop query events when a downstream queue is full");
  c.Add(&DryRun, "dry-run", "If enabled, writes to the API and the aggregator are muted");
  c.Add(&DebugQueriesOption, "debug-queries", "csv list of query ids to debug");

  // Secrets never appear in listings or reports.
  c.Secret("api-token", [](const std::string& v) { return v.empty() ? v : kMasked; });
  c.Secret("proxy-uri", api::MaskURLPassword);
  c.Secret("api-uri", api::MaskURLPassword);
}

// The limits later tasks rely on, over the values every source gave (the
// backend's configuration included): a value that would break a task is
// refused before any starts.
Error ValidateOptions(const config::Config& c) {
  // Every numeric option within the range its declaration gives.
  if (Error err = c.CheckRanges()) return err;
  if (TlsCapture != "auto" && TlsCapture != "off") {
    return Error(fmt::format("tls-capture must be auto or off (got {})", TlsCapture));
  }
  // The metrics agent's socket path must fit a socket address.
  const std::string socket = analytics::MetricsSocketPath(RunDir, MetricsAgentName, HostID);
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error(
        fmt::format("run-dir {}: the metrics agent's socket {} would be {} bytes: too long "
                    "(at most {})",
                    RunDir, socket, socket.size(), sizeof(sockaddr_un{}.sun_path) - 1));
  }
  return {};
}

// Puts the options into effect: the log, the bindings, the capture and
// decoding settings, the sampler's filters.
void ApplyOptions(config::Config& c) {
  // 10. Log output.
  if (LogType == "file") {
    if (Error err = CheckOwnDirectory(LogDir)) log::Fatalf("log-dir {}", err.Text());
    std::string file = (std::filesystem::path(LogDir) / fmt::format("{}_{}.log", c.Name, HostID))
                           .lexically_normal()
                           .string();
    logfile::Options opts{LogMaxSize * 1000000, LogMaxBackups};
    if (Error err = log::UseLogfile(file, &opts)) log::Fatal(err.Text());
    LogStdStreams();
  } else if (LogType == "stderr") {
    // standard error from process start
  } else if (LogType == "syslog") {
    if (Error err = log::UseSyslog(fmt::format("{}_{}", c.Name, HostID))) log::Fatal(err.Text());
    LogStdStreams();
  } else {
    log::Fatalln("illegal value for --log-type:", LogType);
  }
  // 11.
  log::SetLevel(static_cast<log::LogLevel>(
      std::clamp<int64_t>(LogLevelOption, log::DISABLED - 1, log::SOURCE + 1)));

  // 12-13. Bindings.
  if (Binding.empty()) log::Fatal("binding flag required.");
  auto bindings = capture::ParseBindings(Binding);
  if (!bindings) log::Fatalln("invalid binding", Binding);
  if (!capture::SetupNetNamespace(*bindings)) log::Fatalln("invalid binding namespace", Binding);
  rawBinding = Binding;
  Binding = bindings->GetBinds();

  // 14. IPv6.
  if (SupportIPv6Option.Is("true")) {
    SupportIPV6 = true;
  } else if (SupportIPv6Option.Is("false")) {
    SupportIPV6 = false;
  } else {
    SupportIPV6 = Binding.find('[') != std::string::npos;
  }

  // 15. Capture mode.
  CaptureMode = ToLower(CaptureMode);
  if (CaptureMode == "sync") {
    captureModeVal = 0;
  } else if (CaptureMode == "async") {
    captureModeVal = 1;
  } else if (CaptureMode == "auto") {
    captureModeVal = 2;
  } else {
    log::Fatal("Unknown capture mode");
  }

  // 16. Subsampling scale: what the capture filter really keeps, one
  // connection in 2**exponent, the exponent taken as 8 bits and capped at 8.
  if (SubsampleScaling) {
    Metrics.subsamplingScalingFactor = uint64_t{1} << SubsamplingExponent();
  } else {
    Metrics.subsamplingScalingFactor = 1;
  }

  // 17. stream-length-limit is bound to the capture module's setting directly.
  // 18. Digest limit.
  MaxDigestLength = (MaxDigestLengthOption >= 0 && MaxDigestLengthOption <= kMaxDigestLength)
                        ? MaxDigestLengthOption
                        : kMaxDigestLength;
  // 19.
  DigestPrefixCollapse = digestPfxCollapse.items;
  TagBlacklist = tagBlacklist.items;

  // 20. The audit filter.
  if (!QueryAuditPattern.empty()) {
    Error err;
    auto audit = analytics::audit::New(QueryAuditPattern, &err);
    if (!audit) log::Fatal(err.Text());
    SampleFilters.push_back(std::move(audit));
  }
  // 21. The pattern filter from the white and black lists.
  Error patternErr;
  auto pattern = analytics::pattern::New(QueryWhitelistPattern, QueryBlacklistPattern, &patternErr);
  if (!pattern) log::Fatal(patternErr.Text());

  // A query's document is kept for its text as long as a sample of it may
  // be (0 = no limit, for either kind of sample).
  Decoder.maxRawTextLength =
      (Sampler.maxSampleLength == 0 || Sampler.maxImportantSampleLength == 0)
          ? 0
          : std::max(Sampler.maxSampleLength, Sampler.maxImportantSampleLength);

  // 22. Query identifiers to debug.
  ParseDebugQueries(DebugQueriesOption);
  // 23. The debug-queries filter, after the pattern filter.
  std::unordered_map<uint64_t, bool> debug;
  for (uint64_t id : DebugQueries) debug[id] = true;
  SampleFilters.push_back(std::move(pattern));
  SampleFilters.push_back(analytics::debug_queries::New(debug));

  // 24. Processors.
  if (Error err = LimitProcessors(NumProcs)) log::Warnln("num-procs:", err.Text());
}

}  // namespace

std::map<std::string, config::Range> OptionRanges() {
  config::Config c;
  DeclareOptions(c);
  std::map<std::string, config::Range> out;
  for (const auto& [name, entry] : c.ranges) out[name] = entry.second;
  return out;
}

void ConfigInit(config::Config& config, const std::string& godeps) {
  DeclareOptions(config);
  auto& c = config;
  // 1. Parse every source.
  if (Error err = c.Parse()) {
    if (err.Is(Errc::kHelpShown)) std::exit(0);
    log::Fatal(err.Text());
  }
  // 2-4. Print-and-exit options.
  if (helpSecret) {
    c.Usage(true);
    std::exit(0);
  }
  if (license) {
    Print(std::string(kLicense) + "\n");
    std::exit(0);
  }
  if (buildVersion) {
    Print(godeps + "\n");
    std::exit(0);
  }
  // 5-6. Mandatory identity.
  if (APIToken.empty()) log::Fatal("api-token flag required.");
  if (HostID == 0) log::Fatal("host-id flag required.");
  // The limits of what was given here (again below, once the backend's
  // configuration is in).
  if (Error err = ValidateOptions(c)) log::Fatal(err.Text());

  // 7. The API client. The bearer token goes with every request: over plain
  // http it would cross the network in the clear, so http is accepted only
  // for a loopback address (a local relay, tests).
  std::string base = APIURI;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (Error err = api::CheckAPIURI(base)) log::Fatal(err.Text());
  APIClient = std::make_unique<api::Client>(base, APIToken);
  // 8. Proxy and CA roots.
  if (Error err = api::NetSetup(ProxyURI, OverrideOSCerts)) {
    log::Fatal("bad proxy: " + err.Text());
  }
  // 9. The backend's configuration for this host, below every other source.
  if (FetchConfig) {
    std::map<std::string, std::string> remote;
    if (Error err = APIClient->Agents.GetConfig(static_cast<uint64_t>(HostID), c.Name, &remote)) {
      log::Warnf("failed to get config from the API, starting with the local options: {}",
                 err.Text());
    } else {
      // Options that name this host's files or programs are this host's
      // to set.
      for (const char* local :
           {"config-file", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir", "pid-dir"}) {
        if (remote.erase(local) > 0) {
          log::Warnf("the API's configuration may not set {} (a local path): ignored", local);
        }
      }
      c.SetMultiple(remote);
    }
  }

  // The limits, once every source has spoken: a backend's value is held to
  // them as a local one is.
  if (Error err = ValidateOptions(c)) log::Fatal(err.Text());

  ApplyOptions(c);
}

}  // namespace qv::agent
