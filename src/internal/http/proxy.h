// Proxy selection from the environment, with the rules users of registry
// tools expect: HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs,
// NO_PROXY for exceptions; each upper-case name first, then its lower-case
// form. libcurl reads only some of these by itself (it ignores an upper-case
// HTTP_PROXY), so the choice is made here and given to every request.
//
// NO_PROXY is a comma-separated list of "*" (no proxy at all), IP addresses,
// CIDR ranges, and domain names, each optionally with ":port"; "example.com"
// matches the name and its subdomains, ".example.com" and "*.example.com"
// only the subdomains. "localhost" and loopback addresses never use a proxy.
// A proxy value without a scheme is taken as "http://" + value.
//
// A ProxyConfig is a plain value; ProxyFor is pure and thread-safe.
#pragma once

#include <optional>
#include <string>

#include "internal/errors/result.h"
#include "internal/http/url.h"

namespace imgferry::internal::http {

struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  // Set when REQUEST_METHOD is set: HTTP_PROXY may then come from a request
  // header of a CGI environment and is refused.
  bool CGI = false;

  // Reads HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy
  // and REQUEST_METHOD.
  static ProxyConfig FromEnvironment();

  // The proxy for a request to url, or nullopt for a direct connection.
  // Errors: "invalid proxy address %q: %v" for a value that does not parse,
  // and the refusal of HTTP_PROXY in a CGI environment.
  Result<std::optional<URL>> ProxyFor(const URL& url) const;
};

}  // namespace imgferry::internal::http
