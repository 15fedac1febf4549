/*
 * Builds error values and searches them. An Error points to a State that is const once built, so
 * the With methods copy the State, change one part and return a new Error, leaving others that
 * share the old one untouched. Text is composed when errors are wrapped or joined, while Kind and
 * Is find their answer later by walking the cause and then the members.
 */
#include "internal/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace imgferry::internal::errors {

std::string_view KindName(ErrorKind kind) {
  // With no default label, a compiler that warns about unhandled enumerators points out a kind
  // added without a name. The return after the switch serves values outside the enumeration.
  switch (kind) {
    case ErrorKind::Unknown: return "unknown";
    case ErrorKind::InvalidArgument: return "invalid argument";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::IO: return "i/o";
    case ErrorKind::Usage: return "usage";
    case ErrorKind::Canceled: return "canceled";
    case ErrorKind::DeadlineExceeded: return "deadline exceeded";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Internal: return "internal";
    case ErrorKind::Syntax: return "syntax";
    case ErrorKind::DigestMismatch: return "digest mismatch";
    case ErrorKind::SizeMismatch: return "size mismatch";
    case ErrorKind::TooLarge: return "too large";
    case ErrorKind::ManifestTypeRejected: return "manifest type rejected";
    case ErrorKind::ImageNotFound: return "image not found";
    case ErrorKind::NotLoggedIn: return "not logged in";
    case ErrorKind::BadPartialRequest: return "bad partial request";
    case ErrorKind::PolicyRejected: return "policy rejected";
    case ErrorKind::InvalidSignature: return "invalid signature";
    case ErrorKind::Unauthorized: return "unauthorized";
    case ErrorKind::Registry: return "registry";
    case ErrorKind::UnknownTransport: return "unknown transport";
    case ErrorKind::InvalidReference: return "invalid reference";
    case ErrorKind::CorruptData: return "corrupt data";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::InvalidPolicyFormat: return "invalid policy format";
    case ErrorKind::JSONFormat: return "JSON format";
  }
  return "unknown";
}

Error::Error(std::string text, ErrorKind kind) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  s->kind = kind;
  state_ = std::move(s);
}

ErrorKind Error::Kind() const {
  if (state_->kind != ErrorKind::Unknown) return state_->kind;
  if (state_->cause) {
    ErrorKind k = state_->cause->Kind();
    if (k != ErrorKind::Unknown) return k;
  }
  for (const auto& m : state_->members) {
    ErrorKind k = m.Kind();
    if (k != ErrorKind::Unknown) return k;
  }
  return ErrorKind::Unknown;
}

// Unlike Kind, this does not stop at the first kind it meets: for an IO error wrapping a NotFound
// one it is true for both, while Kind gives IO.
bool Error::Is(ErrorKind kind) const {
  if (state_->kind == kind) return true;
  if (state_->cause && state_->cause->Is(kind)) return true;
  for (const auto& m : state_->members)
    if (m.Is(kind)) return true;
  return false;
}

Error Error::WithKind(ErrorKind kind) const {
  auto s = std::make_shared<State>(*state_);
  s->kind = kind;
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Error::WithDetail(std::shared_ptr<const Detail> detail) const {
  auto s = std::make_shared<State>(*state_);
  s->detail = std::move(detail);
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Error::WithCause(Error cause) const {
  // Replaces an earlier cause and leaves the text as it is, so callers such as Wrap put the
  // cause's words into the text themselves.
  auto s = std::make_shared<State>(*state_);
  s->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Error::Join(std::vector<Error> members, std::string_view separator) {
  auto s = std::make_shared<State>();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) s->text += separator;
    s->text += members[i].Text();
  }
  // Moved only after the loop has read the texts. The kind stays Unknown, which lets Kind look
  // into the members.
  s->members = std::move(members);
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Wrap(Error cause, std::string_view phrase) {
  std::string text;
  // Two more for ": "; "closing" around "boom" takes 7 + 2 + 4 = 13 characters.
  text.reserve(phrase.size() + 2 + cause.Text().size());
  text.append(phrase);
  text += ": ";
  text += cause.Text();
  // The new error's own kind is Unknown, so Kind passes through to the cause.
  return Error(std::move(text)).WithCause(std::move(cause));
}

Error WrapOptional(Error cause, std::string_view phrase) {
  if (phrase.empty()) return cause;
  return Wrap(std::move(cause), phrase);
}

Error New(std::string text, ErrorKind kind) { return Error(std::move(text), kind); }

Error PosixError(std::string_view context, int errnum) {
  ErrorKind kind = ErrorKind::IO;
  switch (errnum) {
    case ENOENT: kind = ErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = ErrorKind::PermissionDenied; break;
    case EEXIST: kind = ErrorKind::AlreadyExists; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += msg;
  return Error(std::move(text), kind).WithDetail(std::make_shared<SystemErrorDetail>(errnum));
}

namespace detail {

Error ErrorfImpl(std::string_view format, std::vector<gofmt::Arg> args) {
  std::vector<size_t> wrapped;
  // wrapped receives the indexes into args of the %w operands; a %v operand adds text and nothing
  // else.
  std::string text = gofmt::SprintfArgs(format, args, &wrapped);
  if (wrapped.empty()) return Error(std::move(text));
  if (wrapped.size() == 1) {
    const auto* cause = static_cast<const Error*>(args[wrapped[0]].error);
    return Error(std::move(text)).WithCause(*cause);
  }
  // Several %w: a combined error whose text is the formatted text.
  std::vector<Error> members;
  for (size_t idx : wrapped) members.push_back(*static_cast<const Error*>(args[idx].error));
  // This joined text stays behind the outer one: "%w and %w" of x and y reads "x and y" outside,
  // while the cause holds x and y on separate lines.
  Error joined = Error::Join(std::move(members));
  Error out(std::move(text));
  // Keep the members reachable for Is/As, under the formatted text.
  return out.WithCause(joined);
}

}  // namespace detail

}  // namespace imgferry::internal::errors
