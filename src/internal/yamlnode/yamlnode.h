// Reading configuration files with the YAML library without its traps: a
// document that does not parse becomes an error value instead of an
// exception, a mapping with a key given twice is refused (the library keeps
// both, and a lookup would take either), and only an unquoted true or false
// counts as a boolean ("yes", or "true" in quotes, is a string).
//
// Errors name the line of the node they are about: "line %d: %s".
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace imgferry::internal::yamlnode {

// The document in text; a syntax error is "line %d: %s" with
// ErrorKind::Syntax.
Result<YAML::Node> Load(const std::string& text);

// What a node is, for messages: "null", "a scalar", "a sequence",
// "a mapping".
std::string_view Kind(const YAML::Node& n);

// "line %d: %s", the line being at's.
Error At(const YAML::Node& at, std::string_view msg, ErrorKind kind);

// Refuses the first key of the mapping m that stands in it twice, at its
// second place: "mapping key %q already defined at line %d". Keys that are
// not scalars are left to the caller.
Result<> UniqueKeys(const YAML::Node& m, ErrorKind kind);

// The value of a plain YAML boolean (true/True/TRUE, false/False/FALSE,
// unquoted); nothing for any other node.
std::optional<bool> PlainBool(const YAML::Node& v);

}  // namespace imgferry::internal::yamlnode
