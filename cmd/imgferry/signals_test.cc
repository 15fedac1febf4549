#include "cmd/imgferry/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

using testutil::ErrorIs;

// Waits (at most a few seconds, generous for a loaded machine) for ctx to
// end; returns its error.
Result<> waitForCancel(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto [limited, cancel] = internal::context::WithTimeout(ctx, std::chrono::seconds(10));
  (void)limited.Wait(cv, lock, [] { return false; });
  cancel();
  return ctx.Err();
}

TEST(SignalCancellation, SignalCancelsTheContextAndIsRemembered) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto s = signalCancellation::Start();
    ASSERT_OK(s);
    EXPECT_OK((*s)->ctx().Err());
    EXPECT_EQ((*s)->Received(), 0);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_THAT(waitForCancel((*s)->ctx()), ErrorIs(ErrorKind::Canceled));
    EXPECT_EQ((*s)->Received(), sig);
  }
  // With none active, the handlers we found are back.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalCancellation, OnlyOneAtATime) {
  auto first = signalCancellation::Start();
  ASSERT_OK(first);
  EXPECT_THAT(signalCancellation::Start(), ErrorIs(ErrorKind::Internal));
  first->reset();
  EXPECT_OK(signalCancellation::Start());
}

TEST(SignalCancellation, IgnoredSignalsStayIgnored) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ign, &old), 0);
  {
    auto s = signalCancellation::Start();
    ASSERT_OK(s);
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    // Nothing to wait for: give a stray delivery time to show.
    EXPECT_OK((*s)->ctx().Sleep(std::chrono::milliseconds(50)));
    EXPECT_EQ((*s)->Received(), 0);
  }
  ::sigaction(SIGHUP, &old, nullptr);
}

TEST(SignalCancellationDeathTest, TerminatesBySignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = signalCancellation::Start();
        if (!s) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        (void)waitForCancel((*s)->ctx());
        const int sig = (*s)->Received();
        s->reset();
        TerminateBySignal(sig);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalCancellationDeathTest, SecondSignalEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = signalCancellation::Start();
        if (!s) std::_Exit(3);
        ::kill(::getpid(), SIGINT);
        (void)waitForCancel((*s)->ctx());
        // Cleanup that takes long; the second signal must not wait for it.
        ::kill(::getpid(), SIGINT);
        ::sleep(30);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace imgferry::cmd
