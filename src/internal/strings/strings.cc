/*
 * ASCII runes are answered by plain comparisons, and the rest go to the C library's wide-character
 * functions under one shared C.UTF-8 locale. HasUpper decodes its text and asks ToLowerRune about
 * the runes, while Join and Split work on bytes. If the locale cannot be created, case mapping
 * hands back the rune unchanged and the class tests say false beyond ASCII.
 */
#include "internal/strings/strings.h"

#include <locale.h>
#include <wctype.h>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::strings {

namespace {

// Created at the first call and kept for the life of the process. A null result is kept too, so
// callers test it.
locale_t utf8Locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  if (locale_t l = utf8Locale()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), l));
  return r;
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  if (locale_t l = utf8Locale()) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(r), l));
  return r;
}

bool IsLetterOrDigitRune(char32_t r) {
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  locale_t l = utf8Locale();
  return l && (::iswalpha_l(static_cast<wint_t>(r), l) || ::iswdigit_l(static_cast<wint_t>(r), l));
}

bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  locale_t l = utf8Locale();
  return l && ::iswspace_l(static_cast<wint_t>(r), l);
}

bool HasUpper(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = gofmt::DecodeRune(s, i);
    // A real U+FFFD takes three bytes in UTF-8, so width 1 marks a byte that did not decode.
    bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && ToLowerRune(r) != r) return true;
    i += n;
  }
  return false;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    // An empty sep would match at 0 and remove nothing, so the loop would not end.
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace imgferry::internal::strings
