#pragma once
// Fixed-capacity containers of 64-bit values that allocate nothing after
// construction: a circular doubly linked list whose nodes live in one array
// and are addressed by stable 32-bit indices, and an LRU set built on it.
// Neither locks: each instance belongs to one owner.
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qv::containers {

using IdxType = uint32_t;
using ElemType = uint64_t;
inline constexpr IdxType kInvalid = 0xFFFFFFFF;

// Raised for programming errors (bad capacity, stale index).
struct ContainerFault : std::logic_error {
  using std::logic_error::logic_error;
};

class List {
 public:
  explicit List(IdxType capacity);  // 0 raises "invalid list capacity"

  void Init();
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return int64_t{capacity_} - length_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // The list must not be full.
  IdxType PushBack(ElemType v);
  IdxType PushFront(ElemType v);
  struct Forced {
    IdxType idx;
    IdxType evictedIdx;
    ElemType evictedElem;
  };
  // Evicts the front (back) first when full.
  Forced ForceBack(ElemType v);
  Forced ForceFront(ElemType v);
  void MoveToBack(IdxType idx);
  void MoveToFront(IdxType idx);
  IdxType Front() const { return firstIdx_; }
  IdxType Back() const { return length_ == 0 ? kInvalid : node_[firstIdx_].prev; }
  ElemType Get(IdxType idx) const;
  ElemType Remove(IdxType idx);
  // Values front to back, then back to front (a consistency dump).
  std::vector<ElemType> GetAllElements() const;

 private:
  struct Node {
    ElemType val;
    IdxType prev;
    IdxType next;
  };
  void Unlink(IdxType idx);
  void LinkBeforeFront(IdxType idx);

  std::vector<Node> node_;
  std::vector<IdxType> freelist_;
  IdxType firstIdx_ = kInvalid;
  IdxType length_ = 0;
  IdxType capacity_;
};

enum class PushStatus { PushNew = 0, PushExisting = 1, PushEvicted = 2 };

class Lru {
 public:
  explicit Lru(IdxType capacity);
  void Init();
  bool Exists(ElemType v) const { return known_.count(v) > 0; }
  // Moves v to the back when it is held (as Push would), in one lookup;
  // false when it is not held (nothing changes).
  bool Touch(ElemType v);
  struct Pushed {
    ElemType evicted;
    PushStatus status;
  };
  Pushed Push(ElemType v);
  bool Evict(ElemType v);
  IdxType Len() const { return list_.Len(); }

 private:
  List list_;
  std::unordered_map<ElemType, IdxType> known_;
};

}  // namespace qv::containers
