// Validates arbitrary text as a digest and checks that what is accepted has
// the one form every consumer relies on (algorithm ":" lower-case hex of the
// algorithm's length), and that streamed and one-shot hashing agree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "internal/digest/digest.h"
#include "internal/io/io.h"

namespace digest = imgferry::internal::digest;
namespace io = imgferry::internal::io;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "digest_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto valid = digest::Validate(input);
  auto parsed = digest::Digest::Parse(input);
  check(valid.ok() == parsed.ok(), "Validate and Parse disagree", input);
  if (parsed.ok()) {
    check(parsed->String() == input, "Parse altered the text", input);
    std::string_view alg = parsed->Algorithm(), enc = parsed->Encoded();
    check(std::string(alg) + ":" + std::string(enc) == input, "Algorithm/Encoded do not rebuild the text", input);
    size_t want = alg == "sha256" ? 64 : alg == "sha384" ? 96 : alg == "sha512" ? 128 : 0;
    check(want != 0 && enc.size() == want && lowerHex(enc), "accepted a digest of the wrong form", input);
  } else {
    check(parsed.error().Kind() == imgferry::ErrorKind::InvalidArgument, "wrong error kind", input);
  }

  // One-shot and streamed hashing (in uneven pieces) give the same value,
  // which is itself a valid digest.
  digest::Digest whole = digest::Digest::FromBytes(input);
  check(digest::Validate(whole.String()).ok(), "computed digest does not validate", input);
  io::StringReader src{std::string(input)};
  digest::DigestingReader dr(src);
  std::byte buf[7];
  for (;;) {
    auto n = dr.Read(std::span<std::byte>(buf, 1 + size % sizeof buf));
    check(n.ok(), "DigestingReader failed", input);
    if (*n == 0) break;
  }
  check(dr.Count() == size, "DigestingReader miscounted", input);
  check(dr.Finish() == whole, "streamed digest differs", input);
  return 0;
}
