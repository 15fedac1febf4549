/*
 * Moves data between JSON and C++ values by the rules and error texts of Go's encoding/json, and
 * adds base64 and raw-text helpers. Each DecodeJSON overload accepts null, checks the JSON type
 * and reports a mismatch through TypeError. The builders do the reverse and return values ready to
 * be placed in a document. ParseRawObject splits an object into the text of its members, which
 * MarshalRawObject can join again; its scanner relies on the parser having accepted the text
 * first. The functions share no state.
 */
#include "internal/manifest/json_codec.h"

#include <openssl/evp.h>

#include <limits>

namespace imgferry::internal::manifest::codec {

std::string_view KindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Numbers are quoted with their value, so 12 read into a string field named size gives "json:
// cannot unmarshal number 12 into field size of type string". An empty where selects the form for
// a whole document.
Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  std::string what(KindOf(v));
  if (v.is_number()) what += " " + json::Marshal(v);
  if (where.empty())
    return Error(gofmt::Sprintf("json: cannot unmarshal %s into value of type %s", what, type), ErrorKind::Syntax);
  return Error(gofmt::Sprintf("json: cannot unmarshal %s into field %s of type %s", what, where, type),
               ErrorKind::Syntax);
}

Result<Value> ParseDocument(std::string_view bytes) { return json::Parse(bytes); }

// Folds ASCII letters only; all other bytes, those of multi-byte characters included, must be
// equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// An exact name wins wherever it stands; otherwise the last key that differs only in case is used.
// Looking for "size" in {"Size":1,"SIZE":2} finds 2. The result is null when nothing matches, and
// otherwise points into obj, so it must not outlive it.
const Value* Member(const Value& obj, std::string_view name) {
  const Value* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (key == name) return &it.value();  // repeated exact names were merged by the parser
    if (EqualFold(key, name)) folded = &it.value();
  }
  return folded;
}

Result<> DecodeJSON(const Value& v, std::string& out, std::string_view where) {
  // Null leaves out untouched, so a default set by the caller survives; the number and bool
  // decoders below do the same.
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.get<std::string>();
  return Ok();
}

Result<> DecodeJSON(const Value& v, int64_t& out, std::string_view where) {
  if (v.is_null()) return Ok();
  // is_number_integer() is also true for unsigned values, so this test has to come first.
  // 9223372036854775808 is one above the int64 maximum and falls through to the type error, as
  // floats do.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  } else if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Ok();
  }
  return TypeError(v, where, "int64");
}

Result<> DecodeJSON(const Value& v, int& out, std::string_view where) {
  if (v.is_null()) return Ok();
  int64_t wide = 0;
  // Reads through the wider type to check the range before narrowing. The inner error is dropped
  // in favour of one that names int, the type the caller asked for.
  if (!DecodeJSON(v, wide, where).ok() || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max())
    return TypeError(v, where, "int");
  out = static_cast<int>(wide);
  return Ok();
}

Result<> DecodeJSON(const Value& v, bool& out, std::string_view where) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return TypeError(v, where, "bool");
  out = v.get<bool>();
  return Ok();
}

Result<> DecodeJSON(const Value& v, std::set<std::string>& out, std::string_view where) {
  if (v.is_null()) {
    // Unlike the scalar decoders, null empties the set here.
    out.clear();
    return Ok();
  }
  if (!v.is_object()) return TypeError(v, where, "set");
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Only the keys carry data, so {"a":{}} and {"a":null} both add "a", while {"a":1} is an
    // error.
    if (!it.value().is_null() && !it.value().is_object()) return TypeError(it.value(), where, "struct {}");
    out.insert(it.key());
  }
  return Ok();
}

// The set iterates in sorted order, which gives the sorted keys that Go writes for a map.
Value StringSet(const std::set<std::string>& s) {
  Value out = Value::object();
  for (const auto& k : s) out[k] = Value::object();
  return out;
}

// There are three outcomes: false for null, which callers treat as nothing to decode, an error for
// any other non-object, and true when the fields can be read.
Result<bool> ExpectObject(const Value& v, std::string_view where, std::string_view type) {
  if (v.is_null()) return false;
  if (!v.is_object()) return TypeError(v, where, type);
  return true;
}

Value StringList(const std::vector<std::string>& v) {
  Value out = Value::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Value StringMap(const std::map<std::string, std::string>& m) {
  Value out = Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Keeps an absent list (null) apart from a present but empty one ([]).
Value OptionalStringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  return StringList(*v);
}

std::string Base64Encode(std::string_view data) {
  // Every started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // The NUL that EVP_EncodeBlock adds after them lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are allowed between groups and carry no data.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  auto bad = [](size_t at) {
    return Error(gofmt::Sprintf("illegal base64 data at input byte %d", at), ErrorKind::Syntax);
  };
  // Reports the start of the incomplete group: with 5 characters left, 5 / 4 * 4 = 4. Positions
  // count the bytes that remain once line breaks are removed.
  if (clean.size() % 4 != 0) return bad(clean.size() / 4 * 4);
  for (size_t i = 0; i < clean.size(); i++) {
    char c = clean[i];
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (alnum) continue;
    // Padding only at the end, at most two.
    if (c == '=' && i + 2 >= clean.size() && (i + 1 == clean.size() || clean[i + 1] == '=') &&
        i % 4 >= 2)
      continue;
    return bad(i);
  }
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return bad(0);
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') pad++;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') pad++;
  // EVP_DecodeBlock counts three bytes for each group, padding included. "TQ==" returns 3, and
  // taking off two padding characters leaves the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace imgferry::internal::manifest::codec

namespace imgferry::internal::manifest::codec {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at s[pos] (just after its
// closing quote). REQUIRES: s is valid JSON and s[pos] == '"'.
size_t skipString(std::string_view s, size_t pos) {
  for (size_t i = pos + 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at s[pos]. REQUIRES: s is valid JSON.
size_t skipValue(std::string_view s, size_t pos) {
  if (s[pos] == '"') return skipString(s, pos);
  if (s[pos] == '{' || s[pos] == '[') {
    int depth = 0;
    for (size_t i = pos; i < s.size(); i++) {
      char c = s[i];
      if (c == '"') {
        // Brackets inside strings must not change the depth. The minus one makes up for the loop's
        // own increment.
        i = skipString(s, i) - 1;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  // Numbers, true, false and null have no closing mark, so they end at the next blank, comma or
  // closing bracket.
  size_t i = pos;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
  return i;
}

size_t skipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) pos++;
  return pos;
}

}  // namespace

// Drops blanks outside strings and escapes inside them the characters that Go escapes, leaving the
// rest of the text alone. A number such as 1.50 thus keeps its spelling, which parsing and
// marshaling again would not ensure.
std::string CompactJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      // Copies the backslash and its follower together, so an escaped quote does not end the
      // string and existing escapes are not altered.
      if (c == '\\' && i + 1 < s.size()) {
        out += c;
        out += s[++i];
        continue;
      }
      if (c == '"') {
        inString = false;
        out += c;
      } else if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
        out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
      continue;
    }
    if (isSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

Result<std::map<std::string, std::string>> ParseRawObject(std::string_view text) {
  // Validates the whole text first, so that the scanner below only meets
  // well-formed JSON; the parser also replaces invalid UTF-8, which the raw
  // texts must then see too.
  ASSIGN_OR_RETURN(Value doc, json::Parse(text));
  std::map<std::string, std::string> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return TypeError(doc, "", "map[string]json.RawMessage");
  // Declared outside the loop because text may come to point into it, and the scanner below still
  // reads text.
  std::string fixed;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = gofmt::DecodeRune(text, i);
    // The length tells the cases apart: a genuine U+FFFD in the text takes three bytes, while a
    // byte that cannot be decoded is reported with length 1.
    if (r == 0xFFFD && n == 1) {
      // Invalid UTF-8: keep what the parser understood (U+FFFD) in the raw
      // texts too.
      fixed.reserve(text.size() + 8);
      for (size_t j = 0; j < text.size();) {
        auto [r2, n2] = gofmt::DecodeRune(text, j);
        if (r2 == 0xFFFD && n2 == 1) {
          fixed += "\xef\xbf\xbd";
        } else {
          fixed.append(text.substr(j, n2));
        }
        j += n2;
      }
      text = fixed;
      break;
    }
    i += n;
  }
  size_t pos = skipSpace(text, 0);
  pos++;  // '{'
  // Each round takes one key, its colon, its value and a following comma. For {"a": [1, 2], "b":3}
  // the first round stores "[1,2]" under "a" and stops at the quote of "b".
  while (true) {
    pos = skipSpace(text, pos);
    if (pos >= text.size() || text[pos] == '}') break;
    size_t keyEnd = skipString(text, pos);
    // Parsing the key as a document of its own resolves its escapes, so the map holds the decoded
    // name.
    ASSIGN_OR_RETURN(Value key, json::Parse(text.substr(pos, keyEnd - pos)));
    pos = skipSpace(text, keyEnd);
    pos++;  // ':'
    pos = skipSpace(text, pos);
    size_t valueEnd = skipValue(text, pos);
    // A repeated key overwrites the earlier one, so the last value is kept.
    out[key.get<std::string>()] = CompactJSON(text.substr(pos, valueEnd - pos));
    pos = skipSpace(text, valueEnd);
    if (pos < text.size() && text[pos] == ',') pos++;
  }
  return out;
}

// The values go in unchecked and must already be JSON texts, such as those from ParseRawObject;
// only the keys are quoted here. Members come out in the map's sorted order, and an empty map
// gives "{}".
std::string MarshalRawObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ",";
    first = false;
    out += json::QuoteString(k);
    out += ":";
    out += v;
  }
  out += "}";
  return out;
}

}  // namespace imgferry::internal::manifest::codec
