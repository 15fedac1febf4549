/*
 * Contexts form a chain of shared states, each pointing to its parent. Cancellation is pushed down
 * the chain by stop callbacks, while deadlines are pulled: each state stores only its own, and
 * Deadline() walks up to find the earliest. Err() combines the two, so a passed deadline needs no
 * timer and requests no stop.
 */
#include "internal/context/context.h"

#include <thread>

namespace imgferry::internal::context {

namespace {

// now + d, saturating at the ends of the clock's range: a huge timeout means
// "practically never", not an overflow.
Clock::time_point addSaturating(Clock::time_point now, Clock::duration d) {
  // The sign is tested first so that the subtraction cannot overflow either. With a maximum of
  // 1000, now 100 and d 950, 100 > 50 gives the maximum.
  if (d > Clock::duration::zero() && now > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Clock::duration::zero() && now < Clock::time_point::min() - d) return Clock::time_point::min();
  return now + d;
}

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Forwards the parent's stop to ours for as long as we live.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

Result<> Context::Err() const {
  // Checked before the deadline, so a context that is both cancelled and past its deadline reports
  // Canceled.
  if (state_->source.stop_requested()) return Error("context canceled", ErrorKind::Canceled);
  if (auto dl = Deadline(); dl && Clock::now() >= *dl)
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return Ok();
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

Result<> Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = addSaturating(Clock::now(), d);
  auto token = StopToken();
  auto dl = Deadline();
  if (dl && *dl < until) until = *dl;
  // The predicate is never true, so only a stop request or the time limit ends the wait; Err()
  // then tells an ended context from a full sleep.
  cv.wait_until(lock, token, until, [] { return false; });
  return Err();
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  // The callback is stored inside this state, so a strong pointer would form a cycle and keep the
  // state alive forever. If the parent is already cancelled, emplace runs the callback at once and
  // the child starts out cancelled.
  std::weak_ptr<Context::State> weak = s;
  s->link.emplace(parent.StopToken(), std::function<void()>([weak] {
                    if (auto self = weak.lock()) self->source.request_stop();
                  }));
  Context child(s);
  auto cancel = [s]() { s->source.request_stop(); };
  return {child, cancel};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // Set before the context is handed out, so no other thread can be reading it. A later deadline
  // than the parent's has no effect, since Deadline() takes the earliest.
  ctx.state_->deadline = deadline;
  return {ctx, cancel};
}


std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, addSaturating(Clock::now(), timeout));
}

}  // namespace imgferry::internal::context
