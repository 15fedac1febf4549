/*
 * Exercises the semaphore, the pipe and the task group with real threads. Short sleeps and
 * deadlines force the blocking paths, and hour-long sleeps stand for work that must be cut short
 * by cancellation, so a broken wake-up shows as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/sync/pipe.h"
#include "internal/sync/semaphore.h"
#include "internal/sync/task_group.h"
#include "testutil/testutil.h"

namespace imgferry::internal::sync {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(WeightedSemaphore, LimitsConcurrencyAndHonoursCancel) {
  WeightedSemaphore sem(2);
  std::atomic<int> running{0}, peak{0};
  {
    TaskGroup g(Context::Background());
    for (int i = 0; i < 8; ++i) {
      g.Go([&](const Context& ctx) -> Result<> {
        RETURN_IF_ERROR(sem.Acquire(ctx));
        // Adopts the unit just acquired and returns it when the task ends.
        SemaphoreGuard guard(&sem, 1);
        int now = ++running;
        int p = peak.load();
        // Raises peak to now unless another task has already stored a higher value; a failed
        // exchange reloads p.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return Ok();
      });
    }
    ASSERT_OK(g.Wait());
  }
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);

  // Taking both units at once shows that the eight tasks gave back all they took.
  ASSERT_TRUE(sem.TryAcquire(2));
  EXPECT_FALSE(sem.TryAcquire(1));
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  EXPECT_THAT(sem.Acquire(ctx, 1), ErrorIs(ErrorKind::DeadlineExceeded));
  // Returns just the two units from TryAcquire, because the timed-out request took none. Its
  // ticket must also have left the queue, or the next TryAcquire would be refused.
  sem.Release(2);
  EXPECT_TRUE(sem.TryAcquire(2));
  cancel();
}

TEST(TaskGroup, FirstErrorWinsAndCancelsOthers) {
  TaskGroup g(Context::Background());
  g.Go([](const Context&) -> Result<> { return Error("first", ErrorKind::IO); });
  // Its own cancellation error comes after "first" has been stored, so it does not replace it.
  g.Go([](const Context& ctx) -> Result<> {
    // Stops because the failure above cancels the group.
    return ctx.Sleep(std::chrono::hours(1));
  });
  auto r = g.Wait();
  EXPECT_THAT(r, ErrorText("first"));
}

TEST(Pipe, CarriesBytesAndProducerError) {
  auto [r, w] = NewPipe(Context::Background(), 7);  // tiny, to exercise wrap-around and blocking
  std::string payload(100000, '\0');
  // 31 is odd, so the bytes run through all 256 values before repeating, and a misplaced chunk
  // shows in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  // Declared after payload, so the thread is joined before the bytes it reads are destroyed.
  std::jthread producer([&, w = std::move(w)]() mutable {
    (void)w->Write(io::AsBytes(payload));
    w->CloseWithError(Error("producer failed", ErrorKind::CorruptData));
  });
  std::string got;
  // 13 bytes is more than the ring holds, so reads come back short and the loop must go by the
  // returned count.
  std::byte buf[13];
  Result<size_t> n = size_t{0};
  while ((n = r->Read(buf)) && *n > 0) got.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_EQ(got, payload);
  EXPECT_THAT(n, ErrorIs(ErrorKind::CorruptData));
}

// The reader is closed before the write starts, so the writer gets the reader's error without
// blocking.
TEST(Pipe, ClosedReaderFailsWriter) {
  auto [r, w] = NewPipe(Context::Background(), 4);
  r->CloseWithError(Error("consumer gone"));
  EXPECT_THAT(w->Write(io::AsBytes("hello world")), ErrorText("consumer gone"));
}

TEST(Pipe, BothEndsWakeWhenTheContextEnds) {
  {
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    auto [r, w] = NewPipe(ctx, 4);
    std::jthread canceller([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c();
    });
    std::byte buf[4];
    // Nobody writes: only the cancellation can end this read.
    EXPECT_THAT(r->Read(buf), ErrorIs(ErrorKind::Canceled));
  }
  {
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::milliseconds(20));
    auto [r, w] = NewPipe(ctx, 4);
    // Nobody reads: the write blocks on the full pipe until the deadline.
    EXPECT_THAT(w->Write(io::AsBytes("more than four bytes")), ErrorIs(ErrorKind::DeadlineExceeded));
    std::byte buf[4];
    // Four bytes are still buffered here, but the ended context takes precedence over them.
    EXPECT_THAT(r->Read(buf), ErrorIs(ErrorKind::DeadlineExceeded));
    cancel();
  }
}

TEST(TaskGroup, TasksMayOwnWhatTheyUseAndFinishedThreadsAreJoined) {
  TaskGroup g(Context::Background());
  std::atomic<int> sum{0};
  // Far more tasks than a process could hold threads for at once.
  for (int i = 0; i < 3000; ++i) {
    // The unique_ptr makes this lambda move-only, which std::function could not store directly;
    // Go() wraps it in a shared pointer.
    g.Go([&sum, owned = std::make_unique<int>(i)](const Context&) -> Result<> {
      sum += *owned;
      return Ok();
    });
  }
  ASSERT_OK(g.Wait());
  // The tasks add 0 to 2999, which makes 4498500.
  EXPECT_EQ(sum.load(), 3000 * 2999 / 2);
}

TEST(TaskGroup, AnAbandonedGroupCancelsItsTasks) {
  // Lives outside the group's scope because the task writes to it while the group's destructor is
  // joining.
  std::atomic<bool> sawCancel{false};
  {
    TaskGroup g(Context::Background());
    g.Go([&](const Context& ctx) -> Result<> {
      auto r = ctx.Sleep(std::chrono::hours(1));
      sawCancel = !r.has_value();
      return r;
    });
  }  // no Wait(): the destructor must not wait an hour
  EXPECT_TRUE(sawCancel.load());
}

}  // namespace
}  // namespace imgferry::internal::sync
