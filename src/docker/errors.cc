/*
 * Turns refused registry requests into errors that carry the registry's codes.
 * handleErrorResponseParts looks at the status, then at the bearer challenges of a 401, and hands
 * the body to parseBody, which tries a details object before the protocol's list. Both fill a
 * bodyResult, which handleErrorResponse folds into one error and registryHTTPResponseToError
 * reduces to its first member in user wording. httpResponseToError builds on the latter for a 401.
 * The body is a stream, so each path reads it at most once.
 */
#include "docker/errors.h"

#include <map>

#include "docker/challenges.h"
#include "internal/http/status.h"
#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/strictjson/strictjson.h"

namespace imgferry::docker {

namespace {

namespace codec = internal::manifest::codec;
namespace log = internal::log;
using internal::http::Response;

// std::less<> lets find and contains take a string_view without building a string.
// ErrorCodeMessage returns views into this map, so its entries must stay unchanged for the life of
// the program.
const std::map<std::string, std::string, std::less<>>& codeMessages() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"UNKNOWN", "unknown error"},
      {"UNSUPPORTED", "The operation is unsupported."},
      {"UNAUTHORIZED", "authentication required"},
      {"DENIED", "requested access to the resource is denied"},
      {"UNAVAILABLE", "service unavailable"},
      {"TOOMANYREQUESTS", "too many requests"},
      {"DIGEST_INVALID", "provided digest did not match uploaded content"},
      {"SIZE_INVALID", "provided length did not match content length"},
      {"RANGE_INVALID", "invalid content range"},
      {"NAME_INVALID", "invalid repository name"},
      {"TAG_INVALID", "manifest tag did not match URI"},
      {"NAME_UNKNOWN", "repository name not known to registry"},
      {"MANIFEST_UNKNOWN", "manifest unknown"},
      {"MANIFEST_INVALID", "manifest invalid"},
      {"MANIFEST_UNVERIFIED", "manifest failed signature verification"},
      {"MANIFEST_BLOB_UNKNOWN", "blob unknown to registry"},
      {"BLOB_UNKNOWN", "blob unknown to registry"},
      {"BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry"},
      {"BLOB_UPLOAD_INVALID", "blob upload invalid"},
      {"PAGINATION_NUMBER_INVALID", "invalid number of results requested"},
  };
  return m;
}

std::string knownCode(std::string_view code) {
  return codeMessages().contains(code) ? std::string(code) : std::string("UNKNOWN");
}

// What an error body yields: one error, or the protocol's list.
struct bodyResult {
  // Holds at least one error unless readErr is set; toError and registryHTTPResponseToError rely
  // on that when they call front().
  std::vector<Error> members;
  // True for a protocol list, even of one entry, and once a challenge error is put first.
  bool isList = false;
  std::optional<Error> readErr;

  Error toError() const {
    if (readErr) return *readErr;
    if (isList) return NewRegistryErrorList(members);
    return members.front();
  }
};

Error responseError(Error parseErr, int status, std::string body) {
  // The text is formatted before body is moved into the detail; the other way round the message
  // could show an emptied body.
  Error e = Errorf("error parsing HTTP %d response body: %s: %q", status, parseErr, body);
  return e.WithCause(parseErr).WithDetail(
      std::make_shared<unexpectedHTTPResponseError>(parseErr, status, std::move(body)));
}

// The protocol's {"errors": [...]} list, decoded with the usual JSON rules
// (member names match ignoring case; null is an empty value).
Result<std::vector<Error>> decodeErrorList(std::string_view body) {
  RETURN_IF_ERROR(internal::strictjson::ValidValue(body));
  ASSIGN_OR_RETURN(codec::Value doc, codec::ParseDocument(body));
  std::vector<Error> out;
  // A null document, a missing errors member and a null one give an empty list, which parseBody
  // reports as having no error details.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return codec::TypeError(doc, "errors", "object");
  const codec::Value* list = codec::Member(doc, "errors");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return codec::TypeError(*list, "errors", "list");
  for (const auto& entry : *list) {
    std::string code, message;
    std::optional<nlohmann::json> detail;
    // A null entry still counts: code stays empty, becomes UNKNOWN, and the entry ends up as a
    // bare error.
    if (!entry.is_null()) {
      if (!entry.is_object()) return codec::TypeError(entry, "errors", "errcode.Error");
      RETURN_IF_ERROR(codec::Field(entry, "errors", "code", code));
      RETURN_IF_ERROR(codec::Field(entry, "errors", "message", message));
      // The value is dumped and parsed again to get a plain nlohmann::json; passing false keeps
      // that parse from throwing.
      if (const codec::Value* d = codec::Member(entry, "detail"); d != nullptr && !d->is_null())
        detail = nlohmann::json::parse(d->dump(), nullptr, false);
    }
    // Mapping comes first so that the message is compared with the text of the code that is kept:
    // WEIRD with "unknown error" turns into a bare UNKNOWN.
    code = knownCode(code);
    if (!detail && (message.empty() || message == ErrorCodeMessage(code))) {
      out.push_back(NewRegistryErrorCode(code));
    } else {
      out.push_back(NewRegistryError(code, std::move(message), std::move(detail)));
    }
  }
  return out;
}

bodyResult parseBody(int status, internal::io::Reader& reader) {
  bodyResult r;
  // The limit ends the stream at 64 KiB, so a longer body is cut rather than refused. JSON cut in
  // the middle then fails to decode and is reported with the bytes read.
  internal::io::LimitReader limited(reader, kMaxErrorBodySize);
  auto read = internal::io::ReadAll(limited, kMaxErrorBodySize);
  if (!read) {
    r.readErr = read.error();
    return r;
  }
  const std::string& body = *read;

  // Some registries answer {"details": "..."} instead of the protocol's body.
  if (auto doc = codec::ParseDocument(body); doc && doc->is_object()) {
    // An empty or non-string details falls through to the list decoding below.
    if (const codec::Value* d = codec::Member(*doc, "details"); d != nullptr && d->is_string()) {
      std::string details = d->get<std::string>();
      if (!details.empty()) {
        const char* code = status == 401 ? "UNAUTHORIZED" : status == 429 ? "TOOMANYREQUESTS" : "UNKNOWN";
        r.members.push_back(NewRegistryError(code, std::move(details)));
        return r;
      }
    }
  }

  auto list = decodeErrorList(body);
  if (!list) {
    r.members.push_back(responseError(list.error(), status, body));
    return r;
  }
  if (list->empty()) {
    r.members.push_back(responseError(Error("no error details found in HTTP response body"), status, body));
    return r;
  }
  r.members = std::move(*list);
  r.isList = true;
  return r;
}

// The own detail of an error (not one of its causes).
template <class D>
const D* ownDetail(const Error& e) {
  // As also searches causes and members, so a hit may belong to a wrapped error. The same pointer
  // coming back from the cause or a member shows that it is not e's own. The result points into a
  // detail held by e and must not outlive it.
  const D* d = e.As<D>();
  if (d == nullptr) return nullptr;
  if (e.Cause() != nullptr && e.Cause()->As<D>() == d) return nullptr;
  for (const auto& m : e.Members())
    if (m.As<D>() == d) return nullptr;
  return d;
}

bodyResult handleErrorResponseParts(Response& res) {
  bodyResult r;
  if (res.StatusCode < 400 || res.StatusCode >= 500) {
    r.members.push_back(Errorf("received unexpected HTTP status: %s", res.Status)
                            .WithDetail(std::make_shared<unexpectedHTTPStatusError>(res.Status, res.StatusCode)));
    return r;
  }
  if (res.StatusCode == 401) {
    for (const auto& c : parseAuthHeader(res.Headers)) {
      // Scheme is expected in lower case. A challenge with no error, or with one not mapped below,
      // is passed over; the first that maps to a code decides.
      if (c.Scheme != "bearer") continue;
      auto it = c.Parameters.find("error");
      if (it == c.Parameters.end()) continue;
      const char* code = it->second == "invalid_token"        ? "UNAUTHORIZED"
                         : it->second == "insufficient_scope" ? "DENIED"
                                                              : nullptr;
      if (code == nullptr) continue;
      auto desc = c.Parameters.find("error_description");
      std::string message = desc != c.Parameters.end() && !desc->second.empty()
                                ? desc->second
                                : std::string(ErrorCodeMessage(code));
      // The body is still read so that its errors can follow the challenge's error. With an empty
      // body the list has two members: the challenge's error and the parse failure.
      bodyResult body = parseBody(res.StatusCode, *res.Body);
      if (body.readErr) return body;
      r.isList = true;
      r.members.push_back(NewRegistryError(code, std::move(message)));
      for (auto& m : body.members) r.members.push_back(std::move(m));
      return r;
    }
  }
  r = parseBody(res.StatusCode, *res.Body);
  if (r.readErr || r.isList) return r;
  if (res.StatusCode == 401) {
    // A details answer is already a registry error and stays. An undecodable body or an empty list
    // is replaced, with the raw body kept as a JSON string in Detail. That string is copied out of
    // u before the assignment drops the error u points into.
    if (const auto* u = ownDetail<unexpectedHTTPResponseError>(r.members.front())) {
      r.members.front() =
          NewRegistryError("UNAUTHORIZED", std::string(ErrorCodeMessage("UNAUTHORIZED")), nlohmann::json(u->Response));
    }
  }
  return r;
}

}  // namespace

std::string_view ErrorCodeMessage(std::string_view code) {
  auto it = codeMessages().find(code);
  return it == codeMessages().end() ? std::string_view() : std::string_view(it->second);
}

std::string ErrorCodeWords(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c == '_') c = ' ';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error NewRegistryError(std::string_view code, std::string message, std::optional<nlohmann::json> detail) {
  const std::string c = knownCode(code);
  std::string text = ErrorCodeWords(c) + ": " + message;
  return Error(std::move(text), ErrorKind::Registry)
      .WithDetail(std::make_shared<RegistryError>(c, std::move(message), std::move(detail), false));
}

Error NewRegistryErrorCode(std::string_view code) {
  const std::string c = knownCode(code);
  return Error(ErrorCodeWords(c), ErrorKind::Registry)
      .WithDetail(std::make_shared<RegistryError>(c, std::string(ErrorCodeMessage(c)), std::nullopt, true));
}

Error NewRegistryErrorList(std::vector<Error> members) {
  const size_t n = members.size();
  Error list = Error::Join(std::move(members)).WithDetail(std::make_shared<pkg::retry::RegistryErrorListDetail>());
  if (n <= 1) return list;
  std::string text = "errors:\n";
  for (const auto& m : list.Members()) text += m.Text() + "\n";
  // Hanging the joined list below the new text keeps its members and its list detail reachable
  // through the cause.
  return Error(std::move(text)).WithCause(list);
}

Error NewErrUnauthorizedForCredentials(Error err) {
  return Errorf("unable to retrieve auth token: invalid username/password: %w", err)
      .WithKind(ErrorKind::Unauthorized)
      .WithDetail(std::make_shared<ErrUnauthorizedForCredentials>());
}

Error parseHTTPErrorResponse(int statusCode, internal::io::Reader& body) {
  return parseBody(statusCode, body).toError();
}

Error handleErrorResponse(Response& res) { return handleErrorResponseParts(res).toError(); }

Error registryHTTPResponseToError(Response& res) {
  bodyResult parts = handleErrorResponseParts(res);
  if (parts.readErr) return *parts.readErr;
  Error err = parts.members.front();
  if (parts.isList && parts.members.size() > 1) {
    log::Debugf("Discarding non-primary errors:");
    for (size_t i = 1; i < parts.members.size(); ++i) log::Debugf("  %s", parts.members[i]);
  }
  if (const auto* u = ownDetail<unexpectedHTTPResponseError>(err)) {
    std::string body = u->Response;
    // A body of 50 bytes is shown whole; one of 51 becomes its first 50 plus three dots. The uncut
    // text stays reachable through the cause.
    if (body.size() > 50) body = body.substr(0, 50) + "...";
    return Errorf("StatusCode: %d, %q", u->StatusCode, body).WithCause(err);
  }
  // Avoids doubled wording: MANIFEST_UNKNOWN with a detail reads "manifest unknown: manifest
  // unknown" and becomes "manifest unknown". Bare errors keep their code words.
  if (const auto* r = ownDetail<RegistryError>(err); r != nullptr && !r->Bare && r->Message == ErrorCodeMessage(r->Code))
    return Error(r->Message).WithCause(err);
  return err;
}

// Success means exactly 200, so a 204 ends in the default branch. The 401 branch is the one that
// reads the body.
Result<> httpResponseToError(Response& res, std::string_view context) {
  switch (res.StatusCode) {
    case 200:
      return Ok();
    case 401:
      return NewErrUnauthorizedForCredentials(registryHTTPResponseToError(res));
    case 429:
      return Error("too many requests to registry");
    default: {
      std::string prefix(context);
      if (!prefix.empty()) prefix += ": ";
      return Errorf("%sinvalid status code from registry %d (%s)", prefix, res.StatusCode,
                    internal::http::StatusText(res.StatusCode));
    }
  }
}

bool isManifestUnknownError(const Error& err) {
  // As looks through causes, so the wording added by registryHTTPResponseToError does not hide the
  // code.
  if (const auto* r = err.As<RegistryError>()) {
    if (r->Code == "MANIFEST_UNKNOWN") return true;
    if (r->Code == "UNKNOWN" && r->Message == "Not Found") return true;
  }
  // Covers an empty error list too, as parseBody gives it the same detail. A 404 with another
  // known code, such as NAME_UNKNOWN, is not taken for a missing manifest.
  if (const auto* u = err.As<unexpectedHTTPResponseError>(); u != nullptr && u->StatusCode == 404) return true;
  return false;
}

bool isManifestInvalidError(const Error& err) {
  const auto* r = err.As<RegistryError>();
  if (r == nullptr) return false;
  if (r->Code == "MANIFEST_INVALID" || r->Code == "TAG_INVALID") return true;
  return r->Code == "UNSUPPORTED" && err.Text().find("Invalid JSON syntax") != std::string::npos;
}

}  // namespace imgferry::docker
