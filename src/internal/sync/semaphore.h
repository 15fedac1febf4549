// A weighted semaphore: callers take and give back units; a waiter whose
// context ends stops waiting. Waiters are served in arrival order, so a
// large request is not starved by a stream of small ones. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "internal/context/context.h"

namespace imgferry::internal::sync {

class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size) : size_(size) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes n units, waiting as needed. Fails with the context's error when it
  // ends first (then nothing is taken). A request larger than the size fails
  // only when the context ends.
  Result<> Acquire(const Context& ctx, int64_t n = 1);
  // Takes n units only if they are free now and nobody is waiting.
  bool TryAcquire(int64_t n = 1);
  // Gives back n units taken earlier.
  void Release(int64_t n = 1);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  const int64_t size_;
  int64_t used_ = 0;            // Protected by mu_.
  uint64_t nextTicket_ = 0;     // Protected by mu_.
  std::deque<uint64_t> queue_;  // Protected by mu_: tickets of waiters in order.
};

// Holds units of a semaphore and gives them back when it goes away.
class SemaphoreGuard {
 public:
  SemaphoreGuard() = default;
  SemaphoreGuard(WeightedSemaphore* s, int64_t n) : s_(s), n_(n) {}
  SemaphoreGuard(SemaphoreGuard&& o) noexcept : s_(o.s_), n_(o.n_) { o.s_ = nullptr; }
  SemaphoreGuard& operator=(SemaphoreGuard&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = o.s_;
      n_ = o.n_;
      o.s_ = nullptr;
    }
    return *this;
  }
  ~SemaphoreGuard() { reset(); }
  void reset() {
    if (s_) s_->Release(n_);
    s_ = nullptr;
  }

 private:
  WeightedSemaphore* s_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace imgferry::internal::sync
