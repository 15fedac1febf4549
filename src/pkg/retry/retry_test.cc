/*
 * Checks which errors count as transient, how long the waits are and how the retry loop ends.
 * Small helpers build errors with the details that the rule reads. Most loop tests go through
 * retryRun, whose sleeper records the waits and returns at once, so that even waits of centuries
 * can be tested; attempts, waits and log text are compared afterwards. One test uses the real
 * sleeper, with a context that is cancelled beforehand so that it does not block.
 */
#include "pkg/retry/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "internal/log/log.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::retry {
namespace {

namespace log = internal::log;
using std::chrono::seconds;
using internal::strconv::Duration;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The message becomes this prefix, a colon and the system's text for e, which the log and error
// checks further down rely on.
Error errnoError(int e) {
  return internal::errors::PosixError("dial tcp 127.0.0.1:5000", e).WithDetail(std::make_shared<SystemErrorDetail>(e));
}

// The code goes into both the message and the detail, but the retry rule reads the detail's Code
// and not the text.
Error registryError(std::string code) {
  return Error(code + ": something", ErrorKind::Registry)
      .WithDetail(std::make_shared<RegistryErrorDetail>(code, "something"));
}

// For a list with members the marker gives the same answer as a plain combined error, since both
// ask each member. It matters for a list without members, which is retryable with the marker and
// not without it.
Error registryList(std::vector<Error> members) {
  return Error::Join(std::move(members)).WithDetail(std::make_shared<RegistryErrorListDetail>());
}

TEST(RetryIsErrorRetryable, Table) {
  // The cancellation and deadline errors are taken from real contexts, so the table tests the
  // kinds that a caller's context really produces.
  auto [canceledCtx, cancel] = internal::context::WithCancel(Context::Background());
  cancel();
  const Error canceled = canceledCtx.Err().error();
  // A timeout of zero has run out at once. The error is read before cancel2() is called, so it is
  // the deadline's and not a cancellation's.
  auto [expiredCtx, cancel2] = internal::context::WithTimeout(Context::Background(), Duration(0));
  const Error expired = expiredCtx.Err().error();
  cancel2();

  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  // The rule works from the outer layer inwards. A wrapper without a detail of its own hands the
  // question to its cause, so "wrapped UNAUTHORIZED" is refused and "wrapped UNKNOWN" is not.
  // UNSUPPORTED is retried because just four codes are excluded. One refused member decides a
  // list, while an empty registry list has no member to refuse it. A URL error with end of file
  // needs no cause; without it the cause decides, and a missing cause means false. A network error
  // that is no time-out also falls through to its cause.
  const std::vector<Case> cases = {
      {"plain error", Error("boom"), false},
      {"canceled", canceled, false},
      {"deadline", expired, false},
      {"wrapped canceled", Errorf("reading: %w", canceled), false},
      {"UNAUTHORIZED", registryError("UNAUTHORIZED"), false},
      {"DENIED", registryError("DENIED"), false},
      {"NAME_UNKNOWN", registryError("NAME_UNKNOWN"), false},
      {"MANIFEST_UNKNOWN", registryError("MANIFEST_UNKNOWN"), false},
      {"TOOMANYREQUESTS", registryError("TOOMANYREQUESTS"), true},
      {"UNKNOWN", registryError("UNKNOWN"), true},
      {"wrapped UNAUTHORIZED", Errorf("fetching manifest: %w", registryError("UNAUTHORIZED")), false},
      {"wrapped UNKNOWN", Errorf("fetching manifest: %w", registryError("UNKNOWN")), true},
      {"registry list all retryable", registryList({registryError("UNKNOWN"), registryError("UNSUPPORTED")}), true},
      {"registry list with DENIED", registryList({registryError("UNKNOWN"), registryError("DENIED")}), false},
      {"empty registry list", Error("no errors").WithDetail(std::make_shared<RegistryErrorListDetail>()), true},
      {"multi-error all retryable", Error::Join({errnoError(ECONNRESET), errnoError(ETIMEDOUT)}), true},
      {"multi-error one not", Error::Join({errnoError(ECONNRESET), Error("bad")}), false},
      {"ECONNREFUSED", errnoError(ECONNREFUSED), true},
      {"EINTR", errnoError(EINTR), true},
      {"EAGAIN", errnoError(EAGAIN), true},
      {"EBUSY", errnoError(EBUSY), true},
      {"ENETDOWN", errnoError(ENETDOWN), true},
      {"ENETUNREACH", errnoError(ENETUNREACH), true},
      {"ENETRESET", errnoError(ENETRESET), true},
      {"ECONNABORTED", errnoError(ECONNABORTED), true},
      {"ECONNRESET", errnoError(ECONNRESET), true},
      {"ETIMEDOUT", errnoError(ETIMEDOUT), true},
      {"EHOSTDOWN", errnoError(EHOSTDOWN), true},
      {"EHOSTUNREACH", errnoError(EHOSTUNREACH), true},
      {"ERESTART", errnoError(ERESTART), true},
      {"ENOENT", errnoError(ENOENT), false},
      {"EACCES", errnoError(EACCES), false},
      {"wrapped ECONNRESET", Errorf("read tcp: %w", errnoError(ECONNRESET)), true},
      {"URL error EOF", Error("Get \"https://r/v2/\": EOF").WithDetail(std::make_shared<URLErrorDetail>(true)), true},
      {"URL error wrapping reset",
       Error("Get \"https://r/v2/\": reset").WithDetail(std::make_shared<URLErrorDetail>(false)).WithCause(
           errnoError(ECONNRESET)),
       true},
      {"URL error wrapping plain",
       Error("Get \"https://r/v2/\": x").WithDetail(std::make_shared<URLErrorDetail>(false)).WithCause(Error("x")),
       false},
      {"URL error without cause", Error("Get: x").WithDetail(std::make_shared<URLErrorDetail>(false)), false},
      {"network timeout", Error("i/o timeout").WithDetail(std::make_shared<NetworkErrorDetail>(true)), true},
      {"network non-timeout wrapping reset",
       Error("net").WithDetail(std::make_shared<NetworkErrorDetail>(false)).WithCause(errnoError(ECONNRESET)), true},
      {"network non-timeout", Error("net").WithDetail(std::make_shared<NetworkErrorDetail>(false)), false},
      // The detail of an inner error does not make the outer one a system
      // error: the outer layer is looked at first, then what it wraps.
      {"wrapper around registry list",
       Errorf("copying: %w", registryList({registryError("UNKNOWN"), registryError("UNAUTHORIZED")})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsErrorRetryable(c.err), c.want) << c.err.Text();
  }
}

TEST(RetryBackoffDelay, DoublesAndCaps) {
  EXPECT_EQ(BackoffDelay(0, Duration(0)), seconds(1));
  EXPECT_EQ(BackoffDelay(1, Duration(0)), seconds(2));
  EXPECT_EQ(BackoffDelay(2, Duration(0)), seconds(4));
  EXPECT_EQ(BackoffDelay(10, Duration(0)), seconds(1024));
  // The cap is reached exactly here: 2^33 seconds are about 8.59e18 ns, below the int64 maximum of
  // about 9.22e18, and one more doubling would overflow.
  EXPECT_EQ(BackoffDelay(33, Duration(0)), seconds(int64_t{1} << 33));
  // Far beyond what a count of nanoseconds could hold: capped, positive.
  EXPECT_EQ(BackoffDelay(64, Duration(0)), seconds(int64_t{1} << 33));
  // The exponent has to be cut before the shift, since shifting a 64-bit value by 2^30 places is
  // undefined.
  EXPECT_EQ(BackoffDelay(1 << 30, Duration(0)), seconds(int64_t{1} << 33));
  EXPECT_GT(BackoffDelay(1 << 30, Duration(0)).count(), 0);
  // A fixed delay ignores the attempt number: 7 ms here, not 32 s.
  EXPECT_EQ(BackoffDelay(5, std::chrono::milliseconds(7)), std::chrono::milliseconds(7));
}

// Runs IfNecessary with a sleeper that records the waits instead of sleeping.
struct retryRun {
  // One entry per wait in the order asked for, including a wait that ended with an error.
  std::vector<Duration> waits;
  int attempts = 0;
  std::string logs;

  // Calls op with the attempt number, starting at 1. sleepResult is what each wait returns: Ok
  // lets the loop go on, an error stops it as an ended context would. The counters are not reset,
  // so a second run on the same object would add to them.
  Result<> run(const Context& ctx, const Options& opts, std::function<Result<>(int attempt)> op,
               Result<> sleepResult = Ok()) {
    // The sink points into this object, so it is taken away again below before the object can go
    // out of scope.
    log::SetSinkForTesting(&logs);
    Result<> r = IfNecessaryWithSleeper(
        ctx,
        [&]() -> Result<> {
          attempts++;
          return op(attempts);
        },
        opts,
        [&](const Context&, Duration d) -> Result<> {
          // Recorded before the result is returned, so that an interrupted wait is counted too.
          waits.push_back(d);
          return sleepResult;
        });
    log::SetSinkForTesting(nullptr);
    return r;
  }
};

// Three retries make four attempts but three waits, because the loop returns right after the last
// failure. The counter is raised before the message is logged, so the first retry reads 1/3 and
// the one after the 4 s wait's message reads 3/3.
TEST(RetryIfNecessary, ConnectionResetRetriedWithBackoff) {
  retryRun rr;
  auto r = rr.run(Context::Background(), Options{.MaxRetry = 3},
                  [](int) -> Result<> { return errnoError(ECONNRESET); });
  EXPECT_THAT(r, testutil::ErrorText(HasSubstr("Connection reset by peer")));
  EXPECT_EQ(rr.attempts, 4);
  EXPECT_THAT(rr.waits, ElementsAre(seconds(1), seconds(2), seconds(4)));
  EXPECT_THAT(rr.logs, HasSubstr("Failed, retrying in 1s ... (1/3). Error: dial tcp 127.0.0.1:5000: Connection reset by peer"));
  EXPECT_THAT(rr.logs, HasSubstr("Failed, retrying in 4s ... (3/3)."));
}

TEST(RetryIfNecessary, Cases) {
  struct Case {
    std::string name;
    Options opts;
    std::function<Result<>(int)> op;
    int wantAttempts;
    size_t wantWaits;
    bool wantOk;
  };
  // In each case the waits are one fewer than the attempts. A MaxRetry of 0 or -2 is already used
  // up after the first attempt. "stops at non-retryable" waits once after the refused connection
  // and then gives up on DENIED with retries left. The two custom predicates turn the default
  // answer around: a plain error would not be retried and a reset would, so they show that the
  // predicate replaces the default rule.
  const std::vector<Case> cases = {
      {"success first", Options{.MaxRetry = 3}, [](int) -> Result<> { return Ok(); }, 1, 0, true},
      {"zero retries", Options{}, [](int) -> Result<> { return errnoError(ECONNRESET); }, 1, 0, false},
      {"negative retries", Options{.MaxRetry = -2}, [](int) -> Result<> { return errnoError(ECONNRESET); }, 1, 0,
       false},
      {"unauthorized never retried", Options{.MaxRetry = 5},
       [](int) -> Result<> { return registryError("UNAUTHORIZED"); }, 1, 0, false},
      {"succeeds on third", Options{.MaxRetry = 5},
       [](int a) -> Result<> {
         if (a < 3) return errnoError(ECONNREFUSED);
         return Ok();
       },
       3, 2, true},
      {"stops at non-retryable", Options{.MaxRetry = 5},
       [](int a) -> Result<> {
         if (a < 2) return errnoError(ECONNREFUSED);
         return registryError("DENIED");
       },
       2, 1, false},
      {"custom predicate", Options{.MaxRetry = 2, .IsErrorRetryable = [](const Error&) { return true; }},
       [](int) -> Result<> { return Error("anything"); }, 3, 2, false},
      {"custom predicate refuses", Options{.MaxRetry = 2, .IsErrorRetryable = [](const Error&) { return false; }},
       [](int) -> Result<> { return errnoError(ECONNRESET); }, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case, because attempts and waits add up over runs.
    retryRun rr;
    auto r = rr.run(Context::Background(), c.opts, c.op);
    EXPECT_EQ(r.has_value(), c.wantOk);
    EXPECT_EQ(rr.attempts, c.wantAttempts);
    EXPECT_EQ(rr.waits.size(), c.wantWaits);
  }
}

TEST(RetryIfNecessary, FixedDelay) {
  retryRun rr;
  auto r = rr.run(Context::Background(), Options{.MaxRetry = 2, .Delay = std::chrono::milliseconds(250)},
                  [](int) -> Result<> { return errnoError(EAGAIN); });
  EXPECT_FALSE(r.has_value());
  // The wait does not double when a delay is given.
  EXPECT_THAT(rr.waits, ElementsAre(std::chrono::milliseconds(250), std::chrono::milliseconds(250)));
  EXPECT_THAT(rr.logs, HasSubstr("Failed, retrying in 250ms ... (1/2)."));
}

// The operation fails 100 times and succeeds at attempt 101, long before the retries run out. The
// exponent reaches 99, so from the 34th wait on the delay stays at the cap; without it the shift
// would leave the 64-bit range.
TEST(RetryIfNecessary, HugeRetryCountWaitsStayPositive) {
  retryRun rr;
  auto r = rr.run(Context::Background(), Options{.MaxRetry = 1000000},
                  [](int a) -> Result<> {
                    if (a <= 100) return errnoError(ECONNRESET);
                    return Ok();
                  });
  EXPECT_OK(r);
  EXPECT_EQ(rr.attempts, 101);
  ASSERT_EQ(rr.waits.size(), 100u);
  for (const auto& w : rr.waits) EXPECT_GT(w.count(), 0);
  EXPECT_EQ(rr.waits.back(), seconds(int64_t{1} << 33));
}

// A context that ends during the wait stops the loop with the operation's
// own error, not the context's.
TEST(RetryIfNecessary, ContextEndingDuringWaitReturnsLastError) {
  // This context stays open during the run. The error passed as sleepResult plays the part of the
  // context ending in the first wait.
  auto [ctx, cancel] = internal::context::WithCancel(Context::Background());
  retryRun rr;
  auto r = rr.run(
      ctx, Options{.MaxRetry = 3},
      [&](int a) -> Result<> { return Error(internal::gofmt::Sprintf("reset %d", a)).WithDetail(std::make_shared<SystemErrorDetail>(ECONNRESET)); },
      Error("context canceled", ErrorKind::Canceled));
  // The attempt number in the text shows that the error is that of the first attempt and that no
  // second one was made.
  EXPECT_THAT(r, testutil::ErrorText("reset 1"));
  EXPECT_FALSE(r.error().Is(ErrorKind::Canceled));
  EXPECT_EQ(rr.attempts, 1);
  cancel();
}

// The real sleeper: a cancelled context ends the wait at once.
TEST(RetryIfNecessary, RealSleeperHonoursCancelledContext) {
  auto [ctx, cancel] = internal::context::WithCancel(Context::Background());
  // Cancelled before the call, yet the operation still runs once: the loop looks at the context
  // when it waits, not before the first attempt.
  cancel();
  int attempts = 0;
  auto r = IfNecessary(
      ctx,
      [&]() -> Result<> {
        attempts++;
        return errnoError(ECONNRESET);
      },
      Options{.MaxRetry = 3});
  // The reset is retryable and retries are left, so it is the failed wait that ends the loop, and
  // the operation's own error comes back.
  EXPECT_THAT(r, testutil::ErrorText(HasSubstr("Connection reset")));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace imgferry::pkg::retry

namespace imgferry::pkg::retry {
namespace {

// Operating-system errors carry their number from PosixError itself, through
// any number of wraps.
TEST(IsErrorRetryable, PosixErrorsCarryTheirNumber) {
  // No detail is attached by hand here, unlike in errnoError. The wrapping layer has none of its
  // own, so the rule goes on to the cause and finds the number there: ECONNRESET is in the
  // transient list, ENOENT is not.
  EXPECT_TRUE(IsErrorRetryable(Wrap(internal::errors::PosixError("read", ECONNRESET), "reading blob")));
  EXPECT_FALSE(IsErrorRetryable(Wrap(internal::errors::PosixError("open", ENOENT), "reading manifest")));
}

}  // namespace
}  // namespace imgferry::pkg::retry
