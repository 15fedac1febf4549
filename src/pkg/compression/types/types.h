// The compression algorithm record shared by the whole program. The table's
// entries (gzip, bzip2, Xz, zstd, zstd:chunked) live in pkg/compression and
// are referred to by address (const Algorithm*) from BlobInfo, system
// contexts and options; they are read-only and thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::pkg::compression::types {

// Turns a compressed stream into the uncompressed one. The result owns src.
using DecompressorFunc = Result<std::unique_ptr<internal::io::Reader>> (*)(std::unique_ptr<internal::io::Reader> src);

// Starts compressing into dest (borrowed; it must outlive the writer). The
// compressed stream is complete only after the writer's Close() succeeds;
// metadata, when not null, receives the annotations the compressor reports
// (zstd:chunked) before Close() returns.
using CompressorFunc = Result<std::unique_ptr<internal::io::Writer>> (*)(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level);

class Algorithm {
 public:
  constexpr Algorithm(std::string_view name, std::string_view mime, std::string_view prefix,
                      DecompressorFunc decompressor, CompressorFunc compressor)
      : name_(name), mime_(mime), prefix_(prefix), decompressor_(decompressor), compressor_(compressor) {}
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;

  std::string_view Name() const { return name_; }
  // The name used to choose media types: "zstd" for both zstd and zstd:chunked.
  std::string_view InternalUnstableUndocumentedMIMEQuestionMark() const { return mime_; }
  // The bytes every stream of this kind starts with; empty: never detected.
  std::string_view Prefix() const { return prefix_; }
  DecompressorFunc Decompressor() const { return decompressor_; }
  CompressorFunc Compressor() const { return compressor_; }

 private:
  std::string_view name_;
  std::string_view mime_;
  std::string_view prefix_;
  DecompressorFunc decompressor_;
  CompressorFunc compressor_;
};

// Algorithm names as they appear in the table, the blob info cache and flags.
inline constexpr std::string_view GzipAlgorithmName = "gzip";
inline constexpr std::string_view Bzip2AlgorithmName = "bzip2";
inline constexpr std::string_view XzAlgorithmName = "Xz";
inline constexpr std::string_view ZstdAlgorithmName = "zstd";
inline constexpr std::string_view ZstdChunkedAlgorithmName = "zstd:chunked";

}  // namespace imgferry::pkg::compression::types
