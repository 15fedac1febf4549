// The retry rule that commands wrap around operations that talk to the
// network: run the operation, and while it fails with an error that looks
// transient, wait (1 s, 2 s, 4 s, ... unless a fixed delay is given) and run
// it again, up to a given number of extra attempts.
//
// Which errors are transient is decided on the error details below, which
// the network-facing modules attach to the errors they produce:
//   - RegistryErrorDetail: one error code from a registry's error body. The
//     registry client attaches it to every error it decodes from a response
//     (and may derive its own, richer detail from it), so that this module
//     and the commands can test codes without depending on the client.
//   - RegistryErrorListDetail: marks a combined error whose members are the
//     registry errors of one response.
//   - SystemErrorDetail: the operating system's error number of a failed
//     call (a refused or reset connection, an interrupted call).
//   - NetworkErrorDetail: a network failure that knows whether it was a
//     time-out.
//   - URLErrorDetail: a failed request to a URL; marks whether the server
//     closed the connection without answering.
// Errors without any of these are transient only through what they wrap.
//
// Everything here is thread-safe; IfNecessary blocks the calling thread
// while it waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/strconv/strconv.h"

namespace imgferry::pkg::retry {

// One registry error: its code ("UNAUTHORIZED", "MANIFEST_UNKNOWN", ...) and
// message, as the registry wrote them.
struct RegistryErrorDetail : internal::errors::Detail {
  RegistryErrorDetail(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Code;
  std::string Message;
};

// Marks an Error whose Members() are the errors of one registry response.
struct RegistryErrorListDetail final : internal::errors::Detail {};

// The error number (errno) of a failed system call.
using SystemErrorDetail = internal::errors::SystemErrorDetail;

// A network failure; Timeout when it was caused by a time-out.
struct NetworkErrorDetail final : internal::errors::Detail {
  explicit NetworkErrorDetail(bool timeout) : Timeout(timeout) {}
  bool Timeout;
};

// A failed request to a URL. EndOfFile: the server accepted the connection
// and closed it without an answer. The failure inside is the error's cause.
struct URLErrorDetail final : internal::errors::Detail {
  explicit URLErrorDetail(bool endOfFile) : EndOfFile(endOfFile) {}
  bool EndOfFile;
};

struct Options {
  // Extra attempts after the first; 0 or less runs the operation once.
  int MaxRetry = 0;
  // Fixed wait between attempts; zero means 1 s, 2 s, 4 s, ...
  internal::strconv::Duration Delay{0};
  // Decides which errors are retried; empty means IsErrorRetryable.
  std::function<bool(const Error&)> IsErrorRetryable;
};

// The default rule: false for cancellations and deadlines anywhere in the
// chain and for the registry codes UNAUTHORIZED, DENIED, NAME_UNKNOWN and
// MANIFEST_UNKNOWN; true for other registry codes, for the transient system
// error numbers (ECONNREFUSED, EINTR, EAGAIN, EBUSY, ENETDOWN, ENETUNREACH,
// ENETRESET, ECONNABORTED, ECONNRESET, ETIMEDOUT, EHOSTDOWN, EHOSTUNREACH,
// ERESTART), for network time-outs and for a connection closed without an
// answer; a combined error only when every member is (an empty registry
// error list is); anything else as the error it wraps, or false.
bool IsErrorRetryable(const Error& err);

// The wait before the attempt after attempt n (0 for the first): delay when
// non-zero, else 2^n seconds, capped at 2^33 seconds so that the value never
// overflows however many retries are asked for.
internal::strconv::Duration BackoffDelay(int n, internal::strconv::Duration delay);

using Operation = std::function<Result<>()>;
// Waits for d or until ctx ends; returns ctx's error in the latter case.
using Sleeper = std::function<Result<>(const Context& ctx, internal::strconv::Duration d)>;

// Runs operation, retrying as Options says, and returns its last result.
// Each retry logs "Failed, retrying in %s ... (%d/%d). Error: %v" at warning
// level. When ctx ends during a wait, the operation's last error is returned
// (not the context's).
Result<> IfNecessary(const Context& ctx, const Operation& operation, const Options& options);

// IfNecessary with the wait done by sleep, so that tests need not sleep.
Result<> IfNecessaryWithSleeper(const Context& ctx, const Operation& operation, const Options& options,
                                const Sleeper& sleep);

// IfNecessary for an operation that makes a value (it returns a Result<T>):
// the value of the attempt that succeeded, or the error IfNecessary returns.
template <class F>
auto IfNecessaryValue(const Context& ctx, const Options& options, F&& operation) -> decltype(operation()) {
  std::optional<decltype(operation())> last;
  Result<> r = IfNecessary(
      ctx,
      [&]() -> Result<> {
        last.emplace(operation());
        if (!last->has_value()) return last->error();
        return Ok();
      },
      options);
  if (!r) return r.error();
  return std::move(*last);
}

}  // namespace imgferry::pkg::retry
