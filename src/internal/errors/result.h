// Result<T>: a value or an Error. Result<> means "nothing, or an error".
//
// Error, ErrorKind, Result and the helpers are the vocabulary of every module,
// so they are also visible as imgferry::Error, imgferry::Result, ...
#pragma once

#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "internal/errors/errors.h"

namespace imgferry::internal::errors {

template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  // Lets a function returning Result<T> say `return err;`.
  Result(Error e) : Base(tl::unexpect, std::move(e)) {}
  Result(tl::unexpected<Error> e) : Base(std::move(e)) {}

  bool ok() const { return this->has_value(); }
};

// The success value of Result<>.
inline Result<> Ok() { return {}; }

}  // namespace imgferry::internal::errors

namespace imgferry {
using internal::errors::Error;
using internal::errors::ErrorKind;
using internal::errors::Errorf;
using internal::errors::Ok;
using internal::errors::Result;
using internal::errors::Wrap;
}  // namespace imgferry

#define IMGFERRY_CONCAT_INNER(a, b) a##b
#define IMGFERRY_CONCAT(a, b) IMGFERRY_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr) or RETURN_IF_ERROR(expr, "phrase"): when expr (a
// Result) holds an error, return it from the enclosing function, wrapped as
// "phrase: <cause>" when a phrase is given.
#define RETURN_IF_ERROR(expr, ...)                                                 \
  do {                                                                             \
    auto&& imgferry_r_ = (expr);                                                   \
    if (!imgferry_r_.has_value())                                                  \
      return ::imgferry::internal::errors::WrapOptional(                           \
          std::move(imgferry_r_).error() __VA_OPT__(, ) __VA_ARGS__);              \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr) or ASSIGN_OR_RETURN(lhs, expr, "phrase"): on
// success moves the value into lhs (which may be a declaration), otherwise
// returns the error as RETURN_IF_ERROR does.
#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  IMGFERRY_ASSIGN_OR_RETURN_IMPL(IMGFERRY_CONCAT(imgferry_tmp_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)

#define IMGFERRY_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                       \
  auto tmp = (expr);                                                                              \
  if (!tmp.has_value())                                                                           \
    return ::imgferry::internal::errors::WrapOptional(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(*tmp)
