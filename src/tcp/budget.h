#pragma once
// The bytes of message data that connections may buffer between them.
//
// One StreamBudget is shared by every connection of the sniffers it is
// handed to (the agent makes one for the process, from stream-buffer-mb and
// stream-length-limit); a connection charges what it keeps and gives it back
// when it lets go. A message that would take more than MessageByteCap(), or
// a segment that would take the whole past Limit(), is not buffered: the
// connection takes the message from its head, or drops the segment and
// counts it (see connection.h).
//
// Thread-safety: every member may be called from any thread (atomics).
#include <atomic>
#include <cstdint>

namespace qv::tcp {

class StreamBudget {
 public:
  // The largest segment payload counted by a length limit.
  static constexpr int64_t kFullSegment = 65535;
  static constexpr int64_t kDefaultBytes = int64_t{256} << 20;
  static constexpr int64_t kDefaultLengthLimit = 400;

  // `bytes` for all connections; one message bounded by `lengthLimit`
  // full-size segments as well (0: no bound of its own).
  explicit StreamBudget(int64_t bytes = kDefaultBytes, int64_t lengthLimit = kDefaultLengthLimit)
      : limit_(bytes), lengthLimit_(lengthLimit) {}
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  int64_t Limit() const { return limit_; }
  // The most bytes one message may hold in buffers: an eighth of the
  // budget, no more than the length limit's full-size segments, and never
  // below 4096.
  int64_t MessageByteCap() const {
    int64_t cap = limit_ / 8;
    if (lengthLimit_ > 0 && lengthLimit_ * kFullSegment < cap) cap = lengthLimit_ * kFullSegment;
    return cap < 4096 ? 4096 : cap;
  }
  // Whether `more` bytes would take the buffered bytes past the limit.
  bool Over(int64_t more) const {
    return buffered_.load(std::memory_order_relaxed) + more > limit_;
  }
  int64_t Buffered() const { return buffered_.load(std::memory_order_relaxed); }
  // Charges n bytes (a negative n gives them back). After a large release
  // the allocator is asked to hand free memory back to the system.
  void Charge(int64_t n);

 private:
  const int64_t limit_;
  const int64_t lengthLimit_;
  std::atomic<int64_t> buffered_{0};
  // The most bytes buffered since memory was last handed back.
  std::atomic<int64_t> highWater_{0};
};

}  // namespace qv::tcp
