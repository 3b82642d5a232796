#include "telemetry/aggregator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "log/log.h"
#include "telemetry/gob.h"

namespace qv::telemetry {

namespace {

class DummyClient : public Client {
 public:
  Error Close() override { return {}; }
  Error SendMessage(std::span<const uint8_t> m) override {
    auto& p = DummyClientPayload();
    p.append(reinterpret_cast<const char*>(m.data()), m.size());
    if (!m.empty() && m.back() != '\n') p += '\n';
    return {};
  }
};

class UdpClient : public Client {
 public:
  UdpClient(int fd, sockaddr_storage dst, socklen_t len) : fd_(fd), dst_(dst), len_(len) {}
  std::string Destination() const override {
    char host[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (dst_.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&dst_);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
      return fmt::format("{}:{}", host, port);
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&dst_);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  ~UdpClient() override { Close(); }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return {};
  }
  Error SendMessage(std::span<const uint8_t> m) override {
    if (::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&dst_), len_) < 0 &&
        !warned_) {
      // Send errors are not returned (nothing is retried), but the first is
      // said, so that lost metrics are never silent.
      warned_ = true;
      log::Warnf("aggregator: a datagram of {} bytes was not sent: {}", m.size(),
                 std::strerror(errno));
    }
    return {};
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t len_;
  bool warned_ = false;
};

}  // namespace

std::string& DummyClientPayload() {
  static auto* p = new std::string();
  return *p;
}

const addrinfo* PreferIPv4(const addrinfo* list) {
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) return a;
  }
  return list;
}

std::unique_ptr<Client> UDPClient(const std::string& network, const std::string& addr, Error* err) {
  int family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    *err = Error(fmt::format("address {}: missing port in address", addr));
    return nullptr;
  }
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A numeric port must be one a datagram can go to (the resolver would
  // take 99999 modulo 65536).
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      *err = Error(fmt::format("address {}: invalid port", addr));
      return nullptr;
    }
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *err = Error(fmt::format("lookup {}: {}", addr, gai_strerror(rc)));
    return nullptr;
  }
  const addrinfo* pick = PreferIPv4(res);
  sockaddr_storage dst{};
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  socklen_t len = pick->ai_addrlen;
  int fam = pick->ai_family;
  freeaddrinfo(res);
  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = Error(fmt::format("socket: {}", std::strerror(errno)));
    return nullptr;
  }
  return std::make_unique<UdpClient>(fd, dst, len);
}

std::unique_ptr<Client> NewClient(const std::string& network, const std::string& addr, Error* err) {
  if (addr == kDummyAddr) {
    DummyClientPayload().clear();
    return std::make_unique<DummyClient>();
  }
  if (network != "udp" && network != "udp4" && network != "udp6") {
    throw std::logic_error("unsupported network type: " + network);
  }
  return UDPClient(network, addr, err);
}

namespace {

// PlainFloat's text, appended. Whole values (counts, nearly every metric)
// take the integer path: the same digits, without the floating-point
// conversion.
void AppendPlainFloat(std::string& out, double v) {
  char buf[512];
  if (v > -1e15 && v < 1e15 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

}  // namespace

std::string PlainFloat(double v) {
  std::string out;
  AppendPlainFloat(out, v);
  return out;
}

namespace {

void AppendLine(std::string& out, uint64_t host, std::string_view name, double value, uint8_t type) {
  if (host != 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, host);
    out.append(buf, r.ptr);
    out += ' ';
  }
  out += name;
  out += ' ';
  switch (type) {
    case kCounter:
    case kDelta:
    case kGauge:
      AppendPlainFloat(out, value);
      break;
    case kTiming:
      AppendPlainFloat(out, value / 1000);
      out += "us";
      break;
    default:
      throw std::logic_error(std::string("unimplemented type ") + static_cast<char>(type));
  }
  out += ' ';
  out += static_cast<char>(type);
}

}  // namespace

void AppendObservationLine(std::string& out, const Observation& o) {
  AppendLine(out, o.Host, o.Name, o.Value, o.Type);
}

namespace {

// `first`: the sample's first name, for the log line.
bool Stale(const Sample& s, std::string_view first, const SenderOptions& opts, log::Logger& l) {
  Ts now = opts.now();
  if (static_cast<Ts>(s.Timestamp + opts.staleSampleTime) < now) {
    l.Output(fmt::format("sample is too old ({}>{}) numObs={} obs[0]={}", now - s.Timestamp,
                         opts.staleSampleTime, s.GetNumMetrics(), first),
             log::SourceLoc::current());
    return true;
  }
  return false;
}

// Whether a name is too long for the aggregator: counted, and said once.
bool RefusedName(std::string_view name, uint64_t& refused, bool& warned) {
  if (name.size() <= kMaxMetricName) return false;
  ++refused;
  if (!warned) {
    warned = true;
    log::Warnf("aggregator: a metric name of {} bytes is longer than {} and is not sent: {}...",
               name.size(), kMaxMetricName, name.substr(0, 80));
  }
  return true;
}

// Drops the observations whose name is too long for the aggregator (said
// once), and adds the running count of them when it is to be reported.
void CheckNames(std::vector<Observation>& obs, const Sample& s, const SenderOptions& opts,
                uint64_t& refused, bool& warned) {
  auto tooLong = [](const Observation& o) { return o.Name.size() > kMaxMetricName; };
  for (const auto& o : obs) RefusedName(o.Name, refused, warned);
  obs.erase(std::remove_if(obs.begin(), obs.end(), tooLong), obs.end());
  if (!opts.refusedNamesMetric.empty() && refused > 0) {
    obs.push_back({s.Host, opts.refusedNamesMetric, static_cast<double>(refused), kDelta,
                   s.Timestamp, 1});
  }
}

std::unique_ptr<Client> MakeClient(bool binary, const std::string& uri, Error* fault) {
  Error err;
  auto c = binary ? UDPClient("udp", uri, &err) : NewClient("udp", uri, &err);
  if (!c) *fault = Error("unable to create UDP client: " + err.Text());
  return c;
}

}  // namespace

Error SendToAggregator(Channel<Sample>& outbound, Channel<int>* quit, const std::string& uri,
                       log::Logger& l, SenderOptions opts) {
  Error fault;
  auto c = MakeClient(false, uri, &fault);
  if (!c) return fault;
  std::string buf;
  buf.reserve(1024);
  uint64_t refused = 0;
  bool warned = false;
  auto send = [&] {
    c->SendMessage({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
    buf.clear();
  };
  // The lines are written from the sample itself, in its order: what
  // CheckNames and the binary form do on a copy, done in place.
  auto line = [&](uint64_t host, std::string_view name, double value, uint8_t type) {
    AppendLine(buf, host, name, value, type);
    if (buf.size() >= 512) {
      send();
    } else {
      buf += '\n';
    }
  };
  while (auto s = outbound.Recv()) {
    if (s->GetNumMetrics() == 0) continue;
    if (Stale(*s, s->NameAt(0), opts, l)) continue;
    buf.clear();
    for (const auto& [name, p] : *s) {
      if (RefusedName(name, refused, warned)) continue;
      line(s->Host, name, p.Value, p.Type);
    }
    if (!opts.refusedNamesMetric.empty() && refused > 0) {
      line(s->Host, opts.refusedNamesMetric, static_cast<double>(refused), kDelta);
    }
    if (!buf.empty()) send();
  }
  if (quit) quit->Send(1);
  c->Close();
  return {};
}

Error SendBinaryToAggregator(Channel<Sample>& outbound, Channel<int>* quit,
                             const std::string& uri, log::Logger& l, int64_t batchSize,
                             SenderOptions opts) {
  Error fault;
  auto c = MakeClient(true, uri, &fault);
  if (!c) return fault;
  if (batchSize < 1) batchSize = 1;  // refused at start-up; never loop on 0
  std::vector<uint8_t> buf;
  uint64_t refused = 0;
  bool warned = false;
  while (auto s = outbound.Recv()) {
    if (s->GetNumMetrics() == 0) continue;
    auto obs = s->GetObservations();
    if (Stale(*s, obs.empty() ? std::string_view() : std::string_view(obs[0].Name), opts, l)) continue;
    CheckNames(obs, *s, opts, refused, warned);
    for (size_t idx = 0; idx < obs.size();) {
      size_t n = std::min(obs.size() - idx, static_cast<size_t>(batchSize));
      // A batch that does not fit in one datagram goes out in smaller ones.
      while (true) {
        buf.clear();
        gob::EncodeObservations(obs.data() + idx, n, &buf);
        if (buf.size() <= kMaxDatagram || n == 1) break;
        n = (n + 1) / 2;
      }
      c->SendMessage(buf);
      idx += n;
    }
  }
  if (quit) quit->Send(1);
  c->Close();
  return {};
}

}  // namespace qv::telemetry
