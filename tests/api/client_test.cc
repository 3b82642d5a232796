// The API client against a real local HTTPS backend (a test CA made by the
// test), through real proxies (tinyproxy, microsocks), and the SOCKS5
// client's error paths against a scripted peer.
#include "api/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "api/net.h"
#include "support/backend.h"
#include "support/daemon.h"
#include "support/free_port.h"
#include "support/proxies.h"

namespace qv::api {
namespace {

using testsupport::Answer;
using testsupport::Backend;
using testsupport::RecordedRequest;
using testsupport::TestCA;

using ClientTest = testsupport::BackendTest;

TEST_F(ClientTest, RequestsCarryTheFixedHeadersTokenAndBody) {
  backend->SetScenario([](const RecordedRequest&) {
    return Answer{200, R"({"log-level":"debug","other":"x"})", {}};
  });
  std::map<std::string, std::string> config;
  ASSERT_FALSE(client.Agents.GetConfig(7, "qv-mongo-query", &config));
  EXPECT_EQ(config["log-level"], "debug");
  auto r = Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v2/hosts/7/agents/qv-mongo-query/config");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret-token");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("User-Agent"), "quorvane-api-client/v0.2.4");

  ASSERT_FALSE(client.Agents.SendLog(7, "x", 3, "hello log"));
  r = Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v2/hosts/7/agents/x/log");
  EXPECT_EQ(r.query, "id=3");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.body, "hello log");

  ASSERT_FALSE(client.Agents.SendProfile(7, "x", "cpu", "abc"));
  EXPECT_EQ(Last().body, "\"YWJj\"\n");
  ASSERT_FALSE(client.Agents.SendProfile(7, "x", "cpu", ""));
  EXPECT_EQ(Last().body, "\"\"\n");

  ASSERT_FALSE(client.Queries.BulkCreate({{5, 6, "find", "d"}}));
  r = Last();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/v2/queries");
  EXPECT_EQ(r.body, "[{\"id\":\"5\",\"created\":6,\"type\":\"find\",\"digest\":\"d\"}]\n");

  SampleFilter f;
  f.Query = 9;
  f.Hosts = {1, 2};
  f.NestText = true;
  std::vector<records::QuerySample> samples;
  ASSERT_FALSE(client.Queries.ListSamples(f, &samples));
  EXPECT_EQ(Last().query, "from=0&host=1%2C2&nest=text&query=9&until=0");

  const size_t before = backend->Requests().size();
  std::map<std::string, std::string> creds;
  EXPECT_EQ(client.Hosts.GetCredentials(7, "", &creds).Text(), "empty host type");
  EXPECT_EQ(backend->Requests().size(), before);
}

TEST_F(ClientTest, StatusesRedirectsAndRepliesThatAreNotJson) {
  struct Case {
    Answer answer;
    std::string err;  // empty: success
  } cases[] = {
      {{200, "{}", {}}, ""},
      {{201, "{}", {}}, ""},
      {{204, "", {}}, ""},
      {{404, R"({"a":"from the error reply"})", {}}, "HTTP Status Code: 404 Not Found"},
      {{500, "{}", {}}, "HTTP Status Code: 500 Internal Server Error"},
      {{302, "", {{"Location", "/elsewhere"}}}, "api-client does not follow HTTP redirects"},
      {{200, "this is not json", {}}, ""},
  };
  for (const auto& c : cases) {
    backend->SetScenario([&](const RecordedRequest&) { return c.answer; });
    const size_t before = backend->Requests().size();
    std::map<std::string, std::string> out{{"kept", "yes"}};
    ApiResponse resp;
    Error err = client.Agents.GetCurrentConfig(1, "a", &out, &resp);
    EXPECT_EQ(err.Text(), c.err) << c.answer.status;
    EXPECT_TRUE(resp.arrived);
    EXPECT_EQ(resp.StatusCode, c.answer.status);
    EXPECT_EQ(out["kept"], "yes") << "a reply leaves what it does not name";
    if (c.answer.status == 404) {
      EXPECT_EQ(out["a"], "from the error reply");
    }
    EXPECT_EQ(backend->Requests().size(), before + 1) << "never follows a redirect";
  }
}

TEST_F(ClientTest, MetaHeadersAndPing) {
  backend->SetScenario([](const RecordedRequest&) {
    return Answer{200, "", {{"X-Qv-Meta-Page", "2"}, {"X-Qv-Meta-Page", "3"}, {"X-Other", "1"}}};
  });
  ApiResponse resp;
  ASSERT_FALSE(client.Ping.AuthPing(&resp));
  EXPECT_EQ(resp.Meta(), (std::map<std::string, std::string>{{"Page", "2"}}));
  EXPECT_EQ(Last().method, "HEAD");
  EXPECT_EQ(Last().query, "auth=1");
}

TEST_F(ClientTest, AnswersAreReadUpToTheBound) {
  // An answer just under the bound is read; one over it is an error that
  // names the bound, and nothing of it is applied. The configuration
  // answer's bound is 1 MiB, every other answer's 16 MiB.
  struct Case {
    bool config;
    size_t size;
    const char* bound;  // the error's words, or null
  };
  for (const Case& c : {Case{true, kMaxConfigAnswer, nullptr},
                        Case{true, kMaxConfigAnswer + 1, "answer larger than 1048576 bytes"},
                        Case{false, kMaxResponseBody, nullptr},
                        Case{false, kMaxResponseBody + 1, "answer larger than 16777216 bytes"}}) {
    std::string body = "{\"big\":\"" + std::string(c.size - 10, 'x') + "\"}";  // size bytes
    backend->SetScenario([body](const RecordedRequest&) { return Answer{200, body, {}, {}}; });
    std::map<std::string, std::string> out;
    ApiResponse resp;
    Error err = c.config ? client.Agents.GetConfig(1, "a", &out, &resp)
                         : client.Hosts.GetConfig(1, &out, &resp);
    if (!c.bound) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out["big"].size(), c.size - 10);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.bound), std::string::npos) << err.Text();
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(resp.Body.empty());
    }
  }
}

TEST_F(ClientTest, TransportErrorsNameTheRequest) {
  // A server whose certificate no trusted root signed.
  unsetenv("SSL_CERT_FILE");
  Error err = client.Ping.Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Head \"" + backend->URL() + "/v2/ping\": ", 0), 0u) << err.Text();
  EXPECT_EQ(backend->Requests().size(), 0u);
  // The built-in roots do not include the test CA either.
  LoadCaRootCerts();
  setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
  EXPECT_TRUE(client.Ping.Ping());
  ResetTransport();
  EXPECT_FALSE(client.Ping.Ping());

  client.BaseURI = "https://127.0.0.1:" + std::to_string(testsupport::FreePort());
  err = client.Ping.Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Head \"" + client.BaseURI + "/v2/ping\": "), std::string::npos);
}

// The bytes on the wire, seen by a bare HTTP peer on loopback: a GET with
// its JSON body, and a gzip-compressed stream.
TEST(ClientWire, BodiesAsSent) {
  for (auto [name, expectTail] : {std::pair{"get-config", std::string("\r\n\r\n{}\n")},
                                  std::pair{"send-log", std::string("\x1f\x8b")}}) {
    int port = 0;
    int ls = testsupport::LoopbackSocket(&port, 1);
    std::string request;
    std::thread peer([&] {
      int c = accept(ls, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        const size_t cl = request.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos &&
            request.size() >= end + 4 + std::stoul(request.substr(cl + 16))) {
          break;
        }
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
    ResetTransport();
    Client client("http://127.0.0.1:" + std::to_string(port), "t");
    std::map<std::string, std::string> out;
    Error err = std::string(name) == "get-config" ? client.Agents.GetConfig(1, "a", &out)
                                                  : client.Agents.SendLog(1, "a", 2, "text");
    peer.join();
    close(ls);
    EXPECT_FALSE(err) << err.Text();
    if (std::string(name) == "get-config") {
      EXPECT_EQ(request.rfind("GET /v2/hosts/1/agents/a/config HTTP/1.1\r\n", 0), 0u) << request;
      EXPECT_EQ(request.substr(request.size() - expectTail.size()), expectTail) << request;
    } else {
      EXPECT_NE(request.find("\r\n\r\n" + expectTail), std::string::npos) << "gzip magic";
    }
  }
}

TEST(NetSetup, SchemesRootsAndTheEnvironment) {
  ResetTransport();
  EXPECT_EQ(NetSetup("ftp://proxy:21", false).Text(), "unknown scheme ftp");
  ResetTransport();
  ASSERT_FALSE(NetSetup("socks://u:p@127.0.0.1:1080", false));
  EXPECT_EQ(CurrentTransport().kind, Transport::Kind::kDialer);
  ResetTransport();
  ASSERT_FALSE(NetSetup("http://user:pw@127.0.0.1:3128", true));
  EXPECT_EQ(CurrentTransport().kind, Transport::Kind::kHTTPProxy);
  LoadCaRootCerts();
  EXPECT_EQ(CaRootLoads(), 1);
  EXPECT_GT(CountCertificates(BuiltinRoots()), 100);
  ResetTransport();
  EXPECT_EQ(CurrentTransport().kind, Transport::Kind::kDefault);

  struct Case {
    std::string target, https, http, noProxy, want;
  } cases[] = {
      {"https://api.example.com/v2", "proxy:3128", "", "", "http://proxy:3128"},
      {"https://api.example.com/v2", "", "http://p:1", "", ""},
      {"http://api.example.com/v2", "", "http://p:1", "", "http://p:1"},
      {"https://api.example.com/v2", "http://p:1", "", "example.com", ""},
      {"https://api.example.com/v2", "http://p:1", "", ".example.com", ""},
      {"https://example.com/v2", "http://p:1", "", ".example.com", "http://p:1"},
      {"https://api.example.com/v2", "http://p:1", "", "other.com, *", ""},
      {"https://10.1.2.3/v2", "http://p:1", "", "10.0.0.0/8", ""},
      {"https://api.example.com:8443/v2", "http://p:1", "", "api.example.com:443", "http://p:1"},
      {"https://127.0.0.1:9/v2", "http://p:1", "", "", ""},
      {"https://localhost/v2", "http://p:1", "", "", ""},
  };
  for (const auto& c : cases) {
    setenv("HTTPS_PROXY", c.https.c_str(), 1);
    setenv("HTTP_PROXY", c.http.c_str(), 1);
    setenv("NO_PROXY", c.noProxy.c_str(), 1);
    URL u;
    ASSERT_FALSE(ParseURL(c.target, &u));
    EXPECT_EQ(ProxyFromEnvironment(u), c.want) << c.target << " no_proxy=" << c.noProxy;
  }
  for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) unsetenv(v);
}

// --- through real proxies

TEST_F(ClientTest, ThroughTinyproxyWithAndWithoutCredentials) {
  for (bool withAuth : {false, true}) {
    testsupport::Proxy proxy(testsupport::Proxy::kTinyproxy, withAuth);
    ASSERT_TRUE(proxy.Ready()) << "tinyproxy did not start";
    ResetTransport();
    ASSERT_FALSE(NetSetup(proxy.URL("http", withAuth ? "agent:pa55word" : ""), false));
    const size_t before = backend->Requests().size();
    EXPECT_FALSE(client.Ping.Ping()) << "with credentials: " << withAuth;
    EXPECT_EQ(backend->Requests().size(), before + 1);
    if (withAuth) {
      ResetTransport();
      ASSERT_FALSE(NetSetup(proxy.URL("http", "agent:wrong"), false));
      Error err = client.Ping.Ping();
      EXPECT_NE(err.Text().find("CONNECT tunnel failed"), std::string::npos) << err.Text();
    }
  }
}

// TLS to the proxy itself (https://), trusted through the same roots.
TEST_F(ClientTest, ThroughAnHttpsProxyWithCredentials) {
  const int port = testsupport::FreePort();
  testsupport::Daemon proxy("/usr/bin/python3",
                            {std::string(QV_SOURCE_DIR) + "/tests/support/https_proxy.py",
                             std::to_string(port), ca.serverCert, ca.serverKey},
                            port);
  ASSERT_TRUE(proxy.Ready()) << "the HTTPS proxy did not start";
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ResetTransport();
  ASSERT_FALSE(NetSetup("https://agent:pa55word@" + addr, false));
  const size_t before = backend->Requests().size();
  EXPECT_FALSE(client.Ping.Ping());
  EXPECT_EQ(backend->Requests().size(), before + 1);
  ResetTransport();
  ASSERT_FALSE(NetSetup("https://agent:wrong@" + addr, false));
  Error err = client.Ping.Ping();
  EXPECT_NE(err.Text().find("CONNECT tunnel failed"), std::string::npos) << err.Text();
}

TEST_F(ClientTest, ThroughMicrosocksWithAndWithoutCredentials) {
  for (bool withAuth : {false, true}) {
    testsupport::Proxy proxy(testsupport::Proxy::kMicrosocks, withAuth);
    ASSERT_TRUE(proxy.Ready()) << "microsocks did not start";
    const int port = proxy.Port();
    for (const char* scheme : {"socks5", "socks"}) {
      ResetTransport();
      ASSERT_FALSE(NetSetup(proxy.URL(scheme, withAuth ? "agent:pa55word" : ""), false));
      // The name is resolved by the proxy, and the server's name is checked
      // inside the tunnel.
      client.BaseURI = "https://localhost:" + std::to_string(backend->Port());
      const size_t before = backend->Requests().size();
      EXPECT_FALSE(client.Ping.Ping()) << scheme << " with credentials: " << withAuth;
      EXPECT_EQ(backend->Requests().size(), before + 1);
    }
    if (withAuth) {
      ResetTransport();
      const std::string addr = "127.0.0.1:" + std::to_string(port);
      ASSERT_FALSE(NetSetup("socks5://agent:wrong@" + addr, false));
      const std::string err = client.Ping.Ping().Text();
      EXPECT_NE(err.find("proxy: SOCKS5 proxy at " + addr + " rejected username/password"),
                std::string::npos)
          << err;
    }
  }
}

// --- the SOCKS5 conversation, scripted

// Accepts one connection, records what the client sends and answers with
// `replies` in turn, each after reading `reads[i]` bytes.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<size_t> reads, std::vector<std::string> replies) {
    fd_ = testsupport::LoopbackSocket(&port_, 1);
    th_ = std::thread([this, reads, replies] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (size_t i = 0; i < reads.size(); ++i) {
        std::string got(reads[i], '\0');
        size_t off = 0;
        while (off < got.size()) {
          ssize_t n = read(c, got.data() + off, got.size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        received_ += got.substr(0, off);
        if (off < got.size()) break;
        if (i < replies.size()) {
          (void)!write(c, replies[i].data(), replies[i].size());
        }
      }
      // Whatever else arrives before the client closes.
      char buf[512];
      ssize_t n;
      while ((n = read(c, buf, sizeof buf)) > 0) received_.append(buf, static_cast<size_t>(n));
      close(c);
    });
  }
  ~ScriptedPeer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (th_.joinable()) th_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Received() {
    if (th_.joinable()) th_.join();
    return received_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::thread th_;
  std::string received_;
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(Socks5, TheConversationAndItsErrors) {
  const std::string okConnect = B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
  const std::string connectTo = B({5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb});
  struct Case {
    const char* name;
    std::optional<Auth> auth;
    std::string target;
    std::vector<size_t> reads;
    std::vector<std::string> replies;
    std::string wantSent;   // what the proxy receives in all
    std::string wantError;  // suffix after "proxy at ADDR", or a full text with '!'
  } cases[] = {
      {"no auth, success",
       std::nullopt,
       "127.0.0.1:443",
       {3, 10},
       {B({5, 0}), okConnect},
       B({5, 1, 0}) + connectTo,
       ""},
      {"user and password",
       Auth{"u", "pw"},
       "127.0.0.1:443",
       {4, 6, 10},
       {B({5, 2}), B({1, 0}), okConnect},
       B({5, 2, 0, 2}) + B({1, 1, 'u', 2, 'p', 'w'}) + connectTo,
       ""},
      {"a 256-byte user name offers no auth",
       Auth{std::string(256, 'u'), "pw"},
       "127.0.0.1:443",
       {3, 10},
       {B({5, 0}), okConnect},
       B({5, 1, 0}) + connectTo,
       ""},
      {"rejected credentials",
       Auth{"u", "pw"},
       "127.0.0.1:443",
       {4, 6},
       {B({5, 2}), B({1, 1})},
       "",
       " rejected username/password"},
      {"unexpected version",
       std::nullopt,
       "127.0.0.1:443",
       {3},
       {B({4, 0})},
       "",
       " has unexpected version 4"},
      {"requires authentication",
       std::nullopt,
       "127.0.0.1:443",
       {3},
       {B({5, 0xff})},
       "",
       " requires authentication"},
      {"connection refused",
       std::nullopt,
       "127.0.0.1:443",
       {3, 10},
       {B({5, 0}), B({5, 5, 0, 1})},
       "",
       " failed to connect: connection refused"},
      {"unknown reply code",
       std::nullopt,
       "127.0.0.1:443",
       {3, 10},
       {B({5, 0}), B({5, 9, 0, 1})},
       "",
       " failed to connect: unknown error"},
      {"unknown bound address type",
       std::nullopt,
       "127.0.0.1:443",
       {3, 10},
       {B({5, 0}), B({5, 0, 0, 7})},
       "",
       "!proxy: got unknown address type 7 from SOCKS5 proxy at "},
      {"domain bound address",
       std::nullopt,
       "127.0.0.1:443",
       {3, 10},
       {B({5, 0}), B({5, 0, 0, 3, 2, 'h', 'i', 0, 80})},
       B({5, 1, 0}) + connectTo,
       ""},
      {"short greeting reply",
       std::nullopt,
       "127.0.0.1:443",
       {3},
       {B({5})},
       "",
       "!proxy: failed to read greeting from SOCKS5 proxy at "},
      {"IPv6 destination",
       std::nullopt,
       "[::1]:443",
       {3, 22},
       {B({5, 0}), okConnect},
       B({5, 1, 0}) + B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}),
       ""},
      {"host name destination",
       std::nullopt,
       "db.example:27017",
       {3, 17},
       {B({5, 0}), okConnect},
       B({5, 1, 0}) + B({5, 1, 0, 3, 10}) + "db.example" + B({0x69, 0x89}),
       ""},
      {"host name too long",
       std::nullopt,
       std::string(256, 'h') + ":443",
       {3},
       {B({5, 0})},
       B({5, 1, 0}),
       "!proxy: destination hostname too long: "},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.reads, c.replies);
    auto d = SOCKS5("tcp", peer.Addr(), c.auth ? &*c.auth : nullptr, Direct());
    Error err;
    int fd = d->Dial("tcp", c.target, &err);
    if (fd >= 0) close(fd);
    const std::string received = peer.Received();
    if (c.wantError.empty()) {
      EXPECT_GE(fd, 0) << c.name << ": " << err.Text();
    } else {
      EXPECT_LT(fd, 0) << c.name;
      if (c.wantError[0] == '!') {
        EXPECT_EQ(err.Text().rfind(c.wantError.substr(1), 0), 0u) << c.name << ": " << err.Text();
      } else {
        EXPECT_EQ(err.Text(), "proxy: SOCKS5 proxy at " + peer.Addr() + c.wantError) << c.name;
      }
    }
    if (!c.wantSent.empty()) {
      EXPECT_EQ(received, c.wantSent) << c.name;
    }
  }
  Error err;
  EXPECT_LT(SOCKS5("tcp", "127.0.0.1:1", nullptr, Direct())->Dial("udp", "h:1", &err), 0);
  EXPECT_EQ(err.Text(), "proxy: no support for SOCKS5 proxy connections of type udp");
  for (auto [target, want] : {std::pair{"h:http", "proxy: failed to parse port number: http"},
                              std::pair{"h:70000", "proxy: port number out of range: 70000"}}) {
    ScriptedPeer peer({3}, {});
    EXPECT_LT(SOCKS5("tcp", peer.Addr(), nullptr, Direct())->Dial("tcp", target, &err), 0);
    EXPECT_EQ(err.Text(), want);
  }
}

}  // namespace
}  // namespace qv::api
