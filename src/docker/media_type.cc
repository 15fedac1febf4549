#include "docker/media_type.h"

#include <algorithm>
#include <cctype>

namespace imgferry::docker {

namespace {

bool isTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f) return false;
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
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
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
  std::string_view v = value;
  const size_t semi = v.find(';');
  std::string_view base = trim(v.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);

  std::string_view b = base;
  std::string_view typ = consumeToken(b);
  if (typ.empty()) return invalid("mime: no media type");
  if (!b.empty()) {
    if (b.front() != '/') return invalid("mime: expected slash after first token");
    b.remove_prefix(1);
    if (consumeToken(b).empty()) return invalid("mime: expected token after slash");
    if (!b.empty()) return invalid("mime: unexpected content after media subtype");
  }
  mediaType mt;
  mt.type = lower(base);

  while (!(rest = trimLeft(rest)).empty()) {
    if (rest.front() != ';') break;
    rest.remove_prefix(1);
    rest = trimLeft(rest);
    if (rest.empty()) break;  // a trailing ";" is harmless
    std::string_view key = consumeToken(rest);
    std::string val;
    rest = trimLeft(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') {
      if (typeOnly != nullptr) *typeOnly = mt.type;
      return invalid("mime: invalid media parameter");
    }
    rest.remove_prefix(1);
    rest = trimLeft(rest);
    if (!consumeValue(rest, val)) {
      if (typeOnly != nullptr) *typeOnly = mt.type;
      return invalid("mime: invalid media parameter");
    }
    std::string k = lower(key);
    if (mt.params.count(k) != 0) {
      if (typeOnly != nullptr) *typeOnly = mt.type;
      return invalid("mime: duplicate parameter name");
    }
    mt.params[k] = std::move(val);
  }
  if (!trim(rest).empty()) {
    if (typeOnly != nullptr) *typeOnly = mt.type;
    return invalid("mime: invalid media parameter");
  }
  return mt;
}

std::string simplifyContentType(std::string_view contentType) {
  if (contentType.empty()) return {};
  auto mt = parseMediaType(contentType);
  if (!mt) return {};
  return mt->type;
}

}  // namespace imgferry::docker
