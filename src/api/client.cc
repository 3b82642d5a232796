#include "api/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "api/curl_api.h"
#include "api/net.h"
#include "config/config.h"

namespace qv::api {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { Curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// One handle per thread: requests on a thread reuse its connections.
struct Handle {
  CURL* h = nullptr;
  Handle() {
    GlobalInit();
    h = Curl().easy_init();
  }
  ~Handle() {
    if (h) Curl().easy_cleanup(h);
  }
};

CURL* ThreadHandle() {
  thread_local Handle handle;
  if (handle.h) Curl().easy_reset(handle.h);
  return handle.h;
}

// Header names as the backend's other clients see them: each word's first
// letter upper-case, the rest lower-case.
std::string CanonicalName(std::string_view n) {
  std::string out(n);
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c))
                             : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

const char* ReasonText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

struct Exchange {
  ApiResponse* resp = nullptr;
  // The SOCKS tunnel of this request, when the transport dials.
  Dialer* dialer = nullptr;
  std::string dialAddr;
  Error dialError;
  // The answer grew past maxBody: the transfer was ended here.
  bool tooLarge = false;
  size_t maxBody = kMaxResponseBody;
};

// Nanoseconds of the steady clock after which requests abort; 0: none.
std::atomic<int64_t> endRequestsAt{0};

int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const int64_t end = endRequestsAt.load(std::memory_order_relaxed);
  if (end == 0) return 0;
  return std::chrono::steady_clock::now().time_since_epoch().count() >= end ? 1 : 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a proxy's CONNECT reply or a 100 Continue).
    x->resp->Header.clear();
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    const int code = std::atoi(std::string(rest.substr(0, 3)).c_str());
    std::string_view reason = rest.size() > 4 ? rest.substr(4) : "";
    x->resp->StatusCode = code;
    x->resp->Status = fmt::format("{} {}", code, reason.empty() ? ReasonText(code) : reason);
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    x->resp->Header.emplace_back(CanonicalName(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->resp->Body.size() + size * n > x->maxBody) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  x->resp->Body.append(data, size * n);
  return size * n;
}

curl_socket_t OpenTunnel(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !x->dialer) {
    return socket(addr->family, addr->socktype, addr->protocol);
  }
  int fd = x->dialer->Dial("tcp", x->dialAddr, &x->dialError);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int AlreadyConnected(void* user, curl_socket_t, curlsocktype purpose) {
  auto* x = static_cast<Exchange*>(user);
  return x->dialer && purpose == CURLSOCKTYPE_IPCXN ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                    : CURL_SOCKOPT_OK;
}

bool Gzip(const std::string& in, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  out->resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string MethodWord(const std::string& verb) {
  std::string w;
  for (size_t i = 0; i < verb.size(); ++i) {
    w += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(verb[i]))
                                  : std::tolower(static_cast<unsigned char>(verb[i])));
  }
  return w;
}

// The request with its JSON-encoded record as body: an encoding error is
// returned before anything is sent.
template <typename T>
Error JsonRequest(Client* c, const std::string& verb, const std::string& endpoint, const T& record,
                  const Decoder& decode, ApiResponse* resp, const Params& params = {}) {
  JsonWriter w;
  ToJson(w, record);
  if (w.Err()) return w.Err();
  return c->makeRequest(verb, endpoint, params, Body(std::in_place_index<1>, w.Text() + "\n"),
                        decode, resp);
}

Error MapRequest(Client* c, const std::string& verb, const std::string& endpoint,
                 const std::map<std::string, std::string>& m, const Decoder& decode,
                 ApiResponse* resp) {
  JsonWriter w;
  w.StringMap(m);
  return c->makeRequest(verb, endpoint, {}, Body(std::in_place_index<1>, w.Text() + "\n"), decode,
                        resp);
}

const Body kEmptyObject(std::in_place_index<1>, "{}\n");

Decoder Into(std::map<std::string, std::string>* out) {
  return [out](const std::string& text) {
    if (out) FromJson(text, out);
  };
}

}  // namespace

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Qv-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : Header) {
    const size_t at = name.find(kMeta);
    if (at == std::string::npos) continue;
    std::string key = name;
    key.erase(at, kMeta.size());
    out.emplace(key, value);  // the first value wins
  }
  return out;
}

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Client::Client(std::string baseURI, const std::string& token) : BaseURI(std::move(baseURI)) {
  // libcurl is loaded and set up by the first request (a thread's handle).
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", fmt::format("quorvane-api-client/{}", kClientVersion)},
  };
}

Error Client::makeRequest(const std::string& verb, const std::string& endpoint,
                          const Params& params, const Body& body, const Decoder& decode,
                          ApiResponse* respOut, const Limits& limits) {
  std::string contentType = "application/json", contentEncoding;
  std::string payload;
  bool hasBody = false;
  if (const auto* s = std::get_if<Stream>(&body)) {
    contentType = s->contentType;
    hasBody = true;
    if (gzipEnabled && s->gzipIt) {
      contentEncoding = "gzip";
      if (!Gzip(s->data, &payload)) return Error("gzip: compression failed");
    } else {
      payload = s->data;
    }
  } else if (const auto* j = std::get_if<std::string>(&body)) {
    payload = *j;
    hasBody = true;
  }
  const std::string query = params.empty() ? "" : "?" + EncodeQuery(params);
  const std::string url = fmt::format("{}/{}{}{}", BaseURI, ApiVersion, endpoint, query);
  URL target;
  if (Error e = ParseURL(url, &target)) return e;
  if (target.scheme != "http" && target.scheme != "https") {
    return Error(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", MethodWord(verb),
                             MaskURLPassword(url), target.scheme));
  }

  ApiResponse local;
  ApiResponse& resp = respOut ? *respOut : local;
  resp = ApiResponse{};
  Exchange x;
  x.resp = &resp;
  x.maxBody = limits.maxBody;

  CURL* h = ThreadHandle();
  if (!h) {
    const std::string& why = CurlLoadError();
    return Error(fmt::format("{} \"{}\": no HTTP client: {}", MethodWord(verb),
                             MaskURLPassword(url), why.empty() ? "curl_easy_init failed" : why));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(h, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(h, CURLOPT_TIMEOUT, limits.seconds);
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  Curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(h, CURLOPT_HEADERDATA, &x);
  Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(h, CURLOPT_WRITEDATA, &x);
  Curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const Transport& t = CurrentTransport();
  switch (t.kind) {
    case Transport::Kind::kDefault: {
      const std::string proxy = ProxyFromEnvironment(target);
      Curl().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
      Curl().easy_setopt(h, CURLOPT_NOPROXY, "");
      Curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
      Curl().easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      Curl().easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
      Curl().easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
      break;
    }
    case Transport::Kind::kHTTPProxy:
      Curl().easy_setopt(h, CURLOPT_PROXY, t.proxyURL.c_str());
      Curl().easy_setopt(h, CURLOPT_NOPROXY, "");
      break;
    case Transport::Kind::kDialer:
      Curl().easy_setopt(h, CURLOPT_PROXY, "");
      x.dialer = t.dialer.get();
      break;
  }
  curl_slist* resolve = nullptr;
  if (x.dialer) {
    std::string port =
        target.port.empty() ? (target.scheme == "https" ? "443" : "80") : target.port;
    URL hp = target;
    hp.port = port;
    x.dialAddr = hp.HostPort();
    Curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenTunnel);
    Curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
    Curl().easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
    Curl().easy_setopt(h, CURLOPT_SOCKOPTDATA, &x);
    if (!IsIPLiteral(target.host)) {
      // The proxy resolves the name; the library must not look it up here.
      resolve =
          Curl().slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", target.host, port).c_str());
      Curl().easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }
  }
  curl_blob roots{};
  if (t.roots) {
    roots.data = const_cast<char*>(t.roots->data());
    roots.len = t.roots->size();
    roots.flags = CURL_BLOB_NOCOPY;
    Curl().easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    Curl().easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  } else {
    // The system's store, with the standard variables that move it.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
      Curl().easy_setopt(h, CURLOPT_CAINFO, f);
      Curl().easy_setopt(h, CURLOPT_PROXY_CAINFO, f);
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
      Curl().easy_setopt(h, CURLOPT_CAPATH, d);
      Curl().easy_setopt(h, CURLOPT_PROXY_CAPATH, d);
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : Headers) headers = Curl().slist_append(headers, (k + ": " + v).c_str());
  headers = Curl().slist_append(headers, ("Content-Type: " + contentType).c_str());
  if (!contentEncoding.empty()) {
    headers = Curl().slist_append(headers, ("Content-Encoding: " + contentEncoding).c_str());
  }
  headers = Curl().slist_append(headers, "Expect:");
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (verb == "HEAD") {
    Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET" && !hasBody) {
    Curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }

  const CURLcode rc = Curl().easy_perform(h);
  Curl().slist_free_all(headers);
  Curl().slist_free_all(resolve);
  if (rc != CURLE_OK && x.tooLarge) {
    resp = ApiResponse{};
    return Error(fmt::format("{} \"{}\": answer larger than {} bytes", MethodWord(verb),
                             MaskURLPassword(url), limits.maxBody));
  }
  if (rc != CURLE_OK) {
    std::string why = x.dialError ? x.dialError.Text()
                      : errbuf[0] ? std::string(errbuf)
                                  : std::string(Curl().easy_strerror(rc));
    resp = ApiResponse{};
    return Error(fmt::format("{} \"{}\": {}", MethodWord(verb), MaskURLPassword(url), why));
  }
  resp.arrived = true;
  const int code = resp.StatusCode;
  bool redirect = false;
  if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
    for (const auto& [k, v] : resp.Header) redirect = redirect || k == "Location";
  }
  if (redirect) return Error(kRedirectRefused);
  if (decode) decode(resp.Body);
  if (code > 299) return Error("HTTP Status Code: " + resp.Status);
  return {};
}

// --- agents

Error AgentsService::List(uint64_t host, std::vector<Agent>* out, ApiResponse* resp) {
  return client->makeRequest(
      "GET", fmt::format("/hosts/{}/agents", host), {}, {},
      [out](const std::string& t) { FromJsonData(t, out); }, resp);
}

Error AgentsService::Put(uint64_t host, const std::vector<Agent>& agents, ApiResponse* resp) {
  return JsonRequest(
      client, "PUT", fmt::format("/hosts/{}/agents", host), agents, [](const std::string&) {},
      resp);
}

Error AgentsService::CheckIn(uint64_t host, const std::string& agent, const AgentStatus& info,
                             ApiResponse* resp) {
  return JsonRequest(client, "POST", fmt::format("/hosts/{}/agents/{}/checkin", host, agent), info,
                     nullptr, resp);
}

Error AgentsService::ListCommands(uint64_t host, const std::string& agentType,
                                  std::vector<Command>* out, ApiResponse* resp) {
  return client->makeRequest(
      "GET", fmt::format("/hosts/{}/agents/{}/commands", host, agentType), {}, {},
      [out](const std::string& t) { FromJsonData(t, out); }, resp);
}

Error AgentsService::UpdateCommand(uint64_t host, const std::string& agentType,
                                   const Command& command, ApiResponse* resp) {
  return JsonRequest(client, "PUT",
                     fmt::format("/hosts/{}/agents/{}/commands/{}", host, agentType, command.Id),
                     command, nullptr, resp);
}

Error AgentsService::SetConfig(uint64_t host, const std::string& agent,
                               const std::map<std::string, std::string>& config,
                               std::map<std::string, std::string>* out, ApiResponse* resp) {
  return MapRequest(client, "PUT", fmt::format("/hosts/{}/agents/{}/config", host, agent), config,
                    Into(out), resp);
}

Error AgentsService::GetConfig(uint64_t hostID, const std::string& agentType,
                               std::map<std::string, std::string>* out, ApiResponse* resp) {
  // At start-up, before the capture: a backend that does not answer holds
  // it back five seconds at most, and its answer is one small document.
  std::string why;
  auto decode = [out, &why](const std::string& text) {
    size_t at = 0;
    if (config::JsonNestedTooDeep(text, &at)) {
      why = fmt::format("the answer nests too deep (at byte {})", at);
    } else if (!FromJson(text, out)) {
      why = "the answer is not a JSON object";
    }
  };
  Error err =
      client->makeRequest("GET", fmt::format("/hosts/{}/agents/{}/config", hostID, agentType), {},
                          kEmptyObject, decode, resp, Client::Limits{kMaxConfigAnswer, 5});
  if (!err && !why.empty()) {
    out->clear();
    return Error(why);
  }
  return err;
}

Error AgentsService::GetCurrentConfig(uint64_t hostID, const std::string& agentType,
                                      std::map<std::string, std::string>* out, ApiResponse* resp) {
  return client->makeRequest("GET",
                             fmt::format("/hosts/{}/agents/{}/config/current", hostID, agentType),
                             {}, kEmptyObject, Into(out), resp);
}

Error AgentsService::ReportConfig(uint64_t hostID, const std::string& agentType,
                                  const std::map<std::string, std::string>& config,
                                  ApiResponse* resp) {
  return MapRequest(
      client, "PUT", fmt::format("/hosts/{}/agents/{}/config/current", hostID, agentType), config,
      [](const std::string&) {}, resp);
}

Error AgentsService::SendLog(uint64_t hostID, const std::string& agentType, uint64_t logID,
                             const std::string& text, ApiResponse* resp) {
  return client->makeRequest("POST",
                             fmt::format("/hosts/{}/agents/{}/log?id={}", hostID, agentType, logID),
                             {}, Body(Stream{text, "text/plain", true}), nullptr, resp);
}

Error AgentsService::SendProfile(uint64_t host, const std::string& agent,
                                 const std::string& profile, const std::string& data,
                                 ApiResponse* resp) {
  JsonWriter w;
  w.Base64(data);
  return client->makeRequest("POST",
                             fmt::format("/hosts/{}/agents/{}/profiles/{}", host, agent, profile),
                             {}, Body(std::in_place_index<1>, w.Text() + "\n"), nullptr, resp);
}

// --- events

Error EventsService::Create(const Event& event, ApiResponse* resp) {
  return JsonRequest(client, "POST", "/events", event, nullptr, resp);
}

// --- hosts

Error HostsService::List(const std::vector<std::pair<std::string, std::string>>& filters,
                         std::vector<Host>* out, ApiResponse* resp) {
  Params params;
  for (const auto& [k, v] : filters) params[k] = v;
  return client->makeRequest(
      "GET", "/hosts", params, kEmptyObject, [out](const std::string& t) { FromJsonData(t, out); },
      resp);
}

Error HostsService::Create(Host* host, ApiResponse* resp) {
  return JsonRequest(
      client, "POST", "/hosts", *host, [host](const std::string& t) { FromJson(t, host); }, resp);
}

Error HostsService::GetConfig(uint64_t hostID, std::map<std::string, std::string>* out,
                              ApiResponse* resp) {
  return client->makeRequest("GET", fmt::format("/hosts/{}/config", hostID), {}, {}, Into(out),
                             resp);
}

Error HostsService::GetCredentials(uint64_t hostID, const std::string& hostType,
                                   std::map<std::string, std::string>* out, ApiResponse* resp) {
  if (hostType.empty()) return Error(kEmptyHostType);
  return client->makeRequest("GET", fmt::format("/hosts/{}/credentials?type={}", hostID, hostType),
                             {}, kEmptyObject, Into(out), resp);
}

Error HostsService::SetCredentials(uint64_t hostID, const std::string& hostType,
                                   const std::map<std::string, std::string>& creds,
                                   ApiResponse* resp) {
  if (hostType.empty()) return Error(kEmptyHostType);
  return MapRequest(client, "PUT", fmt::format("/hosts/{}/credentials?type={}", hostID, hostType),
                    creds, nullptr, resp);
}

Error HostsService::ModifyProperties(uint64_t hostId, const std::string& changes,
                                     ApiResponse* resp) {
  return client->makeRequest("PUT", fmt::format("/hosts/{}", hostId), {},
                             Body(std::in_place_index<1>, changes + "\n"), nullptr, resp);
}

Error HostsService::ReportVariables(uint64_t host,
                                    const std::map<std::string, std::string>& variables,
                                    ApiResponse* resp) {
  return MapRequest(client, "PUT", fmt::format("/hosts/{}/variables", host), variables, nullptr,
                    resp);
}

// --- metrics, ping

Error MetricsService::AddSeries(const std::vector<HostMetrics>& metrics, ApiResponse* resp) {
  return JsonRequest(client, "POST", "/metrics/series", metrics, nullptr, resp);
}

Error PingService::Ping(ApiResponse* resp) {
  return client->makeRequest("HEAD", "/ping", {}, {}, nullptr, resp);
}

Error PingService::AuthPing(ApiResponse* resp) {
  return client->makeRequest("HEAD", "/ping?auth=1", {}, {}, nullptr, resp);
}

// --- queries

Error QueriesService::Create(const records::Query& query, ApiResponse* resp) {
  return JsonRequest(client, "POST", "/queries", query, nullptr, resp);
}

Error QueriesService::BulkCreate(const std::vector<records::Query>& queries, ApiResponse* resp) {
  return JsonRequest(client, "PUT", "/queries", queries, nullptr, resp);
}

Error QueriesService::AddSamples(const std::vector<records::QuerySample>& samples,
                                 ApiResponse* resp) {
  return JsonRequest(client, "POST", "/queries/samples", samples, nullptr, resp);
}

Error QueriesService::ListSamples(const SampleFilter& f, std::vector<records::QuerySample>* out,
                                  ApiResponse* resp) {
  Params p;
  p["query"] = std::to_string(f.Query);
  std::string hosts;
  for (size_t i = 0; i < f.Hosts.size(); ++i) {
    if (i) hosts += ',';
    hosts += std::to_string(f.Hosts[i]);
  }
  p["host"] = hosts;
  p["from"] = std::to_string(f.From);
  p["until"] = std::to_string(f.Until);
  if (f.NestText) p["nest"] = "text";
  if (f.Limit > 0) p["limit"] = std::to_string(f.Limit);
  return client->makeRequest(
      "GET", "/queries/samples", p, {}, [out](const std::string& t) { FromJson(t, out); }, resp);
}

void EndRequestsBy(std::chrono::steady_clock::time_point deadline) {
  endRequestsAt.store(std::max<int64_t>(1, deadline.time_since_epoch().count()),
                      std::memory_order_relaxed);
}

}  // namespace qv::api
