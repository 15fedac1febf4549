// A small set of texts or digests (or any value with std::hash or a
// String() text form), backed by a hash table. Values() has no fixed order.
//
// A Set is a plain value: copyable, and used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace imgferry::internal::set {

namespace detail {

template <class T>
struct hasher {
  size_t operator()(const T& v) const {
    if constexpr (requires { std::hash<T>{}(v); })
      return std::hash<T>{}(v);
    else
      return std::hash<std::string>{}(v.String());
  }
};

}  // namespace detail

template <class T>
class Set {
 public:
  Set() = default;
  explicit Set(const std::vector<T>& values) { AddSlice(values); }

  void Add(const T& v) { m_.insert(v); }
  // Adds every element of values.
  void AddSlice(const std::vector<T>& values) { m_.insert(values.begin(), values.end()); }
  void Delete(const T& v) { m_.erase(v); }
  bool Contains(const T& v) const { return m_.count(v) != 0; }
  // True when the set has no element.
  bool Empty() const { return m_.empty(); }
  size_t Size() const { return m_.size(); }
  // All elements, in no fixed order.
  std::vector<T> Values() const { return std::vector<T>(m_.begin(), m_.end()); }

 private:
  std::unordered_set<T, detail::hasher<T>> m_;
};

}  // namespace imgferry::internal::set
