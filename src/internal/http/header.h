// HTTP header fields: an ordered list of (name, value) pairs with
// case-insensitive lookup by name, as HTTP/1.1 and HTTP/2 peers spell names
// differently ("WWW-Authenticate", "www-authenticate").
//
// A Header is a plain value; it is not synchronised.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace imgferry::internal::http {

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Appends a value; existing values of the name stay.
  void Add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string name, std::string value);
  // Appends text to the value of the last entry (a folded continuation line).
  // REQUIRES: !empty().
  void AppendToLast(std::string_view text) { entries_.back().second.append(text); }
  // Removes every value of the name.
  void Del(std::string_view name);

  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive equality of header names.
bool HeaderNameEqual(std::string_view a, std::string_view b);

}  // namespace imgferry::internal::http
