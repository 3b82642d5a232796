// Arbitrary bytes as a BSON document: decoded into both destinations, and
// rendered as query text and full text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bson/bson.h"
#include "mongo/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  qv::bson::D d;
  if (!qv::bson::Unmarshal(in, &d)) {
    std::string out;
    qv::mongo::parseBSONrec(d, out, true, true);
  }
  qv::bson::M m;
  (void)qv::bson::Unmarshal(in, &m);
  (void)qv::mongo::getQuery(in, true);
  (void)qv::mongo::getQuery(in, false);
  (void)qv::mongo::getDocument(in, true);
  (void)qv::mongo::FullText(in);
  return 0;
}
