#pragma once
// Settings of the capture loop and per-connection reassembly.
#include <atomic>
#include <cstdint>

namespace qv::tcp {

// Bounds one message's buffered bytes: this many full-size segments
// (stream-length-limit; 0: no bound of its own).
inline int64_t StreamLengthLimit = 400;
// The bytes of message data the whole process may buffer (stream-buffer-mb).
inline int64_t StreamBufferBudget = int64_t{256} << 20;

// The largest segment payload counted by StreamLengthLimit.
inline constexpr int64_t kFullSegment = 65535;

// The most bytes one message may hold in buffers: the share of the budget
// one message may take (an eighth), and no more than StreamLengthLimit
// full-size segments.
inline int64_t MessageByteCap() {
  int64_t cap = StreamBufferBudget / 8;
  if (StreamLengthLimit > 0 && StreamLengthLimit * kFullSegment < cap) {
    cap = StreamLengthLimit * kFullSegment;
  }
  return cap < 4096 ? 4096 : cap;
}

// Bytes buffered by every connection of the process, against the budget.
inline std::atomic<int64_t> BufferedBytes{0};

}  // namespace qv::tcp
