#include "mongo/event.h"

#include "mongo/digest.h"

namespace qv::mongo {

std::string MongoQueryEvent::Text() {
  if (uncookedText) {
    text = FullText(*uncookedText);
    uncookedText.reset();
  }
  return text;
}

}  // namespace qv::mongo
