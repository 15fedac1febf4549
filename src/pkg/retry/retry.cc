#include "pkg/retry/retry.h"

#include <cerrno>
#include <string_view>

#include "internal/log/log.h"

namespace imgferry::pkg::retry {

namespace {

namespace strconv = internal::strconv;

// The detail attached to err itself, not one found further down its chain:
// the rule looks at one layer at a time and then at what that layer wraps.
template <class D>
const D* ownDetail(const Error& err) {
  const D* d = err.As<D>();
  if (!d) return nullptr;
  if (err.Cause() && err.Cause()->As<D>() == d) return nullptr;
  for (const auto& m : err.Members())
    if (m.As<D>() == d) return nullptr;
  return d;
}

bool isErrnoRetryable(int e) {
  switch (e) {
    case ECONNREFUSED:
    case EINTR:
    case EAGAIN:
    case EBUSY:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ERESTART:
      return true;
    default:
      return false;
  }
}

bool allRetryable(const std::vector<Error>& members) {
  for (const auto& m : members)
    if (!IsErrorRetryable(m)) return false;
  return true;
}

bool isRegistryCodeRetryable(std::string_view code) {
  return code != "UNAUTHORIZED" && code != "DENIED" && code != "NAME_UNKNOWN" && code != "MANIFEST_UNKNOWN";
}

}  // namespace

bool IsErrorRetryable(const Error& err) {
  // A cancelled or expired context anywhere below means the caller gave up;
  // retrying would only fail again.
  if (err.Is(ErrorKind::Canceled) || err.Is(ErrorKind::DeadlineExceeded)) return false;
  if (const auto* r = ownDetail<RegistryErrorDetail>(err)) return isRegistryCodeRetryable(r->Code);
  if (ownDetail<RegistryErrorListDetail>(err)) return allRetryable(err.Members());
  if (const auto* u = ownDetail<URLErrorDetail>(err)) {
    if (u->EndOfFile) return true;
    return err.Cause() && IsErrorRetryable(*err.Cause());
  }
  if (const auto* s = ownDetail<SystemErrorDetail>(err)) return isErrnoRetryable(s->Errno);
  if (!err.Members().empty()) return allRetryable(err.Members());
  if (const auto* n = ownDetail<NetworkErrorDetail>(err); n && n->Timeout) return true;
  if (err.Cause()) return IsErrorRetryable(*err.Cause());
  return false;
}

strconv::Duration BackoffDelay(int n, strconv::Duration delay) {
  if (delay != strconv::Duration::zero()) return delay;
  // 2^33 s is about 272 years, the largest power of two seconds that an
  // int64 count of nanoseconds holds.
  constexpr int kMaxExponent = 33;
  if (n < 0) n = 0;
  if (n > kMaxExponent) n = kMaxExponent;
  return std::chrono::duration_cast<strconv::Duration>(std::chrono::seconds(int64_t{1} << n));
}

Result<> IfNecessaryWithSleeper(const Context& ctx, const Operation& operation, const Options& options,
                                const Sleeper& sleep) {
  Result<> r = operation();
  for (int n = 0;; ) {
    if (r) return r;
    const Error& err = r.error();
    const bool retryable = options.IsErrorRetryable ? options.IsErrorRetryable(err) : IsErrorRetryable(err);
    if (!retryable || n >= options.MaxRetry) return r;
    const strconv::Duration delay = BackoffDelay(n, options.Delay);
    n++;
    internal::log::Warnf("Failed, retrying in %s ... (%d/%d). Error: %v", strconv::FormatDuration(delay), n,
                         options.MaxRetry, err);
    if (!sleep(ctx, delay)) return r;
    r = operation();
  }
}

Result<> IfNecessary(const Context& ctx, const Operation& operation, const Options& options) {
  return IfNecessaryWithSleeper(ctx, operation, options,
                                [](const Context& c, strconv::Duration d) { return c.Sleep(d); });
}

}  // namespace imgferry::pkg::retry
