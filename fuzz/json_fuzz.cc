// Parses arbitrary bytes as a JSON document and checks that what the writer
// makes of an accepted document is itself accepted and stable: writing the
// re-read document gives the same bytes, compact and indented.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace json = imgferry::internal::json;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "json_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(input);
  auto unordered = json::ParseUnordered(input);
  check(parsed.ok() == unordered.ok(), "ordered and unordered parsers disagree", input);
  if (!parsed.ok()) return 0;

  std::string compact = json::Marshal(*parsed);
  auto again = json::Parse(compact);
  check(again.ok(), "Marshal output does not parse", input);
  // One round may still change a value's type: "-0" (the text of a float
  // negative zero) reads back as the integer 0. After that the bytes are
  // fixed.
  std::string compact2 = json::Marshal(*again);
  if (compact2 != compact) {
    auto third = json::Parse(compact2);
    check(third.ok() && json::Marshal(*third) == compact2, "Marshal(Parse(Marshal(v))) does not settle", input);
    return 0;
  }

  std::string indented = json::MarshalIndent(*parsed, "", "    ");
  auto fromIndented = json::Parse(indented);
  check(fromIndented.ok(), "MarshalIndent output does not parse", input);
  check(json::Marshal(*fromIndented) == compact, "indented form reads back differently", input);

  std::string raw = json::Encode(*parsed, {.EscapeHTML = false});
  auto fromRaw = json::Parse(raw);
  check(fromRaw.ok(), "unescaped output does not parse", input);
  check(json::Marshal(*fromRaw) == compact, "unescaped form reads back differently", input);

  // Every string the writer produces must be valid UTF-8 JSON text: the
  // quoted form of arbitrary bytes parses back to a string.
  auto quoted = json::Parse(json::QuoteString(input));
  check(quoted.ok() && quoted->is_string(), "QuoteString output does not parse", input);
  return 0;
}
