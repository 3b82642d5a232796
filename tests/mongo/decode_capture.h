#pragma once
// Decodes a capture file with the MongoDB decoder and returns its events.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mongo/session/factory.h"
#include "tcp/sniffer.h"

namespace qv::mongo {

// What a decoding could not read (see tcp::StreamCounters).
struct DecodeLoss {
  uint64_t gapBytes = 0, droppedBytes = 0, truncatedBytes = 0, corrupted = 0, overLimit = 0,
           unanswered = 0, unmatchedReplies = 0;
};

inline std::vector<std::shared_ptr<MongoQueryEvent>> DecodeCapture(const std::string& path,
                                                                   const std::string& binding,
                                                                   tcp::CapSyncMode mode,
                                                                   DecodeLoss* loss = nullptr,
                                                                   int64_t maxConn = 4000) {
  EventQueue q(100000);
  Error err;
  auto s = tcp::NewTcpDumpSniffer(path, binding, false, true, 0, nullptr, Factory(&q, DecoderSettings{}), &err);
  EXPECT_TRUE(s) << err.Text();
  if (!s) return {};
  s->SetSyncMode(mode);
  s->ReportIncompletePayload(true);
  s->Run(maxConn);
  if (loss) {
    loss->gapBytes = s->counters.gapBytes.load();
    loss->droppedBytes = s->counters.droppedBytes.load();
    loss->truncatedBytes = s->counters.truncatedBytes.load();
    loss->corrupted = s->counters.corrupted.load();
    loss->overLimit = s->counters.overLimit.load();
    loss->unanswered = s->counters.unanswered.load();
    loss->unmatchedReplies = s->counters.unmatchedReplies.load();
  }
  q.Close();
  std::vector<std::shared_ptr<MongoQueryEvent>> out;
  while (auto e = q.Recv()) out.push_back(std::static_pointer_cast<MongoQueryEvent>(*e));
  return out;
}

}  // namespace qv::mongo
