// Drives the strict object reader with arbitrary bytes, through a record of
// every decoder kind with a nested strict object, and checks the splitting
// helpers on whatever the reader accepts as one value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/strictjson/strictjson.h"

namespace sj = imgferry::internal::strictjson;
using imgferry::Result;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "strictjson_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

struct record {
  std::string s, raw;
  std::optional<std::vector<std::string>> strings, rawArray;
  std::optional<std::string> bytes;
  int64_t i = 0;
  nlohmann::json value;
  int nestedDepth = 0;
};

Result<> decodeRecord(std::string_view data, record* r, int depth) {
  if (depth > 64) return imgferry::Error("too deep", imgferry::ErrorKind::JSONFormat);
  return sj::ParanoidUnmarshalJSONObject(data, [r, depth](std::string_view key) -> sj::ValueDecoder {
    if (key == "s") return sj::String(&r->s);
    if (key == "l") return sj::Strings(&r->strings);
    if (key == "b") return sj::Bytes(&r->bytes);
    if (key == "i") return sj::Int64(&r->i);
    if (key == "a") return sj::RawArray(&r->rawArray);
    if (key == "v") return sj::Value(&r->value);
    if (key == "r") return sj::Raw(&r->raw);
    if (key == "n")
      return [r, depth](std::string_view raw) -> Result<> {
        record inner;
        auto res = decodeRecord(raw, &inner, depth + 1);
        r->nestedDepth = inner.nestedDepth + 1;
        return res;
      };
    return nullptr;
  });
}

// Walks a value the reader accepted with the splitting helpers.
void walk(std::string_view raw, std::string_view input, int depth) {
  if (depth > 200) return;
  auto v = sj::ValidValue(raw);
  check(v.ok() && *v == raw, "a value's text is not a valid value", input);
  std::string_view kind = sj::KindOf(raw);
  if (kind == "array") {
    for (auto e : sj::ArrayElements(raw)) walk(e, input, depth + 1);
  } else if (kind == "object") {
    for (const auto& [k, e] : sj::ObjectMembers(raw)) walk(e, input, depth + 1);
  } else {
    check(kind == "string" || kind == "number" || kind == "bool" || kind == "null", "unknown kind", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  record r;
  (void)decodeRecord(input, &r, 0);

  std::map<std::string, sj::ValueDecoder, std::less<>> exact;
  std::string s;
  int64_t i = 0;
  exact.emplace("s", sj::String(&s));
  exact.emplace("i", sj::Int64(&i));
  (void)sj::ParanoidUnmarshalJSONObjectExactFields(input, exact);

  auto v = sj::ValidValue(input);
  if (v.ok()) {
    walk(*v, input, 0);
    // The lenient reader must accept what the strict tokenizer accepts,
    // except numbers beyond the range of a double, which no decoder of
    // these documents can hold either.
    auto lenient = imgferry::internal::json::ParseUnordered(*v);
    check(lenient.ok() || lenient.error().Text().find("number overflow") != std::string::npos,
          "lenient parser refuses a valid value", input);
  }
  return 0;
}
