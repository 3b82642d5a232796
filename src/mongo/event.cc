#include "mongo/event.h"

#include "mongo/digest.h"

namespace qv::mongo {

std::string MongoQueryEvent::Text() {
  if (uncookedText) {
    text = FullText(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(uncookedText->data()), uncookedText->size()));
    uncookedText.reset();  // rendered once
  }
  return text;
}

}  // namespace qv::mongo
