/*
 * Selects codecs through a fixed table of algorithm objects: by name, by the first bytes of a
 * stream, or by address when a codec has a variant that takes a thread count. Detection has to
 * consume input in order to look at it, so it hands back a stream that replays those bytes before
 * continuing with the source. AutoDecompress feeds that stream to the decompressor found, or
 * returns it directly if nothing matched. Owned and borrowed inputs share one detection routine
 * and differ in whether the returned stream also holds the source.
 */
#include "pkg/compression/compression.h"

#include <algorithm>
#include <cstring>

#include "internal/log/log.h"
#include "pkg/compression/codecs.h"

namespace imgferry::pkg::compression {

namespace io = internal::io;
namespace log = internal::log;

using namespace std::string_view_literals;

constinit const types::Algorithm Gzip(types::GzipAlgorithmName, "gzip", "\x1f\x8b\x08"sv, GzipDecompressor,
                                      codecs::GzipCompressor);
constinit const types::Algorithm Bzip2(types::Bzip2AlgorithmName, "bzip2", "BZh"sv, Bzip2Decompressor,
                                       codecs::Bzip2Compressor);
// The sv suffix keeps the final zero byte, which a plain C string would lose. The literal is split
// after \xfd because the digit 7 would otherwise be read as part of the hex escape.
constinit const types::Algorithm Xz(types::XzAlgorithmName, "Xz", "\xfd" "7zXZ\x00"sv, XzDecompressor,
                                    codecs::XzCompressor);
constinit const types::Algorithm Zstd(types::ZstdAlgorithmName, "zstd", "\x28\xb5\x2f\xfd"sv, ZstdDecompressor,
                                      codecs::ZstdCompressor);
// No prefix: a chunked stream is an ordinary zstd stream and is detected as
// such.
constinit const types::Algorithm ZstdChunked(types::ZstdChunkedAlgorithmName, "zstd", ""sv, ZstdDecompressor,
                                             codecs::ZstdChunkedCompressor);

namespace {

// Detection takes the first matching prefix, and Algorithms() exposes this same order to callers.
const types::Algorithm* const kTable[] = {&Gzip, &Bzip2, &Xz, &Zstd, &ZstdChunked};

// Must be at least the longest prefix in the table, which is the six bytes of Xz.
constexpr size_t kDetectionBytes = 8;

// Replays the bytes detection consumed, then continues with the source.
class prefixReader final : public io::Reader {
 public:
  // When owned is set, src must refer to the object it holds; otherwise the caller keeps src alive
  // for as long as this reader.
  prefixReader(std::string prefix, std::unique_ptr<io::Reader> owned, io::Reader& src)
      : prefix_(std::move(prefix)), owned_(std::move(owned)), src_(src) {}

  Result<size_t> Read(std::span<std::byte> buf) override {
    // A read never spans the prefix and the source. With 8 prefix bytes and a 3-byte buffer the
    // calls return 3, 3 and 2, and the next one goes to the source.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return src_.Read(buf);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::unique_ptr<io::Reader> owned_;  // null when src_ is borrowed
  io::Reader& src_;
};

// Gives a borrowed input the owning form that AutoDecompress and the decompressors expect;
// destroying it leaves the source alone.
class borrowedReader final : public io::Reader {
 public:
  explicit borrowedReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return r_.Read(buf); }

 private:
  io::Reader& r_;
};

Result<DetectedCompression> detect(std::unique_ptr<io::Reader> owned, io::Reader& input) {
  std::string head(kDetectionBytes, '\0');
  size_t got = 0;
  // One Read may return fewer bytes than asked for, so keep going until the window is full or a
  // read of 0 marks the end.
  while (got < head.size()) {
    ASSIGN_OR_RETURN(size_t n, input.Read(std::as_writable_bytes(std::span(head.data() + got, head.size() - got))));
    if (n == 0) break;
    got += n;
  }
  // Drops the zero padding of a short input, which would otherwise be replayed as data.
  head.resize(got);

  DetectedCompression d;
  for (const types::Algorithm* a : kTable) {
    std::string_view prefix = a->Prefix();
    // Every string starts with an empty prefix, so without the first test ZstdChunked would match
    // uncompressed input.
    if (!prefix.empty() && std::string_view(head).starts_with(prefix)) {
      d.Format = a;
      d.Decompressor = a->Decompressor();
      break;
    }
  }
  if (d.Format != nullptr) {
    log::Debugf("Detected compression format %s", d.Format->Name());
  } else {
    log::Debugf("No compression detected");
  }
  // head is moved only here, after the last comparison that views it.
  d.Stream = std::make_unique<prefixReader>(std::move(head), std::move(owned), input);
  return d;
}

}  // namespace

std::span<const types::Algorithm* const> Algorithms() { return kTable; }

unsigned UsableCpus() { return codecs::UsableCpus(); }

Result<const types::Algorithm*> AlgorithmByName(std::string_view name) {
  for (const types::Algorithm* a : kTable)
    if (a->Name() == name) return a;
  return Errorf("cannot find compressor for %q", name).WithKind(ErrorKind::NotFound);
}

Result<DetectedCompression> DetectCompressionFormat(std::unique_ptr<io::Reader> input) {
  // Take the reference before the move empties input; the reader itself stays at the same address.
  io::Reader& r = *input;
  return detect(std::move(input), r);
}

Result<DetectedCompression> DetectCompressionFormat(io::Reader& input) { return detect(nullptr, input); }

Result<AutoDecompressed> AutoDecompress(std::unique_ptr<io::Reader> input) {
  ASSIGN_OR_RETURN(DetectedCompression d, DetectCompressionFormat(std::move(input)), "detecting compression");
  if (d.Decompressor == nullptr) return AutoDecompressed{.Stream = std::move(d.Stream), .WasCompressed = false};
  auto r = d.Decompressor(std::move(d.Stream));
  if (!r) return Errorf("initializing decompression: %w", r.error());
  return AutoDecompressed{.Stream = std::move(*r), .WasCompressed = true};
}

Result<AutoDecompressed> AutoDecompress(io::Reader& input) {
  return AutoDecompress(std::make_unique<borrowedReader>(input));
}

Result<std::unique_ptr<io::Writer>> CompressStreamWithMetadata(io::Writer& dest,
                                                               std::map<std::string, std::string>* metadata,
                                                               std::optional<int64_t> level,
                                                               const types::Algorithm& algorithm) {
  return algorithm.Compressor()(dest, metadata, level);
}

Result<std::unique_ptr<io::Writer>> CompressStreamWithOptions(io::Writer& dest,
                                                              std::map<std::string, std::string>* metadata,
                                                              std::optional<int64_t> level,
                                                              const types::Algorithm& algorithm,
                                                              const CompressorOptions& opts) {
  // Identity is decided by address, so a copy of a table entry would miss these branches and run
  // without the thread limit.
  if (&algorithm == &Gzip) return codecs::GzipCompressorWithThreads(dest, metadata, level, opts.Threads);
  if (&algorithm == &Zstd) return codecs::ZstdCompressorWithThreads(dest, metadata, level, opts.Threads);
  if (&algorithm == &ZstdChunked) return codecs::ZstdChunkedCompressorWithThreads(dest, metadata, level, opts.Threads);
  return algorithm.Compressor()(dest, metadata, level);
}

uint64_t CompressorMemory(const types::Algorithm& algorithm, std::optional<int64_t> level, unsigned threads) {
  if (&algorithm == &Gzip) return codecs::GzipCompressorMemory(threads);
  if (&algorithm == &Zstd || &algorithm == &ZstdChunked) return codecs::ZstdCompressorMemory(level, threads);
  if (&algorithm == &Xz) return codecs::XzCompressorMemory();
  return 0;
}

}  // namespace imgferry::pkg::compression
