// Media-type values of HTTP header fields ("multipart/byteranges;
// boundary=x"): the type in lower case and its parameters.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace imgferry::docker {

struct mediaType {
  std::string type;                           // "type/subtype", lower case
  std::map<std::string, std::string> params;  // keys in lower case
};

// Parses a Content-Type-like value. Errors (InvalidArgument): "mime: no
// media type", "mime: expected slash after first token", "mime: expected
// token after slash", "mime: unexpected content after media subtype", and
// for bad parameters "mime: invalid media parameter" or "mime: duplicate
// parameter name", which leave *typeOnly set to the parsed type (so that a
// caller can still use the type).
Result<mediaType> parseMediaType(std::string_view value, std::string* typeOnly = nullptr);

// The type of a Content-Type value without its parameters; empty when the
// value is empty or does not parse.
std::string simplifyContentType(std::string_view contentType);

}  // namespace imgferry::docker
