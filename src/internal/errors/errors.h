// Errors are values. An Error carries its whole text, a kind that callers can
// test, an optional cause (the %w of a message), optional members (combined
// errors) and an optional typed detail. Kinds and details stay reachable
// through any number of wraps: Is() and As() walk the cause chain and the
// members, like Go's errors.Is and errors.As.
//
// Error is cheap to copy (shared immutable parts) and safe to share between
// threads once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::errors {

// The kinds that callers test for. Append new kinds at the end; nothing
// stores their numbers.
enum class ErrorKind {
  Unknown = 0,           // no particular kind; Is() looks further down the chain
  InvalidArgument,       // malformed input from a user or a file
  NotFound,              // a file, blob, manifest or key that does not exist
  AlreadyExists,
  IO,                    // an operating-system or stream failure
  Usage,                 // wrong command-line use; the help is shown
  Canceled,              // the context was cancelled
  DeadlineExceeded,      // the context's deadline passed
  Unsupported,           // a feature, format or operation this side does not support
  Internal,              // a broken invariant: a programming error
  Syntax,                // a value that does not parse (booleans, integers, durations, JSON)
  DigestMismatch,        // content whose digest differs from the expected one
  SizeMismatch,          // content whose size differs from the expected one
  TooLarge,              // a document over its size limit
  ManifestTypeRejected,  // a destination refused a manifest type
  ImageNotFound,
  NotLoggedIn,
  BadPartialRequest,
  PolicyRejected,        // the trust policy refused an image
  InvalidSignature,
  Unauthorized,
  Registry,              // an error response from a registry (see its detail)
  UnknownTransport,
  InvalidReference,
  CorruptData,           // compressed or archived data that does not decode
  PermissionDenied,
  Conflict,              // e.g. copying an image onto itself
  InvalidPolicyFormat,   // a trust policy whose text or settings are invalid
  JSONFormat,            // JSON refused by the strict object reader
};

std::string_view KindName(ErrorKind kind);

// A typed payload attached to an error, found again with Error::As<T>().
class Detail {
 public:
  virtual ~Detail() = default;
};

class Error {
 public:
  // Marks Error for the formatter: %v prints Text(), %w also keeps the cause.
  using is_error_tag = void;

  explicit Error(std::string text, ErrorKind kind = ErrorKind::Unknown);

  // The whole text, causes included, as a user sees it.
  const std::string& Text() const { return state_->text; }
  // The kind set on this very error, without looking at causes.
  ErrorKind OwnKind() const { return state_->kind; }
  // The first kind other than Unknown along the chain (depth first).
  ErrorKind Kind() const;

  // The directly wrapped cause, or null.
  const Error* Cause() const { return state_->cause.get(); }
  // The members of a combined error (empty otherwise).
  const std::vector<Error>& Members() const { return state_->members; }

  // True when this error, a cause or a member (recursively) has the kind.
  bool Is(ErrorKind kind) const;

  // The first detail of type D along the chain, or null.
  template <class D>
  const D* As() const {
    if (auto* d = dynamic_cast<const D*>(state_->detail.get())) return d;
    if (state_->cause)
      if (auto* d = state_->cause->As<D>()) return d;
    for (const auto& m : state_->members)
      if (auto* d = m.As<D>()) return d;
    return nullptr;
  }

  // Copies with one part changed.
  Error WithKind(ErrorKind kind) const;
  Error WithDetail(std::shared_ptr<const Detail> detail) const;
  Error WithCause(Error cause) const;

  // A combined error whose text is the members' texts joined by separator.
  static Error Join(std::vector<Error> members, std::string_view separator = "\n");

 private:
  struct State {
    std::string text;
    ErrorKind kind = ErrorKind::Unknown;
    std::shared_ptr<const Error> cause;
    std::vector<Error> members;
    std::shared_ptr<const Detail> detail;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// "phrase: <cause text>", wrapping cause.
Error Wrap(Error cause, std::string_view phrase);
// As Wrap, but an empty phrase returns cause unchanged. Used by the macros.
Error WrapOptional(Error cause, std::string_view phrase = {});

Error New(std::string text, ErrorKind kind = ErrorKind::Unknown);

// The operating system's error number of a failed call, attached by
// PosixError so that callers (the retry rule) can tell, say, a reset
// connection from a missing file.
struct SystemErrorDetail final : Detail {
  explicit SystemErrorDetail(int errnum) : Errno(errnum) {}
  int Errno;
};

// An error from the operating system: "context: strerror(errnum)". ENOENT gives
// NotFound, EACCES/EPERM PermissionDenied, EEXIST AlreadyExists, the rest IO.
// The number is kept as a SystemErrorDetail.
Error PosixError(std::string_view context, int errnum);

namespace detail {
Error ErrorfImpl(std::string_view format, std::vector<gofmt::Arg> args);
}

// Formats like Go's fmt.Errorf. Each %w operand becomes a cause: one %w wraps
// it, several give a combined error whose text is the formatted text.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return detail::ErrorfImpl(format, std::vector<gofmt::Arg>{gofmt::Arg(args)...});
}

}  // namespace imgferry::internal::errors
