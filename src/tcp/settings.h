#pragma once
// Settings of the capture loop and per-connection packet ordering.
#include <cstdint>

namespace qv::tcp {

// Most packets kept per stream per connection.
inline int64_t StreamLengthLimit = 400;

}  // namespace qv::tcp
