#pragma once
// Recycling of objects that one thread makes and other threads drop.
//
// The decoding thread makes an object per request and the analytics threads
// drop it; with the C library's allocator every such hand-over is a free on
// a foreign thread, the slowest path it has. Here a dropped object goes back
// on a shared free list as it is (its strings keep their capacity), and the
// making thread takes a few back when its own run dry. In steady traffic
// nothing is allocated or freed.
//
// T needs Reset(): back to a fresh object's values, keeping capacity.
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qv {

namespace detail {

// A shared free list of pointers; never destroyed, so what it holds stays
// reachable at exit.
struct FreeList {
  std::mutex mu;
  std::vector<void*> items;
  // Gives one back; false when the list is full (the caller frees it).
  bool Put(void* p, size_t max) {
    std::lock_guard<std::mutex> lock(mu);
    if (items.size() >= max) return false;
    items.push_back(p);
    return true;
  }
  // Moves up to `max` to `out` (empty on entry).
  void TakeSome(std::vector<void*>* out, size_t max) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = items.size() < max ? items.size() : max;
    out->insert(out->end(), items.end() - static_cast<long>(n), items.end());
    items.resize(items.size() - n);
  }
  // Gives back all of `in` that fits; what does not fit stays in `in`.
  void PutAll(std::vector<void*>* in, size_t max) {
    std::lock_guard<std::mutex> lock(mu);
    while (!in->empty() && items.size() < max) {
      items.push_back(in->back());
      in->pop_back();
    }
  }
};

// What the calling thread gives back, handed to the shared list in groups
// (one lock per group); flushed when the thread ends.
template <typename Free>
struct ReturnList {
  static constexpr size_t kGroup = 64;
  FreeList* shared;
  size_t max;
  std::vector<void*> items;
  ReturnList(FreeList* s, size_t m) : shared(s), max(m) {}
  ~ReturnList() { Flush(); }
  void Put(void* p) {
    items.push_back(p);
    if (items.size() >= kGroup) Flush();
  }
  void Flush() {
    shared->PutAll(&items, max);
    for (void* p : items) Free()(p);
    items.clear();
  }
};

// The calling thread's share of a free list, returned to it when the thread ends.
struct LocalList {
  FreeList* shared;
  std::vector<void*> items;
  explicit LocalList(FreeList* s) : shared(s) {}
  ~LocalList() {
    for (void* p : items) {
      if (!shared->Put(p, SIZE_MAX)) break;
    }
  }
  // A thread takes a few at a time: with many decoding threads (one per
  // connection in the asynchronous mode) none hoards what the others need.
  static constexpr size_t kTake = 32;
  void* Take() {
    if (items.empty()) shared->TakeSome(&items, kTake);
    if (items.empty()) return nullptr;
    void* p = items.back();
    items.pop_back();
    return p;
  }
  // The one Take returns next, if it has one at hand.
  void* Next() const { return items.empty() ? nullptr : items.back(); }
};

// Raw blocks of one size (the shared pointers' control blocks).
template <size_t Size>
struct Blocks {
  static FreeList& Shared() {
    static auto* l = new FreeList();
    return *l;
  }
  static void* Get() {
    thread_local LocalList local(&Shared());
    if (void* p = local.Take()) return p;
    return ::operator new(Size);
  }
  struct Delete {
    void operator()(void* p) const { ::operator delete(p); }
  };
  static void Put(void* p, size_t max) {
    thread_local ReturnList<Delete> back(&Shared(), max);
    back.Put(p);
  }
};

}  // namespace detail

template <typename T>
class Recycler {
 public:
  // At most this many dropped objects wait for reuse; more are freed.
  static constexpr size_t kMaxKept = 4096;

  // A reset object whose last shared owner gives it back.
  static std::shared_ptr<T> Make() {
    thread_local detail::LocalList local(&Shared());
    T* obj = static_cast<T*>(local.Take());
    if (obj) {
      obj->Reset();
    } else {
      obj = new T();
    }
    // A recycled object has usually left the caches by the time it comes
    // back: the next one is fetched ahead, while this one is filled.
    if (const char* next = static_cast<const char*>(local.Next())) {
      for (size_t off = 0; off < sizeof(T); off += 64) __builtin_prefetch(next + off, 1);
    }
    return std::shared_ptr<T>(obj, Drop{}, BlockAlloc<T>{});
  }

 private:
  static detail::FreeList& Shared() {
    static auto* l = new detail::FreeList();
    return *l;
  }
  struct Delete {
    void operator()(void* p) const { delete static_cast<T*>(p); }
  };
  struct Drop {
    void operator()(T* p) const {
      thread_local detail::ReturnList<Delete> back(&Shared(), kMaxKept);
      back.Put(p);
    }
  };
  template <typename U>
  struct BlockAlloc {
    using value_type = U;
    BlockAlloc() = default;
    template <typename V>
    BlockAlloc(const BlockAlloc<V>&) {}
    U* allocate(size_t n) {
      if (n != 1) return static_cast<U*>(::operator new(n * sizeof(U)));
      return static_cast<U*>(detail::Blocks<sizeof(U)>::Get());
    }
    void deallocate(U* p, size_t n) {
      if (n != 1) {
        ::operator delete(p);
        return;
      }
      detail::Blocks<sizeof(U)>::Put(p, kMaxKept);
    }
    template <typename V>
    bool operator==(const BlockAlloc<V>&) const {
      return true;
    }
  };
};

}  // namespace qv
