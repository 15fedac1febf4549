// URLs of HTTP requests: parsing, resolving a redirect's Location against the
// URL that answered, the origin that decides where credentials may go, and
// the query encoding of form values. Parsing is libcurl's (the same parser
// that later sends the request), so what is checked here is what is sent.
//
// Everything here is pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::internal::http {

struct URL {
  std::string Scheme;    // lower case: "https", "http", ...
  std::string User;      // user information, decoded
  std::string Password;
  std::string Host;      // host name or address; IPv6 addresses in brackets
  std::string Port;      // as written; empty when the URL names none
  std::string Path;      // "/" when the URL has none
  std::string RawQuery;  // without the "?"
  std::string Fragment;

  // Parses an absolute URL of any scheme. Errors (InvalidArgument):
  // "parse %q: <reason>".
  static Result<URL> Parse(std::string_view text);

  // ref resolved against this URL (ref may be absolute or relative, as a
  // Location header is).
  Result<URL> Resolve(std::string_view ref) const;

  // The whole URL, user information included.
  std::string String() const;
  // The URL without user information, for logs and error texts.
  std::string Redacted() const;
  // Host, and ":" port when the URL names one.
  std::string HostPort() const;
  // The port, or the scheme's default (443 for https, 80 for http; 0 for
  // other schemes without a port).
  int EffectivePort() const;
  // scheme "://" host ":" effective port, host in lower case: two URLs with
  // the same origin reach the same server.
  std::string Origin() const;
};

using Values = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding of a form value: unreserved characters stay, a space
// becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// The reverse; InvalidArgument on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// The pairs of a raw query, in order; pairs that do not decode are skipped.
Values ParseQuery(std::string_view raw);
// "k=v&k2=v2" with keys in byte order (values of one key keep their order).
std::string EncodeQuery(const Values& values);

}  // namespace imgferry::internal::http
