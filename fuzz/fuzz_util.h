// What the fuzz targets share: a failed property aborts with a message (so
// libFuzzer keeps the input), and inputs made of several texts are split at
// a separator line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace imgferry::fuzz {

inline void Check(bool ok, const char* target, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces of input between lines that are exactly sep ("\n" + sep + "\n"
// separates two pieces); at most max pieces, the last one keeps the rest.
inline std::vector<std::string_view> SplitPieces(std::string_view input, std::string_view sep, size_t max) {
  std::vector<std::string_view> out;
  const std::string marker = "\n" + std::string(sep) + "\n";
  while (out.size() + 1 < max) {
    size_t at = input.find(marker);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + marker.size());
  }
  out.push_back(input);
  return out;
}

// The lines of input, without their "\n".
inline std::vector<std::string_view> Lines(std::string_view input) {
  std::vector<std::string_view> out;
  while (!input.empty()) {
    size_t nl = input.find('\n');
    out.push_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace imgferry::fuzz
