// A cancellable context with an optional deadline, passed first to every
// operation that may block. A context is cancelled when its own cancel
// function runs, when its parent is cancelled, or when its deadline passes.
//
// Context is a cheap handle (shared state); copies see the same cancellation.
// All operations are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/errors/result.h"

namespace imgferry::internal::context {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Ok while the context is live; Canceled ("context canceled") or
  // DeadlineExceeded ("context deadline exceeded") once it is done.
  Result<> Err() const;
  bool Done() const { return !Err().has_value(); }

  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Stops when the context is cancelled. A passing deadline is seen by Err()
  // and by Wait(), not through this token alone.
  std::stop_token StopToken() const;

  // Waits on cv until pred() holds or the context is done. Returns Ok when
  // pred() holds, else the context's error. lock must hold cv's mutex.
  template <class Pred>
  Result<> Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    auto token = StopToken();
    auto dl = Deadline();
    while (!pred()) {
      if (auto e = Err(); !e) return e;
      if (dl) {
        cv.wait_until(lock, token, *dl, pred);
      } else {
        cv.wait(lock, token, pred);
      }
    }
    return Ok();
  }

  // Sleeps for d, or less when the context ends first (returns its error then).
  Result<> Sleep(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline);
};

// A child context and the function that cancels it (safe to call repeatedly).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace imgferry::internal::context

namespace imgferry {
using internal::context::Context;
}
