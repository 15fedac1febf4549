/*
 * Turns a user's or a built-in format text into a template and renders data through it, in aligned
 * columns when the format asks for a table. Parse normalizes the text, wraps it in a range loop
 * where needed, and decides whether an aligner sits between the template and the writer. Execute
 * and Flush follow that decision, so Parse comes first, and Flush must come last to push out text
 * that is still held back. The helpers in the first half implement the functions that templates
 * may call.
 */
#include "pkg/report/formatter.h"

#include <re2/re2.h>

#include <cstdint>

#include "internal/json/json.h"
#include "internal/strings/strings.h"

namespace imgferry::pkg::report {

namespace {

namespace gotemplate = internal::gotemplate;
using gotemplate::Param;
using gotemplate::Value;

// Scans left to right and does not look again at text it has inserted. The search text must not be
// empty, because i would then never advance; the callers here pass fixed, non-empty ones.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t i = 0;
  for (;;) {
    const size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// UTF-8, decoded leniently: a byte that starts no valid sequence stands for
// itself and is passed through unchanged.
struct rune {
  // For an invalid byte, value is the replacement character U+FFFD and bytes holds the byte
  // itself, so callers that copy text must check valid first.
  char32_t value;
  bool valid;
  std::string_view bytes;
};

// Calls f with each rune of s in turn; nothing is collected, so a long text
// costs no more than itself.
template <class F>
void forEachRune(std::string_view s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t v = 0;
    // The lead byte gives the length and the top bits. A stray continuation byte matches no
    // branch, so len stays 0 and it counts as invalid. For C3 A9, v starts as 3 and becomes 3*64 +
    // 0x29 = 0xE9.
    if (c < 0x80) {
      len = 1;
      v = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      v = c & 0x07;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      v = (v << 6) | (cc & 0x3F);
    }
    if (!ok) {
      // Only one byte is skipped, so that a good character right after a broken lead byte is still
      // found.
      f(rune{0xFFFD, false, s.substr(i, 1)});
      i++;
      continue;
    }
    f(rune{v, true, s.substr(i, len)});
    i += len;
  }
}

// The inverse of the decoding above: 0x20AC is below 0x10000 and becomes the three bytes E2 82 AC.
void encode(std::string& out, char32_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  forEachRune(s, [&](const rune& r) {
    if (!r.valid) {
      out.append(r.bytes);
      return;
    }
    encode(out, f(r.value));
  });
  return out;
}

// Words are separated by anything but letters, digits and underscores
// (beyond ASCII: by white space only).
bool isSeparator(char32_t r) {
  // ASCII punctuation ends a word, but a dash or quote beyond ASCII does not, since it is not
  // white space.
  if (r < 0x80) return !internal::strings::IsLetterOrDigitRune(r) && r != '_';
  return !internal::strings::IsLetterOrDigitRune(r) && internal::strings::IsSpaceRune(r);
}

std::string title(std::string_view s) {
  std::string out;
  // Starting with a blank makes the first letter count as the start of a word: "foo_bar baz"
  // becomes "Foo_bar Baz".
  char32_t prev = ' ';
  forEachRune(s, [&](const rune& r) {
    if (!r.valid) {
      out.append(r.bytes);
    } else {
      encode(out, isSeparator(prev) ? internal::strings::ToUpperRune(r.value) : r.value);
    }
    // After an invalid byte this is U+FFFD, which is no separator, so the letter that follows
    // keeps its case.
    prev = r.value;
  });
  return out;
}

std::string trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) b++;
  while (e > b && isSpace(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// The parts are counted before any is made: a long text split into single
// characters would otherwise become a list far bigger than the text.
Result<Value> split(std::string_view s, std::string_view sep) {
  size_t parts = 0;
  if (sep.empty()) {
    forEachRune(s, [&](const rune&) { ++parts; });
  } else {
    // One part more than there are separators: "a,b," split at "," gives "a", "b" and an empty
    // last part. Empty text gives one empty part here, but no parts when the separator is empty
    // too.
    parts = 1;
    for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, i + sep.size())) ++parts;
  }
  RETURN_IF_ERROR(gotemplate::CheckValueSize(s.size(), parts));
  gotemplate::List l;
  l.reserve(parts);
  if (sep.empty()) {
    // Each character on its own.
    forEachRune(s, [&](const rune& r) { l.push_back(Value::String(std::string(r.bytes))); });
  } else {
    // Steps over the text exactly as the count above did, so the list ends up with the number of
    // parts that was checked and reserved.
    size_t i = 0;
    for (;;) {
      const size_t j = s.find(sep, i);
      if (j == std::string_view::npos) break;
      l.push_back(Value::String(std::string(s.substr(i, j - i))));
      i = j + sep.size();
    }
    l.push_back(Value::String(std::string(s.substr(i))));
  }
  return Value::MakeList(std::move(l)).WithTypeName("[]string");
}

gotemplate::FuncMap buildFuncs() {
  gotemplate::FuncMap m;
  m["join"] = {{Param::List, Param::String}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                 ASSIGN_OR_RETURN(auto items, gotemplate::StringListArg(a[0]));
                 ASSIGN_OR_RETURN(auto sep, gotemplate::StringArg(a[1]));
                 size_t total = 0;
                 // Counts a separator for each item, one more than a joined text needs, so the
                 // estimate errs on the large side. It is checked before the joined string is
                 // built.
                 for (const auto& item : items) total += item.size() + sep.size();
                 RETURN_IF_ERROR(gotemplate::CheckValueSize(total));
                 return Value::String(internal::strings::Join(items, sep));
               }};
  m["json"] = {{Param::Any}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                 const std::string s =
                     internal::json::Encode(a[0].ToJSON(), internal::json::EncodeOptions{.EscapeHTML = false});
                 return Value::String(trimSpace(s));
               }};
  m["lower"] = {{Param::String}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                  return Value::String(mapRunes(a[0].AsString(), internal::strings::ToLowerRune));
                }};
  m["pad"] = {{Param::String, Param::Int, Param::Int}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                const std::string& s = a[0].AsString();
                // Empty text returns before the counts are looked at, so even a negative count
                // gives no error for it.
                if (s.empty()) return Value::String("");
                const int64_t n = a[1].AsInt(), k = a[2].AsInt();
                if (n < 0 || k < 0) return Error("strings: negative Repeat count");
                // Padding is for columns; a count in the millions is a typo,
                // not a layout.
                constexpr int64_t kMaxPad = 1 << 20;
                // The limit, 1048576, holds for each side separately and is checked before any
                // padding is allocated.
                if (n > kMaxPad || k > kMaxPad) return Error("strings: Repeat output length overflow");
                std::string out(static_cast<size_t>(n), ' ');
                out += s;
                out.append(static_cast<size_t>(k), ' ');
                return Value::String(std::move(out));
              }};
  m["split"] = {{Param::String, Param::String}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                  return split(a[0].AsString(), a[1].AsString());
                }};
  m["title"] = {{Param::String}, std::nullopt,
                [](std::span<const Value> a) -> Result<Value> { return Value::String(title(a[0].AsString())); }};
  m["truncate"] = {{Param::String, Param::Int}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                     const std::string& s = a[0].AsString();
                     const int64_t n = a[1].AsInt();
                     // The length is in bytes. Text shorter than n comes back whole; a negative n
                     // never passes this test and reaches the error below.
                     if (static_cast<int64_t>(s.size()) < n) return Value::String(s);
                     if (n < 0)
                       return Errorf("runtime error: slice bounds out of range [:%d]", n);
                     return Value::String(s.substr(0, static_cast<size_t>(n)));
                   }};
  m["upper"] = {{Param::String}, std::nullopt, [](std::span<const Value> a) -> Result<Value> {
                  return Value::String(mapRunes(a[0].AsString(), internal::strings::ToUpperRune));
                }};
  return m;
}

}  // namespace

const gotemplate::FuncMap& DefaultFuncs() {
  // Built on the first call and shared by all later ones; the initialization of a local static is
  // thread-safe.
  static const gotemplate::FuncMap funcs = buildFuncs();
  return funcs;
}

bool IsTable(std::string_view format) { return format.starts_with("table "); }

std::string NormalizeFormat(std::string_view format) {
  std::string f;
  if (IsTable(format)) {
    // 6 is the length of "table ". The typed pair of backslash and t becomes a real tab, and then
    // each remaining space does too, so "table A B\tC" yields three tab-separated cells.
    f = replaceAll(format.substr(6), "\\t", "\t");
    f = replaceAll(f, " ", "\t");
  } else {
    f = replaceAll(format, "\\t", "\t");
  }
  f = replaceAll(f, "\\n", "\n");
  if (!f.ends_with('\n')) f.push_back('\n');
  return f;
}

std::string EnforceRange(std::string_view format) {
  // (?s) lets the dot match line breaks, so a loop may span several lines. Only a range over the
  // bare dot counts; "{{range .Items}}" does not match and is wrapped.
  static const RE2 loops(R"((?s)\{\{\s*range\s*\.\s*\}\}.*\{\{\s*end\s*-?\s*\}\})");
  if (RE2::PartialMatch(re2::StringPiece(format.data(), format.size()), loops)) return std::string(format);
  return "{{range .}}" + std::string(format) + "{{end -}}";
}

// The cast gives null for a writer that is not also a Flusher, and Flush then skips that step.
// Otherwise the pointer refers to the caller's writer, which must outlive the formatter.
Formatter::Formatter(internal::io::Writer& out, std::string name)
    : out_(out), flusher_(dynamic_cast<Flusher*>(&out)), template_(std::move(name)) {}

Result<> Formatter::Parse(report::Origin origin, std::string_view text) {
  Origin = origin;
  std::string fallback;
  if (IsTable(text)) {
    RenderTable = true;
    text_ = "{{range .}}" + NormalizeFormat(text) + "{{end -}}";
    fallback = std::string(text);
  } else if (origin == OriginUser) {
    // Normalizing comes first so that the added line end lands inside the loop: "{{.ID}}" becomes
    // "{{range .}}{{.ID}}", a line end and "{{end -}}", one line for each item.
    text_ = EnforceRange(NormalizeFormat(text));
    fallback = EnforceRange(text);
  } else {
    text_ = NormalizeFormat(text);
    fallback = std::string(text);
  }

  if (RenderTable || origin == OriginBuiltin) {
    // Whether aligner_ exists is what Execute and Flush go by later.
    aligner_ = std::make_unique<TabWriter>(out_, 12, 2, 2, ' ', TabWriter::StripEscape);
    RenderHeaders = true;
  }

  template_.Funcs(DefaultFuncs());
  if (template_.Parse(text_)) return Ok();
  // The escapes may have been meant literally (a "\n" inside a quoted
  // string): try the text as typed.
  text_ = std::move(fallback);
  // The caller sees the error of this second attempt; that of the first is dropped.
  return template_.Parse(text_);
}

Result<> Formatter::Execute(const Value& data) {
  if (aligner_) return template_.Execute(*aligner_, data);
  return template_.Execute(out_, data);
}

Result<> Formatter::Flush() {
  // The aligner goes first, since its output lands in the writer that is flushed next. If it
  // fails, the writer is not flushed.
  if (aligner_) RETURN_IF_ERROR(aligner_->Flush());
  if (flusher_) return flusher_->Flush();
  return Ok();
}

}  // namespace imgferry::pkg::report
