// aggr_listen: a local stand-in for the aggregator agent. Listens on a UDP
// address, decodes both datagram forms, and when no datagram has arrived for
// the idle time prints the query metrics it received as a table.
//
//   aggr_listen [--port=N] [--idle-ms=N]
// Prints "listening on 127.0.0.1:<port>" first (port 0 picks a free one).
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/fake_aggregator.h"

namespace {

using qv::telemetry::Observation;

struct Family {
  double tput = 0, timeUs = 0, latencySum = 0, latencyN = 0, errors = 0, rows = 0, warnings = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, idleMs = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) port = std::stoi(a.substr(7));
    if (a.rfind("--idle-ms=", 0) == 0) idleMs = std::stoi(a.substr(10));
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A second's sample can be a burst of a thousand datagrams: a large
  // receive buffer keeps the stand-in from losing them (root may raise it
  // above the system's default limit).
  int want = 32 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<Observation> all;
  size_t datagrams = 0;
  std::vector<char> buf(65536);
  bool started = false;
  double lastAt = 0;  // wall-clock time of the newest datagram
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Before the first datagram wait up to a minute; then stop when idle.
    int ready = ::poll(&p, 1, started ? idleMs : 60000);
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    started = true;
    timeval now{};
    gettimeofday(&now, nullptr);
    lastAt = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
    ++datagrams;
    std::string d(buf.data(), static_cast<size_t>(n));
    auto bin = qv::testsupport::DecodeBinary(d);
    auto obs = bin ? *bin : qv::testsupport::DecodeText(d);
    all.insert(all.end(), obs.begin(), obs.end());
  }

  // Group by family: the name up to the metric suffix.
  std::map<std::string, Family> families;
  double qps = 0;
  // The sampler's running totals (agents.<name>.samples_*, .digests_*), by
  // their last word.
  std::map<std::string, double> sampler;
  for (const auto& o : all) {
    const std::string& n = o.Name;
    if (n.rfind("agents.", 0) == 0) {
      const size_t word = n.find(".samples_") != std::string::npos ? n.find(".samples_")
                                                                     : n.find(".digests_");
      if (word != std::string::npos && n.size() > 5 && n.compare(n.size() - 5, 5, ".tput") == 0) {
        auto& v = sampler[n.substr(word + 1, n.size() - 5 - word - 1)];
        v = std::max(v, o.Value);
      } else if (n.size() > 13 && n.compare(n.size() - 13, 13, ".queries.tput") == 0) {
        qps = std::max(qps, o.Value);  // the agent's running count of queries
      }
      continue;
    }
    auto cut = [&](const char* suffix) {
      size_t at = n.rfind(suffix);
      return at != std::string::npos && at + std::string(suffix).size() == n.size()
                 ? n.substr(0, at)
                 : std::string();
    };
    std::string f;
    if (!(f = cut(".errors.tput")).empty()) {
      families[f].errors += o.Value;
    } else if (n.find(".errors.") != std::string::npos) {
      continue;  // per-code error counts: the total is shown
    } else if (!(f = cut(".warnings.tput")).empty()) {
      families[f].warnings += o.Value;
    } else if (!(f = cut(".slow.tput")).empty() || !(f = cut(".no_index.tput")).empty() ||
               !(f = cut(".no_good_index.tput")).empty()) {
      continue;
    } else if (!(f = cut(".affected_rows.tput")).empty()) {
      families[f].rows += o.Value;
    } else if (!(f = cut(".tput")).empty()) {
      families[f].tput += o.Value;
    } else if (!(f = cut(".time_us")).empty()) {
      families[f].timeUs += o.Value;
    } else if (!(f = cut(".latency_us")).empty()) {
      families[f].latencySum += o.Value;
      families[f].latencyN += 1;
    }
  }
  std::printf("last datagram at %.3f\n", lastAt);
  std::printf("%zu datagrams, %zu observations, %.0f queries seen\n", datagrams, all.size(), qps);
  std::printf("sampler:");
  for (const auto& [word, v] : sampler) std::printf(" %s=%.0f", word.c_str(), v);
  std::printf("\n\n");
  std::printf("%-44s %8s %13s %7s %9s %7s\n", "family", "queries", "latency (us)", "errors",
              "warnings", "rows");
  for (const auto& [name, f] : families) {
    double latency = f.tput > 0 ? f.timeUs / f.tput : 0;
    std::printf("%-44s %8.0f %13.1f %7.0f %9.0f %7.0f\n", name.c_str(), f.tput, latency, f.errors,
                f.warnings, f.rows);
  }
  return 0;
}
