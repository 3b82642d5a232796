#pragma once
// A string-keyed table for small per-thread caches that are looked up far
// more often than they change: open addressing over a power-of-two array of
// (hash, entry) slots, at most half full, so a lookup is one quick hash, one
// slot read and one entry read (no division and no chain of nodes, as in a
// node-based map). Entries stay where they are until the table is cleared;
// there is no removal of single keys. Keys come off the wire: they are hashed
// with the process's random seed. Not locked: each instance has one owner.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"

namespace qv::containers {

template <typename V>
class StringTable {
 public:
  // The value under key, or null. Stays valid until the table is cleared.
  V* Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const uint64_t h = QuickHash(key, seed_);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return nullptr;
      if (s.hash == h && s.entry->key == key) return &s.entry->value;
    }
  }
  // Puts value under key (replacing what was there) and returns where it is.
  V& Put(std::string_view key, V value) {
    if (V* v = Find(key)) {
      *v = std::move(value);
      return *v;
    }
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    const uint64_t h = QuickHash(key, seed_);
    size_t i = h & mask_;
    while (slots_[i].entry) i = (i + 1) & mask_;
    slots_[i].hash = h;
    slots_[i].entry.reset(new Entry{std::string(key), std::move(value)});
    ++size_;
    return slots_[i].entry->value;
  }
  size_t size() const { return size_; }
  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

 private:
  struct Entry {
    std::string key;
    V value;
  };
  struct Slot {
    uint64_t hash = 0;
    std::unique_ptr<Entry> entry;  // null: free
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t cap = old.empty() ? 16 : old.size() * 2;
    slots_.clear();
    slots_.resize(cap);
    mask_ = cap - 1;
    for (Slot& s : old) {
      if (!s.entry) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].entry) i = (i + 1) & mask_;
      slots_[i] = std::move(s);
    }
  }

  const uint64_t seed_ = ProcessHashSeed();
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace qv::containers
