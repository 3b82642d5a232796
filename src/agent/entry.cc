#include "agent/entry.h"

#include <algorithm>
#include <map>
#include <vector>

#include "agent/options.h"
#include "agent/version.h"
#include "log/log.h"
#include "mongo/settings.h"

namespace qv::agent {

namespace {

config::StringChoose digestSort =
    config::StringChoose::NewMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}},
                                 "aggressive");
config::StringChoose digestStrip =
    config::StringChoose::NewMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");

}  // namespace

config::Config NewProgramConfig() {
  config::Config c;
  c.Name = "qv-mongo-query";
  c.Version = kVersion;
  c.Synopsis =
      "the Quorvane MongoDB query agent: it watches the MongoDB traffic of this host and reports "
      "query metrics, digests and samples.";
  c.ConfigFile = "/etc/quorvane/qv-mongo-query.conf,/etc/quorvane/global.conf";
  c.EnvPrefix = "QV";
  return c;
}

void configInit(config::Config& config, const std::string& godeps) {
  MetricsAgentName = "qv-mongo-metrics";
  Metrics.agentMetricName = "qv_mongo_query";
  SnifferReportIncompletePayload = true;
  MaxConnections = 4000;

  config.Init();
  config.Hide({"digest-sort", "digest-strip"});
  config.Add(&rtimeWarnThreshold, "rtime-warn",
             "If response time is higher than rtime-warn, log extra debug");
  config.Add(&Decoder.slowQuery, "slow-query-time",
             "If response time is higher than slow-query-time, flag query as Slow");
  config.Add(&digestSort, "digest-sort",
             "What to sort; polite sorts highly variable fields of insert/update, and aggresive all "
             "field of find/insert/update");
  config.Add(&digestStrip, "digest-strip",
             "What to digest down to '?'; polite strips 2nd level of highly variable fields of "
             "insert/update, and aggressive all levels");

  ConfigInit(config, godeps);

  Decoder.digest.sort = static_cast<uint8_t>(digestSort.Int());
  Decoder.digest.strip = static_cast<uint8_t>(digestStrip.Int());
  // Every query takes part in the per-second metrics; the MongoDB agent never
  // tags queries and never reports per-user metrics.
  Metrics.minimumDuration = Duration(-1);
  Metrics.disableTagging = true;
  Metrics.disableUserMetrics = true;
}

std::string cleanBindings(const std::string& bindings) {
  auto elements = Split(bindings, ",");
  if (elements.size() < 2) return bindings;

  std::vector<std::pair<std::string, std::vector<uint16_t>>> hosts;  // in order of appearance
  for (const auto& e : elements) {
    auto colon = e.rfind(':');
    if (colon == std::string::npos || colon == 0) log::Fatalf("invalid binding ({})", e);
    auto port = ParseDecimalUint(std::string_view(e).substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) log::Fatalf("invalid binding port ({})", e);
    std::string host = e.substr(0, colon);
    auto it = std::find_if(hosts.begin(), hosts.end(),
                           [&](const auto& h) { return h.first == host; });
    if (it == hosts.end()) {
      hosts.emplace_back(host, std::vector<uint16_t>{});
      it = hosts.end() - 1;
    }
    auto p = static_cast<uint16_t>(*port);
    if (std::find(it->second.begin(), it->second.end(), p) == it->second.end()) {
      it->second.push_back(p);
    }
  }

  std::string result;
  for (const auto& [host, ports] : hosts) {
    for (uint16_t p : ports) {
      auto httpOf = static_cast<uint16_t>(p - 1000);
      if (std::find(ports.begin(), ports.end(), httpOf) != ports.end()) continue;
      result += host + ":" + std::to_string(p) + ",";
    }
  }
  if (!result.empty()) result.pop_back();
  if (result.size() == bindings.size()) return bindings;
  log::Printf("Removed HTTP endpoint from bindings: ({}) => ({})", bindings, result);
  return result;
}

}  // namespace qv::agent
