// qv-mongo-query: the passive MongoDB query agent.
#include <atomic>

#include "agent/capture_run.h"
#include "agent/entry.h"
#include "agent/options.h"
#include "build_info.h"
#include "config/config.h"
#include "log/log.h"

namespace {

// Counts the bytes each direction delivers. It stands where the MongoDB
// decoder goes: it consumes everything it is given.
struct Counts {
  std::atomic<uint64_t> requests{0}, responses{0}, requestBytes{0}, responseBytes{0};
};

class CountingHandler : public qv::tcp::TcpConnectionHandler {
 public:
  explicit CountingHandler(Counts* c) : c_(c) {}
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(qv::capture::Timestamp, qv::tcp::TcpReader* r) override {
    return Take(r, c_->requests, c_->requestBytes);
  }
  bool OnResponse(qv::capture::Timestamp, qv::tcp::TcpReader* r) override {
    return Take(r, c_->responses, c_->responseBytes);
  }

 private:
  static bool Take(qv::tcp::TcpReader* r, std::atomic<uint64_t>& n, std::atomic<uint64_t>& bytes) {
    if (!r) return false;
    n++;
    bytes += r->RemainingBytes();
    r->Clear();
    return true;
  }
  Counts* c_;
};

}  // namespace

int main(int argc, char** argv) {
  qv::config::SetProcessArgs(argc, argv);
  auto config = qv::agent::NewProgramConfig();
  qv::agent::configInit(config, QV_BUILD_DESCRIPTION);
  qv::agent::Binding = qv::agent::cleanBindings(qv::agent::Binding);

  // TODO(agent): hand over to the sniffer agent's start-up (queues, tasks,
  // live devices) with a factory of MongoDB connection states.
  if (qv::agent::DumpFile.empty()) {
    qv::log::Warn("live capture is not available in this build yet; exiting after the option checks");
    return 0;
  }
  Counts counts;
  qv::agent::RunFileCapture(config.Name, [&counts] { return std::make_unique<CountingHandler>(&counts); });
  qv::log::Printf("read {} request deliveries ({} bytes) and {} response deliveries ({} bytes)",
                  counts.requests.load(), counts.requestBytes.load(), counts.responses.load(),
                  counts.responseBytes.load());
  return 0;
}
