#pragma once
// Settings of the aggregator client.
#include <cstdint>
#include <string>

namespace qv::telemetry {

inline std::string AggrURI = "127.0.0.1:8032";
inline bool AggrBinProto = false;
inline int64_t SampleBatchSize = 50;

}  // namespace qv::telemetry
