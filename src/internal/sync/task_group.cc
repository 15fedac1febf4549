#include "internal/sync/task_group.h"

#include <exception>

namespace imgferry::internal::sync {

TaskGroup::TaskGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [c, cancel] = context::WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(std::function<Result<>(const Context&)> task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Result<> r = Ok();
    try {
      r = task(ctx_);
    } catch (const std::exception& e) {
      r = Error(std::string("internal error: ") + e.what(), ErrorKind::Internal);
    } catch (...) {
      r = Error("internal error: unknown exception", ErrorKind::Internal);
    }
    if (!r) {
      std::lock_guard lock(mu_);
      if (!first_) first_ = r.error();
      cancel_();
    }
  });
}

Result<> TaskGroup::Wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::lock_guard lock(mu_);
  if (first_) return *first_;
  return Ok();
}

}  // namespace imgferry::internal::sync
