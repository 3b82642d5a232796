#include "gob_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::GobStream(data, size);
  return 0;
}
