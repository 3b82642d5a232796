#pragma once
// A UDP listener on loopback standing in for the aggregator agent: keeps
// every datagram and decodes both forms (text lines and binary record
// batches) into observations.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/telemetry.h"

namespace qv::testsupport {

class GobReader {
 public:
  GobReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Done() const { return i_ >= n_; }
  size_t Pos() const { return i_; }
  void Seek(size_t i) { i_ = i; }
  std::optional<uint64_t> Uint() {
    if (i_ >= n_) return std::nullopt;
    uint8_t b = p_[i_++];
    if (b < 128) return b;
    size_t k = 256 - b;
    if (k > 8 || i_ + k > n_) return std::nullopt;
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) v = v << 8 | p_[i_++];
    return v;
  }
  std::optional<int64_t> Int() {
    auto u = Uint();
    if (!u) return std::nullopt;
    return (*u & 1) ? ~static_cast<int64_t>(*u >> 1) : static_cast<int64_t>(*u >> 1);
  }
  std::optional<double> Float() {
    auto u = Uint();
    if (!u) return std::nullopt;
    uint64_t bits = __builtin_bswap64(*u);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  std::optional<std::string> String() {
    auto len = Uint();
    if (!len || i_ + *len > n_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(p_ + i_), *len);
    i_ += *len;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

// Decodes one binary datagram of observations; none when it is malformed or
// does not hold exactly the two definitions and one value.
inline std::optional<std::vector<telemetry::Observation>> DecodeBinary(const std::string& d) {
  GobReader r(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  int definitions = 0;
  std::optional<std::vector<telemetry::Observation>> out;
  while (!r.Done()) {
    auto len = r.Uint();
    if (!len) return std::nullopt;
    size_t end = r.Pos() + *len;
    auto type = r.Int();
    if (!type) return std::nullopt;
    if (*type < 0) {
      ++definitions;
      r.Seek(end);
      continue;
    }
    if (r.Uint() != uint64_t{0}) return std::nullopt;
    auto count = r.Uint();
    if (!count) return std::nullopt;
    std::vector<telemetry::Observation> obs;
    for (uint64_t k = 0; k < *count; ++k) {
      telemetry::Observation o;
      int field = -1;
      while (true) {
        auto delta = r.Uint();
        if (!delta) return std::nullopt;
        if (*delta == 0) break;
        field += static_cast<int>(*delta);
        switch (field) {
          case 0: o.Host = r.Uint().value_or(0); break;
          case 1: o.Name = r.String().value_or(""); break;
          case 2: o.Value = r.Float().value_or(0); break;
          case 3: o.Type = static_cast<uint8_t>(r.Uint().value_or(0)); break;
          case 4: o.Timestamp = static_cast<telemetry::Ts>(r.Uint().value_or(0)); break;
          case 5: o.Rate = r.Float().value_or(0); break;
          default: return std::nullopt;
        }
      }
      obs.push_back(std::move(o));
    }
    if (r.Pos() != end) return std::nullopt;
    out = std::move(obs);
  }
  if (definitions != 2) return std::nullopt;
  return out;
}

// Decodes the text lines of one datagram ("[host ]name value type").
inline std::vector<telemetry::Observation> DecodeText(const std::string& d) {
  std::vector<telemetry::Observation> out;
  size_t start = 0;
  while (start < d.size()) {
    size_t nl = d.find('\n', start);
    std::string line = d.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? d.size() : nl + 1;
    std::vector<std::string> f;
    size_t a = 0;
    while (a <= line.size()) {
      size_t sp = line.find(' ', a);
      f.push_back(line.substr(a, sp == std::string::npos ? std::string::npos : sp - a));
      if (sp == std::string::npos) break;
      a = sp + 1;
    }
    if (f.size() < 3) continue;
    telemetry::Observation o;
    size_t i = 0;
    if (f.size() == 4) o.Host = std::stoull(f[i++]);
    o.Name = f[i++];
    std::string v = f[i++];
    o.Type = static_cast<uint8_t>(f[i][0]);
    if (o.Type == 't' && v.size() > 2) v = v.substr(0, v.size() - 2);
    o.Value = std::stod(v) * (o.Type == 't' ? 1000 : 1);
    out.push_back(std::move(o));
  }
  return out;
}

class FakeAggregator {
 public:
  FakeAggregator() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    th_ = std::thread([this] { Loop(); });
  }
  ~FakeAggregator() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
  }
  // Waits until at least n datagrams arrived (at most about two seconds).
  bool WaitFor(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Datagrams().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void Loop() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      datagrams_.emplace_back(buf.data(), static_cast<size_t>(n));
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> datagrams_;
  std::thread th_;
};

}  // namespace qv::testsupport
