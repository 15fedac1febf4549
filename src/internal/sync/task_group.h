// A group of tasks on their own threads, like Go's errgroup: the first
// failure is kept and cancels the group's context so the other tasks can
// stop early; Wait() joins every thread. Threads are never detached: the
// destructor cancels the group's context and waits too, so a group its owner
// abandons (an early return) neither runs on unwatched nor outlives what
// its tasks borrow.
//
// Go() and Wait() are for the owner's thread; the tasks may run anything
// that is safe on their own threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/context/context.h"

namespace imgferry::internal::sync {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context tasks should use: cancelled at the first failure, by
  // Cancel(), and with the parent.
  const Context& ctx() const { return ctx_; }

  // Starts task, a callable Result<>(const Context&) that may be move-only
  // (it may own what it works on), on a new thread. An exception escaping it
  // is turned into an Internal error rather than ending the process. The
  // task is destroyed on its thread when it returns. When no thread can be
  // started, the task is dropped (destroyed unrun) and that counts as the
  // group's failure.
  template <class F>
  void Go(F&& task) {
    auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    start([owned](const Context& ctx) -> Result<> { return (*owned)(ctx); });
  }

  // Cancels the group's context; running tasks see it, Wait() still joins.
  void Cancel() { cancel_(); }

  // Joins all tasks; returns the first failure (in time), or Ok.
  Result<> Wait();

 private:
  void start(std::function<Result<>(const Context&)> task);
  void fail(Error err);

  // Joins the threads whose tasks have ended, so that a long-lived group
  // running many short tasks holds only the threads still at work.
  void reap();

  struct worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::optional<Error> first_;  // Protected by mu_.
  std::vector<worker> threads_;
};

}  // namespace imgferry::internal::sync
