// Reading and writing the JSON records of manifests, lists and image
// configurations with the rules that every other tool of the field applies to
// these documents, so that the same bytes mean the same thing everywhere:
//
// - Member names match exactly or, failing that, ignoring ASCII case; when a
//   document repeats a member, the last one counts.
// - null leaves a scalar as it was and empties a list, a map or an optional
//   record. Members the record does not know are skipped.
// - A value of the wrong JSON type is an error (ErrorKind::Syntax) naming the
//   record and member; integers must be written as integers ("2", not "2.0").
//
// Writers build json::Value (ordered) objects in the record's declared order;
// map keys come out sorted because std::map iterates in order.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/json/json.h"

namespace imgferry::internal::manifest::codec {

using Value = json::Value;

// The JSON type name of v as decoding errors print it ("string", "number",
// "object", "array", "bool", "null").
std::string_view KindOf(const Value& v);

// The error for a value of the wrong type: "json: cannot unmarshal <kind> into
// field <where> of type <type>".
Error TypeError(const Value& v, std::string_view where, std::string_view type);

// Parses a whole document (syntax errors come from json::Parse).
Result<Value> ParseDocument(std::string_view bytes);

// The member of obj named name (exact match preferred, then ASCII
// case-insensitive; the last such member wins), or null when there is none.
// REQUIRES: obj.is_object().
const Value* Member(const Value& obj, std::string_view name);

// Scalar decoders: v is the member's value; null keeps out unchanged.
Result<> DecodeJSON(const Value& v, std::string& out, std::string_view where);
Result<> DecodeJSON(const Value& v, int64_t& out, std::string_view where);
Result<> DecodeJSON(const Value& v, int& out, std::string_view where);
Result<> DecodeJSON(const Value& v, bool& out, std::string_view where);
// An object used as a set: its keys, each with an empty object (or null) as
// its value.
Result<> DecodeJSON(const Value& v, std::set<std::string>& out, std::string_view where);
// Any value is accepted and kept as it is.
inline Result<> DecodeJSON(const Value& v, Value& out, std::string_view) {
  out = v;
  return Ok();
}

// Records: each record type R provides
//   Result<> DecodeJSON(const Value& v, R& out, std::string_view where);
// found by argument-dependent lookup. These templates lift them to lists,
// maps and optional values.
template <class T>
Result<> DecodeJSON(const Value& v, std::vector<T>& out, std::string_view where);
template <class T>
Result<> DecodeJSON(const Value& v, std::map<std::string, T>& out, std::string_view where);
template <class T>
Result<> DecodeJSON(const Value& v, std::optional<T>& out, std::string_view where);

// Checks that v is an object (or null, for which it returns false), giving a
// type error naming type otherwise.
Result<bool> ExpectObject(const Value& v, std::string_view where, std::string_view type);

// Decodes obj's member name into out (absent: out unchanged).
template <class T>
Result<> Field(const Value& obj, std::string_view record, std::string_view name, T& out) {
  const Value* m = Member(obj, name);
  if (m == nullptr) return Ok();
  std::string where;
  where.reserve(record.size() + 1 + name.size());
  where.append(record).append(".").append(name);
  return DecodeJSON(*m, out, where);
}

template <class T>
Result<> DecodeJSON(const Value& v, std::vector<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_array()) return TypeError(v, where, "list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    RETURN_IF_ERROR(DecodeJSON(e, item, where));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Ok();
}

template <class T>
Result<> DecodeJSON(const Value& v, std::map<std::string, T>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return TypeError(v, where, "map");
  // Existing entries stay: a document adds to a map, it does not replace it.
  for (auto it = v.begin(); it != v.end(); ++it) {
    T item{};
    RETURN_IF_ERROR(DecodeJSON(it.value(), item, where));
    out[it.key()] = std::move(item);
  }
  return Ok();
}

template <class T>
Result<> DecodeJSON(const Value& v, std::optional<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return Ok();
  }
  if (!out) out.emplace();
  return DecodeJSON(v, *out, where);
}

// Decodes a whole document into a record.
template <class R>
Result<R> DecodeDocument(std::string_view bytes, R initial = R{}) {
  ASSIGN_OR_RETURN(Value v, ParseDocument(bytes));
  RETURN_IF_ERROR(DecodeJSON(v, initial, ""));
  return initial;
}

// Writers.
Value StringList(const std::vector<std::string>& v);
Value StringMap(const std::map<std::string, std::string>& m);
Value StringSet(const std::set<std::string>& s);
// A list that may be absent: absent writes null.
Value OptionalStringList(const std::optional<std::vector<std::string>>& v);

// Standard base64 with padding (the encoding of byte members).
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

// Raw members: a JSON object's members as their source texts, compacted (no
// blanks outside strings; "<", ">", "&", U+2028 and U+2029 escaped as
// \u003c ... inside strings) but otherwise kept byte for byte, numbers and
// the member order of nested objects included. When the object repeats a
// name, the last member counts; null gives an empty map.
Result<std::map<std::string, std::string>> ParseRawObject(std::string_view text);
// The object of raw members with names sorted, compact.
std::string MarshalRawObject(const std::map<std::string, std::string>& members);
// text (valid JSON) compacted as ParseRawObject compacts member values.
std::string CompactJSON(std::string_view text);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace imgferry::internal::manifest::codec
