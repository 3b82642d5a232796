#pragma once
// Settings of the MongoDB decoder: filled once from the options and handed
// to the connections' factory (mongo::Factory), which gives each
// connection its copy; the wire's decode functions take them from there.
#include <chrono>
#include <cstdint>

#include "core/text.h"
#include "mongo/digest.h"

namespace qv::mongo {

struct DecoderSettings {
  // What query texts sort and strip.
  DigestLevels digest;
  // Keep the application and driver each client names in its handshake, on
  // every event of its connection (the offline report shows them; the
  // agent's metrics do not use them, and it leaves this off).
  bool keepClientApplication = false;
  // The longest raw query document kept for the event's full text: as long
  // as the longest sample may be (ordinary or important); 0 = no limit.
  int64_t maxRawTextLength = 16384;
  // A query whose response time is above this is flagged slow.
  Duration slowQuery = std::chrono::seconds(1);
};

}  // namespace qv::mongo
