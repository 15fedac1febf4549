/*
 * Units are counted under one mutex, and callers that cannot be served at once queue by ticket,
 * with newcomers kept from overtaking them.
 */
#include "internal/sync/semaphore.h"

#include <algorithm>

namespace imgferry::internal::sync {

Result<> WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && size_ - used_ >= n) {
    used_ += n;
    return Ok();
  }
  uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  auto r = ctx.Wait(cv_, lock, [&] { return queue_.front() == ticket && size_ - used_ >= n; });
  // Runs on failure too: a ticket left at the front would block all the waiters behind it.
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  if (r) used_ += n;
  // The head of the queue may have changed; let the next waiter look.
  lock.unlock();
  cv_.notify_all();
  return r;
}

bool WeightedSemaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || size_ - used_ < n) return false;
  used_ += n;
  return true;
}

void WeightedSemaphore::Release(int64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  cv_.notify_all();
}

}  // namespace imgferry::internal::sync
