#pragma once
// The body of the record-stream fuzz target, shared with the test that
// replays every kept input (tests/data/fuzz/gob_fuzz/): arbitrary bytes fed
// to the stream reader in pieces of every size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "telemetry/gob.h"

namespace qv::fuzz {

inline void GobStream(const uint8_t* data, size_t size) {
  const size_t piece = size > 0 ? 1 + data[0] % 7 : 1;
  size_t at = 0;
  telemetry::gob::StreamReader in([&](uint8_t* buf, size_t n, Error* err) -> size_t {
    if (at >= size) {
      *err = Error(Errc::kEndOfStream, "EOF");
      return 0;
    }
    const size_t k = std::min({n, piece, size - at});
    std::memcpy(buf, data + at, k);
    at += k;
    return k;
  });
  std::map<std::string, std::string> fields;
  Error err;
  for (int i = 0; i < 10000 && in.Next(&fields, &err); ++i) {
  }
}

}  // namespace qv::fuzz
