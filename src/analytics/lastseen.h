#pragma once
// When was a query last seen (or last sampled)? For an unbounded number of
// query ids, in fixed memory: a count-min style table of 32-bit timestamps,
// seven rows deep, whose row lengths are seven consecutive primes. Writing a
// key overwrites one cell per row; reading takes the minimum of the key's
// seven cells, so a collision in some rows is outvoted by the others.
//
// Keys are used as they are (query ids are already well mixed): the cell of
// key k in row i is k mod p_i. A cell of 0 holds nothing; any other value
// is the caller's timestamp (seconds or minutes). Cells are only ever
// overwritten, never aged.
//
// Thread-safety: none; each sketch belongs to one filter on one thread.
// Every operation but CountDistinct and String touches exactly seven cells
// and allocates nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::analytics {

namespace lastseen {

// The odd primes below 65536 as a bitmap: bit b (least significant first)
// of word j stands for 128*j + 2*b + 1 and is set exactly when that number
// is prime (1 is not). Computed when the program is built.
extern const std::array<uint64_t, 512> kBitPrimes;

// The first `count` primes >= from, in increasing order (2 and the table);
// fewer when the table ends first (its largest prime is 65521).
std::vector<uint16_t> GetPrimesFrom(uint16_t from, int count);

}  // namespace lastseen

namespace lastseen32 {

inline constexpr int kRows = 7;
// The largest supported expected number of keys: 45806 would need a
// seventh prime above 65521.
inline constexpr int kMaxKeys = 45805;

// a % d for a fixed d > 0 without a division (Lemire, Kaser and Kurz,
// "Faster remainder by direct computation", 2019: exact for every 64-bit a
// with a 128-bit reciprocal). A division by a row's size cost more than the
// rest of a lookup.
class FastMod {
 public:
  FastMod() = default;
  explicit FastMod(uint64_t d) : m_(~__uint128_t{0} / d + 1), d_(d) {}
  uint64_t operator()(uint64_t a) const {
    const __uint128_t low = m_ * a;
    const __uint128_t bottom = (static_cast<__uint128_t>(static_cast<uint64_t>(low)) * d_) >> 64;
    const __uint128_t top = static_cast<__uint128_t>(static_cast<uint64_t>(low >> 64)) * d_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }

 private:
  __uint128_t m_ = 0;
  uint64_t d_ = 1;
};

class Sketch {
 public:
  // Is the key (or keys colliding with it in every row) recorded? Writes
  // value into its seven cells (overwriting larger or smaller values);
  // returns true only when all seven were already non-zero.
  bool Update(uint64_t key, uint32_t value);
  // The minimum of the key's seven cells; 0 as soon as one of them is 0.
  uint32_t Lookup(uint64_t key) const;
  // The minimum of the key's seven cells, zeros included, then value
  // written into all seven.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  // A key's seven cells, for a caller that reads them and then may write
  // them: the hashing is done once. Valid as long as the sketch.
  struct KeyCells {
    std::array<uint32_t*, kRows> at;
    // What Lookup gives: the smallest (0 when one is 0).
    uint32_t Min() const {
      uint32_t m = *at[0];
      for (const uint32_t* c : at) m = *c < m ? *c : m;
      return m;
    }
    // What Update writes.
    void Set(uint32_t value) {
      for (uint32_t* c : at) *c = value;
    }
  };
  KeyCells CellsOf(uint64_t key) {
    KeyCells out;
    for (int i = 0; i < kRows; ++i) out.at[i] = &Cell(i, key);
    return out;
  }
  // The number of cells divided by 10 (about the expected number of keys).
  int Capacity() const;
  // An estimate of the keys recorded with a value after `since`.
  int CountDistinct(uint32_t since) const;
  // "Modulus %d: [cells]\n" for each row.
  std::string String() const;

  const std::array<std::vector<uint32_t>, kRows>& Rows() const { return rows_; }

 private:
  friend std::unique_ptr<Sketch> NewSketch(int n, Error* err);
  Sketch() = default;
  uint32_t& Cell(int row, uint64_t key) { return rows_[row][mods_[row](key)]; }
  uint32_t Cell(int row, uint64_t key) const { return rows_[row][mods_[row](key)]; }
  std::array<std::vector<uint32_t>, kRows> rows_;
  std::array<FastMod, kRows> mods_;  // key % the row's size
};

// A sketch for about n keys (about 10 cells per key): rows of the seven
// smallest primes >= ceil(10n/7). n outside 1..kMaxKeys fails with
// "NewSketch unsupported size".
std::unique_ptr<Sketch> NewSketch(int n, Error* err);

}  // namespace lastseen32

}  // namespace qv::analytics
