/*
 * Turns the WWW-Authenticate fields of a header into challenges, tolerating malformed text. Small
 * scanners each take a view and return what they matched plus the remainder, so parsing a field
 * means passing the remainder from one scanner to the next. An empty match is the signal to stop,
 * and whatever parameters were stored before it are kept.
 */
#include "docker/challenges.h"

#include <string_view>

namespace imgferry::docker {

namespace {

// The unsigned parameter matters: bytes above 126 would be negative as a signed char, and here
// they are plainly rejected along with control characters.
bool isTokenChar(unsigned char c) {
  if (c < 32 || c > 126) return false;
  switch (c) {
    case ' ': case '\t': case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

// The leading run of token characters, and the rest.
std::pair<std::string_view, std::string_view> expectToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A token or a quoted string (escapes removed); an empty value means the
// text does not hold one.
std::pair<std::string, std::string_view> expectTokenOrQuoted(std::string_view s) {
  if (s.empty() || s.front() != '"') {
    auto [tok, rest] = expectToken(s);
    return {std::string(tok), rest};
  }
  std::string value;
  bool escape = false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (escape) {
      escape = false;
      value += c;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      return {std::move(value), s.substr(i + 1)};
    } else {
      value += c;
    }
  }
  // The empty value makes parseAuthHeader stop, so a half-read string never becomes a parameter.
  return {std::string(), std::string_view()};  // unterminated
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<challenge> parseAuthHeader(const internal::http::Header& header) {
  std::vector<challenge> out;
  for (const std::string& field : header.Values("WWW-Authenticate")) {
    auto [scheme, s] = expectToken(field);
    if (scheme.empty()) continue;
    challenge c{lower(scheme), {}};
    // The first parameter follows the scheme without a comma of its own.
    std::string rest = "," + std::string(skipSpace(s));
    // p and the views cut from it point into rest, which must stay unchanged while the loop runs.
    std::string_view p = rest;
    // Each pass needs its own comma. After realm="r" in `realm="r" service="s"` the remainder
    // starts with s, so the loop ends with realm alone.
    while (!p.empty() && p.front() == ',') {
      auto [name, afterName] = expectToken(skipSpace(p.substr(1)));
      if (name.empty() || afterName.empty() || afterName.front() != '=') break;
      auto [value, afterValue] = expectTokenOrQuoted(afterName.substr(1));
      if (value.empty()) break;
      // A repeated name overwrites the earlier value.
      c.Parameters[lower(name)] = std::move(value);
      p = skipSpace(afterValue);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace imgferry::docker
