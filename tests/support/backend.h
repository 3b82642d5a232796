#pragma once
// A local HTTPS backend for the tests: a test CA made on the spot with the
// openssl tool, a server certificate it signs for 127.0.0.1 and localhost,
// and an HTTPS server on a free loopback port that records every request
// and answers as the test's scenario says.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/net.h"

namespace qv::testsupport {

// A CA and a server certificate in a fresh directory (removed at the end).
struct TestCA {
  std::filesystem::path dir;
  std::string caCert, serverCert, serverKey;

  TestCA() {
    char tmpl[] = "/tmp/qv-ca-XXXXXX";
    dir = mkdtemp(tmpl);
    caCert = (dir / "ca.pem").string();
    serverCert = (dir / "server.pem").string();
    serverKey = (dir / "server.key").string();
    const std::string d = dir.string();
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=qv test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext 2>/dev/null";
    ok = std::system(("bash -c \"" + Escape(script) + "\"").c_str()) == 0;
  }
  ~TestCA() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok = false;

 private:
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
};

struct RecordedRequest {
  std::string method, path, query;  // query without "?"
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;                                 // gunzipped when gzip-encoded
  std::string rawBody;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

struct Answer {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
};

inline std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

class Backend {
 public:
  using Scenario = std::function<Answer(const RecordedRequest&)>;

  // HTTPS with the CA's server certificate, or plain HTTP when ca is null.
  explicit Backend(const TestCA* ca, Scenario scenario = nullptr)
      : scenario_(std::move(scenario)) {
    if (ca) {
      server_ = std::make_unique<httplib::SSLServer>(ca->serverCert.c_str(), ca->serverKey.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      const size_t q = req.target.find('?');
      if (q != std::string::npos) r.query = req.target.substr(q + 1);
      for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
      r.rawBody = req.body;
      // The server library inflates a gzip body itself.
      r.body = req.body;
      if (r.Header("Content-Encoding") == "gzip" && req.body.rfind("\x1f\x8b", 0) == 0) {
        r.body = Gunzip(req.body);
      }
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (scenario_) a = scenario_(r);
        requests_.push_back(r);
      }
      cv_.notify_all();
      if (a.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, a.delay, [&] { return stopping_; });
      }
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      if (!a.body.empty()) res.set_content(a.body, "application/json");
    };
    // One request per connection: the server library does not read the
    // body of a GET, which would otherwise be taken for the next request.
    server_->set_keep_alive_max_count(1);
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Bound already: connections wait in the backlog until it listens.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Backend() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  int Port() const { return port_; }
  std::string URL(bool tls = true) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  void SetScenario(Scenario s) {
    std::lock_guard<std::mutex> lock(mu_);
    scenario_ = std::move(s);
  }
  std::vector<RecordedRequest> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits until a recorded request satisfies `pred` (true) or the time is up.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(requests_); });
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  Scenario scenario_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A test with a fresh local HTTPS backend whose CA the process trusts
// (SSL_CERT_FILE), no proxy variables, the default transport, and the API
// base address pointing at the backend.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok) << "openssl could not make the test CA";
    setenv("SSL_CERT_FILE", ca.caCert.c_str(), 1);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy"}) {
      unsetenv(v);
    }
    api::ResetTransport();
    backend = std::make_unique<Backend>(&ca);
    client.BaseURI = backend->URL();
  }
  void TearDown() override {
    backend.reset();
    unsetenv("SSL_CERT_FILE");
    api::ResetTransport();
  }
  // The requests to one path, in order.
  std::vector<RecordedRequest> Named(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : backend->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  RecordedRequest Last() {
    auto r = backend->Requests();
    return r.empty() ? RecordedRequest{} : r.back();
  }

  TestCA ca;
  std::unique_ptr<Backend> backend;
  api::Client client{"", "s3cret-token"};
};

}  // namespace qv::testsupport
