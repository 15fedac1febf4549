// A strict reader for JSON objects whose content decides what is trusted
// (the trust policy, signature payloads, transparency-log records).
//
// A DOM parser quietly keeps one of two members with the same key and
// ignores members it has no use for; for a security policy both are traps
// (a crafted file could carry a second "type" or a misspelt requirement
// that is silently dropped). The reader here works on tokens instead: every
// member of an object is announced by its key, and the caller says where its
// value goes. Duplicate keys, keys without a destination and anything after
// the closing "}" are errors.
//
// Values are handed to decoders as their JSON text exactly as it stands in
// the input (always one complete, syntactically valid value); a decoder for a
// nested object simply calls the reader again on that text.
//
// Errors produced by the reader itself and by the decoders below carry
// ErrorKind::JSONFormat; errors returned by a caller's own decoder pass
// through unchanged. Texts follow the wording users of the format know:
// "Duplicate key \"x\"", "json: cannot unmarshal number into Go value of type
// string", "unexpected EOF", ...
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::internal::strictjson {

// Decodes one member value, given its JSON text.
using ValueDecoder = std::function<Result<>(std::string_view raw)>;

// Returns the decoder for a key, or an empty function when the key is not
// accepted.
using FieldResolver = std::function<ValueDecoder(std::string_view key)>;

// Reads data as exactly one JSON object (surrounding white space allowed),
// decoding each member with the decoder resolver returns for its key.
// Fails with "JSON object expected, got \"%s\"", "Duplicate key \"%s\"",
// "Unknown key \"%s\"", "Unexpected data after JSON object", or the
// tokenizer's text for malformed input.
Result<> ParanoidUnmarshalJSONObject(std::string_view data, const FieldResolver& resolver);

// As ParanoidUnmarshalJSONObject with the keys of fields, and then every one
// of them must have been present, else "Key \"%s\" missing in a JSON object".
Result<> ParanoidUnmarshalJSONObjectExactFields(
    std::string_view data, const std::map<std::string, ValueDecoder, std::less<>>& fields);

// The kind of a JSON value's text, as the decoding errors name it: "object",
// "array", "string", "number", "bool" or "null".
std::string_view KindOf(std::string_view raw);

// Splits a JSON array's text into its elements' texts, and an object's text
// into (decoded key, value text) pairs in input order (duplicates kept).
// REQUIRES: raw is one valid JSON value of that kind (as decoders receive).
std::vector<std::string_view> ArrayElements(std::string_view raw);
std::vector<std::pair<std::string, std::string_view>> ObjectMembers(std::string_view raw);

// Checks that data is exactly one JSON value (white space around it allowed)
// and returns the value's text without the surrounding white space.
Result<std::string_view> ValidValue(std::string_view data);

// Standalone decoding of a value's text, with the usual JSON decoding rules:
// null leaves the destination as it is (or absent, for optional ones).
Result<> DecodeString(std::string_view raw, std::string* out);
Result<> DecodeStrings(std::string_view raw, std::optional<std::vector<std::string>>* out);
// A string holding standard Base64 (with padding; line breaks are skipped).
Result<> DecodeBytes(std::string_view raw, std::optional<std::string>* out);
Result<> DecodeInt64(std::string_view raw, int64_t* out);
// An array whose elements are kept as their texts.
Result<> DecodeRawArray(std::string_view raw, std::optional<std::vector<std::string>>* out);
// Any value as a document tree (duplicate keys: the last one wins, as a
// lenient decoder does; use only where that cannot matter).
Result<> DecodeValue(std::string_view raw, nlohmann::json* out);

// Decoders for use as destinations of ParanoidUnmarshalJSONObject.
// REQUIRES: out outlives the parse.
ValueDecoder String(std::string* out);
ValueDecoder Strings(std::optional<std::vector<std::string>>* out);
ValueDecoder Bytes(std::optional<std::string>* out);
ValueDecoder Int64(int64_t* out);
ValueDecoder RawArray(std::optional<std::vector<std::string>>* out);
ValueDecoder Value(nlohmann::json* out);
// The value's text verbatim (null included, as "null").
ValueDecoder Raw(std::string* out);

}  // namespace imgferry::internal::strictjson
