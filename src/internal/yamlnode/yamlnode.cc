/*
 * Wraps yaml-cpp for callers that work with error values and one-based line numbers. Load yields
 * the tree, and the other functions look at single nodes of it. UniqueKeys reports through At, so
 * its messages have the same "line N:" form as those of Load.
 */
#include "internal/yamlnode/yamlnode.h"

#include <map>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::yamlnode {

using gofmt::Sprintf;

Result<YAML::Node> Load(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0, hence the + 1 here and below.
    return Error(Sprintf("line %d: %s", e.mark.line + 1, e.msg), ErrorKind::Syntax);
  }
}

std::string_view Kind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return "a scalar";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    // Also covers an undefined node, such as the result of looking up a missing key.
    default:
      return "null";
  }
}

Error At(const YAML::Node& at, std::string_view msg, ErrorKind kind) {
  return Error(Sprintf("line %d: %s", at.Mark().line + 1, msg), kind);
}

Result<> UniqueKeys(const YAML::Node& m, ErrorKind kind) {
  std::map<std::string, int, std::less<>> seen;
  for (auto kv : m) {
    const YAML::Node key = kv.first;
    if (!key.IsScalar()) continue;
    // emplace leaves an existing entry alone, so prev holds the line of the first occurrence.
    auto [prev, inserted] = seen.emplace(key.Scalar(), key.Mark().line + 1);
    if (!inserted)
      return At(key, Sprintf("mapping key %q already defined at line %d", key.Scalar(), prev->second), kind);
  }
  return Ok();
}

std::optional<bool> PlainBool(const YAML::Node& v) {
  // The non-specific tag "!" marks a quoted scalar.
  if (!v.IsScalar() || v.Tag() == "!") return std::nullopt;
  const std::string& s = v.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

}  // namespace imgferry::internal::yamlnode
