// The built-in functions of the template language. Internal to gotemplate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "internal/gotemplate/value.h"

namespace imgferry::internal::gotemplate::builtins {

// How the executor prepares an argument for a parameter.
enum class PType {
  Raw,     // the value as it is; nil and missing values arrive as no value
  Any,     // the value; nil and missing values arrive as untyped nil
  String,
  Int,
  Float,
  Bool,
  List,
};

// The type name of a parameter, for messages ("expected string").
const char* PTypeName(PType t);

struct Spec {
  std::vector<PType> params;
  std::optional<PType> variadic;
  std::function<Result<Value>(std::span<const Value>)> call;
};

// All built-ins but and/or, whose short-circuit evaluation the executor does
// itself (they are listed, with empty call, so that arity checks and name
// lookups treat them alike).
const std::map<std::string, Spec, std::less<>>& Table();

// Go's truth of a value: false, 0, nil, no value and empty strings, lists
// and maps are false; everything else is true.
bool Truth(const Value& v);

// fmt.Sprint: operands separated by a space when neither side is a string.
// Stops once the text is longer than limit.
std::string Sprint(std::span<const Value> args, size_t limit = SIZE_MAX);

}  // namespace imgferry::internal::gotemplate::builtins
