#pragma once
// What a capture loop can tell about itself, for the per-second samplers:
// its loss counters and its packet source's totals. The capture layer
// implements it; the samplers read it without knowing what a sniffer is.
//
// Thread-safety: every call may come from any thread while the loop runs.
#include <cstdint>
#include <optional>

#include "core/error.h"

namespace qv {

// Running totals since the loop started.
struct LossTotals {
  uint64_t gapBytes = 0;          // bytes never captured (gaps given up)
  uint64_t droppedBytes = 0;      // bytes captured but not kept (the memory bound)
  uint64_t corrupted = 0;         // messages that did not decode
  uint64_t unmatchedReplies = 0;  // replies that answered no pending request
  uint64_t overLimit = 0;         // messages too large to buffer, decoded from their head
  uint64_t midStream = 0;         // connections first seen after their start
  uint64_t decompressFailed = 0;  // compressed messages that did not decompress
  uint64_t unanswered = 0;        // requests whose connection ended before their reply
  uint64_t truncatedBytes = 0;    // bytes of a message its connection's end cut off
  uint64_t undecodedFrames = 0;   // frames of link types or encapsulations not decoded
  uint64_t tlsConnections = 0;    // connections that speak TLS (their bytes are not decoded)
  uint64_t tlsCovered = 0;        // TLS sessions read through the probes
  uint64_t tlsNotCovered = 0;     // TLS sessions of monitored servers the probes cannot read
};

// The packet source's own counts (the capture library's statistics).
struct PacketTotals {
  uint64_t received = 0;
  uint64_t captured = 0;
  uint64_t dropped = 0;
  uint64_t ifDropped = 0;
};

class CaptureStats {
 public:
  virtual ~CaptureStats() = default;
  virtual LossTotals Loss() const = 0;
  // The source's totals, or nothing with *err: kEndOfStream once the loop
  // has no packet source any more (the sampler then ends), another code
  // when the source cannot say (a capture file has no statistics).
  virtual std::optional<PacketTotals> Packets(Error* err) = 0;
};

}  // namespace qv
