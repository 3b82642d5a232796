#pragma once
// A logger output that keeps every line, for tests that check log texts.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace qv::testsupport {

struct LogCapture : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
};

// Sends the logger's lines to a capture for the life of the object.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  ScopedLogCapture() { log::SetOutput(sink); }
  ~ScopedLogCapture() { log::SetOutput(std::make_shared<log::FdSink>(2)); }
  std::string All() { return sink->All(); }
};

}  // namespace qv::testsupport
