/*
 * Scans JSON text by offset and passes member and element texts on as views into the input; a tree
 * is built only in DecodeValue. scanValue and its helpers check syntax and return the offset after
 * what they read. The string, array and object splitters and the decoders rely on text that has
 * already passed them. ParanoidUnmarshalJSONObject walks the outer object itself, so it can refuse
 * a key before looking at its value, and calls scanValue for each value before decoding it.
 */
#include "internal/strictjson/strictjson.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"

namespace imgferry::internal::strictjson {
namespace {

// Nesting deeper than this is refused rather than scanned, so that a hostile
// document cannot make the scanner's stack grow without bound.
constexpr size_t kMaxDepth = 10000;

Error formatError(std::string text) { return Error(std::move(text), ErrorKind::JSONFormat); }

// Exactly the white space JSON allows; the library's isspace would also accept vertical tab and
// form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result may equal d.size(), so it has to be compared with the size before it is used as an
// index.
size_t skipSpace(std::string_view d, size_t pos) {
  while (pos < d.size() && isSpace(d[pos])) pos++;
  return pos;
}

// The character as syntax errors show it: 'x', '\'', '"', '\x01', and a byte
// of 0x80 or more as the rune of that number.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  gofmt::AppendRune(rune, c);
  // Quote supplies the escapes, such as \x01 for byte 1, and its double quotes are cut off to make
  // room for single ones. The two quote characters are handled above because they are escaped
  // differently inside single quotes.
  std::string q = gofmt::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error invalidChar(unsigned char c, std::string_view context) {
  std::string text = "invalid character " + quoteChar(c);
  if (!context.empty()) text += " " + std::string(context);
  return formatError(std::move(text));
}

Error unexpectedEOF() { return formatError("unexpected EOF"); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Scans a string literal starting at the opening quote; returns the offset
// after the closing quote.
Result<size_t> scanString(std::string_view d, size_t pos) {
  pos++;  // opening quote
  while (true) {
    if (pos >= d.size()) return unexpectedEOF();
    // Unsigned matters: as a signed char, a byte of 0x80 or more would be negative and be refused
    // below as a control character. Such bytes pass here without a UTF-8 check, and unquote
    // replaces the invalid ones.
    unsigned char c = d[pos];
    if (c == '"') return pos + 1;
    if (c < 0x20) return invalidChar(c, "in string literal");
    if (c != '\\') {
      pos++;
      continue;
    }
    pos++;
    if (pos >= d.size()) return unexpectedEOF();
    c = d[pos];
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        pos++;
        break;
      case 'u':
        pos++;
        // Checks for four hex digits but not for surrogate pairing, which unquote settles. pos
        // moves in the loop header, so on failure d[pos] is still the offending character.
        for (int i = 0; i < 4; i++, pos++) {
          if (pos >= d.size()) return unexpectedEOF();
          if (hexValue(d[pos]) < 0) return invalidChar(d[pos], "in \\u hexadecimal character escape");
        }
        break;
      default:
        return invalidChar(c, "in string escape code");
    }
  }
}

// Scans a number literal; returns the offset after it. The character that
// ends it is left to the caller, as for every other value.
Result<size_t> scanNumber(std::string_view d, size_t pos) {
  // Reads d[pos] without a bounds check: the caller has already seen a '-' or a digit there.
  if (d[pos] == '-') {
    pos++;
    if (pos >= d.size()) return unexpectedEOF();
    if (!isDigit(d[pos])) return invalidChar(d[pos], "in numeric literal");
  }
  // A leading zero is the whole integer part. In 012 the scan stops after the 0 and succeeds;
  // whoever looks for the next token then refuses the 1.
  if (d[pos] == '0') {
    pos++;
  } else {
    while (pos < d.size() && isDigit(d[pos])) pos++;
  }
  if (pos < d.size() && d[pos] == '.') {
    pos++;
    if (pos >= d.size()) return unexpectedEOF();
    if (!isDigit(d[pos])) return invalidChar(d[pos], "after decimal point in numeric literal");
    while (pos < d.size() && isDigit(d[pos])) pos++;
  }
  // An exponent needs at least one digit after its optional sign, just as a decimal point needs
  // one after it: 1e+ at the end of input gives "unexpected EOF", and 1.x is refused at the x.
  if (pos < d.size() && (d[pos] == 'e' || d[pos] == 'E')) {
    pos++;
    if (pos < d.size() && (d[pos] == '+' || d[pos] == '-')) pos++;
    if (pos >= d.size()) return unexpectedEOF();
    if (!isDigit(d[pos])) return invalidChar(d[pos], "in exponent of numeric literal");
    while (pos < d.size() && isDigit(d[pos])) pos++;
  }
  return pos;
}

Result<size_t> scanLiteral(std::string_view d, size_t pos, std::string_view word) {
  // Starts at 1 because the caller's switch has matched the first letter. The character after the
  // word is not examined, so truex passes here and the x is refused when the next token is looked
  // for.
  for (size_t i = 1; i < word.size(); i++) {
    if (pos + i >= d.size()) return unexpectedEOF();
    if (d[pos + i] != word[i])
      return invalidChar(d[pos + i], "in literal " + std::string(word) + " (expecting " +
                                         quoteChar(word[i]) + ")");
  }
  return pos + word.size();
}

// Scans the key of an object member and the colon after it; pos is at the
// first character where a key may start (after white space).
Result<size_t> scanKeyAndColon(std::string_view d, size_t pos) {
  if (pos >= d.size()) return unexpectedEOF();
  if (d[pos] != '"') return invalidChar(d[pos], "looking for beginning of object key string");
  ASSIGN_OR_RETURN(pos, scanString(d, pos));
  pos = skipSpace(d, pos);
  if (pos >= d.size()) return unexpectedEOF();
  if (d[pos] != ':') return invalidChar(d[pos], "after object key");
  return pos + 1;
}

// Scans one complete value starting at pos (white space before it skipped);
// returns the offset just after it. Works without recursion, so the depth
// is limited only by kMaxDepth.
Result<size_t> scanValue(std::string_view d, size_t pos) {
  // Holds the opening bracket of each container still open: its size is the nesting depth, and its
  // top tells which closer fits and whether a comma must be followed by a key.
  std::vector<char> stack;
  while (true) {
    // Expecting the beginning of a value.
    pos = skipSpace(d, pos);
    if (pos >= d.size()) return unexpectedEOF();
    char c = d[pos];
    // Becomes false when a non-empty container has just been opened, since its first value must be
    // scanned before anything can be closed.
    bool complete = true;
    switch (c) {
      case '{':
      case '[': {
        // Tested before the push, so 10000 containers may be open at once and the next opening
        // bracket is refused.
        if (stack.size() >= kMaxDepth) return formatError("exceeded max depth");
        stack.push_back(c);
        pos = skipSpace(d, pos + 1);
        if (pos >= d.size()) return unexpectedEOF();
        // Only here may a closer directly follow the opener. After a comma the scan demands
        // another value or key, so [1,] is an error while [] is not.
        if (d[pos] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          pos++;
        } else {
          complete = false;
          if (c == '{') {
            ASSIGN_OR_RETURN(pos, scanKeyAndColon(d, pos));
          }
        }
        break;
      }
      case '"': {
        ASSIGN_OR_RETURN(pos, scanString(d, pos));
        break;
      }
      case 't': {
        ASSIGN_OR_RETURN(pos, scanLiteral(d, pos, "true"));
        break;
      }
      case 'f': {
        ASSIGN_OR_RETURN(pos, scanLiteral(d, pos, "false"));
        break;
      }
      case 'n': {
        ASSIGN_OR_RETURN(pos, scanLiteral(d, pos, "null"));
        break;
      }
      default: {
        if (c == '-' || isDigit(c)) {
          ASSIGN_OR_RETURN(pos, scanNumber(d, pos));
        } else {
          return invalidChar(c, "looking for beginning of value");
        }
      }
    }
    if (!complete) continue;
    // A value ended: close containers until one wants another element.
    while (true) {
      // Empty after a lone scalar or once the outermost bracket has closed; what follows is the
      // caller's concern. In [[1],2], the 1 is complete with two brackets open, the first ] pops
      // one, the comma sends the scan back for 2, and the last ] empties the stack.
      if (stack.empty()) return pos;
      pos = skipSpace(d, pos);
      if (pos >= d.size()) return unexpectedEOF();
      char top = stack.back();
      char e = d[pos];
      if (e == ',') {
        pos++;
        // Consuming the key and colon here lets the outer loop always resume where a value is
        // expected, for objects and arrays alike.
        if (top == '{') {
          ASSIGN_OR_RETURN(pos, scanKeyAndColon(d, skipSpace(d, pos)));
        }
        break;
      }
      if (e == (top == '{' ? '}' : ']')) {
        stack.pop_back();
        pos++;
        continue;
      }
      return invalidChar(e, top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

// Decodes a string literal's text (quotes included, already scanned) the way
// a lenient JSON decoder does: escapes resolved, unpaired surrogates and
// invalid UTF-8 replaced by U+FFFD.
std::string unquote(std::string_view lit) {
  std::string out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  // Gives -1 for missing or bad digits, which scanString has already ruled out in a literal it
  // accepted.
  auto hex4 = [&](size_t at) -> int32_t {
    if (at + 4 > s.size()) return -1;
    int32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
      int h = hexValue(s[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // Needs no bounds check: in a scanned literal a backslash is always followed by another
      // character before the closing quote.
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int32_t r = hex4(i);
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only when a low one follows.
            if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              int32_t r2 = hex4(i + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                gofmt::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
                // Skips the six characters of the second escape. When the pair does not match, i
                // is left in front of that escape, so it is decoded on its own after the
                // replacement character.
                i += 6;
                break;
              }
            }
            gofmt::AppendRune(out, 0xFFFD);
          } else if (r >= 0xDC00 && r < 0xE000) {
            gofmt::AppendRune(out, 0xFFFD);
          } else {
            gofmt::AppendRune(out, static_cast<char32_t>(r));
          }
          break;
        }
        default: out += e; break;  // " \ /
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      i++;
      continue;
    }
    auto [r, n] = gofmt::DecodeRune(s, i);
    // A width of 1 marks an invalid byte. A genuine U+FFFD in the input takes three bytes in UTF-8
    // and is copied like any other character.
    if (r == 0xFFFD && n == 1) {
      gofmt::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// value is usually just a kind, but DecodeInt64 passes the number's text as well, giving "number
// 1.5".
Error typeError(std::string_view value, std::string_view goType) {
  return formatError("json: cannot unmarshal " + std::string(value) + " into Go value of type " +
                     std::string(goType));
}

// The text of a first token that is not "{", as a message shows it.
std::string tokenText(std::string_view raw) {
  // raw must not be empty. For an array it is just the bracket, otherwise one complete scanned
  // value. The "%!s(...)" forms are what Go's fmt package prints for a value that does not suit
  // %s, so 12 shows as %!s(float64=12).
  switch (raw[0]) {
    case '[': return "[";
    case '"': return unquote(raw);
    case 't': return "%!s(bool=true)";
    case 'f': return "%!s(bool=false)";
    case 'n': return "%!s(<nil>)";
    default: {
      // strtod needs a terminating NUL, which a view into the input does not have.
      std::string num(raw);
      return "%!s(float64=" + gofmt::FormatFloatShortest(std::strtod(num.c_str(), nullptr)) + ")";
    }
  }
}

// Standard Base64 with padding; CR and LF are skipped anywhere. Offsets in
// errors count bytes of the input as given.
Result<std::string> decodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](size_t at) {
    return formatError(gofmt::Sprintf("illegal base64 data at input byte %d", at));
  };
  std::string out;
  size_t i = 0;
  // Skips line breaks and sets at to the offset of the character returned; at the end of input at
  // is left unchanged.
  auto next = [&](size_t& at) -> int {  // -2: end of input
    while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) i++;
    if (i >= s.size()) return -2;
    at = i;
    return static_cast<unsigned char>(s[i++]);
  };
  while (true) {
    uint32_t quantum = 0;
    int j = 0;
    size_t at = 0, quantumStart = i;
    for (; j < 4; j++) {
      int c = next(at);
      if (c == -2) {
        if (j == 0) return out;
        // An incomplete group is reported where it began. In aGVsbG8 the first group takes bytes 0
        // to 3 and the second runs out after three characters, so the error names byte 4.
        return corrupt(quantumStart);
      }
      if (c == '=') {
        // Padding may only end a quantum of two or three characters.
        if (j < 2) return corrupt(at);
        if (j == 2) {
          size_t at2 = 0;
          int c2 = next(at2);
          // One '=' where two are needed is reported at the length of the input, as the missing
          // character would stand there.
          if (c2 == -2) return corrupt(s.size());
          if (c2 != '=') return corrupt(at2);
        }
        size_t at3 = 0;
        // Padding must end the data; apart from line breaks, anything after it is an error at its
        // own offset.
        if (next(at3) != -2) return corrupt(at3);
        // Leaves j at 2 or 3, the number of data characters in the last group, which selects how
        // many bytes are written below.
        break;
      }
      int v = val(static_cast<char>(c));
      if (v < 0) return corrupt(at);
      quantum = quantum << 6 | static_cast<uint32_t>(v);
    }
    if (j == 4) {
      // Four 6-bit values fill 24 bits, or three bytes: aGVs is 26, 6, 21, 44, which joins to
      // 0x68656C, "hel".
      out += static_cast<char>(quantum >> 16);
      out += static_cast<char>(quantum >> 8 & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      continue;
    }
    // Two characters hold 12 bits, one byte and 4 spare bits; three hold 18 bits, two bytes and 2
    // spare. The shifts drop the spare bits: bA== gives 27 << 6 = 1728, and 1728 >> 4 = 108, the
    // letter l.
    if (j == 2) {
      out += static_cast<char>(quantum >> 4);
    } else {  // j == 3
      out += static_cast<char>(quantum >> 10);
      out += static_cast<char>(quantum >> 2 & 0xFF);
    }
    return out;
  }
}

}  // namespace

// Looks at the first character alone, so raw must be scanned text without leading white space; a
// leading blank would be called a number. Empty text counts as null, and the decoders that ask for
// the kind treat it so.
std::string_view KindOf(std::string_view raw) {
  if (raw.empty()) return "null";
  switch (raw[0]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

Result<std::string_view> ValidValue(std::string_view data) {
  size_t start = skipSpace(data, 0);
  if (start >= data.size()) return formatError("unexpected end of JSON input");
  ASSIGN_OR_RETURN(size_t end, scanValue(data, start));
  size_t after = skipSpace(data, end);
  if (after < data.size()) return invalidChar(data[after], "after top-level value");
  // A view into data, not a copy, so it is valid only as long as the caller's buffer.
  return data.substr(start, end - start);
}

std::vector<std::string_view> ArrayElements(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = skipSpace(raw, 1);
  if (pos >= raw.size() || raw[pos] == ']') return out;
  while (true) {
    pos = skipSpace(raw, pos);
    // Scanning the whole element steps over the commas and brackets inside it, so [[1,2],3] splits
    // into [1,2] and 3.
    auto end = scanValue(raw, pos);
    if (!end) return out;  // cannot happen for scanned input
    out.push_back(raw.substr(pos, *end - pos));
    pos = skipSpace(raw, *end);
    if (pos >= raw.size() || raw[pos] != ',') return out;
    pos++;
  }
}

// Keys are decoded copies, while values are views that depend on raw's buffer. Malformed text is
// not reported: the loop stops and returns the pairs found so far.
std::vector<std::pair<std::string, std::string_view>> ObjectMembers(std::string_view raw) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t pos = skipSpace(raw, 1);
  if (pos >= raw.size() || raw[pos] == '}') return out;
  while (true) {
    pos = skipSpace(raw, pos);
    auto keyEnd = scanString(raw, pos);
    if (!keyEnd) return out;
    std::string key = unquote(raw.substr(pos, *keyEnd - pos));
    pos = skipSpace(raw, *keyEnd) + 1;  // the colon
    pos = skipSpace(raw, pos);
    auto end = scanValue(raw, pos);
    if (!end) return out;
    out.emplace_back(std::move(key), raw.substr(pos, *end - pos));
    pos = skipSpace(raw, *end);
    if (pos >= raw.size() || raw[pos] != ',') return out;
    pos++;
  }
}

Result<> ParanoidUnmarshalJSONObject(std::string_view data, const FieldResolver& resolver) {
  size_t pos = skipSpace(data, 0);
  if (pos >= data.size()) return formatError("EOF");
  char first = data[pos];
  if (first != '{') {
    if (first == '}' || first == ']' || first == ',' || first == ':')
      return invalidChar(first, "looking for beginning of value");
    // For an array the bracket is enough for the message, so its contents are never scanned. Any
    // other value is scanned first, and a truncated string therefore reports its own syntax error
    // instead of "JSON object expected".
    std::string_view tokenRaw = data.substr(pos, 1);
    if (first != '[') {
      ASSIGN_OR_RETURN(size_t end, scanValue(data, pos));
      tokenRaw = data.substr(pos, end - pos);
    }
    return formatError("JSON object expected, got \"" + tokenText(tokenRaw) + "\"");
  }
  pos++;
  std::set<std::string, std::less<>> seen;
  // objectStart takes a key or }, objectKey (after a comma) takes a key only, and objectComma
  // takes a comma or }. This is what allows {} but refuses {"a":1,}.
  enum { objectStart, objectKey, objectComma } state = objectStart;
  while (true) {
    pos = skipSpace(data, pos);
    if (pos >= data.size()) return formatError("EOF");
    char c = data[pos];
    if (state == objectComma) {
      if (c == ',') {
        pos++;
        state = objectKey;
        continue;
      }
      if (c != '}') return invalidChar(c, "after object key:value pair");
    }
    if (c == '}' && state != objectKey) {
      size_t after = skipSpace(data, pos + 1);
      if (after < data.size()) return formatError("Unexpected data after JSON object");
      return Ok();
    }
    if (c != '"')
      return invalidChar(c, state == objectKey ? "looking for beginning of object key string" : "");
    ASSIGN_OR_RETURN(size_t keyEnd, scanString(data, pos));
    std::string key = unquote(data.substr(pos, keyEnd - pos));
    pos = keyEnd;
    if (seen.count(key)) return formatError("Duplicate key \"" + key + "\"");
    // Recorded before the resolver is asked, which is therefore called at most once for a key
    // within one object.
    seen.insert(key);
    ValueDecoder decode = resolver(key);
    if (!decode) return formatError("Unknown key \"" + key + "\"");

    pos = skipSpace(data, pos);
    if (pos >= data.size()) return formatError("EOF");
    if (data[pos] != ':') return formatError("expected colon after object key");
    pos = skipSpace(data, pos + 1);
    if (pos >= data.size()) return formatError("EOF");
    ASSIGN_OR_RETURN(size_t valueEnd, scanValue(data, pos));
    // Decoders run while the object is still being read. If a later member fails, destinations of
    // earlier ones have already been written, so a caller should not use them after an error.
    RETURN_IF_ERROR(decode(data.substr(pos, valueEnd - pos)));
    pos = valueEnd;
    state = objectComma;
  }
}

Result<> ParanoidUnmarshalJSONObjectExactFields(
    std::string_view data, const std::map<std::string, ValueDecoder, std::less<>>& fields) {
  std::set<std::string, std::less<>> seen;
  RETURN_IF_ERROR(ParanoidUnmarshalJSONObject(data, [&](std::string_view key) -> ValueDecoder {
    auto it = fields.find(key);
    if (it == fields.end()) return nullptr;
    // Presence is noted when the key is met, whatever its value: a null member counts as present
    // even if its decoder leaves the destination alone.
    seen.insert(it->first);
    return it->second;
  }));
  // Reached only when the object parsed without error, so an unknown key is reported ahead of a
  // missing one. Of several missing keys, the first in map order is named.
  for (const auto& [key, _] : fields) {
    if (!seen.count(key)) return formatError("Key \"" + key + "\" missing in a JSON object");
  }
  return Ok();
}

Result<> DecodeString(std::string_view raw, std::string* out) {
  std::string_view kind = KindOf(raw);
  if (kind == "null") return Ok();
  if (kind != "string") return typeError(kind, "string");
  *out = unquote(raw);
  return Ok();
}

Result<> DecodeStrings(std::string_view raw, std::optional<std::vector<std::string>>* out) {
  std::string_view kind = KindOf(raw);
  if (kind == "null") {
    out->reset();
    return Ok();
  }
  if (kind != "array") return typeError(kind, "[]string");
  // Filled separately and moved at the end, so a bad element leaves *out as it was.
  std::vector<std::string> values;
  for (std::string_view e : ArrayElements(raw)) {
    // A null element becomes an empty string, because DecodeString leaves s untouched and it
    // starts empty here.
    std::string s;
    RETURN_IF_ERROR(DecodeString(e, &s));
    values.push_back(std::move(s));
  }
  *out = std::move(values);
  return Ok();
}

Result<> DecodeBytes(std::string_view raw, std::optional<std::string>* out) {
  std::string_view kind = KindOf(raw);
  if (kind == "null") {
    out->reset();
    return Ok();
  }
  if (kind != "string") return typeError(kind, "[]uint8");
  // The JSON escapes are resolved first, so an escaped \n becomes a line break that the Base64
  // step skips, and error offsets count bytes of the unquoted text.
  ASSIGN_OR_RETURN(*out, decodeBase64(unquote(raw)));
  return Ok();
}

Result<> DecodeInt64(std::string_view raw, int64_t* out) {
  std::string_view kind = KindOf(raw);
  if (kind == "null") return Ok();
  if (kind != "number") return typeError(kind, "int64");
  std::string s(raw);
  // strtoll signals overflow through errno but never clears it, so an old value would look like a
  // failure. The end pointer catches the rest: for 1.5 or 1e3 it stops at the '.' or 'e', short of
  // the end, and the number is refused.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end != s.c_str() + s.size()) return typeError("number " + s, "int64");
  *out = v;
  return Ok();
}

Result<> DecodeRawArray(std::string_view raw, std::optional<std::vector<std::string>>* out) {
  std::string_view kind = KindOf(raw);
  if (kind == "null") {
    out->reset();
    return Ok();
  }
  if (kind != "array") return typeError(kind, "[]json.RawMessage");
  std::vector<std::string> values;
  // Copies the element texts into strings, so the result does not depend on the input buffer.
  for (std::string_view e : ArrayElements(raw)) values.emplace_back(e);
  *out = std::move(values);
  return Ok();
}

Result<> DecodeValue(std::string_view raw, nlohmann::json* out) {
  // The shared reader reads invalid UTF-8 and unpaired surrogate escapes as
  // U+FFFD, as the string decoders here do; nlohmann alone would refuse
  // values the tokenizer has accepted.
  auto v = json::ParseUnordered(raw);
  if (!v) return formatError(v.error().Text());
  *out = std::move(*v);
  return Ok();
}

// This and the factories below capture just the pointer. Nothing is written until the reader meets
// the key, so an absent member leaves its destination with the value it had.
ValueDecoder String(std::string* out) {
  return [out](std::string_view raw) { return DecodeString(raw, out); };
}
ValueDecoder Strings(std::optional<std::vector<std::string>>* out) {
  return [out](std::string_view raw) { return DecodeStrings(raw, out); };
}
ValueDecoder Bytes(std::optional<std::string>* out) {
  return [out](std::string_view raw) { return DecodeBytes(raw, out); };
}
ValueDecoder Int64(int64_t* out) {
  return [out](std::string_view raw) { return DecodeInt64(raw, out); };
}
ValueDecoder RawArray(std::optional<std::vector<std::string>>* out) {
  return [out](std::string_view raw) { return DecodeRawArray(raw, out); };
}
ValueDecoder Value(nlohmann::json* out) {
  return [out](std::string_view raw) { return DecodeValue(raw, out); };
}
// Takes the text without looking at its kind, so it cannot refuse a value; the copy lets the text
// be parsed again after the input is gone.
ValueDecoder Raw(std::string* out) {
  return [out](std::string_view raw) -> Result<> {
    *out = std::string(raw);
    return Ok();
  };
}

}  // namespace imgferry::internal::strictjson
