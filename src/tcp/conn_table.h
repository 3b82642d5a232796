#pragma once
// The connection table of a capture loop: client endpoint key → connection.
//
// Open addressing with linear probing over a power-of-two array of
// (key, connection) pairs, at most half full, so a lookup usually reads a
// single cache line; the owning references sit in a parallel array that
// lookups never touch. A node-based map cost two or three cache misses per
// packet with thousands of connections.
//
// Keys are mixed with a per-process random seed: clients choose their own
// addresses and ports and must not be able to pile their connections onto
// one run of slots.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/text.h"

namespace qv::tcp {

class TcpConnection;

class ConnTable {
 public:
  // The connection under key, or null.
  TcpConnection* Find(uint64_t key) const {
    return slots_.empty() ? nullptr : slots_[Probe(key)].conn;
  }
  // The table's own reference to the connection under key, or null.
  const std::shared_ptr<TcpConnection>* FindOwner(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    size_t i = Probe(key);
    return slots_[i].conn == nullptr ? nullptr : &owners_[i];
  }
  // Puts conn under key, replacing what was there.
  void Insert(uint64_t key, std::shared_ptr<TcpConnection> conn) {
    if (conn == nullptr) return;
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Probe(key);
    if (slots_[i].conn == nullptr) ++size_;
    slots_[i] = Slot{key, conn.get()};
    owners_[i] = std::move(conn);
  }
  // Removes the entry under key and hands back its reference (empty when
  // there was none).
  std::shared_ptr<TcpConnection> Erase(uint64_t key) {
    if (slots_.empty()) return nullptr;
    size_t i = Probe(key);
    if (slots_[i].conn == nullptr) return nullptr;
    std::shared_ptr<TcpConnection> out = std::move(owners_[i]);
    // Backward shift: later entries of the run move up into the hole when
    // their home slot allows it, so no lookup ever stops early.
    for (size_t j = (i + 1) & mask_; slots_[j].conn != nullptr; j = (j + 1) & mask_) {
      size_t home = Home(slots_[j].key);
      bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (!movable) continue;
      slots_[i] = slots_[j];
      owners_[i] = std::move(owners_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    owners_[i].reset();
    --size_;
    return out;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    owners_.clear();
    mask_ = 0;
    size_ = 0;
  }
  // Calls f with the reference of each connection, in no particular order.
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].conn != nullptr) f(owners_[i]);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    TcpConnection* conn = nullptr;  // null: free
  };
  size_t Home(uint64_t key) const {
    uint64_t x = key ^ seed_;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return static_cast<size_t>(x) & mask_;
  }
  // The slot that holds key, or the free one where it would go (there is
  // always one: the table is at most half full).
  size_t Probe(uint64_t key) const {
    size_t i = Home(key);
    while (slots_[i].conn != nullptr && slots_[i].key != key) i = (i + 1) & mask_;
    return i;
  }
  void Grow() {
    std::vector<Slot> oldSlots = std::move(slots_);
    std::vector<std::shared_ptr<TcpConnection>> oldOwners = std::move(owners_);
    size_t cap = oldSlots.empty() ? 64 : oldSlots.size() * 2;
    slots_.assign(cap, Slot{});
    owners_.clear();
    owners_.resize(cap);
    mask_ = cap - 1;
    for (size_t k = 0; k < oldSlots.size(); ++k) {
      if (oldSlots[k].conn == nullptr) continue;
      size_t i = Home(oldSlots[k].key);
      while (slots_[i].conn != nullptr) i = (i + 1) & mask_;
      slots_[i] = oldSlots[k];
      owners_[i] = std::move(oldOwners[k]);
    }
  }

  const uint64_t seed_ = ProcessHashSeed();
  std::vector<Slot> slots_;
  std::vector<std::shared_ptr<TcpConnection>> owners_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace qv::tcp
