#include "internal/http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace imgferry::internal::http {

namespace {

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

// Paths are sent as given: "/v2/a/../b" is a repository path to a registry,
// not something to normalise.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

std::string getPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

Result<URL> fromHandle(CURLU* u) {
  URL url;
  url.Scheme = getPart(u, CURLUPART_SCHEME);
  url.User = getPart(u, CURLUPART_USER, CURLU_URLDECODE);
  url.Password = getPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  url.Host = getPart(u, CURLUPART_HOST);
  url.Port = getPart(u, CURLUPART_PORT);
  url.Path = getPart(u, CURLUPART_PATH);
  if (url.Path.empty()) url.Path = "/";
  url.RawQuery = getPart(u, CURLUPART_QUERY);
  url.Fragment = getPart(u, CURLUPART_FRAGMENT);
  return url;
}

Error parseError(std::string_view text, CURLUcode rc) {
  return Errorf("parse %q: %s", text, curl_url_strerror(rc)).WithKind(ErrorKind::InvalidArgument);
}

urlHandle toHandle(const URL& url) {
  urlHandle u(curl_url());
  if (!u) return u;
  auto set = [&](CURLUPart part, const std::string& v, unsigned flags = 0) {
    if (!v.empty()) curl_url_set(u.get(), part, v.c_str(), flags | kParseFlags);
  };
  set(CURLUPART_SCHEME, url.Scheme);
  set(CURLUPART_USER, url.User, CURLU_URLENCODE);
  set(CURLUPART_PASSWORD, url.Password, CURLU_URLENCODE);
  set(CURLUPART_HOST, url.Host);
  set(CURLUPART_PORT, url.Port);
  set(CURLUPART_PATH, url.Path);
  set(CURLUPART_QUERY, url.RawQuery);
  set(CURLUPART_FRAGMENT, url.Fragment);
  return u;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string userinfoEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
        c == '+' || c == ',' || c == ';' || c == '=') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<URL> URL::Parse(std::string_view text) {
  urlHandle u(curl_url());
  if (!u) return Error("out of memory parsing a URL", ErrorKind::Internal);
  const std::string s(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kParseFlags); rc != CURLUE_OK)
    return parseError(text, rc);
  return fromHandle(u.get());
}

Result<URL> URL::Resolve(std::string_view ref) const {
  urlHandle u = toHandle(*this);
  if (!u) return Error("out of memory parsing a URL", ErrorKind::Internal);
  const std::string s(ref);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), kParseFlags); rc != CURLUE_OK)
    return parseError(ref, rc);
  return fromHandle(u.get());
}

std::string URL::String() const {
  // Built by hand: libcurl would rewrite the escapes of the query in its own
  // case, and what a token endpoint or a signed URL receives must be what was
  // written.
  std::string out = Scheme + "://";
  if (!User.empty() || !Password.empty()) {
    out += userinfoEscape(User);
    if (!Password.empty()) out += ":" + userinfoEscape(Password);
    out += "@";
  }
  out += HostPort();
  out += Path.empty() ? "/" : Path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

std::string URL::Redacted() const {
  URL copy = *this;
  copy.User.clear();
  copy.Password.clear();
  return copy.String();
}

std::string URL::HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }

int URL::EffectivePort() const {
  if (!Port.empty()) {
    int p = 0;
    for (char c : Port) {
      if (c < '0' || c > '9') return 0;
      p = p * 10 + (c - '0');
      if (p > 65535) return 0;
    }
    return p;
  }
  if (Scheme == "https") return 443;
  if (Scheme == "http") return 80;
  return 0;
}

std::string URL::Origin() const {
  std::string host = Host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return Scheme + "://" + host + ":" + std::to_string(EffectivePort());
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
        return Errorf("invalid URL escape %q", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))))
            .WithKind(ErrorKind::InvalidArgument);
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  Values sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace imgferry::internal::http
