#pragma once
// The sniffer agent's common options and the process-wide settings they feed.
// Everything here is written by ConfigInit before any task starts and only
// read afterwards.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analytics/filters.h"
#include "analytics/sampler.h"
#include "analytics/settings.h"
#include "api/client.h"
#include "config/config.h"
#include "core/text.h"
#include "mongo/settings.h"
#include "tcp/sniffer.h"
#include "telemetry/aggregator.h"

namespace qv::agent {

// Settings owned by the sniffer agent.
// The backend client, made during option processing and shared by all tasks.
inline std::unique_ptr<api::Client> APIClient;
inline uint64_t HostID = 0;
inline std::string Binding;     // canonical list after ConfigInit
inline std::string rawBinding;  // the binding text as given
inline std::string CaptureDevice;
// TLS capture through eBPF: "auto" (on where the kernel, the rights and a
// server's libssl allow it) or "off".
inline std::string TlsCapture = "auto";
inline std::string DumpFile;
inline std::string CaptureMode = "sync";
inline int captureModeVal = 0;  // 0 sync, 1 async, 2 auto
inline tcp::LiveCaptureSettings LiveCapture;
inline config::StringChoose SupportIPv6Option =
    config::StringChoose::New("auto", {"false", "true"});
inline bool SupportIPV6 = false;
inline int64_t MaxConnections = 8000;
inline uint64_t CaptureSubsampling = 0;
inline bool SubsampleScaling = true;
inline std::string LogDir = "/var/log/quorvane/";
inline std::string LogType = "file";
inline int64_t LogLevelOption = 4;
inline int64_t LogMaxSize = 50;
inline int64_t LogMaxBackups = 5;
inline std::string Profiling;
inline std::string LockDir = "/var/lock/quorvane";
inline std::string PidDir = "/var/run";
inline std::string RunDir = "/var/run/quorvane";
inline std::string MysqlMetricsURI;
inline uint64_t TagWithConnIDLevel = 0;
inline int64_t NumProcs = 1;
inline double RobustRate = 1;
inline Duration RobustTimeout = std::chrono::seconds(5);
inline int64_t MaxDigestLengthOption = 2048;
inline std::string DebugQueriesOption;
inline bool SnifferReportIncompletePayload = false;
inline int64_t StreamBufferMB = 256;
inline int64_t StreamLengthLimit = tcp::StreamBudget::kDefaultLengthLimit;
// The decoder's settings (slow-query-time, digest-sort, digest-strip; the
// raw text bound follows the sample lengths), handed to its factory.
inline mongo::DecoderSettings Decoder;
// The per-second metrics' settings (disable-*-metrics, the subsampling
// scale, and what the agent fixes for itself), handed to the metrics task.
inline analytics::MetricsSettings Metrics;
// Longest query text that is digested (max-digest-length, as applied).
inline int64_t MaxDigestLength = 2048;
// Longest raw query document that is kept with a query for sampling.
// Identifier prefixes that trigger aggressive digesting of the rest.
inline std::vector<std::string> DigestPrefixCollapse = {"temp_", "tmp_"};
// Tags to ignore, and the two tag delimiters (name/value, between tags).
inline std::vector<std::string> TagBlacklist;
inline std::string TagDelimiters = "= ";

// The sampler, the fan-out and the query log.
inline std::string MetricsAgentName;  // the sibling metrics agent
inline bool BlockFanout = false;
inline bool DisableSampling = false;
inline bool DryRun = false;
inline analytics::SamplerSettings Sampler;
inline int64_t MaxSampleMsgLength = 8192;
inline std::string QueryWhitelistPattern;
inline std::string QueryBlacklistPattern;
inline std::string QueryAuditPattern;
inline std::string QueryLogFileName;  // the query log is on when not empty
inline int64_t QueryLogBufferSize = 4096;
// Query identifiers whose samples are always debugged.
inline std::set<uint64_t> DebugQueries;
// The sample filters option processing builds (audit, pattern, debug
// queries), handed to the sampler's chain.
inline std::vector<std::unique_ptr<analytics::Filter>> SampleFilters;

// The backend API client, proxies and digest upload.
inline const char* const kDefaultAPIURI = "https://api.quorvane.example";
inline std::string APIURI = kDefaultAPIURI;
inline std::string APIToken;
inline std::string ProxyURI;
inline bool OverrideOSCerts = false;
inline int64_t QueryObfuscation = 0;
inline int64_t DigestQueueSize = 500;
inline bool FetchConfig = true;

// The aggregator client.
inline telemetry::AggregatorSettings Aggregator;

// The largest digest length; also what a negative max-digest-length means.
inline constexpr int64_t kMaxDigestLength = 2147483583;

// Declares the common options on the program's record, parses every source,
// handles the print-and-exit options and checks the values; every failure
// ends the process with status 1.
void ConfigInit(config::Config& config, const std::string& godeps);

// The exponent the capture filter applies: capture-subsampling taken as 8
// bits, at most 8 (one connection in 256).
inline uint8_t SubsamplingBits() { return static_cast<uint8_t>(CaptureSubsampling); }
inline uint8_t SubsamplingExponent() { return SubsamplingBits() > 8 ? 8 : SubsamplingBits(); }

// The options' settings of a capture loop: incomplete payloads reported,
// the capture mode, and its connection events sent to `connEvents`.
void ApplyCaptureOptions(tcp::TcpConnectionSniffer& s, tcp::ConnectionEventCounts* connEvents);

// Shown instead of secret option values.
inline constexpr const char* kMasked = "********";

// Limits the process to n of the processors it may run on (n <= 0: no
// limit). Limited to one, the process (and every thread it starts later)
// runs under the batch scheduling policy: no preemption on wake-up.
Error LimitProcessors(int64_t n);

// The numeric options and the values each may take, as declared (tests).
std::map<std::string, config::Range> OptionRanges();

// The debug-queries text: identifiers separated by single spaces.
void ParseDebugQueries(const std::string& text);

}  // namespace qv::agent
