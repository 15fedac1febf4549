// The name of the JSON document type without the JSON library's definitions:
// for headers that only declare functions taking or returning documents, so
// that every file including them does not compile the whole library. Files
// that build, read or write documents include internal/json/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace imgferry::internal::json {

using Value = nlohmann::ordered_json;

}  // namespace imgferry::internal::json
