// Reuse pools for short-lived records: a record type with `void Reset()` is taken from a
// process-wide free list of its type and goes back there, reset, when its holder lets go of it.
// A record given back is never seen again by its former holder (the owning pointer is gone).
//
//   Pooled<Resp> r = Take<Resp>();   // a reset record
//   r.reset();                        // or let it go out of scope: reset and kept for reuse
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace trawlmate::utils::pool {

template <typename T>
class FreeList {
 public:
  // Records kept for reuse beyond this are freed.
  static constexpr size_t kMaxIdle = 1024;

  static FreeList& Instance() {
    static FreeList* list = new FreeList();  // never destroyed: records may come back at exit
    return *list;
  }

  T* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        T* p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    return new T();
  }

  void Give(T* p) {
    if (p == nullptr) return;
    p->Reset();
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(p);
        return;
      }
    }
    delete p;
  }

 private:
  std::mutex mu_;
  std::vector<T*> idle_;
};

template <typename T>
struct GiveBack {
  void operator()(T* p) const { FreeList<T>::Instance().Give(p); }
};

template <typename T>
using Pooled = std::unique_ptr<T, GiveBack<T>>;

template <typename T>
Pooled<T> Take() {
  return Pooled<T>(FreeList<T>::Instance().Take());
}

}  // namespace trawlmate::utils::pool
