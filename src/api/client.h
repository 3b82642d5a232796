#pragma once
// The backend API client: one HTTPS request per operation, with the fixed
// headers and the bearer token, a JSON body (or a streamed, optionally
// gzip-compressed one), no redirects, a 60-second limit, and the JSON reply
// decoded into the caller's record.
//
// Outcomes of every operation:
//  - success: the returned Error is empty; the reply (2xx) was decoded into
//    the result when the operation has one (a reply that is not JSON leaves
//    the result as it was, without an error).
//  - "HTTP Status Code: <code> <reason>" for a status of 300 or more, with
//    the response filled in (and its JSON decoded into the result, if any);
//    "api-client does not follow HTTP redirects" for a redirect.
//  - a transport error (name lookup, connect, proxy, TLS, time limit) as
//    `<Method> "<url>": <reason>`; no response.
// Nothing is retried here; callers decide.
//
// Thread-safety: one Client is shared by all threads; requests are
// independent (each thread keeps its own connection handle). Headers and
// gzipEnabled are set before the client is shared. The bearer token is
// never written to a log line, and the HTTP library's verbose output is
// never turned on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/records.h"
#include "core/error.h"
#include "core/records.h"

namespace qv::api {

// The API version, after the base address in every request's URL.
inline const char* const ApiVersion = "v2";
// The client library's version, in the user agent.
inline const char* const kClientVersion = "v0.2.4";

// Bounds every request, those under way included, by a moment: at shutdown
// the agent gives the backend a few seconds to take the last digests and
// check-in, and a slow or silent backend cannot hold the exit longer. A
// request still running then ends with the transport error "Callback
// aborted". (Steady-clock time; the bound stays for the life of the process.)
void EndRequestsBy(std::chrono::steady_clock::time_point deadline);

// The largest answer read from the backend (a configuration is a few
// kilobytes); a larger one ends its request with an error naming the bound.
inline constexpr size_t kMaxResponseBody = size_t{16} << 20;
// The largest configuration answer taken.
inline constexpr size_t kMaxConfigAnswer = size_t{1} << 20;

struct ApiResponse {
  bool arrived = false;
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  // Names in canonical form (X-Qv-Meta-Page), in arrival order.
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  // The headers whose name contains "X-Qv-Meta-", keyed by the name
  // without its first "X-Qv-Meta-", with their first value.
  std::map<std::string, std::string> Meta() const;
};

// A request body sent as it is, not as JSON.
struct Stream {
  std::string data;
  std::string contentType;
  bool gzipIt = false;
};

// A JSON text (already encoded), a stream, or nothing.
using Body = std::variant<std::monostate, std::string, Stream>;
using Params = std::map<std::string, std::string>;
using Decoder = std::function<void(const std::string&)>;

inline const char* const kRedirectRefused = "api-client does not follow HTTP redirects";
inline const char* const kEmptyHostType = "empty host type";

class Client;

struct AgentsService {
  Client* client;
  Error List(uint64_t host, std::vector<Agent>* out, ApiResponse* resp = nullptr);
  Error Put(uint64_t host, const std::vector<Agent>& agents, ApiResponse* resp = nullptr);
  Error CheckIn(uint64_t host, const std::string& agent, const AgentStatus& info,
                ApiResponse* resp = nullptr);
  Error ListCommands(uint64_t host, const std::string& agentType, std::vector<Command>* out,
                     ApiResponse* resp = nullptr);
  Error UpdateCommand(uint64_t host, const std::string& agentType, const Command& command,
                      ApiResponse* resp = nullptr);
  Error SetConfig(uint64_t host, const std::string& agent,
                  const std::map<std::string, std::string>& config,
                  std::map<std::string, std::string>* out, ApiResponse* resp = nullptr);
  Error GetConfig(uint64_t hostID, const std::string& agentType,
                  std::map<std::string, std::string>* out, ApiResponse* resp = nullptr);
  Error GetCurrentConfig(uint64_t hostID, const std::string& agentType,
                         std::map<std::string, std::string>* out, ApiResponse* resp = nullptr);
  Error ReportConfig(uint64_t hostID, const std::string& agentType,
                     const std::map<std::string, std::string>& config, ApiResponse* resp = nullptr);
  Error SendLog(uint64_t hostID, const std::string& agentType, uint64_t logID,
                const std::string& text, ApiResponse* resp = nullptr);
  Error SendProfile(uint64_t host, const std::string& agent, const std::string& profile,
                    const std::string& data, ApiResponse* resp = nullptr);
};

struct EventsService {
  Client* client;
  Error Create(const Event& event, ApiResponse* resp = nullptr);
};

struct HostsService {
  Client* client;
  Error List(const std::vector<std::pair<std::string, std::string>>& filters,
             std::vector<Host>* out, ApiResponse* resp = nullptr);
  Error Create(Host* host, ApiResponse* resp = nullptr);
  Error GetConfig(uint64_t hostID, std::map<std::string, std::string>* out,
                  ApiResponse* resp = nullptr);
  Error GetCredentials(uint64_t hostID, const std::string& hostType,
                       std::map<std::string, std::string>* out, ApiResponse* resp = nullptr);
  Error SetCredentials(uint64_t hostID, const std::string& hostType,
                       const std::map<std::string, std::string>& creds,
                       ApiResponse* resp = nullptr);
  // `changes` is a JSON text.
  Error ModifyProperties(uint64_t hostId, const std::string& changes, ApiResponse* resp = nullptr);
  Error ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables,
                        ApiResponse* resp = nullptr);
};

struct MetricsService {
  Client* client;
  Error AddSeries(const std::vector<HostMetrics>& metrics, ApiResponse* resp = nullptr);
};

struct PingService {
  Client* client;
  Error Ping(ApiResponse* resp = nullptr);
  Error AuthPing(ApiResponse* resp = nullptr);
};

struct QueriesService {
  Client* client;
  Error Create(const records::Query& query, ApiResponse* resp = nullptr);
  Error BulkCreate(const std::vector<records::Query>& queries, ApiResponse* resp = nullptr);
  Error AddSamples(const std::vector<records::QuerySample>& samples, ApiResponse* resp = nullptr);
  Error ListSamples(const SampleFilter& f, std::vector<records::QuerySample>* out,
                    ApiResponse* resp = nullptr);
};

class Client {
 public:
  // Requests go to `baseURI` (no trailing slash), with the token.
  Client(std::string baseURI, const std::string& token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The API base address; set before the first request and left alone
  // while requests may be under way.
  std::string BaseURI;
  std::map<std::string, std::string> Headers;
  bool gzipEnabled = true;
  AgentsService Agents{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};

  // What one request may take: the answer's size and the whole exchange's
  // time.
  struct Limits {
    size_t maxBody = kMaxResponseBody;
    long seconds = 60;
  };
  // The single request path: `endpoint` is appended to BaseURI/ApiVersion,
  // then "?" and the parameters (sorted, form-encoded) when there are any.
  Error makeRequest(const std::string& verb, const std::string& endpoint, const Params& params,
                    const Body& body, const Decoder& decode, ApiResponse* resp,
                    const Limits& limits);
  Error makeRequest(const std::string& verb, const std::string& endpoint, const Params& params,
                    const Body& body, const Decoder& decode, ApiResponse* resp) {
    return makeRequest(verb, endpoint, params, body, decode, resp, Limits{});
  }
};

// Query parameters in URL form encoding, keys sorted.
std::string EncodeQuery(const Params& params);

}  // namespace qv::api
