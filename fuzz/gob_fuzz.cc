// Arbitrary bytes as the metrics agent's record stream, fed to the stream
// reader in pieces of every size: it reads nothing outside its input,
// allocates no more than the input can justify, and ends with an error or
// at the end of the stream.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "telemetry/gob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t piece = size > 0 ? 1 + data[0] % 7 : 1;
  size_t at = 0;
  qv::telemetry::gob::StreamReader in([&](uint8_t* buf, size_t n, std::string* err) -> size_t {
    if (at >= size) {
      *err = "EOF";
      return 0;
    }
    const size_t k = std::min({n, piece, size - at});
    std::memcpy(buf, data + at, k);
    at += k;
    return k;
  });
  std::map<std::string, std::string> fields;
  std::string err;
  for (int i = 0; i < 10000 && in.Next(&fields, &err); ++i) {
  }
  return 0;
}
