// A group of tasks on their own threads, like Go's errgroup: the first
// failure is kept and cancels the group's context so the other tasks can
// stop early; Wait() joins every thread. Threads are never detached: the
// destructor waits too.
#pragma once

#include <functional>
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

  // The context tasks should use: cancelled at the first failure.
  const Context& ctx() const { return ctx_; }

  // Starts task on a new thread. An exception escaping it is turned into an
  // Internal error rather than ending the process.
  void Go(std::function<Result<>(const Context&)> task);

  // Joins all tasks; returns the first failure (in time), or Ok.
  Result<> Wait();

 private:
  Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::optional<Error> first_;  // Protected by mu_.
  std::vector<std::jthread> threads_;
};

}  // namespace imgferry::internal::sync
