// JSON in the exact bytes other software expects, plus reading with
// nlohmann-json without letting its exceptions escape.
//
// Writing: documents that are digested or printed (manifests, configs,
// indexes, reports) are built as nlohmann::ordered_json, whose members keep
// the order in which they were added: add record members in their declared
// order and map keys sorted (iterate a std::map). Marshal then writes the
// bytes as Go's encoding/json would: compact, "<", ">" and "&" as \u003c
// \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, invalid UTF-8 as U+FFFD,
// numbers in Go's forms.
//
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/json/json_fwd.h"

namespace imgferry::internal::json {

// Compact bytes, as Go's json.Marshal.
std::string Marshal(const Value& v);

// Indented bytes, as Go's json.MarshalIndent(v, prefix, indent). No trailing
// newline is added.
std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent);

// The general form of the two above. EscapeHTML false keeps "<", ">" and "&"
// as they are (a JSON encoder with HTML escaping turned off); U+2028, U+2029
// and invalid UTF-8 are still handled. An absent Indent means compact.
struct EncodeOptions {
  bool EscapeHTML = true;
  std::string_view Prefix;
  std::optional<std::string_view> Indent;
};
std::string Encode(const Value& v, const EncodeOptions& opts);

// A JSON string literal for s with Go's escaping (quotes included).
std::string QuoteString(std::string_view s);

// Parses a whole document. Syntax errors (trailing data included) are
// Syntax errors whose text says where the document is malformed.
Result<Value> Parse(std::string_view text);
Result<nlohmann::json> ParseUnordered(std::string_view text);

}  // namespace imgferry::internal::json
