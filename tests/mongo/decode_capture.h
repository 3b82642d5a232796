#pragma once
// Decodes a capture file with the MongoDB decoder and returns its events.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mongo/factory.h"
#include "tcp/sniffer.h"

namespace qv::mongo {

inline std::vector<std::shared_ptr<MongoQueryEvent>> DecodeCapture(const std::string& path,
                                                                   const std::string& binding,
                                                                   tcp::CapSyncMode mode) {
  EventQueue q(100000);
  Error err;
  auto s = tcp::NewTcpDumpSniffer(path, binding, false, true, 0, nullptr, Factory(&q), &err);
  EXPECT_TRUE(s) << err.Text();
  if (!s) return {};
  s->SetSyncMode(mode);
  s->ReportIncompletePayload(true);
  s->Run(4000);
  q.Close();
  std::vector<std::shared_ptr<MongoQueryEvent>> out;
  while (auto e = q.Recv()) out.push_back(std::static_pointer_cast<MongoQueryEvent>(*e));
  return out;
}

}  // namespace qv::mongo
