// Feeds arbitrary bytes to compression detection and to every decompressor
// and reads each stream to its end, or to a fixed output budget, so that a
// small input that expands enormously (a zip bomb) is cut off rather than
// counted as a hang. A decompressor may fail, but it must never crash, hang
// or report a short stream as complete.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/digest/digest.h"
#include "internal/io/io.h"
#include "pkg/compression/compression.h"

namespace compression = imgferry::pkg::compression;
namespace io = imgferry::internal::io;
namespace digest = imgferry::internal::digest;

namespace {

constexpr uint64_t kOutputBudget = 64 << 20;

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "compression_fuzz: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

struct drained {
  bool ok = true;           // ended without an error (or hit the budget)
  uint64_t total = 0;
  digest::Digester digest;  // of the bytes read
};

// Reads r until its end, a failure or the budget.
void drain(io::Reader& r, drained& d) {
  static std::byte buf[64 * 1024];
  while (d.total < kOutputBudget) {
    auto n = r.Read(std::span(buf, std::min<uint64_t>(sizeof buf, kOutputBudget - d.total)));
    if (!n.ok()) {
      d.ok = false;
      return;
    }
    if (*n == 0) return;
    d.digest.Update(std::span<const std::byte>(buf, *n));
    d.total += *n;
  }
}

std::unique_ptr<io::Reader> source(std::string_view input) {
  return std::make_unique<io::StringReader>(std::string(input));
}

// Hands out the input in small pieces, as a pipe or a socket does: a
// decoder must not depend on where the reads of its source happen to end.
class tricklingReader final : public io::Reader {
 public:
  tricklingReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  imgferry::Result<size_t> Read(std::span<std::byte> buf) override {
    size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    step_ = step_ * 7 % 61 + 1;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Detection alone: the stream it returns must give back every input byte.
  if (auto d = compression::DetectCompressionFormat(source(input)); d.ok()) {
    check(d->Stream != nullptr, "detection returned no stream", input);
    auto all = io::ReadAll(*d->Stream, size + 1);
    check(all.ok() && *all == input, "detection lost or altered bytes", input);
  }

  if (auto a = compression::AutoDecompress(source(input)); a.ok()) {
    check(a->Stream != nullptr, "AutoDecompress returned no stream", input);
    if (!a->WasCompressed) {
      auto all = io::ReadAll(*a->Stream, size + 1);
      check(all.ok() && *all == input, "uncompressed input altered", input);
    } else {
      drained d;
      drain(*a->Stream, d);
    }
  }

  // Each decompressor, over the whole input at once and over the same bytes
  // in small pieces: both must give the same bytes and the same verdict.
  using Factory = decltype(&compression::GzipDecompressor);
  for (Factory f : {&compression::GzipDecompressor, &compression::Bzip2Decompressor,
                    &compression::XzDecompressor, &compression::ZstdDecompressor}) {
    auto whole = f(source(input));
    auto pieces = f(std::make_unique<tricklingReader>(std::string(input), 1 + size % 17));
    check(whole.ok() == pieces.ok(), "decompressor set-up depends on the read pattern", input);
    if (!whole.ok()) continue;
    drained a, b;
    drain(**whole, a);
    drain(**pieces, b);
    check(a.ok == b.ok, "decompressor verdict depends on the read pattern", input);
    if (a.ok) {
      check(a.total == b.total && a.digest.Finish() == b.digest.Finish(),
            "decompressed bytes depend on the read pattern", input);
    }
  }
  return 0;
}
