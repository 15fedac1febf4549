// Parses arbitrary text as the number, boolean and duration syntaxes of the
// command line (--command-timeout, --retry-times, ...) and checks that
// accepted values format back to text that parses to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/strconv/strconv.h"

namespace sc = imgferry::internal::strconv;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "strconv_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Values are compared and not texts, because the input may spell a duration differently from
  // what FormatDuration writes.
  if (auto d = sc::ParseDuration(input); d.ok()) {
    std::string text = sc::FormatDuration(*d);
    auto back = sc::ParseDuration(text);
    check(back.ok() && *back == *d, "FormatDuration does not read back", input);
  }
  if (auto b = sc::ParseBool(input); b.ok()) {
    auto back = sc::ParseBool(sc::FormatBool(*b));
    check(back.ok() && *back == *b, "FormatBool does not read back", input);
  }
  // Six bases times three widths give 18 combinations, each tried as signed and as unsigned on the
  // same text.
  for (int base : {0, 2, 8, 10, 16, 36}) {
    for (int bits : {8, 32, 64}) {
      if (auto i = sc::ParseInt(input, base, bits); i.ok()) {
        // The 64-bit case is tested first because every int64_t fits it and the shifted bound
        // would not be representable. For 8 bits the shift gives 128, so -128 to 127 pass.
        check(bits == 64 || (*i >= -(int64_t(1) << (bits - 1)) && *i < (int64_t(1) << (bits - 1))),
              "ParseInt result out of range", input);
        // to_string writes decimal whatever base was parsed, so the reread uses base 10: "ff" in
        // base 16 at 32 bits gives 255, reread from "255".
        auto back = sc::ParseInt(std::to_string(*i), 10, 64);
        check(back.ok() && *back == *i, "ParseInt does not read back", input);
      }
      if (auto u = sc::ParseUint(input, base, bits); u.ok()) {
        // Shifting a 64-bit one by 64 is undefined, hence the short circuit. For 8 bits the limit
        // is 256, so 255 passes.
        check(bits == 64 || *u < (uint64_t(1) << bits), "ParseUint result out of range", input);
        auto back = sc::ParseUint(std::to_string(*u), 10, 64);
        check(back.ok() && *back == *u, "ParseUint does not read back", input);
      }
    }
  }
  return 0;
}
