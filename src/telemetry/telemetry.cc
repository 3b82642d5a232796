#include "telemetry/telemetry.h"

// MD5 through OpenSSL's direct functions, deprecated in 3.0 in favour of
// EVP: EVP's first use sets up the provider machinery (some millions of
// instructions at start), and each EVP digest costs more than the hash of a
// short text itself. The hash is the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qv::telemetry {

Ts TsNow() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

Ts RandomlyWithin(Ts t, Ts dur, const uint32_t* entropy) {
  Ts start = t - t % dur;
  uint32_t toHash = start + (entropy ? *entropy : 0);
  unsigned char in[4] = {static_cast<unsigned char>(toHash >> 24), static_cast<unsigned char>(toHash >> 16),
                         static_cast<unsigned char>(toHash >> 8), static_cast<unsigned char>(toHash)};
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(in, 4, md);
  uint32_t h = uint32_t{md[0]} << 24 | uint32_t{md[1]} << 16 | uint32_t{md[2]} << 8 | md[3];
  return start + h % dur;
}

std::vector<Sample::Entry>::const_iterator Sample::LowerBound(std::string_view n) const {
  return std::lower_bound(entries_.begin(), entries_.end(), n,
                          [this](const Entry& e, std::string_view x) { return NameOf(e) < x; });
}

namespace {
// a < b in byte order (as the names' ordering compares), eight bytes at a
// time: the names of one second share long starts, and this runs inline.
inline bool Below(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]);
  }
  return a.size() < b.size();
}

// Copies a part of a name to `at` and returns where the next part goes.
inline char* CopyPart(char* at, std::string_view part) {
  if (!part.empty()) std::memcpy(at, part.data(), part.size());
  return at + part.size();
}
}  // namespace

void Sample::Append(std::initializer_list<std::string_view> parts, Point p, bool search) {
  // The name goes at the buffer's end first; a name already held takes it
  // back.
  const size_t offset = names_.size();
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  char* at = names_.Extend(size);
  for (std::string_view part : parts) at = CopyPart(at, part);
  const std::string_view name(names_.data() + offset, size);
  Entry e{static_cast<uint32_t>(offset), static_cast<uint32_t>(size), p};
  if (!search && (entries_.empty() || Below(NameOf(entries_.back()), name))) {
    entries_.push_back(e);
    return;
  }
  auto it = LowerBound(name);
  if (it != entries_.end() && NameOf(*it) == name) {
    entries_[static_cast<size_t>(it - entries_.begin())].point = p;
    names_.Shrink(offset);
    return;
  }
  entries_.insert(it, e);
}

void Sample::AppendUnder(std::string_view base, const std::string_view* suffixes, const Point* points,
                         size_t n) {
  if (n == 0) return;
  const size_t offset = names_.size();
  size_t size = n * base.size();
  for (size_t i = 0; i < n; ++i) size += suffixes[i].size();
  char* at = names_.Extend(size);
  for (size_t i = 0; i < n; ++i) at = CopyPart(CopyPart(at, base), suffixes[i]);
  const std::string_view first(names_.data() + offset, base.size() + suffixes[0].size());
  if (entries_.empty() || Below(NameOf(entries_.back()), first)) {
    auto o = static_cast<uint32_t>(offset);
    for (size_t i = 0; i < n; ++i) {
      assert(i == 0 || Below(suffixes[i - 1], suffixes[i]));
      const auto len = static_cast<uint32_t>(base.size() + suffixes[i].size());
      entries_.push_back(Entry{o, len, points[i]});
      o += len;
    }
    return;
  }
  names_.Shrink(offset);
  for (size_t i = 0; i < n; ++i) Append({base, suffixes[i]}, points[i], /*search=*/true);
}

Sample::NameBytes& Sample::NameBytes::operator=(const NameBytes& o) {
  if (this != &o) {
    buf_.reset(o.size_ ? new char[o.size_] : nullptr);
    if (o.size_) std::memcpy(buf_.get(), o.buf_.get(), o.size_);
    size_ = cap_ = o.size_;
  }
  return *this;
}

Sample::NameBytes& Sample::NameBytes::operator=(NameBytes&& o) noexcept {
  buf_ = std::move(o.buf_);
  size_ = std::exchange(o.size_, 0);
  cap_ = std::exchange(o.cap_, 0);
  return *this;
}

void Sample::NameBytes::Regrow(size_t cap) {
  std::unique_ptr<char[]> bigger(new char[cap]);
  if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

const Point* Sample::Find(std::string_view n) const {
  auto it = LowerBound(n);
  return it != entries_.end() && NameOf(*it) == n ? &it->point : nullptr;
}

Specimen Sample::Get(std::string_view n) const {
  const Point* p = Find(n);
  return p ? Specimen{std::string(n), p->Value, p->Type} : Specimen{};
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  for (const auto& [str, point] : *this) {
    size_t p = 0, s = 0;
    bool matches = true;
    std::string_view sub;
    while (matches && p < pattern.size() && s < str.size()) {
      if (pattern[p] == '%') {
        size_t start = s;
        while (s < str.size() && str[s] != '.') ++s;
        sub = str.substr(start, s - start);
        ++p;
      } else {
        matches = str[s] == pattern[p];
        ++s;
        ++p;
      }
    }
    if (matches && p == pattern.size() && s == str.size()) {
      out.push_back({Specimen{std::string(str), point.Value, point.Type}, std::string(sub)});
    }
  }
  return out;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(entries_.size());
  for (const auto& [name, p] : *this) {
    out.push_back({Host, std::string(name), p.Value, p.Type, Timestamp, 0});
  }
  return out;
}

bool Sample::Equal(const Sample& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& [name, p] : *this) {
    const Point* o = other.Find(name);
    if (!o) return false;
    if (!(o->Value == p.Value) || o->Type != p.Type) return false;
  }
  return true;
}

std::string ScrubMetricNameComponent(std::string_view n) {
  std::string res;
  res.reserve(n.size());
  for (char c : n) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      res += c;
    } else if (c >= 'A' && c <= 'Z') {
      res += static_cast<char>(c + 0x20);
    } else if (!res.empty() && res.back() != '_') {
      res += '_';
    }
  }
  return res;
}

std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point now,
                                                   std::chrono::nanoseconds interval) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  auto r = ns % interval;
  if (r > std::chrono::nanoseconds(0)) {
    return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(interval - r);
  }
  return now;
}

std::string Rand(size_t size) {
  std::vector<unsigned char> b(size, 0);
  if (size) (void)RAND_bytes(b.data(), static_cast<int>(size));  // a failure leaves zeros
  std::string out;
  out.reserve(2 * size);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

namespace {

class SimpleEWMA : public MovingAverage {
 public:
  void Add(double v) override {
    static constexpr double kDecay = 2.0 / 31.0;
    value_ = value_ == 0 ? v : v * kDecay + value_ * (1 - kDecay);
  }
  double Value() const override { return value_; }
  void Set(double v) override { value_ = v; }

 private:
  double value_ = 0;
};

class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double v) override {
    if (count_ < 10) {
      value_ += v;
      count_++;
    } else if (count_ == 10) {
      value_ /= 10;
      count_ = 11;
    } else {
      value_ = v * decay_ + value_ * (1 - decay_);
    }
  }
  double Value() const override { return count_ <= 10 ? 0 : value_; }
  void Set(double v) override {
    value_ = v;
    if (count_ <= 10) count_ = 11;
  }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

}  // namespace

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace qv::telemetry
