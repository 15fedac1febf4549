// Small text helpers that Go code gets from its strings package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace imgferry::internal::strings {

// The items joined by sep, as Go's strings.Join.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// The pieces of s between the separators, as Go's strings.Split: n
// separators give n+1 pieces, empty ones included.
// REQUIRES: !sep.empty().
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace imgferry::internal::strings
