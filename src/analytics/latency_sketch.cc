#include "analytics/latency_sketch.h"

#include <algorithm>
#include <cmath>

namespace qv::analytics {

namespace {
const double kGamma = (1 + LatencySketch::kRelativeError) / (1 - LatencySketch::kRelativeError);
const double kLogGamma = std::log(kGamma);
}  // namespace

int LatencySketch::Index(double v) { return static_cast<int>(std::ceil(std::log(v) / kLogGamma)); }

double LatencySketch::Value(int index) { return 2 * std::pow(kGamma, index) / (kGamma + 1); }

void LatencySketch::Grow(int index) {
  if (counts_.empty()) {
    counts_.assign(1, 0);
    lo_ = index;
    return;
  }
  const int hi = lo_ + static_cast<int>(counts_.size()) - 1;
  if (index > hi) {
    counts_.resize(counts_.size() + static_cast<size_t>(index - hi), 0);
  } else if (index < lo_) {
    counts_.insert(counts_.begin(), static_cast<size_t>(lo_ - index), 0);
    lo_ = index;
  }
  // Over the bound: the lowest buckets are merged into the lowest kept one.
  if (counts_.size() > kMaxBuckets) {
    const size_t extra = counts_.size() - kMaxBuckets;
    uint64_t merged = 0;
    for (size_t k = 0; k <= extra; ++k) merged += counts_[k];
    counts_.erase(counts_.begin(), counts_.begin() + static_cast<long>(extra));
    counts_[0] = static_cast<uint32_t>(std::min<uint64_t>(merged, UINT32_MAX));
    lo_ += static_cast<int>(extra);
  }
}

void LatencySketch::Add(double v) {
  if (count_ == 0) {
    min_ = max_ = v;
  } else {
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }
  ++count_;
  sum_ += v;
  if (v <= 0) {
    ++zeros_;
    return;
  }
  int i = Index(v);
  if (counts_.empty() || i < lo_ || i >= lo_ + static_cast<int>(counts_.size())) Grow(i);
  if (i < lo_) i = lo_;  // merged into the lowest bucket
  uint32_t& c = counts_[static_cast<size_t>(i - lo_)];
  if (c < UINT32_MAX) ++c;
}

void LatencySketch::Merge(const LatencySketch& o) {
  if (o.count_ == 0) return;
  if (count_ == 0) {
    *this = o;
    return;
  }
  min_ = std::min(min_, o.min_);
  max_ = std::max(max_, o.max_);
  count_ += o.count_;
  sum_ += o.sum_;
  zeros_ += o.zeros_;
  if (o.counts_.empty()) return;
  Grow(o.lo_);
  Grow(o.lo_ + static_cast<int>(o.counts_.size()) - 1);
  for (size_t k = 0; k < o.counts_.size(); ++k) {
    int i = std::max(o.lo_ + static_cast<int>(k), lo_);
    uint64_t sum = uint64_t{counts_[static_cast<size_t>(i - lo_)]} + o.counts_[k];
    counts_[static_cast<size_t>(i - lo_)] = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  }
}

double LatencySketch::Quantile(double q) const {
  if (count_ == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);
  // Nearest rank: the smallest value with at least q of the values at or
  // below it (the p99 of 5 values is the largest). The small allowance keeps
  // products such as 0.95 * 20 from rounding up past their whole number.
  const double want = std::ceil(q * static_cast<double>(count_) - 1e-9);
  const uint64_t rank = want < 1 ? 0 : static_cast<uint64_t>(want) - 1;
  if (rank == 0) return min_;
  if (rank == count_ - 1) return max_;
  if (rank < zeros_) return std::max(0.0, min_);
  uint64_t seen = zeros_;
  for (size_t k = 0; k < counts_.size(); ++k) {
    seen += counts_[k];
    if (seen > rank) return std::clamp(Value(lo_ + static_cast<int>(k)), min_, max_);
  }
  return max_;
}

std::vector<uint64_t> LatencySketch::Binned(const std::vector<double>& edges) const {
  std::vector<uint64_t> out(edges.size() > 1 ? edges.size() - 1 : 1, 0);
  auto bin = [&](double v) {
    size_t k = static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin());
    k = k == 0 ? 0 : k - 1;
    return std::min(k, out.size() - 1);
  };
  out[bin(0)] += zeros_;
  for (size_t k = 0; k < counts_.size(); ++k) {
    if (counts_[k] == 0) continue;
    out[bin(std::clamp(Value(lo_ + static_cast<int>(k)), min_, max_))] += counts_[k];
  }
  return out;
}

}  // namespace qv::analytics
