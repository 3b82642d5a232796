#pragma once
// A string-keyed table for small per-thread caches that are looked up far
// more often than they change: open addressing over a power-of-two array of
// slots that hold the hash, the key and the value, at most half full, so a
// lookup is one quick hash and usually one slot (no division and no chain
// of nodes, as in a node-based map). There is no removal of single keys.
// Keys come off the wire: they are hashed with the process's random seed.
// Not locked: each instance has one owner.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace qv::containers {

template <typename V>
class StringTable {
 public:
  // The value under key, or null. Valid until the next Put or clear.
  V* Find(std::string_view key) { return Find(key, QuickHash(key, seed_)); }
  // The same with the key's Hash, for a caller that has it already.
  V* Find(std::string_view key, uint64_t hash) {
    if (slots_.empty()) return nullptr;
    Slot& s = slots_[Probe(key, hash)];
    return s.used ? &s.value : nullptr;
  }
  const V* Find(std::string_view key) const { return const_cast<StringTable*>(this)->Find(key); }
  // Puts value under key (replacing what was there) and returns where it
  // is, valid until the next Put or clear.
  V& Put(std::string_view key, V value) { return Put(key, QuickHash(key, seed_), std::move(value)); }
  V& Put(std::string_view key, uint64_t h, V value) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    Slot& s = slots_[Probe(key, h)];
    if (!s.used) {
      s.used = true;
      s.hash = h;
      s.key.assign(key);
      ++size_;
    }
    s.value = std::move(value);
    return s.value;
  }
  // The key's hash in every table of this process (the hash the overloads
  // that take one expect).
  static uint64_t Hash(std::string_view key) { return QuickHash(key, ProcessHashSeed()); }
  // Starts fetching the slot where key's search begins.
  void Prefetch(std::string_view key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[QuickHash(key, seed_) & mask_]);
  }
  size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    bool used = false;
    std::string key;
    V value{};
  };

  // The slot that holds key, or the free one where it would go (there is
  // always one: the table is at most half full).
  size_t Probe(std::string_view key, uint64_t h) const {
    size_t i = h & mask_;
    while (slots_[i].used && !(slots_[i].hash == h && Same(slots_[i].key, key))) {
      i = (i + 1) & mask_;
    }
    return i;
  }
  // Equality only (a string's == with a view is a three-way compare, which
  // the compiler leaves out of line).
  static bool Same(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
  }
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t cap = old.empty() ? 16 : old.size() * 2;
    slots_.clear();
    slots_.resize(cap);
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  const uint64_t seed_ = ProcessHashSeed();  // Hash's seed
};

}  // namespace qv::containers
