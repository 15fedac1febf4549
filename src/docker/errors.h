// Registry error responses turned into errors that carry the registry's own
// error codes, so that callers can tell "manifest unknown" from "denied" and
// the retry rule can tell transient failures from final ones.
//
// Every registry error (one entry of the protocol's {"errors": [...]} body)
// is an Error of kind ErrorKind::Registry with a RegistryError detail. The
// other shapes of refused requests have their own details:
// unexpectedHTTPStatusError (a status that is not an error answer of the
// protocol), unexpectedHTTPResponseError (an error answer whose body does not
// decode) and ErrUnauthorizedForCredentials (a token or credential check the
// registry refused).
//
// Bodies are read with a cap (kMaxErrorBodySize): an error answer of any
// size costs bounded time and memory; the rest of it is never read.
//
// Everything here is thread-safe; the functions taking a Response read (and
// consume) its body.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/http/client.h"
#include "internal/io/io.h"
#include "pkg/retry/retry.h"

namespace imgferry::docker {

// At most this much of an error answer's body is read.
inline constexpr size_t kMaxErrorBodySize = 64 * 1024;

// The protocol's standard message of a code ("manifest unknown" for
// "MANIFEST_UNKNOWN"), or "" for a code not known here.
std::string_view ErrorCodeMessage(std::string_view code);
// "manifest unknown" for "MANIFEST_UNKNOWN": lower case, "_" as " ".
std::string ErrorCodeWords(std::string_view code);

// One registry error. Code is always a known code ("UNKNOWN" for codes not
// known here); Message is the registry's text, or the standard message of a
// bare code.
struct RegistryError final : pkg::retry::RegistryErrorDetail {
  RegistryError(std::string code, std::string message, std::optional<nlohmann::json> detail, bool bare)
      : RegistryErrorDetail(std::move(code), std::move(message)), Detail(std::move(detail)), Bare(bare) {}
  // The entry's "detail" value, when it had one.
  std::optional<nlohmann::json> Detail;
  // A code without a message of its own and without detail: it prints as
  // the code's words alone.
  bool Bare;
};

// "<code words>: <message>", kind Registry. An unknown code counts as
// "UNKNOWN".
Error NewRegistryError(std::string_view code, std::string message,
                       std::optional<nlohmann::json> detail = std::nullopt);
// A bare code: "<code words>".
Error NewRegistryErrorCode(std::string_view code);
// A list of registry errors: one member prints as itself, several as
// "errors:\n" followed by each member's text and "\n". Members stay
// reachable (Is/As); the list carries pkg::retry::RegistryErrorListDetail.
// REQUIRES: !members.empty().
Error NewRegistryErrorList(std::vector<Error> members);

// "received unexpected HTTP status: %s".
struct unexpectedHTTPStatusError final : internal::errors::Detail {
  unexpectedHTTPStatusError(std::string status, int code) : Status(std::move(status)), StatusCode(code) {}
  std::string Status;  // the status line: "500 Internal Server Error"
  int StatusCode;
};

// "error parsing HTTP %d response body: %s: %q" (status, cause, body).
struct unexpectedHTTPResponseError final : internal::errors::Detail {
  unexpectedHTTPResponseError(Error parseErr, int code, std::string body)
      : ParseErr(std::move(parseErr)), StatusCode(code), Response(std::move(body)) {}
  Error ParseErr;
  int StatusCode;
  std::string Response;  // the body bytes read (at most kMaxErrorBodySize)
};

// "unable to retrieve auth token: invalid username/password: %s", kind
// Unauthorized; the wrapped error is the Error's cause.
struct ErrUnauthorizedForCredentials final : internal::errors::Detail {};
Error NewErrUnauthorizedForCredentials(Error err);

// The error of an error answer with the given status and body: a {"details":
// "..."} object gives one registry error (UNAUTHORIZED for 401,
// TOOMANYREQUESTS for 429, else UNKNOWN); otherwise the protocol's error list
// (a single member as itself). A body that does not decode, or an empty
// list, gives an unexpectedHTTPResponseError; a read failure is returned as
// it is.
Error parseHTTPErrorResponse(int statusCode, internal::io::Reader& body);

// The error for a refused request: statuses below 400 and from 500 up give
// an unexpectedHTTPStatusError (the body unread); a 401 whose bearer
// challenge names invalid_token or insufficient_scope puts that error
// first; a 401 whose body does not decode gives UNAUTHORIZED.
Error handleErrorResponse(internal::http::Response& res);

// The error for a refused registry API request, as users see it: only the
// first of several registry errors (the others are logged at debug level);
// an undecodable body as "StatusCode: %d, %q" (the body cut to 50 bytes);
// a registry error with its standard message as that message alone.
Error registryHTTPResponseToError(internal::http::Response& res);

// For token endpoints and other non-API requests: Ok for 200, else the
// error: ErrUnauthorizedForCredentials for 401, "too many requests to
// registry" for 429, else "%sinvalid status code from registry %d (%s)"
// with context (followed by ": " when not empty).
Result<> httpResponseToError(internal::http::Response& res, std::string_view context);

// Whether err says the manifest does not exist: registry code
// MANIFEST_UNKNOWN, an UNKNOWN error with message "Not Found", or an
// undecodable 404 answer.
bool isManifestUnknownError(const Error& err);
// Whether err says the registry refused a manifest: MANIFEST_INVALID,
// TAG_INVALID, or UNSUPPORTED with "Invalid JSON syntax" in the text.
bool isManifestInvalidError(const Error& err);

}  // namespace imgferry::docker
