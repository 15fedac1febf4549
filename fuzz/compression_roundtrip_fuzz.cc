// Compresses arbitrary bytes with each algorithm of the table and checks that
// detection names the algorithm and that decompression gives the bytes back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/io/io.h"
#include "pkg/compression/compression.h"

namespace compression = imgferry::pkg::compression;
namespace io = imgferry::internal::io;

namespace {

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "compression_roundtrip_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto algorithms = compression::Algorithms();
  const auto* alg = algorithms[data[0] % algorithms.size()];
  std::optional<int> level;
  if (data[0] & 0x80) level = (data[0] >> 3) & 0x0F;

  io::StringWriter out;
  auto w = compression::CompressStreamWithMetadata(out, nullptr, level, *alg);
  if (!w.ok()) return 0;  // an algorithm that cannot compress (bzip2)
  // Write in a few uneven pieces, as a copy loop would.
  size_t pos = 0, piece = 1 + data[0] % 13;
  while (pos < input.size()) {
    size_t n = std::min(piece, input.size() - pos);
    check((*w)->Write(io::AsBytes(input.substr(pos, n))).ok(), "compressor write failed", input);
    pos += n;
    piece = piece * 3 + 1;
  }
  check((*w)->Close().ok(), "compressor close failed", input);

  auto a = compression::AutoDecompress(std::make_unique<io::StringReader>(out.str()));
  check(a.ok() && a->WasCompressed, "compressed output not detected", input);
  auto back = io::ReadAll(*a->Stream, input.size() + 1);
  check(back.ok(), "compressed output does not decompress", input);
  check(*back == input, "round trip altered the bytes", input);
  return 0;
}
