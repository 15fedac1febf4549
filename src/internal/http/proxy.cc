#include "internal/http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/strings/strings.h"

namespace imgferry::internal::http {

namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing.
struct ip {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<ip> parseIP(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  ip out;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.v4 = true;
    out.b[10] = out.b[11] = 0xff;
    std::memcpy(out.b.data() + 12, &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.b.data(), &a6, 16);
    const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    out.v4 = std::memcmp(out.b.data(), mapped, 12) == 0;
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const ip& a) {
  if (a.v4) return a.b[12] == 127;
  static const std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.b == one;
}

// "host:port" or "[v6]:port" split; false when there is no port part.
bool splitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

struct noProxyRules {
  bool all = false;
  struct ipRule {
    ip addr;
    int prefix = -1;  // -1: exact address
    std::string port;
  };
  struct domainRule {
    std::string suffix;  // with the leading "."
    std::string port;
    bool matchHost = false;
  };
  std::vector<ipRule> ips;
  std::vector<domainRule> domains;
};

noProxyRules parseNoProxy(std::string_view list) {
  noProxyRules r;
  for (const std::string& item : strings::Split(list, ",")) {
    std::string p = lower(trim(item));
    if (p.empty()) continue;
    if (p == "*") {
      r.all = true;
      return r;
    }
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto a = parseIP(p.substr(0, slash));
      const std::string bits = p.substr(slash + 1);
      if (a && !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), ::isdigit)) {
        int n = std::stoi(bits);
        if (n <= (a->v4 ? 32 : 128)) r.ips.push_back({*a, a->v4 ? n + 96 : n, ""});
      }
      continue;
    }
    std::string host = p, port;
    if (splitHostPort(p, &host, &port) && host.empty()) continue;
    if (auto a = parseIP(host)) {
      r.ips.push_back({*a, -1, port});
      continue;
    }
    if (host.empty()) continue;
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    const bool matchHost = host[0] != '.';
    if (matchHost) host = "." + host;
    r.domains.push_back({host, port, matchHost});
  }
  return r;
}

bool prefixMatch(const ip& rule, int prefix, const ip& a) {
  for (int i = 0; i < prefix; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((rule.b[byte] >> bit) & 1) != ((a.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool useProxy(const noProxyRules& rules, const std::string& host, const std::string& port) {
  if (host.empty()) return true;
  if (lower(host) == "localhost") return false;
  auto a = parseIP(host);
  if (a && isLoopback(*a)) return false;
  if (rules.all) return false;
  const std::string h = lower(trim(host));
  if (a) {
    for (const auto& rule : rules.ips) {
      bool hit = rule.prefix < 0 ? rule.addr.b == a->b : prefixMatch(rule.addr, rule.prefix, *a);
      if (hit && (rule.port.empty() || rule.port == port)) return false;
    }
  }
  for (const auto& rule : rules.domains) {
    bool hit = (h.size() >= rule.suffix.size() && h.compare(h.size() - rule.suffix.size(), rule.suffix.size(),
                                                            rule.suffix) == 0) ||
               (rule.matchHost && h == rule.suffix.substr(1));
    if (hit && (rule.port.empty() || rule.port == port)) return false;
  }
  return true;
}

Result<URL> parseProxy(const std::string& value) {
  auto u = URL::Parse(value);
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    // A bare "host:port" is the common way of writing an HTTP proxy.
    if (auto withScheme = URL::Parse("http://" + value)) return *withScheme;
  }
  if (!u) return Errorf("invalid proxy address %q: %v", value, u.error()).WithKind(ErrorKind::InvalidArgument);
  return *u;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = envAny("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = envAny("HTTPS_PROXY", "https_proxy");
  c.NoProxy = envAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  c.CGI = cgi != nullptr && *cgi != '\0';
  return c;
}

Result<std::optional<URL>> ProxyConfig::ProxyFor(const URL& url) const {
  const std::string* value = nullptr;
  if (url.Scheme == "https") {
    value = &HTTPSProxy;
  } else if (url.Scheme == "http") {
    value = &HTTPProxy;
    if (!value->empty() && CGI)
      return Error("refusing to use HTTP_PROXY value in CGI environment", ErrorKind::InvalidArgument);
  }
  if (value == nullptr || value->empty()) return std::optional<URL>();
  ASSIGN_OR_RETURN(URL proxy, parseProxy(*value));
  if (!useProxy(parseNoProxy(NoProxy), url.Host, std::to_string(url.EffectivePort()))) return std::optional<URL>();
  return std::optional<URL>(std::move(proxy));
}

}  // namespace imgferry::internal::http
