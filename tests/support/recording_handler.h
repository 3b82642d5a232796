#pragma once
// A connection handler that records every call. Messages are framed with a
// 4-byte little-endian length (as MongoDB's are): a call reads every whole
// message it can, records its body, and reports consumption the way decoders
// do (Clear when everything was read, TrimAndSave otherwise).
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
  void OnReset() override { log_->Add("OnReset"); }
  void OnConninfo(const std::shared_ptr<void>& info) override {
    log_->Add("OnConninfo " + *static_cast<const std::string*>(info.get()));
  }
  bool OnRequest(capture::Timestamp, tcp::TcpReader* r) override { return Take("REQ", r); }
  bool OnResponse(capture::Timestamp, tcp::TcpReader* r) override { return Take("RSP", r); }

 private:
  // Where the last partial read of a direction stopped, and the packet it
  // stopped in (a different first packet means a new message).
  struct Saved {
    tcp::Offset at;
    const capture::TcpPacket* first = nullptr;
  };

  bool Take(const char* dir, tcp::TcpReader* r) {
    Saved& saved = dir[1] == 'E' ? savedReq_ : savedRsp_;
    if (!r) {
      log_->Add(std::string(dir) + " nil");
      saved = {};
      return false;
    }
    auto& pk = r->Stream()->packets;
    if (saved.first && !pk.empty() && pk.front().get() == saved.first) r->Load(saved.at);
    saved = {};
    bool any = false;
    while (true) {
      uint8_t len[4];
      Error err;
      if (r->Peek(len, 4, &err) != 4) break;
      uint32_t n = uint32_t{len[0]} | uint32_t{len[1]} << 8 | uint32_t{len[2]} << 16 |
                   uint32_t{len[3]} << 24;
      if (n < 4 || r->RemainingBytes() < n) break;
      std::string msg(n, '\0');
      r->Read(reinterpret_cast<uint8_t*>(msg.data()), n, &err);
      log_->Add(std::string(dir) + " " + msg.substr(4));
      any = true;
    }
    auto o = r->Save();
    bool atEnd = o.packetIx >= pk.size() ||
                 (o.packetIx + 1 == pk.size() && o.packetOffset == pk.back()->PayloadLen());
    if (any && atEnd) {
      r->Clear();
      return true;
    }
    if (!any) {
      if (!o.AtStart()) saved = {o, pk.front().get()};
      return false;
    }
    saved.at = r->TrimAndSave();
    saved.first = pk.front().get();
    return false;
  }

  Saved savedReq_, savedRsp_;
  std::shared_ptr<CallLog> log_;
};

inline tcp::TcpConnectionHandlerFactory RecordingFactory(std::shared_ptr<CallLog> log) {
  return [log] { return std::make_unique<RecordingHandler>(log); };
}

}  // namespace qv::testsupport
