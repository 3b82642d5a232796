#pragma once
// Telemetry records: 32-bit second timestamps, named values (Specimen), the
// values of one host at one moment (Sample) and their transport form
// (Observation); the metric-name cleaner, wall-clock boundaries, random
// identifiers and moving averages.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::telemetry {

// Whole seconds since 1970-01-01 UTC, modulo 2**32.
using Ts = uint32_t;
Ts TsNow();
Ts FromTime(std::chrono::system_clock::time_point t);
inline Ts Floor(Ts t, Ts dur) { return t - t % dur; }
inline Ts Ceil(Ts t, Ts dur) { return t % dur == 0 ? t : Floor(t, dur) + dur; }
// A fixed point of [Floor(dur), Floor(dur) + dur) chosen by the MD5 of the
// interval start (plus the entropy): different hosts spread over the interval.
Ts RandomlyWithin(Ts t, Ts dur, const uint32_t* entropy = nullptr);
inline Ts Yesterday(Ts t) { return Floor(t - 86400, 86400); }
inline Ts Tomorrow(Ts t) { return Floor(t + 86400, 86400); }

// Type codes.
inline constexpr uint8_t kCounter = 'c', kDelta = 'd', kGauge = 'g', kTiming = 't';

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp = 0;
  double Rate = 0;
};

struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// A specimen's value in a sample, under its name.
struct Point {
  double Value = 0;
  uint8_t Type = 0;
};

// One source's metrics of one second: one value per name (the last added),
// ordered by name (byte order).
//
// The names live one after another in one buffer, not one allocation each:
// a busy second names some hundred thousand metrics. Views of names (from
// iteration, NameAt) are invalidated by any later addition.
class Sample {
 public:
  uint64_t Host = 0;
  Ts Timestamp = 0;

  Sample() = default;
  Sample(uint64_t host, Ts timestamp) : Host(host), Timestamp(timestamp) {}

  // Sets the name's value (a later one replaces an earlier), in its place.
  void Add(const Specimen& sp) { Put(sp.Name, Point{sp.Value, sp.Type}); }
  void Put(std::string_view name, Point p) { Append({name}, p, /*search=*/true); }
  // The same for a producer that adds its names in ascending order, the
  // name given in parts that are joined: a name above the last one goes at
  // the end without a search (any other is put in its place).
  void Append(std::initializer_list<std::string_view> parts, Point p, bool search = false);
  // The same for n names under one start: base + suffixes[i] with the value
  // points[i], the suffixes in ascending order. When the first name is
  // above the last one held the run goes at the end with one comparison;
  // otherwise each name is put in its place.
  void AppendUnder(std::string_view base, const std::string_view* suffixes, const Point* points,
                   size_t n);
  // Room for `names` names of `bytes` bytes in all.
  void Reserve(size_t names, size_t bytes) {
    entries_.reserve(names);
    names_.reserve(bytes);
  }

  bool Has(std::string_view n) const { return Find(n) != nullptr; }
  // The point under a name, or null.
  const Point* Find(std::string_view n) const;
  Specimen Get(std::string_view n) const;
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  size_t GetNumMetrics() const { return entries_.size(); }
  std::vector<Observation> GetObservations() const;
  bool Equal(const Sample& other) const;

  // The i-th name and point in name order.
  std::string_view NameAt(size_t i) const { return NameOf(entries_[i]); }
  Point& PointAt(size_t i) { return entries_[i].point; }
  const Point& PointAt(size_t i) const { return entries_[i].point; }

  // Iteration in name order, as (name, point) pairs.
  class Iterator {
   public:
    Iterator(const Sample* s, size_t i) : s_(s), i_(i) {}
    std::pair<std::string_view, Point> operator*() const { return {s_->NameAt(i_), s_->PointAt(i_)}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const Sample* s_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, entries_.size()}; }

 private:
  struct Entry {
    uint32_t offset = 0;  // of the name in names_
    uint32_t size = 0;
    Point point;
  };
  // The names' bytes, one after another. A name is written in place in
  // one go: a second of many thousands of groups appends a few hundred
  // thousand names, and a string's append checked and copied each part on
  // its own.
  class NameBytes {
   public:
    NameBytes() = default;
    NameBytes(const NameBytes& o) { *this = o; }
    NameBytes& operator=(const NameBytes& o);
    NameBytes(NameBytes&& o) noexcept { *this = std::move(o); }
    NameBytes& operator=(NameBytes&& o) noexcept;
    const char* data() const { return buf_.get(); }
    size_t size() const { return size_; }
    void reserve(size_t n) {
      if (n > cap_) Regrow(n);
    }
    // Room for n more bytes at the end; they count as held from now on.
    char* Extend(size_t n) {
      if (cap_ - size_ < n) Regrow(std::max(cap_ * 2, size_ + n));
      char* at = buf_.get() + size_;
      size_ += n;
      return at;
    }
    void Shrink(size_t n) { size_ = n; }

   private:
    void Regrow(size_t cap);
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
    size_t cap_ = 0;
  };

  std::string_view NameOf(const Entry& e) const { return {names_.data() + e.offset, e.size}; }
  // The first entry whose name is not below n.
  std::vector<Entry>::const_iterator LowerBound(std::string_view n) const;

  NameBytes names_;
  std::vector<Entry> entries_;
};

// Cleans one component of a dotted metric name: a-z, 0-9 and '?' kept,
// A-Z lowered, any run of other bytes becomes one '_' (none at the start).
std::string ScrubMetricNameComponent(std::string_view n);

// The next multiple of `interval` since the epoch at or after `now`.
std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point now,
                                                   std::chrono::nanoseconds interval);

// `size` random bytes from the system's source, as lower-case hex.
std::string Rand(size_t size = 16);

// Exponentially weighted moving averages.
class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double v) = 0;
  virtual double Value() const = 0;
  virtual void Set(double v) = 0;
};
// Age 30 (or none): the simple average with decay 2/31; any other age: the
// variable average with decay 2/(age+1) and a ten-value warm-up.
std::unique_ptr<MovingAverage> NewMovingAverage(double age = 30);

}  // namespace qv::telemetry
