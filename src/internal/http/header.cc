#include "internal/http/header.h"

#include <algorithm>

namespace imgferry::internal::http {

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void Header::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return HeaderNameEqual(e.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& e : entries_)
    if (HeaderNameEqual(e.first, name)) return e.second;
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (HeaderNameEqual(e.first, name)) out.push_back(e.second);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return HeaderNameEqual(e.first, name); });
}

}  // namespace imgferry::internal::http
