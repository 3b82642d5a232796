#pragma once
// Settings of the MongoDB decoder, written once by option processing before
// any task starts and only read afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.h"

namespace qv::mongo {

// A query whose response time is above this is flagged slow.
inline Duration SlowQueryDuration = std::chrono::seconds(1);
// What the digest sorts (none, polite, aggressive, everything = 0..3).
inline uint8_t DigestSortLevel = 2;
// What the digest strips down to "?" (none, polite, aggressive = 0..2).
inline uint8_t DigestStripLevel = 2;
// Longest query text that is digested.
inline int64_t MaxDigestLength = 2048;
// Longest raw query document that is kept with a query for sampling.
inline int64_t MaxSampleLength = 4096;
// The longest raw query document kept for the event's full text: as long
// as the longest sample may be (ordinary or important); 0 = no limit.
inline int64_t MaxRawTextLength = 16384;
// Keep the application and driver each client names in its handshake, on
// every event of its connection (the offline report shows them; the
// agent's metrics do not use them, and it leaves this off).
inline bool KeepClientApplication = false;
// Identifier prefixes that trigger aggressive digesting of the rest.
inline std::vector<std::string> DigestPrefixCollapse = {"temp_", "tmp_"};
// Tags to ignore, and the two tag delimiters (name/value, between tags).
inline std::vector<std::string> TagBlacklist;
inline std::string TagDelimiters = "= ";

}  // namespace qv::mongo
