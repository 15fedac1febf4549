// The compression algorithms the program shares: the table (gzip, bzip2, Xz,
// zstd, zstd:chunked), detection of a stream's compression by its first
// bytes, and the helpers that compress and decompress streams.
//
// Every layer passes through these streams, so the codecs are the fast ones:
// gzip is written in parallel blocks that still form one ordinary gzip
// member and read with isa-l; zstd uses the library's worker threads.
//
// Decompressors own their source; compressors borrow their destination and
// never close it. A decompressed stream that ends early or does not decode
// fails with a CorruptData error; it is never silently short.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "pkg/compression/types/types.h"

namespace imgferry::pkg::compression {

using Algorithm = types::Algorithm;

// The table, in this order. Referred to by address; never copied.
extern const types::Algorithm Gzip;
extern const types::Algorithm Bzip2;
extern const types::Algorithm Xz;
extern const types::Algorithm Zstd;
extern const types::Algorithm ZstdChunked;

// All entries of the table, in table order.
std::span<const types::Algorithm* const> Algorithms();

// The algorithm with exactly this name (case-sensitive), or a NotFound error
// "cannot find compressor for %q".
Result<const types::Algorithm*> AlgorithmByName(std::string_view name);

// What DetectCompressionFormat found. Format and Decompressor are null for a
// stream that is not compressed (or whose compression is not known). Stream
// yields the bytes the detection read, then the rest of the input.
struct DetectedCompression {
  const types::Algorithm* Format = nullptr;
  types::DecompressorFunc Decompressor = nullptr;
  std::unique_ptr<internal::io::Reader> Stream;
};

// Reads up to 8 bytes of input (fewer only at the end of the stream, which is
// not an error) and compares them with the prefixes of the table.
Result<DetectedCompression> DetectCompressionFormat(std::unique_ptr<internal::io::Reader> input);
// As above, but input is borrowed: it must outlive the returned stream.
Result<DetectedCompression> DetectCompressionFormat(internal::io::Reader& input);

struct AutoDecompressed {
  std::unique_ptr<internal::io::Reader> Stream;  // the uncompressed bytes
  bool WasCompressed = false;
};

// Detects the compression of input and returns a stream of the uncompressed
// bytes ("detecting compression: %w", "initializing decompression: %w").
// An uncompressed input is returned as it is.
Result<AutoDecompressed> AutoDecompress(std::unique_ptr<internal::io::Reader> input);
// As above, but input is borrowed: it must outlive the returned stream.
Result<AutoDecompressed> AutoDecompress(internal::io::Reader& input);

// Starts compressing into dest (borrowed) with algorithm's compressor.
// metadata (may be null) receives the compressor's annotations by the time
// the writer's Close() returns. level: absent means the codec's default.
Result<std::unique_ptr<internal::io::Writer>> CompressStreamWithMetadata(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level,
    const types::Algorithm& algorithm);

// The CPUs this process may run on (at least 1): the compressors' default
// number of worker threads.
unsigned UsableCpus();

// How a compressor may run, for callers that run several at once.
struct CompressorOptions {
  // The most worker threads it may start; 0: one per usable CPU. The output
  // never depends on it.
  unsigned Threads = 0;
};

// As CompressStreamWithMetadata, with the limits of opts.
Result<std::unique_ptr<internal::io::Writer>> CompressStreamWithOptions(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level,
    const types::Algorithm& algorithm, const CompressorOptions& opts);

// An upper estimate, in bytes, of the memory that algorithm's compressor at
// level with threads worker threads holds; 0 for an algorithm without a
// compressor.
uint64_t CompressorMemory(const types::Algorithm& algorithm, std::optional<int64_t> level, unsigned threads);

// The decompressors of the table, usable directly. Each owns src. Multiple
// concatenated streams (gzip members, bzip2 streams, xz streams, zstd frames
// including skippable ones) decode as one stream.
Result<std::unique_ptr<internal::io::Reader>> GzipDecompressor(std::unique_ptr<internal::io::Reader> src);
Result<std::unique_ptr<internal::io::Reader>> Bzip2Decompressor(std::unique_ptr<internal::io::Reader> src);
Result<std::unique_ptr<internal::io::Reader>> XzDecompressor(std::unique_ptr<internal::io::Reader> src);
Result<std::unique_ptr<internal::io::Reader>> ZstdDecompressor(std::unique_ptr<internal::io::Reader> src);

// The zstd encoder level for a program compression level: 2 and below give
// the fastest class (1), 3 to 5 the default class (3), 6 to 9 the better
// class (7), 10 and above the best class (11).
int ZstdEncoderLevel(int64_t level);

}  // namespace imgferry::pkg::compression
