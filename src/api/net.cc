#include "api/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/text.h"

extern "C" {
extern const char qv_ca_roots_pem[];
extern const unsigned long qv_ca_roots_pem_size;
}

namespace qv::api {

namespace {

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& in, std::string* out, std::string* bad) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size() || Unhex(in[i + 1]) < 0 || Unhex(in[i + 2]) < 0) {
      *bad = in.substr(i, std::min<size_t>(3, in.size() - i));
      return false;
    }
    *out += static_cast<char>(Unhex(in[i + 1]) * 16 + Unhex(in[i + 2]));
    i += 2;
  }
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string URL::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

Error ParseURL(const std::string& text, URL* out) {
  auto fail = [&](const std::string& why) {
    return Error(fmt::format("parse \"{}\": {}", MaskURLPassword(text), why));
  };
  *out = URL{};
  size_t i = 0;
  while (i < text.size() && SchemeChar(text[i], i == 0)) ++i;
  std::string rest;
  if (i > 0 && i < text.size() && text[i] == ':') {
    out->scheme = Lower(text.substr(0, i));
    rest = text.substr(i + 1);
  } else {
    if (!text.empty() && text[0] == ':') return fail("missing protocol scheme");
    const size_t seg = text.find('/');
    if (text.substr(0, seg).find(':') != std::string::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
    out->path = text;
    return {};
  }
  if (rest.compare(0, 2, "//") != 0) {
    out->path = rest;  // opaque
    return {};
  }
  rest = rest.substr(2);
  const size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  out->path = end == std::string::npos ? "" : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    std::string bad;
    out->hasUser = true;
    if (!Unescape(info.substr(0, colon), &out->user, &bad)) {
      return fail(fmt::format("invalid URL escape \"{}\"", bad));
    }
    if (colon != std::string::npos) {
      out->hasPassword = true;
      if (!Unescape(info.substr(colon + 1), &out->password, &bad)) {
        return fail(fmt::format("invalid URL escape \"{}\"", bad));
      }
    }
  }
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return fail("missing ']' in host");
    out->host = authority.substr(1, close - 1);
    portText = authority.substr(close + 1);
    if (!portText.empty() && portText[0] != ':') {
      return fail(fmt::format("invalid port \"{}\" after host", portText));
    }
  } else {
    const size_t colon = authority.rfind(':');
    out->host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon);
  }
  if (!portText.empty()) {
    for (size_t k = 1; k < portText.size(); ++k) {
      if (portText[k] < '0' || portText[k] > '9') {
        return fail(fmt::format("invalid port \"{}\" after host", portText));
      }
    }
    out->port = portText.substr(1);
  }
  return {};
}

namespace {

// Splits host:port ([v6]:port); Go's wording for the errors.
Error SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  auto fail = [&](const char* why) { return Error(fmt::format("address {}: {}", addr, why)); };
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return fail("missing port in address");
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return {};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (addr.find(':') != colon) return fail("too many colons in address");
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  return {};
}

// Connects with a deadline; -1 and the error text on failure.
int ConnectTo(const std::string& addr, int timeoutMs, Error* err) {
  std::string host, port;
  if (Error e = SplitHostPort(addr, &host, &port)) {
    *err = Error("dial tcp: " + e.Text());
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *err = Error(fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(rc)));
    return -1;
  }
  std::string last = "no addresses";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, timeoutMs);
      if (rc == 1) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        errno = soErr;
        rc = soErr == 0 ? 0 : -1;
      } else {
        errno = rc == 0 ? ETIMEDOUT : errno;
        rc = -1;
      }
    }
    if (rc == 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      freeaddrinfo(res);
      return fd;
    }
    char ip[INET6_ADDRSTRLEN] = "?";
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    }
    const std::string where = ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", ip, port)
                                                        : fmt::format("{}:{}", ip, port);
    last = fmt::format("dial tcp {}: connect: {}", where, std::strerror(errno));
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  *err = Error(last);
  return -1;
}

class DirectDialer : public Dialer {
 public:
  int Dial(const std::string&, const std::string& addr, Error* err) override {
    return ConnectTo(addr, -1, err);
  }
};

// The proxy conversation is bounded by the request's own time limit: a
// proxy that stops answering must not hold the request thread for good.
constexpr int kHandshakeSeconds = 60;

Error WriteAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("write: {}", std::strerror(errno == EAGAIN ? ETIMEDOUT : errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error ReadFull(int fd, uint8_t* b, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = recv(fd, b + off, len - off, 0);
    if (n == 0) return off == 0 ? Error(Errc::kEndOfStream, "EOF") : Error("unexpected EOF");
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read: {}", std::strerror(errno == EAGAIN ? ETIMEDOUT : errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

const char* const kSocks5Errors[] = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

class Socks5Dialer : public Dialer {
 public:
  Socks5Dialer(std::string network, std::string addr, const Auth* auth,
               std::shared_ptr<Dialer> forward)
      : network_(std::move(network)), addr_(std::move(addr)), forward_(std::move(forward)) {
    if (auth) {
      user_ = auth->User;
      password_ = auth->Password;
    }
  }

  int Dial(const std::string& network, const std::string& addr, Error* err) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      *err = Error("proxy: no support for SOCKS5 proxy connections of type " + network);
      return -1;
    }
    int fd = forward_->Dial(network_, addr_, err);
    if (fd < 0) return -1;
    timeval tv{kHandshakeSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (Error e = Handshake(fd, addr)) {
      close(fd);
      *err = e;
      return -1;
    }
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
  }

 private:
  Error Handshake(int fd, const std::string& addr) {
    std::string host, portText;
    if (Error e = SplitHostPort(addr, &host, &portText)) return e;
    long port = 0;
    bool digits = !portText.empty();
    for (char c : portText) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      port = std::min<long>(port * 10 + (c - '0'), 1000000);
    }
    if (!digits) return Error("proxy: failed to parse port number: " + portText);
    if (port < 1 || port > 0xffff) return Error("proxy: port number out of range: " + portText);

    const std::string at = " proxy at " + addr_;
    std::vector<uint8_t> buf;
    buf.reserve(6 + host.size());
    buf.push_back(5);
    if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
      buf.insert(buf.end(), {2, 0, 2});
    } else {
      buf.insert(buf.end(), {1, 0});
    }
    if (Error e = WriteAll(fd, buf)) {
      return Error("proxy: failed to write greeting to SOCKS5" + at + ": " + e.Text());
    }
    uint8_t two[2];
    if (Error e = ReadFull(fd, two, 2)) {
      return Error("proxy: failed to read greeting from SOCKS5" + at + ": " + e.Text());
    }
    if (two[0] != 5) {
      return Error(fmt::format("proxy: SOCKS5{} has unexpected version {}", at, two[0]));
    }
    if (two[1] == 0xff) return Error("proxy: SOCKS5" + at + " requires authentication");
    if (two[1] == 2) {
      buf.clear();
      buf.push_back(1);
      buf.push_back(static_cast<uint8_t>(user_.size()));
      buf.insert(buf.end(), user_.begin(), user_.end());
      buf.push_back(static_cast<uint8_t>(password_.size()));
      buf.insert(buf.end(), password_.begin(), password_.end());
      if (Error e = WriteAll(fd, buf)) {
        return Error("proxy: failed to write authentication request to SOCKS5" + at + ": " +
                     e.Text());
      }
      if (Error e = ReadFull(fd, two, 2)) {
        return Error("proxy: failed to read authentication reply from SOCKS5" + at + ": " +
                     e.Text());
      }
      if (two[1] != 0) return Error("proxy: SOCKS5" + at + " rejected username/password");
    }

    buf.clear();
    buf.insert(buf.end(), {5, 1, 0});
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      buf.push_back(1);
      const auto* p = reinterpret_cast<const uint8_t*>(&v4);
      buf.insert(buf.end(), p, p + 4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
      buf.push_back(4);
      const auto* p = reinterpret_cast<const uint8_t*>(&v6);
      buf.insert(buf.end(), p, p + 16);
    } else {
      if (host.size() > 255) return Error("proxy: destination hostname too long: " + host);
      buf.push_back(3);
      buf.push_back(static_cast<uint8_t>(host.size()));
      buf.insert(buf.end(), host.begin(), host.end());
    }
    buf.push_back(static_cast<uint8_t>(port >> 8));
    buf.push_back(static_cast<uint8_t>(port));
    if (Error e = WriteAll(fd, buf)) {
      return Error("proxy: failed to write connect request to SOCKS5" + at + ": " + e.Text());
    }
    uint8_t head[4];
    if (Error e = ReadFull(fd, head, 4)) {
      return Error("proxy: failed to read connect reply from SOCKS5" + at + ": " + e.Text());
    }
    std::string failure = "unknown error";
    if (head[1] < 9) failure = kSocks5Errors[head[1]];
    if (!failure.empty()) {
      return Error("proxy: SOCKS5" + at + " failed to connect: " + failure);
    }
    size_t skip = 0;
    switch (head[3]) {
      case 1:
        skip = 4;
        break;
      case 4:
        skip = 16;
        break;
      case 3: {
        uint8_t len;
        if (Error e = ReadFull(fd, &len, 1)) {
          return Error("proxy: failed to read domain length from SOCKS5" + at + ": " + e.Text());
        }
        skip = len;
        break;
      }
      default:
        return Error(fmt::format("proxy: got unknown address type {} from SOCKS5{}", head[3], at));
    }
    std::vector<uint8_t> bound(skip + 2);
    if (skip > 0) {
      if (Error e = ReadFull(fd, bound.data(), skip)) {
        return Error("proxy: failed to read address from SOCKS5" + at + ": " + e.Text());
      }
    }
    if (Error e = ReadFull(fd, bound.data() + skip, 2)) {
      return Error("proxy: failed to read port from SOCKS5" + at + ": " + e.Text());
    }
    return {};
  }

  std::string network_, addr_, user_, password_;
  std::shared_ptr<Dialer> forward_;
};

std::mutex rootMutex;
bool certsLoaded = false;
int rootLoads = 0;

Transport& MutableTransport() {
  static Transport t;
  return t;
}

}  // namespace

std::shared_ptr<Dialer> Direct() {
  static auto d = std::make_shared<DirectDialer>();
  return d;
}

std::shared_ptr<Dialer> SOCKS5(const std::string& network, const std::string& addr,
                               const Auth* auth, std::shared_ptr<Dialer> forward) {
  return std::make_shared<Socks5Dialer>(network, addr, auth, std::move(forward));
}

Error FromURL(const URL& u, std::shared_ptr<Dialer> forward, std::shared_ptr<Dialer>* out) {
  std::optional<Auth> auth;
  if (u.hasUser) auth = Auth{u.user, u.hasPassword ? u.password : ""};
  if (u.scheme == "socks5") {
    *out = SOCKS5("tcp", u.HostPort(), auth ? &*auth : nullptr, std::move(forward));
    return {};
  }
  return Error("proxy: unknown scheme: " + u.scheme);
}

Error NetSetup(const std::string& someProxy, bool overrideCerts) {
  if (!someProxy.empty()) {
    URL u;
    if (Error e = ParseURL(someProxy, &u)) return e;
    Transport& t = MutableTransport();
    if (u.scheme == "http" || u.scheme == "https") {
      t.kind = Transport::Kind::kHTTPProxy;
      t.proxyURL = someProxy;
    } else if (u.scheme == "socks" || u.scheme == "socks5") {
      u.scheme = "socks5";
      std::shared_ptr<Dialer> d;
      if (Error e = FromURL(u, Direct(), &d)) return e;
      t.kind = Transport::Kind::kDialer;
      t.dialer = std::move(d);
    } else {
      return Error("unknown scheme " + u.scheme);
    }
  }
  if (overrideCerts) LoadCaRootCerts();
  return {};
}

const Transport& CurrentTransport() { return MutableTransport(); }

void ResetTransport() {
  std::lock_guard<std::mutex> lock(rootMutex);
  MutableTransport() = Transport{};
  certsLoaded = false;
  rootLoads = 0;
}

const std::string& BuiltinRoots() {
  static const std::string pem(qv_ca_roots_pem, qv_ca_roots_pem_size);
  return pem;
}

int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

void LoadCaRootCerts() {
  std::lock_guard<std::mutex> lock(rootMutex);
  if (certsLoaded) return;
  certsLoaded = true;
  if (CountCertificates(BuiltinRoots()) == 0) throw std::logic_error("invalid PEM");
  MutableTransport().roots = &BuiltinRoots();
  ++rootLoads;
}

int CaRootLoads() {
  std::lock_guard<std::mutex> lock(rootMutex);
  return rootLoads;
}

namespace {

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string MaskURLPassword(const std::string& uri) {
  auto scheme = uri.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string::npos) end = uri.size();
  auto at = uri.rfind('@', end == 0 ? 0 : end - 1);
  // A password may hold an unencoded "/", "?" or "#", which end the
  // authority early: then the user information runs to the last "@".
  if (at == std::string::npos || at < start) at = uri.rfind('@');
  if (at == std::string::npos || at < start) return uri;
  auto colon = uri.find(':', start);
  if (colon == std::string::npos || colon > at) return uri;
  return uri.substr(0, colon + 1) + "********" + uri.substr(at);
}

Error CheckAPIURI(const std::string& uri) {
  URL u;
  if (ParseURL(uri, &u) || u.scheme != "http" || IsLoopbackHost(u.host)) return {};
  return Error("api-uri " + MaskURLPassword(uri) +
               ": plain http would send the API token in the clear; use https (http is "
               "accepted only for a loopback address)");
}

namespace {

// Whether an address lies in a CIDR block.
bool InBlock(const std::string& ip, const std::string& block) {
  const size_t slash = block.find('/');
  if (slash == std::string::npos) return false;
  const std::string net = block.substr(0, slash);
  const int bits = std::atoi(block.c_str() + slash + 1);
  uint8_t a[16], b[16];
  int len;
  if (inet_pton(AF_INET, ip.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

bool Excluded(const std::string& host, const std::string& port, const std::string& noProxy) {
  const std::string h = Lower(host);
  for (std::string entry : Split(noProxy, ",")) {
    entry = Lower(TrimSpace(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InBlock(h, entry)) return true;
      continue;
    }
    std::string ehost = entry, eport;
    if (entry[0] == '[') {
      const size_t close = entry.find(']');
      ehost = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        eport = entry.substr(close + 2);
      }
    } else if (const size_t colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
      ehost = entry.substr(0, colon);
      eport = entry.substr(colon + 1);
    }
    if (!eport.empty() && eport != port) continue;
    if (ehost == h) return true;
    if (ehost[0] == '.') {
      if (h.size() > ehost.size() && h.compare(h.size() - ehost.size(), ehost.size(), ehost) == 0) {
        return true;
      }
    } else if (ehost[0] == '*' && ehost.size() > 1 && ehost[1] == '.') {
      const std::string suffix = ehost.substr(1);
      if (h.size() > suffix.size() &&
          h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    } else if (h.size() > ehost.size() + 1 &&
               h.compare(h.size() - ehost.size(), ehost.size(), ehost) == 0 &&
               h[h.size() - ehost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ProxyFromEnvironment(const URL& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    // A CGI program must not take a client's Proxy header for its own.
    if (std::getenv("REQUEST_METHOD") == nullptr) proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty() || IsLoopbackHost(target.host)) return "";
  std::string port = target.port;
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (Excluded(target.host, port, Env("NO_PROXY", "no_proxy"))) return "";
  URL p;
  if (ParseURL(proxy, &p) || p.scheme.empty() || p.host.empty()) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace qv::api
