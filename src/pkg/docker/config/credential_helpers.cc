// The credential helper protocol: "docker-credential-<name> <action>" with
// the request on standard input and the answer on standard output.
#include <map>

#include "internal/exec/exec.h"
#include "internal/json/json.h"
#include "pkg/docker/config/config_internal.h"

namespace imgferry::pkg::docker::config {

namespace {

namespace exec = internal::exec;
namespace json = internal::json;

// The whole answer of a helper is one small JSON document.
constexpr size_t kMaxHelperOutput = 1 << 20;
// How much of a failing helper's output goes into an error text.
constexpr size_t kMaxShownOutput = 4096;

constexpr std::string_view kNotFoundMessage = "credentials not found in native keychain";
constexpr std::string_view kMissingServerURLMessage = "no credentials server URL";
constexpr std::string_view kMissingUsernameMessage = "no credentials username";

struct credentialsNotFound final : internal::errors::Detail {};

Error notFoundError() {
  return Error(std::string(kNotFoundMessage), ErrorKind::NotFound)
      .WithDetail(std::make_shared<credentialsNotFound>());
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A failing helper's output as an error text may show it. Helpers answer a
// failure with a one-line reason; anything that holds a secret we sent or
// looks like a credentials answer is withheld, so that no secret reaches a
// message or a log line.
std::string shownOutput(std::string_view out, std::string_view secret = {}) {
  std::string_view s = trimSpace(out);
  if ((!secret.empty() && s.find(secret) != std::string_view::npos) ||
      s.find("\"Secret\"") != std::string_view::npos)
    return "(output withheld: it may hold a secret)";
  if (s.size() > kMaxShownOutput) return std::string(s.substr(0, kMaxShownOutput)) + "...";
  return std::string(s);
}

// The name comes from configuration files, including a credential file's
// "credHelpers"; with a "/" it would name a program anywhere on disk.
Result<> validateHelperName(const std::string& helper) {
  if (helper.find('/') != std::string::npos)
    return Error(
        internal::gofmt::Sprintf("invalid credential helper name %q: it must not contain \"/\"", helper),
        ErrorKind::InvalidArgument);
  return Ok();
}

Result<exec::Output> runHelper(const Context& ctx, const std::string& helper, std::string_view action,
                               std::string input) {
  return exec::Run(ctx, exec::Command{.Argv = {"docker-credential-" + helper, std::string(action)},
                                      .Stdin = std::move(input),
                                      .Stdout = exec::Stream::Capture,
                                      .StdoutLimit = kMaxHelperOutput,
                                      .Stderr = exec::Stream::Inherit});
}

// The error for a helper that exited with a failure, or for one that could
// not be run at all (then err is that error and out is empty).
Error helperFailure(std::string_view what, const Error& err, std::string_view out,
                    std::string_view secret = {}) {
  return Errorf("error %s credentials - err: %w, out: `%s`", what, err, shownOutput(out, secret));
}

Error statusError(const exec::Output& out) { return Error(out.StatusText()); }

// The texts a helper uses for a request it could not understand.
std::optional<Error> invalidRequestMessage(std::string_view out) {
  std::string_view s = trimSpace(out);
  if (s == kMissingServerURLMessage || s == kMissingUsernameMessage)
    return Error(std::string(s), ErrorKind::InvalidArgument);
  return std::nullopt;
}

}  // namespace

bool isCredentialsNotFound(const Error& e) { return e.As<credentialsNotFound>() != nullptr; }

bool isHelperProgramMissing(const Error& e) { return e.As<exec::ProgramNotFound>() != nullptr; }

Result<types::DockerAuthConfig> getCredsFromCredHelper(const Context& ctx, const std::string& helper,
                                                       const std::string& registry) {
  RETURN_IF_ERROR(validateHelperName(helper));
  auto run = runHelper(ctx, helper, "get", registry);
  if (!run) return helperFailure("getting", run.error(), "");
  if (!run->Success()) {
    if (trimSpace(run->Stdout) == kNotFoundMessage) return notFoundError();
    if (auto e = invalidRequestMessage(run->Stdout)) return *e;
    return helperFailure("getting", statusError(*run), run->Stdout);
  }
  auto parsed = json::ParseUnordered(run->Stdout);
  auto bad = [&] {
    // The output may hold the secret: say nothing about its content.
    return Error(
        internal::gofmt::Sprintf("error getting credentials - credential helper %s did not answer with a "
                                 "JSON object of ServerURL, Username and Secret",
                                 helper),
        ErrorKind::Syntax);
  };
  if (!parsed || !parsed->is_object()) return bad();
  std::string username, secret;
  for (auto [field, dst] : {std::pair{"Username", &username}, std::pair{"Secret", &secret}}) {
    auto it = parsed->find(field);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return bad();
    *dst = it->get<std::string>();
  }
  types::DockerAuthConfig creds;
  if (username == "<token>") {
    creds.IdentityToken = std::move(secret);
  } else {
    creds.Username = std::move(username);
    creds.Password = std::move(secret);
  }
  return creds;
}

Result<> setCredsInCredHelper(const Context& ctx, const std::string& helper, const std::string& registry,
                              std::string_view username, std::string_view password) {
  RETURN_IF_ERROR(validateHelperName(helper));
  json::Value req = json::Value::object();
  req["ServerURL"] = registry;
  req["Username"] = std::string(username);
  req["Secret"] = std::string(password);
  auto run = runHelper(ctx, helper, "store", json::Marshal(req) + "\n");
  if (!run) return helperFailure("storing", run.error(), "");
  if (!run->Success()) {
    if (auto e = invalidRequestMessage(run->Stdout)) return *e;
    return helperFailure("storing", statusError(*run), run->Stdout, password);
  }
  return Ok();
}

Result<> deleteCredsFromCredHelper(const Context& ctx, const std::string& helper,
                                   const std::string& registry) {
  RETURN_IF_ERROR(validateHelperName(helper));
  auto run = runHelper(ctx, helper, "erase", registry);
  if (!run) return helperFailure("erasing", run.error(), "");
  if (!run->Success()) {
    if (trimSpace(run->Stdout) == kNotFoundMessage) return notFoundError();
    if (auto e = invalidRequestMessage(run->Stdout)) return *e;
    return helperFailure("erasing", statusError(*run), run->Stdout);
  }
  return Ok();
}

Result<std::map<std::string, std::string>> listCredsInCredHelper(const Context& ctx,
                                                                 const std::string& helper) {
  RETURN_IF_ERROR(validateHelperName(helper));
  auto run = runHelper(ctx, helper, "list", "unused");
  if (!run) return helperFailure("listing", run.error(), "");
  if (!run->Success()) {
    if (auto e = invalidRequestMessage(run->Stdout)) return *e;
    return helperFailure("listing", statusError(*run), run->Stdout);
  }
  auto parsed = json::ParseUnordered(run->Stdout);
  std::map<std::string, std::string> out;
  if (parsed && parsed->is_object()) {
    bool ok = true;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it->is_string()) {
        ok = false;
        break;
      }
      out[it.key()] = it->get<std::string>();
    }
    if (ok) return out;
  }
  return Error(
      internal::gofmt::Sprintf("error listing credentials - credential helper %s did not answer with a JSON "
                               "object of server addresses and user names",
                               helper),
      ErrorKind::Syntax);
}

}  // namespace imgferry::pkg::docker::config
