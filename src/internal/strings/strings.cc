#include "internal/strings/strings.h"

namespace imgferry::internal::strings {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace imgferry::internal::strings
