/*
 * Runs tasks on joinable threads under a context derived from the parent's. Starting a task first
 * joins the finished threads, failures go through fail(), and Wait() joins the rest before
 * reporting the first error.
 */
#include "internal/sync/task_group.h"

#include <exception>
#include <system_error>

namespace imgferry::internal::sync {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [c, cancel] = context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  if (!threads_.empty()) cancel_();
  (void)Wait();
}

void TaskGroup::fail(Error err) {
  std::lock_guard lock(mu_);
  // Stored before the cancellation, so errors that the cancellation causes in other tasks arrive
  // too late to replace it.
  if (!first_) first_ = std::move(err);
  cancel_();
}

void TaskGroup::reap() {
  std::erase_if(threads_, [](worker& w) {
    if (!w.done->load(std::memory_order_acquire)) return false;
    w.thread.join();
    return true;
  });
}

void TaskGroup::start(std::function<Result<>(const Context&)> task) {
  reap();
  // Shared by the thread and its worker entry, which may move inside the vector while the thread
  // runs.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread t([this, task = std::move(task), done]() mutable {
      Result<> r = Ok();
      try {
        r = task(ctx_);
      } catch (const std::exception& e) {
        r = Error(std::string("internal error: ") + e.what(), ErrorKind::Internal);
      } catch (...) {
        r = Error("internal error: unknown exception", ErrorKind::Internal);
      }
      // What the task captured goes now, on its own thread, as it would
      // when the thread ends.
      task = nullptr;
      if (!r) fail(r.error());
      // Set after the task's work and any failure report, so reap() has little left to wait for
      // when it joins.
      done->store(true, std::memory_order_release);
    });
    threads_.push_back(worker{std::move(t), std::move(done)});
  } catch (const std::system_error& e) {
    fail(Error(std::string("starting a thread: ") + e.what(), ErrorKind::Internal));
  }
}

Result<> TaskGroup::Wait() {
  for (auto& w : threads_)
    if (w.thread.joinable()) w.thread.join();
  threads_.clear();
  // Taken after the joins: a failing task needs mu_ in fail(), and holding it while joining would
  // deadlock.
  std::lock_guard lock(mu_);
  if (first_) return *first_;
  return Ok();
}

}  // namespace imgferry::internal::sync
