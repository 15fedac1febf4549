// Small text helpers that Go code gets from its strings package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace imgferry::internal::strings {

// The items joined by sep, as Go's strings.Join.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Letter case and classes of single runes beyond ASCII, from the C
// library's UTF-8 tables (which do not depend on the user's locale
// settings): Unicode's simple case mappings, as Go's unicode.ToLower and
// unicode.ToUpper give them.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
bool IsLetterOrDigitRune(char32_t r);
bool IsSpaceRune(char32_t r);

// Whether some rune of s changes when lower-cased (the Kelvin sign and É
// as much as A). Bytes that are not UTF-8 are no letters and do not count.
bool HasUpper(std::string_view s);

// The pieces of s between the separators, as Go's strings.Split: n
// separators give n+1 pieces, empty ones included.
// REQUIRES: !sep.empty().
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace imgferry::internal::strings
