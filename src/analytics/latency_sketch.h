#pragma once
// Latency percentiles in bounded memory.
//
// A log-bucketed histogram (the DDSketch construction): a value x > 0 falls
// in bucket i = ceil(log_g(x)) with g = (1 + a) / (1 - a), and a bucket is
// read back as 2 g^i / (g + 1), which is within a relative error of a of
// every value the bucket holds. So any quantile read from the sketch is
// within the relative error a of the value of that rank in the data (the
// rank itself is exact). With a = 1% the buckets from 1 ns to 1 day are
// about 1,600; a sketch holds the span from its lowest to its highest used
// bucket, at most kMaxBuckets (beyond that the lowest buckets are merged into
// one, which leaves the upper quantiles exact to a and only the lowest
// values coarser). Memory: 4 bytes per bucket in the span, whatever the
// number of values. Sketches of the same accuracy merge exactly.
//
// Not thread-safe: one writer, or a lock around it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::analytics {

class LatencySketch {
 public:
  static constexpr double kRelativeError = 0.01;
  static constexpr size_t kMaxBuckets = 2048;

  // Adds a value (a duration in nanoseconds, say); values of 0 or less are
  // counted as 0.
  void Add(double v);
  void Merge(const LatencySketch& other);

  uint64_t Count() const { return count_; }
  double Min() const { return count_ ? min_ : 0; }
  double Max() const { return count_ ? max_ : 0; }
  double Sum() const { return sum_; }
  // The nearest-rank value: the ceil(q * Count())-th smallest (the smallest
  // for q = 0), q in [0, 1]; within kRelativeError
  // of the exact one (the smallest and largest are exact). 0 when empty.
  double Quantile(double q) const;
  // The values counted per bin [edges[k], edges[k+1]) (edges ascending; the
  // last bin also takes what lies beyond, the first what lies below), each
  // value placed by its bucket's value (within kRelativeError of it).
  std::vector<uint64_t> Binned(const std::vector<double>& edges) const;
  // Buckets held (for tests of the memory bound).
  size_t Buckets() const { return counts_.size(); }

 private:
  static int Index(double v);
  static double Value(int index);
  void Grow(int index);

  std::vector<uint32_t> counts_;  // counts_[k] is bucket lo_ + k
  int lo_ = 0;
  uint64_t zeros_ = 0;  // values of 0 or less
  uint64_t count_ = 0;
  double min_ = 0, max_ = 0, sum_ = 0;
};

}  // namespace qv::analytics
