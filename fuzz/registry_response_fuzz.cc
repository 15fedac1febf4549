// Reads arbitrary bytes as a registry's answer, "<status>\n" then header
// lines "Name: value", an empty line and the body, and runs every reader of
// answers on it: error bodies and the error chosen for users, authentication
// challenges, Content-Range, Link pagination, redirect targets, Retry-After,
// Warning, token answers and multipart/byteranges bodies.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "docker/body_reader.h"
#include "docker/challenges.h"
#include "docker/docker_client.h"
#include "docker/docker_image.h"
#include "docker/errors.h"
#include "docker/media_type.h"
#include "docker/multipart.h"
#include "fuzz/fuzz_util.h"
#include "internal/http/status.h"

namespace docker = imgferry::docker;
namespace http = imgferry::internal::http;
namespace io = imgferry::internal::io;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "registry_response_fuzz";

// One decoded input, shared by all the readers below. They take it as const and build their own
// body readers, so none can use up what a later one needs.
struct answer {
  int status = 0;
  http::Header headers;
  std::string body;
};

// Splits leniently, so that almost any input yields an answer. For example "404\nLink: x\n\nabc"
// gives status 404, a Link header "x" and the body "abc"; without a first newline there are
// neither headers nor body.
answer parseAnswer(std::string_view input) {
  answer a;
  size_t nl = input.find('\n');
  std::string_view code = input.substr(0, nl);
  // At most three characters are read, so "2000" gives 200. Text that does not start with a number
  // leaves the status at 0, and a leading minus sign is accepted, so "-12" gives -12.
  std::from_chars(code.data(), code.data() + std::min<size_t>(code.size(), 3), a.status);
  input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  while (!input.empty()) {
    nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    // Only a truly empty line ends the headers. A line holding just "\r" is not empty; it has no
    // colon, so it is skipped and header reading goes on.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    a.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  a.body = std::string(input);
  return a;
}

// Builds a new response on each call, because reading a body consumes it and every error reader
// must start at its first byte.
http::Response response(const answer& a) {
  http::Response res;
  res.StatusCode = a.status;
  res.Status = std::to_string(a.status) + " " + std::string(http::StatusText(a.status));
  res.Headers = a.headers;
  res.Body = std::make_unique<io::StringReader>(a.body);
  return res;
}

// Looks at ASCII letters only; other bytes, and an empty string, pass.
bool lowerCase(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void errors(const answer& a) {
  {
    auto res = response(a);
    imgferry::Error e = docker::registryHTTPResponseToError(res);
    Check(!e.Text().empty(), kTarget, "an error without text");
    (void)docker::isManifestUnknownError(e);
    (void)docker::isManifestInvalidError(e);
  }
  {
    auto res = response(a);
    imgferry::Error e = docker::handleErrorResponse(res);
    Check(!e.Text().empty(), kTarget, "an error without text");
  }
  {
    auto res = response(a);
    (void)docker::httpResponseToError(res, "fuzz");
  }
  io::StringReader body(a.body);
  (void)docker::parseHTTPErrorResponse(a.status, body);
}

// Schemes and parameter names must come out in lower case whatever the header used, so that
// callers can compare them directly.
void challenges(const answer& a) {
  for (const auto& c : docker::parseAuthHeader(a.headers)) {
    Check(!c.Scheme.empty() && lowerCase(c.Scheme), kTarget, "a challenge scheme that is empty or not lower case");
    for (const auto& [name, value] : c.Parameters)
      Check(!name.empty() && lowerCase(name), kTarget, "a challenge parameter name that is empty or not lower case");
  }
}

void ranges(const answer& a) {
  auto r = docker::parseContentRange(a.headers);
  if (!r) return;
  // The total length may be -1 where the positions may not, so a caller has to test it before
  // using it as a size.
  Check(r->first >= 0 && r->last >= 0 && r->completeLength >= -1, kTarget, "a negative Content-Range position");
}

void links(const answer& a) {
  // A fixed page address with a port and a query gives relative targets something to resolve
  // against: "/x" keeps the host and port 5000.
  auto page = http::URL::Parse("https://registry.example:5000/v2/app/tags/list?n=2");
  Check(page.has_value(), kTarget, "the page URL does not parse");
  for (const auto& link : a.headers.Values("Link")) (void)docker::linkTarget(*page, link);
  for (const auto& location : a.headers.Values("Location")) {
    auto next = page->Resolve(location);
    if (!next) continue;
    // What the client compares to decide where credentials may go.
    (void)next->Origin();
    auto again = http::URL::Parse(next->String());
    Check(again.has_value(), kTarget, "a resolved redirect target does not parse again");
    Check(again->Origin() == next->Origin(), kTarget, "a resolved redirect target changes origin when written out");
  }
}

void otherHeaders(const answer& a) {
  auto wait = docker::parseRetryAfter(a.headers, std::chrono::seconds(1));
  Check(wait.count() >= 0, kTarget, "a negative Retry-After wait");
  for (const auto& w : a.headers.Values("Warning")) (void)docker::parseRegistryWarningHeader(w);
  (void)docker::simplifyContentType(a.headers.Get("Content-Type"));
}

void token(const answer& a) {
  auto t = docker::newBearerTokenFromJSONBlob(a.body);
  if (!t) return;
  // The minimum holds for every accepted token: an answer granting 5 seconds must still come out
  // as 60 or more.
  Check(t->ExpiresIn >= 60, kTarget, "a token lifetime below the minimum");
}

void multipart(const answer& a) {
  std::string typeOnly;
  auto mt = docker::parseMediaType(a.headers.Get("Content-Type"), &typeOnly);
  if (!mt) return;
  Check(lowerCase(mt->type), kTarget, "a media type that is not lower case");
  auto b = mt->params.find("boundary");
  // Without a boundary parameter there is nothing to split the body by.
  if (b == mt->params.end()) return;
  docker::multipartReader parts(std::make_unique<io::StringReader>(a.body), b->second);
  size_t total = 0;
  // A buffer this small spreads a part over many reads, at least three for one of 20 bytes, so the
  // reader has to keep its place between calls and across delimiters.
  std::vector<std::byte> buf(7);
  // The cap bounds the work on a body made of very many tiny parts.
  for (int n = 0; n < 64; ++n) {
    auto part = parts.NextPart();
    if (!part || !*part) return;
    for (;;) {
      auto got = (*part)->Read(buf);
      // A failed read and the end of a part are treated alike: both move on to the next part.
      if (!got || *got == 0) break;
      Check(*got <= buf.size(), kTarget, "a part read more than asked for");
      total += *got;
      // Parts are slices of the body, so their sizes summed over all parts cannot exceed it unless
      // some bytes were handed out twice.
      Check(total <= a.body.size(), kTarget, "the parts hold more bytes than the body");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const answer a = parseAnswer(imgferry::fuzz::AsText(data, size));
  errors(a);
  challenges(a);
  ranges(a);
  links(a);
  otherHeaders(a);
  token(a);
  multipart(a);
  return 0;
}
