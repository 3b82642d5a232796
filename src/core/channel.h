#pragma once
// Bounded first-in first-out queues between threads, and a wait on several
// of them at once.
//
// Channel<T>(n): Send blocks while n values wait (n = 0: until a receiver has
// taken the value); TrySend never waits and tells whether the value was
// taken; Recv blocks until a value arrives and returns none once the channel
// is closed and drained; Close may be called once, by the single producer.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {

using Clock = std::chrono::steady_clock;

// Raised on a second Close or a Send on a closed channel.
struct ChannelFault : std::logic_error {
  using std::logic_error::logic_error;
};

namespace detail {
// A channel's values in arrival order, in one block that grows by doubling:
// once a channel has held its most, values come and go without an
// allocation (a deque allocates and frees a block every few dozen). A taken
// value's slot is reset, so that it holds nothing; a block larger than
// kKept slots (a channel of a large capacity after a burst) is given back
// once the channel is empty.
template <typename T>
class Ring {
 public:
  static constexpr size_t kKept = 4096;
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& front() { return buf_[head_]; }
  void pop_front() {
    buf_[head_] = T();
    head_ = (head_ + 1) & (buf_.size() - 1);
    if (--size_ == 0 && buf_.size() > kKept) {
      std::vector<T>().swap(buf_);
      head_ = 0;
    }
  }
  void push_back(T v) {
    if (size_ == buf_.size()) Grow();
    buf_[(head_ + size_) & (buf_.size() - 1)] = std::move(v);
    ++size_;
  }

 private:
  void Grow() {
    std::vector<T> bigger(buf_.empty() ? 16 : buf_.size() * 2);  // a power of two
    for (size_t i = 0; i < size_; ++i) {
      bigger[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
    }
    buf_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// A wake-up shared by the channels a waiter watches.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // While set, the waiter polls on its own and wants to be fired only when
  // a channel is full enough (see wakeEighths) or closed.
  std::atomic<bool> napping{false};
  void Fire() {
    std::lock_guard<std::mutex> lock(mu);
    fired = true;
    cv.notify_all();
  }
};
}  // namespace detail

namespace detail {
// A receiver that finds a buffered channel empty naps a few times, polling,
// before it blocks. While it naps the producers send without any wake-up
// system call until the channel is full enough (see wakeEighths), and the
// receiver then takes what gathered in one go: under load the hand-over
// costs a lock per value and a nap per batch, not a wake-up per value, and
// it leaves the cores to the producers instead of spinning. Values wait at
// most one nap longer; an idle receiver blocks after kNaps naps.
inline constexpr std::chrono::microseconds kNap{2000};
inline constexpr int kNaps = 3;
// How full (in eighths) a buffered channel gets before its napping receiver
// is woken: a quarter, or half when the process runs on one processor. There
// a receiver runs only in the producers' place anyway, and every early
// wake-up costs two thread switches.
inline std::atomic<int> wakeEighths{2};
}  // namespace detail

// Tells the channels whether the process runs on a single processor.
inline void SetOneProcessor(bool one) {
  detail::wakeEighths.store(one ? 4 : 2, std::memory_order_relaxed);
}

// What a wait on several channels can watch.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // A value is waiting or the channel is closed.
  virtual bool Ready() = 0;
  // The same, read without the lock (a hint for spinning).
  virtual bool ReadyHint() const = 0;
  virtual void AddWaiter(detail::Waiter* w) = 0;
  virtual void RemoveWaiter(detail::Waiter* w) = 0;
};

template <typename T>
class Channel : public Selectable {
 public:
  enum class Status { Value, Empty, Closed };
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full; raises on a closed channel.
  void Send(T v) {
    std::unique_lock<std::mutex> lock(mu_);
    if (cap_ > 0) {
      if (q_.size() >= cap_ && !closed_) {
        ++sendWaiting_;
        cv_.wait(lock, [&] { return q_.size() < cap_ || closed_; });
        --sendWaiting_;
      }
      if (closed_) throw ChannelFault("send on closed channel");
      q_.push_back(std::move(v));
      Notify();
      return;
    }
    // Rendezvous: wait until our value has been taken.
    ++sendWaiting_;
    cv_.wait(lock, [&] { return q_.empty() || closed_; });
    if (closed_) {
      --sendWaiting_;
      throw ChannelFault("send on closed channel");
    }
    q_.push_back(std::move(v));
    uint64_t ticket = taken_ + 1;
    Notify();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    --sendWaiting_;
  }

  // Whether a buffered channel was full a moment ago, read without the
  // lock: a producer that would drop its value on a full channel can skip
  // making it (the channel may have room again by the time it would send).
  bool FullHint() const {
    return cap_ > 0 && size_.load(std::memory_order_acquire) >= cap_;
  }

  // Never waits. False when the value was not taken (full, no receiver
  // waiting on a rendezvous channel, or closed).
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (cap_ > 0 ? q_.size() >= cap_ : recvWaiting_ <= q_.size()) return false;
    q_.push_back(std::move(v));
    Notify();
    return true;
  }

  // The next value, or none when the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lock(mu_);
    WaitReady(lock);
    return Take();
  }

  // Waits like Recv, then moves up to `max` waiting values to the end of
  // `out` under one lock. False once the channel is closed and drained.
  bool RecvBatch(std::vector<T>* out, size_t max) {
    std::unique_lock<std::mutex> lock(mu_);
    WaitReady(lock);
    if (q_.empty()) return false;
    TakeSome(out, max);
    return true;
  }

  // Never waits: moves up to `max` waiting values to the end of `out`.
  // Closed only when the channel is closed and drained.
  Status TryRecvBatch(std::vector<T>* out, size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    if (q_.empty()) return closed_ ? Status::Closed : Status::Empty;
    TakeSome(out, max);
    return Status::Value;
  }

  // Sends the values in order, blocking while the channel is full, with one
  // lock per run of values that fits. Buffered channels only.
  template <typename It>
  void SendAll(It first, It last) {
    std::unique_lock<std::mutex> lock(mu_);
    while (first != last) {
      if (q_.size() >= cap_ && !closed_) {
        ++sendWaiting_;
        cv_.wait(lock, [&] { return q_.size() < cap_ || closed_; });
        --sendWaiting_;
      }
      if (closed_) throw ChannelFault("send on closed channel");
      while (first != last && q_.size() < cap_) q_.push_back(*first++);
      Notify();
    }
  }

  // Never waits: sends the values in order while they fit and returns how
  // many were taken (0 on a closed channel). Buffered channels only.
  template <typename It>
  size_t TrySendAll(It first, It last) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
    size_t n = 0;
    for (; first != last && q_.size() < cap_; ++first, ++n) q_.push_back(*first);
    if (n) Notify();
    return n;
  }

  // Never waits.
  Status TryRecv(T* out) {
    std::lock_guard<std::mutex> lock(mu_);
    if (q_.empty()) return closed_ ? Status::Closed : Status::Empty;
    *out = std::move(*Take());
    return Status::Value;
  }

  // Waits until the deadline at most; Empty on time-out.
  Status RecvUntil(Clock::time_point deadline, T* out) {
    std::unique_lock<std::mutex> lock(mu_);
    ++recvWaiting_;
    bool ready = cv_.wait_until(lock, deadline, [&] { return !q_.empty() || closed_; });
    --recvWaiting_;
    if (!ready) return Status::Empty;
    if (q_.empty()) return Status::Closed;
    *out = std::move(*Take());
    return Status::Value;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw ChannelFault("close of closed channel");
    closed_ = true;
    Notify();
  }

  bool Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Len() {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

  bool Ready() override {
    std::lock_guard<std::mutex> lock(mu_);
    return !q_.empty() || closed_;
  }
  bool ReadyHint() const override {
    return size_.load(std::memory_order_acquire) > 0 || closedHint_.load(std::memory_order_acquire);
  }
  void AddWaiter(detail::Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(detail::Waiter* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i] == w) {
        waiters_.erase(waiters_.begin() + static_cast<long>(i));
        break;
      }
    }
  }

 private:
  // Returns with the lock held once a value waits or the channel is closed.
  void WaitReady(std::unique_lock<std::mutex>& lock) {
    if (!q_.empty() || closed_) return;
    for (int i = 0; cap_ > 0 && i < detail::kNaps && q_.empty() && !closed_; ++i) {
      ++nappers_;
      cv_.wait_for(lock, detail::kNap);
      if (--nappers_ == 0) nappersWoken_ = false;
    }
    if (!q_.empty() || closed_) return;
    ++recvWaiting_;
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    --recvWaiting_;
  }

  // Called with mu_ held and q_ not empty.
  void TakeSome(std::vector<T>* out, size_t max) {
    size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out->push_back(std::move(q_.front()));
      q_.pop_front();
    }
    taken_ += n;
    Notify();
  }

  // Called with mu_ held.
  std::optional<T> Take() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    size_.store(q_.size(), std::memory_order_release);
    ++taken_;
    Notify();
    return v;
  }
  // Wakes whoever waits: blocked receivers and senders, and multi-channel waits.
  // Called with mu_ held after every change.
  void Notify() {
    size_.store(q_.size(), std::memory_order_release);
    closedHint_.store(closed_, std::memory_order_release);
    const size_t wakeAt =
        (cap_ * static_cast<size_t>(detail::wakeEighths.load(std::memory_order_relaxed)) + 7) / 8;
    const bool fullEnough = q_.size() >= wakeAt;
    // Nappers are woken once: until they are up, more wake-ups would only
    // cost system calls (a receiver that starts napping meanwhile waits at
    // most its nap).
    const bool wakeNappers = nappers_ > 0 && fullEnough && !nappersWoken_;
    if (recvWaiting_ > 0 || sendWaiting_ > 0 || closed_ || wakeNappers) {
      cv_.notify_all();
      if (nappers_ > 0) nappersWoken_ = true;
    }
    for (auto* w : waiters_) {
      if (closed_ || fullEnough || !w->napping.load(std::memory_order_relaxed)) w->Fire();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  detail::Ring<T> q_;
  size_t cap_;
  bool closed_ = false;
  size_t recvWaiting_ = 0;
  size_t nappers_ = 0;
  bool nappersWoken_ = false;
  size_t sendWaiting_ = 0;
  uint64_t taken_ = 0;
  std::vector<detail::Waiter*> waiters_;
  std::atomic<size_t> size_{0};
  std::atomic<bool> closedHint_{false};
};

// Waits until one of the channels has a value or is closed, or the deadline
// passes. Returns the index of the first ready channel, or -1 on time-out.
// The caller then takes the value with TryRecv.
int WaitAny(const std::vector<Selectable*>& chans,
            std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace qv
