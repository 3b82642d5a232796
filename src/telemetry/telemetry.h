#pragma once
// Telemetry records: 32-bit second timestamps, named values (Specimen), the
// values of one host at one moment (Sample) and their transport form
// (Observation); the metric-name cleaner, wall-clock boundaries, random
// identifiers and moving averages.
#include <chrono>
#include <cstdint>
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
// ordered by name (byte order). The name is held once.
struct Sample {
  uint64_t Host = 0;
  Ts Timestamp = 0;
  // Sorted by name, one entry per name: Add and Append keep it so.
  std::vector<std::pair<std::string, Point>> Points;

  // Sets the name's value (a later one replaces an earlier), in its place.
  void Add(Specimen sp) { Put(std::move(sp.Name), Point{sp.Value, sp.Type}); }
  void Put(std::string name, Point p);
  // The same for a producer that adds its names in ascending order: a name
  // above the last one goes at the end without a search (any other is put
  // in its place).
  void Append(std::string name, Point p) {
    if (Points.empty() || Points.back().first < name) {
      Points.emplace_back(std::move(name), p);
    } else {
      Put(std::move(name), p);
    }
  }
  bool Has(const std::string& n) const { return Find(n) != nullptr; }
  // The point under a name, or null.
  const Point* Find(std::string_view n) const;
  Specimen Get(const std::string& n) const;
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  size_t GetNumMetrics() const { return Points.size(); }
  std::vector<Observation> GetObservations() const;
  bool Equal(const Sample& other) const;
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
