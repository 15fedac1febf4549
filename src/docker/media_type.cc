/*
 * Splits a header value into a lower-case type and a parameter map by eating it from the front.
 * The small helpers take a string_view by reference and move it past what they accept, so
 * parseMediaType holds the only cursor, rest. simplifyContentType wraps it for callers that want
 * just the type.
 */
#include "docker/media_type.h"

#include <algorithm>
#include <cctype>

namespace imgferry::docker {

namespace {

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= ' ' || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Moves s past the longest run of token characters. An empty result means that s does not start
// with a token, and s is then unchanged.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A token or a quoted string at the front of s.
bool consumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return false;
    out = std::string(tok);
    return true;
  }
  // Quoted form: i starts at 1 to skip the opening quote, and s moves only once the closing quote
  // is found.
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash makes the next byte literal, so "a\"b" in quotes yields a"b and the inner quote
    // does not end the value.
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;
}

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::InvalidArgument); }

}  // namespace

Result<mediaType> parseMediaType(std::string_view value, std::string* typeOnly) {
  const size_t semi = value.find(';');
  std::string_view base = trim(value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);

  std::string_view b = base;
  if (consumeToken(b).empty()) return invalid("mime: no media type");
  // The subtype is optional: "text" alone parses, while "text/" and "text/a b" are errors.
  if (!b.empty()) {
    if (b.front() != '/') return invalid("mime: expected slash after first token");
    b.remove_prefix(1);
    if (consumeToken(b).empty()) return invalid("mime: expected token after slash");
    if (!b.empty()) return invalid("mime: unexpected content after media subtype");
  }
  mediaType mt;
  mt.type = lower(base);
  auto badParameter = [&](std::string text) {
    if (typeOnly != nullptr) *typeOnly = mt.type;
    return invalid(std::move(text));
  };

  // Each round starts at the ";" that rest still holds. For "A/B; Boundary=x" the one round stores
  // "x" under "boundary"; values keep their case.
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return badParameter("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is harmless
    std::string_view key = consumeToken(rest);
    rest = trimLeft(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') return badParameter("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    std::string val;
    if (!consumeValue(rest, val)) return badParameter("mime: invalid media parameter");
    // Keys are compared in lower case, so "a=1; A=2" is a duplicate.
    if (!mt.params.emplace(lower(key), std::move(val)).second) return badParameter("mime: duplicate parameter name");
  }
  return mt;
}

std::string simplifyContentType(std::string_view contentType) {
  if (contentType.empty()) return {};
  auto mt = parseMediaType(contentType);
  // Bad parameters also give an empty string here, even if the type itself was readable.
  if (!mt) return {};
  return mt->type;
}

}  // namespace imgferry::docker
