#pragma once
// A connection handler that records every call. Messages are framed with a
// 4-byte little-endian length (as MongoDB's are): a call reads every whole
// message it can, records its body, and consumes what it read.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/handler.h"

namespace qv::testsupport {

struct CallLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  // Only the request and response calls that carried a message.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& c : Get()) {
      if (c.rfind("REQ ", 0) == 0 || c.rfind("RSP ", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

class RecordingHandler : public tcp::TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  void OnClear() override { log_->Add("OnClear"); }
  void OnConninfo(const std::shared_ptr<void>& info) override {
    log_->Add("OnConninfo " + *static_cast<const std::string*>(info.get()));
  }
  // Takes every whole framed message and leaves an incomplete one.
  uint64_t OnData(bool isRequest, capture::Timestamp, tcp::TcpReader& r, bool full) override {
    const std::string dir = isRequest ? "REQ" : "RSP";
    uint64_t taken = 0;
    while (true) {
      uint8_t len[4];
      Error err;
      if (r.Peek(len, 4, &err) != 4) break;
      uint32_t n = uint32_t{len[0]} | uint32_t{len[1]} << 8 | uint32_t{len[2]} << 16 |
                   uint32_t{len[3]} << 24;
      if (n < 4) {
        // Not a message: everything buffered is dropped.
        log_->Add(dir + " garbage");
        return taken + r.RemainingBytes();
      }
      if (r.RemainingBytes() < n) {
        if (full) {
          // Too large to buffer: the head is recorded, the rest skipped.
          uint32_t have = r.RemainingBytes();
          std::string head(have, '\0');
          r.Read(reinterpret_cast<uint8_t*>(head.data()), have, &err);
          log_->Add(dir + " head " + head.substr(4, 8) + " +" + std::to_string(n - have));
          return taken + n;
        }
        break;
      }
      std::string msg(n, '\0');
      r.Read(reinterpret_cast<uint8_t*>(msg.data()), n, &err);
      log_->Add(dir + " " + msg.substr(4));
      taken += n;
    }
    return taken;
  }
  void OnSkipped(bool isRequest, capture::Timestamp) override {
    log_->Add(std::string(isRequest ? "REQ" : "RSP") + " skipped");
  }
  void OnGap(bool isRequest, capture::Timestamp, uint64_t n) override {
    log_->Add(std::string(isRequest ? "REQ" : "RSP") + " gap " + std::to_string(n));
  }

 private:
  std::shared_ptr<CallLog> log_;
};

inline tcp::TcpConnectionHandlerFactory RecordingFactory(std::shared_ptr<CallLog> log) {
  return [log] { return std::make_unique<RecordingHandler>(log); };
}

}  // namespace qv::testsupport
