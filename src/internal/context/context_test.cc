/*
 * Exercises cancellation and deadlines through the public functions: how a cancel spreads between
 * parent and child, how waits end, and what happens at the limit of the clock. The waits use
 * conditions that cannot come true or very long sleeps, so a missed wake-up shows as a hang.
 */
#include "internal/context/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "testutil/testutil.h"

namespace imgferry::internal::context {
namespace {

using testutil::ErrorIs;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_OK(child.Err());
  cancelChild();
  EXPECT_THAT(child.Err(), ErrorIs(ErrorKind::Canceled));
  EXPECT_OK(parent.Err());
  // The first child is already cancelled by its own function, so a fresh one is needed to show
  // that the parent's cancel travels down.
  auto [other, cancelOther] = WithCancel(parent);
  cancelParent();
  EXPECT_THAT(other.Err(), ErrorIs(ErrorKind::Canceled));
  EXPECT_EQ(other.Err().error().Text(), "context canceled");
  (void)cancelOther;
}

TEST(Context, DeadlineEndsWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv and the predicate stays false, so only the deadline can end this wait.
  auto r = ctx.Wait(cv, lock, [] { return false; });
  EXPECT_THAT(r, ErrorIs(ErrorKind::DeadlineExceeded));
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  cancel();
}

TEST(Context, CancelWakesWaitFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread takes its own copy of the cancel function, and jthread joins when the test's scope
  // ends.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_THAT(ctx.Sleep(std::chrono::hours(1)), ErrorIs(ErrorKind::Canceled));
}

}  // namespace
}  // namespace imgferry::internal::context

namespace imgferry::internal::context {
namespace {

// A timeout at the end of the duration range means "never", not an overflow.
TEST(Context, HugeTimeoutsSaturate) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_OK(ctx.Err());
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The saturated deadline is the clock's last time point, so the short sleep below ends by its
  // own limit and returns Ok.
  EXPECT_EQ(*ctx.Deadline(), Clock::time_point::max());
  EXPECT_THAT(ctx.Sleep(std::chrono::milliseconds(1)), testing::Truly([](const Result<>& r) { return r.has_value(); }));
  cancel();
}

}  // namespace
}  // namespace imgferry::internal::context
