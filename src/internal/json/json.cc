#include "internal/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Deeper documents are refused before nlohmann sees them; the same bound as
// the decoder most producers of our documents use, and far beyond anything
// real.
constexpr size_t kMaxDepth = 10000;

void appendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!escapeHTML || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Other controls and the HTML-sensitive characters.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      out.append(s, start, i - start);
      out += "\xEF\xBF\xBD";
      i += n;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // There is no JSON form for NaN or infinities; null is what a reader
    // can at least parse.
    out += "null";
    return;
  }
  double a = std::fabs(f);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7"; two-digit exponents and "e+" stay.
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
}

// Writes v; when indent is null the form is compact. depth is the nesting
// level of v itself.
void write(std::string& out, const Value& v, std::string_view prefix, const std::string_view* indent,
           bool escapeHTML, size_t depth) {
  auto newline = [&](size_t level) {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < level; ++i) out += *indent;
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      appendQuoted(out, v.get_ref<const std::string&>(), escapeHTML);
      return;
    case Value::value_t::binary: {
      // Byte strings have no JSON form of their own; write them as a list of
      // numbers so nothing is lost.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out += ']';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        write(out, e, prefix, indent, escapeHTML, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        appendQuoted(out, it.key(), escapeHTML);
        out += indent ? ": " : ":";
        write(out, it.value(), prefix, indent, escapeHTML, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
  }
}

// nlohmann's parser keeps its own stack, but the values it builds are walked
// recursively elsewhere (our writer, comparisons); refuse absurd nesting up
// front. Returns the offset of the first bracket beyond the limit, or npos.
size_t tooDeepAt(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return std::string_view::npos;
}

// Invalid UTF-8 inside strings is accepted and read as U+FFFD (outside
// strings it is a syntax error either way). nlohmann refuses it, so the bytes
// are replaced before parsing; valid text is passed through untouched.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (r == 0xFFFD && n == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, i, n);
    i += n;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hexadecimal digits at s[i], or -1.
int hex4At(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// An escaped UTF-16 surrogate that is not half of a pair (a high one not followed
// by a low one, or a low one on its own) is read as U+FFFD, as the other decoders of these documents
// read it; nlohmann refuses the whole document. Rewrites such escapes in
// place to "\ufffd" (the same length, so error offsets stay right). Returns
// whether anything was rewritten.
bool replaceLoneSurrogates(std::string& s) {
  bool changed = false;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= s.size() || s[i + 1] != 'u') {
      ++i;  // a one-character escape
      continue;
    }
    int v = hex4At(s, i + 2);
    if (v < 0xD800 || v > 0xDFFF) {
      // Not a surrogate (or not four hex digits: the parser reports that).
      if (v >= 0) i += 5;
      continue;
    }
    if (v < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int low = hex4At(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    s.replace(i + 2, 4, "fffd");
    changed = true;
    i += 5;
  }
  return changed;
}

bool mayHoldSurrogateEscape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 2 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest ("parse error at line 1, column 5: syntax error while parsing value -
// invalid literal; last read: 'x'") says where and what.
std::string parseMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

template <class J>
Result<J> parseAs(std::string_view text) {
  if (size_t at = tooDeepAt(text); at != std::string_view::npos)
    return Error(gofmt::Sprintf("invalid JSON: exceeded max depth at offset %d", at), ErrorKind::Syntax);
  std::string fixed;
  if (!validUTF8(text)) {
    fixed = replaceInvalidUTF8(text);
    text = fixed;
  }
  if (mayHoldSurrogateEscape(text)) {
    if (fixed.empty()) {
      std::string copy(text);
      if (replaceLoneSurrogates(copy)) {
        fixed = std::move(copy);
        text = fixed;
      }
    } else {
      replaceLoneSurrogates(fixed);
      text = fixed;
    }
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error("invalid JSON: " + parseMessage(e), ErrorKind::Syntax);
  } catch (const std::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what(), ErrorKind::Syntax);
  }
}

}  // namespace

std::string Marshal(const Value& v) { return Encode(v, {}); }

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  return Encode(v, {.Prefix = prefix, .Indent = indent});
}

std::string Encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  const std::string_view* indent = opts.Indent ? &*opts.Indent : nullptr;
  write(out, v, opts.Prefix, indent, opts.EscapeHTML, 0);
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, true);
  return out;
}

Result<Value> Parse(std::string_view text) { return parseAs<Value>(text); }

Result<nlohmann::json> ParseUnordered(std::string_view text) { return parseAs<nlohmann::json>(text); }

}  // namespace imgferry::internal::json
