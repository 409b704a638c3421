// A reuse pool for short-lived per-execution records: a free list behind a mutex. `Get` hands out
// a record owned by a unique pointer whose deleter resets the record (`Reset()`) and puts it back,
// so a record given back is empty and its former holder can no longer reach it. The pool itself
// is never destroyed (records may be given back during static destruction).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace trawlmate::utils::pool {

template <typename T>
class ReusePool {
 public:
  struct Deleter {
    ReusePool* pool = nullptr;
    void operator()(T* p) const {
      if (pool != nullptr) {
        pool->Put(p);
      } else {
        delete p;
      }
    }
  };
  using Ptr = std::unique_ptr<T, Deleter>;

  // Keeps at most `max_free` idle records; extra ones are freed.
  explicit ReusePool(size_t max_free = 4096) : max_free_(max_free) {}
  ReusePool(const ReusePool&) = delete;
  ReusePool& operator=(const ReusePool&) = delete;

  // The process-wide pool of T.
  static ReusePool& Shared() {
    static auto* pool = new ReusePool();
    return *pool;
  }

  Ptr Get() {
    T* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        p = free_.back().release();
        free_.pop_back();
      }
    }
    if (p == nullptr) p = new T();
    return Ptr(p, Deleter{this});
  }

  size_t IdleCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return free_.size();
  }

 private:
  void Put(T* p) {
    std::unique_ptr<T> owned(p);
    owned->Reset();
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < max_free_) free_.push_back(std::move(owned));
  }

  mutable std::mutex mu_;
  size_t max_free_;
  std::vector<std::unique_ptr<T>> free_;
};

// Shorthands: a record of T from the process-wide pool of T.
template <typename T>
using Pooled = typename ReusePool<T>::Ptr;

template <typename T>
Pooled<T> Take() {
  return ReusePool<T>::Shared().Get();
}

}  // namespace trawlmate::utils::pool
