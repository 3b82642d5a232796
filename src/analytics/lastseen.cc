#include "analytics/lastseen.h"

#include <cmath>
#include <map>

namespace qv::analytics {

namespace lastseen {

namespace {

// A sieve of Eratosthenes over the odd numbers below 65536, run by the
// compiler.
constexpr std::array<uint64_t, 512> MakeBitPrimes() {
  std::array<bool, 65536> composite{};
  for (uint32_t i = 3; i * i < 65536; i += 2) {
    if (composite[i]) continue;
    for (uint32_t j = i * i; j < 65536; j += 2 * i) composite[j] = true;
  }
  std::array<uint64_t, 512> bits{};
  for (uint32_t n = 3; n < 65536; n += 2) {
    if (!composite[n]) bits[n / 128] |= uint64_t{1} << ((n / 2) % 64);
  }
  return bits;
}

}  // namespace

constexpr std::array<uint64_t, 512> kBitPrimesTable = MakeBitPrimes();
const std::array<uint64_t, 512> kBitPrimes = kBitPrimesTable;

std::vector<uint16_t> GetPrimesFrom(uint16_t from, int count) {
  std::vector<uint16_t> out;
  if (count <= 0) return out;
  uint32_t start = from;
  if (start <= 2) {
    out.push_back(2);
    if (--count == 0) return out;
    start = 3;
  }
  for (uint32_t word = start / 128, bit = (start / 2) % 64; word < kBitPrimesTable.size();
       ++word, bit = 0) {
    const uint64_t w = kBitPrimesTable[word];
    for (; bit < 64; ++bit) {
      if (!(w >> bit & 1)) continue;
      out.push_back(static_cast<uint16_t>(128 * word + 2 * bit + 1));
      if (--count == 0) return out;
    }
  }
  return out;
}

}  // namespace lastseen

namespace lastseen32 {

std::unique_ptr<Sketch> NewSketch(int n, Error* err) {
  const double w = std::ceil(10.0 * n / 7.0);
  if (w > 0 && w < 65535) {
    auto primes = lastseen::GetPrimesFrom(static_cast<uint16_t>(w), kRows);
    if (primes.size() == kRows) {
      std::unique_ptr<Sketch> s(new Sketch());
      for (int i = 0; i < kRows; ++i) {
        s->rows_[i].assign(primes[i], 0);
        s->mods_[i] = FastMod(primes[i]);
      }
      return s;
    }
  }
  *err = Error("NewSketch unsupported size");
  return nullptr;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool present = true;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& cell = Cell(i, key);
    if (cell == 0) present = false;
    cell = value;
  }
  return present;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t m = 0xFFFFFFFFu;
  for (int i = 0; i < kRows; ++i) {
    const uint32_t cell = Cell(i, key);
    if (cell == 0) return 0;
    if (cell < m) m = cell;
  }
  return m;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t m = 0xFFFFFFFFu;
  for (int i = 0; i < kRows; ++i) {
    uint32_t& cell = Cell(i, key);
    if (cell < m) m = cell;
    cell = value;
  }
  return m;
}

int Sketch::Capacity() const {
  size_t cells = 0;
  for (const auto& row : rows_) cells += row.size();
  return static_cast<int>(cells / 10);
}

int Sketch::CountDistinct(uint32_t since) const {
  std::map<uint32_t, int> most;  // value -> the largest count of any row
  for (const auto& row : rows_) {
    std::map<uint32_t, int> counts;
    for (uint32_t v : row) {
      if (v > since) ++counts[v];
    }
    for (const auto& [v, c] : counts) {
      int& m = most[v];
      if (c > m) m = c;
    }
  }
  int sum = 0;
  for (const auto& [v, c] : most) sum += c;
  return sum;
}

std::string Sketch::String() const {
  std::string out;
  for (const auto& row : rows_) {
    out += "Modulus " + std::to_string(row.size()) + ": [";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ' ';
      out += std::to_string(row[i]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace lastseen32

}  // namespace qv::analytics
