#pragma once
// The real proxies the tests go through, on free loopback ports: tinyproxy
// (HTTP CONNECT) and microsocks (SOCKS5), with or without the credentials
// agent:pa55word. Stopped when the object goes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/free_port.h"

namespace qv::testsupport {

class Proxy {
 public:
  enum Kind { kTinyproxy, kMicrosocks };
  Proxy(Kind kind, bool withAuth) : port_(FreePort()) {
    if (kind == kTinyproxy) {
      std::string conf = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                         "LogLevel Critical\n";
      if (getuid() == 0) conf += "User nobody\nGroup nogroup\n";
      if (withAuth) conf += "BasicAuth agent pa55word\n";
      char tmpl[] = "/tmp/qv-proxy-XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) {
        ssize_t n = write(fd, conf.data(), conf.size());
        (void)n;
        close(fd);
        conf_ = tmpl;
      }
      daemon_ = std::make_unique<Daemon>("tinyproxy", std::vector<std::string>{"-d", "-c", conf_}, port_);
    } else {
      std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port_)};
      if (withAuth) args.insert(args.end(), {"-u", "agent", "-P", "pa55word"});
      daemon_ = std::make_unique<Daemon>("microsocks", args, port_);
    }
  }
  ~Proxy() {
    daemon_.reset();
    if (!conf_.empty()) std::remove(conf_.c_str());
  }
  bool Ready() const { return daemon_ && daemon_->Ready(); }
  int Port() const { return port_; }
  // The proxy's URL with `scheme`, and the credentials when given.
  std::string URL(const std::string& scheme, const std::string& cred = "") const {
    return scheme + "://" + (cred.empty() ? "" : cred + "@") + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  int port_;
  std::string conf_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace qv::testsupport
