#include "containers/list.h"

namespace qv::containers {

namespace {
IdxType CheckedCapacity(IdxType capacity) {
  if (capacity == 0) throw ContainerFault("invalid list capacity");
  return capacity;
}
}  // namespace

List::List(IdxType capacity)
    : node_(CheckedCapacity(capacity)), freelist_(capacity), capacity_(capacity) {
  Init();
}

void List::Init() {
  for (IdxType i = 0; i < capacity_; ++i) {
    freelist_[i] = i;
    node_[i].next = kInvalid;
  }
  firstIdx_ = kInvalid;
  length_ = 0;
}

void List::LinkBeforeFront(IdxType idx) {
  if (firstIdx_ == kInvalid) {
    node_[idx].prev = node_[idx].next = idx;
    firstIdx_ = idx;
    return;
  }
  IdxType back = node_[firstIdx_].prev;
  node_[idx].prev = back;
  node_[idx].next = firstIdx_;
  node_[back].next = idx;
  node_[firstIdx_].prev = idx;
}

void List::Unlink(IdxType idx) {
  Node& n = node_[idx];
  node_[n.prev].next = n.next;
  node_[n.next].prev = n.prev;
}

IdxType List::PushBack(ElemType v) {
  IdxType idx = freelist_[length_];
  ++length_;
  node_[idx].val = v;
  LinkBeforeFront(idx);
  return idx;
}

IdxType List::PushFront(ElemType v) {
  IdxType idx = PushBack(v);
  firstIdx_ = idx;
  return idx;
}

List::Forced List::ForceBack(ElemType v) {
  Forced f{kInvalid, kInvalid, 0};
  if (IsFull()) {
    f.evictedIdx = firstIdx_;
    f.evictedElem = Remove(firstIdx_);
  }
  f.idx = PushBack(v);
  return f;
}

List::Forced List::ForceFront(ElemType v) {
  Forced f{kInvalid, kInvalid, 0};
  if (IsFull()) {
    f.evictedIdx = Back();
    f.evictedElem = Remove(f.evictedIdx);
  }
  f.idx = PushFront(v);
  return f;
}

void List::MoveToBack(IdxType idx) {
  if (idx == Back()) return;
  if (idx == firstIdx_) {
    firstIdx_ = node_[idx].next;  // the circle turns by one
    return;
  }
  Unlink(idx);
  LinkBeforeFront(idx);
}

void List::MoveToFront(IdxType idx) {
  if (idx == firstIdx_) return;
  Unlink(idx);
  LinkBeforeFront(idx);
  firstIdx_ = idx;
}

ElemType List::Get(IdxType idx) const {
  if (idx >= capacity_ || node_[idx].next == kInvalid) throw ContainerFault("Get with invalid idx");
  return node_[idx].val;
}

ElemType List::Remove(IdxType idx) {
  if (length_ == 0 || idx >= capacity_ || node_[idx].next == kInvalid) {
    throw ContainerFault("Remove and item not present");
  }
  --length_;
  freelist_[length_] = idx;
  if (length_ == 0) {
    firstIdx_ = kInvalid;
  } else {
    if (idx == firstIdx_) firstIdx_ = node_[idx].next;
    Unlink(idx);
  }
  node_[idx].next = kInvalid;
  return node_[idx].val;
}

std::vector<ElemType> List::GetAllElements() const {
  std::vector<ElemType> out;
  out.reserve(2 * size_t{length_});
  IdxType idx = firstIdx_;
  for (IdxType i = 0; i < length_; ++i) {
    const Node& n = node_[idx];
    if (n.prev >= capacity_ || n.next >= capacity_) {
      throw ContainerFault("GetAllElements with free idx");
    }
    out.push_back(n.val);
    idx = n.next;
  }
  idx = Back();
  for (IdxType i = 0; i < length_; ++i) {
    out.push_back(node_[idx].val);
    idx = node_[idx].prev;
  }
  return out;
}

Lru::Lru(IdxType capacity) : list_(capacity) { known_.reserve(capacity); }

void Lru::Init() {
  list_.Init();
  known_.clear();
}

bool Lru::Touch(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

Lru::Pushed Lru::Push(ElemType v) {
  auto it = known_.find(v);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, PushStatus::PushExisting};
  }
  auto f = list_.ForceBack(v);
  known_[v] = f.idx;
  if (f.evictedIdx != kInvalid) {
    known_.erase(f.evictedElem);
    return {f.evictedElem, PushStatus::PushEvicted};
  }
  return {0, PushStatus::PushNew};
}

bool Lru::Evict(ElemType v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  IdxType idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

}  // namespace qv::containers
