#pragma once
// The records the analytics hand to the backend and to the metrics agent:
// a new query family (Query) and a query sample (QuerySample). The API
// client gives them their JSON form; the metrics-agent link its binary one.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::records {

// A query family, offered for upload when first seen.
struct Query {
  uint64_t Id = 0;       // query id
  uint32_t Created = 0;  // time first seen (0: not set)
  std::string Type;      // query kind
  std::string Digest;    // normalised query text
};

struct QueryWarning {
  std::string Level;
  int64_t Code = 0;
  std::string Message;
};

// A query's full text with what the event said of it.
struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  uint64_t Host = 0;
  uint32_t Ts = 0;       // Unix seconds
  double Latency = 0;    // seconds
  std::string Text;      // the text, possibly shortened (bytes)
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::string ConnectionId;
  // Filled by nothing in this agent (no explain plans are taken); kept so
  // that the record reads and writes whole. All three are JSON texts.
  std::string Explain, Plan, ExplainError;
  std::vector<QueryWarning> Warnings;
};

}  // namespace qv::records
