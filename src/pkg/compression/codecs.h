// The codecs behind the table of compression.h. Not for use outside this
// module except by its tests and benchmarks, which tune the knobs below.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::pkg::compression::codecs {

// The number of CPUs this process may run on (at least 1).
unsigned UsableCpus();

struct GzipWriterOptions {
  int Level = -1;                  // -1: zlib's default (6); else 0..9
  unsigned Threads = 0;            // 0: UsableCpus()
  size_t BlockSize = 128 * 1024;   // input bytes per parallel block (>= 32 KiB)
};

// A gzip writer that compresses BlockSize blocks on a pool of threads and
// joins them into one gzip member. The output depends only on the input, the
// level and BlockSize: never on Threads, timing or the sizes of Write calls.
Result<std::unique_ptr<internal::io::Writer>> NewGzipWriter(internal::io::Writer& dest,
                                                            const GzipWriterOptions& opts);

// The input bytes of one job of zstd's workers. Small jobs keep every
// worker busy on small layers and bound the buffers (about workers + 2 jobs);
// they cost a fraction of a percent of output size.
inline constexpr size_t kZstdJobSize = 2 << 20;

struct ZstdWriterOptions {
  std::optional<int> EncoderLevel;  // absent: the library default
  unsigned Threads = 0;             // worker threads; 0: UsableCpus()
  size_t JobSize = kZstdJobSize;
};
// A zstd writer on the library's worker threads. The output depends only on
// the input, the level and JobSize: never on Threads or the sizes of Write
// calls, so that the same layer compresses to the same blob on every machine.
Result<std::unique_ptr<internal::io::Writer>> NewZstdWriter(internal::io::Writer& dest,
                                                            const ZstdWriterOptions& opts);

Result<std::unique_ptr<internal::io::Writer>> NewXzWriter(internal::io::Writer& dest);

// Compressor entries of the table.
Result<std::unique_ptr<internal::io::Writer>> GzipCompressor(internal::io::Writer& dest,
                                                             std::map<std::string, std::string>* metadata,
                                                             std::optional<int64_t> level);
Result<std::unique_ptr<internal::io::Writer>> Bzip2Compressor(internal::io::Writer& dest,
                                                              std::map<std::string, std::string>* metadata,
                                                              std::optional<int64_t> level);
Result<std::unique_ptr<internal::io::Writer>> XzCompressor(internal::io::Writer& dest,
                                                           std::map<std::string, std::string>* metadata,
                                                           std::optional<int64_t> level);
Result<std::unique_ptr<internal::io::Writer>> ZstdCompressor(internal::io::Writer& dest,
                                                             std::map<std::string, std::string>* metadata,
                                                             std::optional<int64_t> level);
Result<std::unique_ptr<internal::io::Writer>> ZstdChunkedCompressor(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level);

// The compressors above that run worker threads, with at most threads of
// them (0: UsableCpus()).
Result<std::unique_ptr<internal::io::Writer>> GzipCompressorWithThreads(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level,
    unsigned threads);
Result<std::unique_ptr<internal::io::Writer>> ZstdCompressorWithThreads(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level,
    unsigned threads);
Result<std::unique_ptr<internal::io::Writer>> ZstdChunkedCompressorWithThreads(
    internal::io::Writer& dest, std::map<std::string, std::string>* metadata, std::optional<int64_t> level,
    unsigned threads);

// Upper estimates of what the compressors hold in memory, in bytes.
uint64_t GzipCompressorMemory(unsigned threads);
uint64_t ZstdCompressorMemory(std::optional<int64_t> level, unsigned threads);
uint64_t XzCompressorMemory();

// A CorruptData error "<codec>: <what>".
Error Corrupt(std::string_view codec, std::string_view what);

// The input side shared by the decoders: a buffer refilled from an owned
// source.
class inputBuffer {
 public:
  explicit inputBuffer(std::unique_ptr<internal::io::Reader> src, size_t size = 256 * 1024);
  // Replaces the buffer's contents with the next bytes of the source; sets
  // eof() at the end of the source. Only call when avail() == 0.
  Result<> Fill();
  // Makes at least n bytes available (fewer only at the end of the source;
  // at most the buffer's size), keeping the unread ones. For decoders that
  // must see a whole header in one piece.
  Result<> Ensure(size_t n);
  unsigned char* next() { return buf_.get() + pos_; }
  size_t avail() const { return end_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  // Tells the buffer where the decoder stopped (for decoders that keep their
  // own input pointer).
  void SetNext(const unsigned char* p) { pos_ = static_cast<size_t>(p - buf_.get()); }
  bool eof() const { return eof_; }

 private:
  std::unique_ptr<internal::io::Reader> src_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// The frame of the decoders: owns the input buffer and keeps the first
// error, which every later Read returns again, because a decoder's state is
// unknown after a failure.
class stickyDecoder : public internal::io::Reader {
 public:
  Result<size_t> Read(std::span<std::byte> buf) final {
    if (err_) return *err_;
    Result<size_t> r = decode(buf);
    if (!r) err_ = r.error();
    return r;
  }

 protected:
  explicit stickyDecoder(std::unique_ptr<internal::io::Reader> src) : in_(std::move(src)) {}

  // One Read, with the contract of Read.
  virtual Result<size_t> decode(std::span<std::byte> buf) = 0;

  // Refills the input when it is used up and the source has more.
  Result<> fillIfEmpty() {
    if (in_.avail() == 0 && !in_.eof()) return in_.Fill();
    return Ok();
  }

  inputBuffer in_;

 private:
  std::optional<Error> err_;
};

// The frame of the single-threaded encoders: keeps the first error, which
// every later Write and Close returns again, and refuses writes after Close.
class stickyEncoder : public internal::io::Writer {
 public:
  Result<> Write(std::span<const std::byte> data) final {
    if (err_) return *err_;
    if (closed_) return Errorf("%s: write after close", codec_).WithKind(ErrorKind::Internal);
    return remember(encode(data));
  }

  // Only the first Close finishes the stream; later ones report its result.
  Result<> Close() final {
    if (closed_) return err_ ? Result<>(*err_) : Ok();
    closed_ = true;
    if (err_) return *err_;
    return remember(finish());
  }

 protected:
  // codec names the encoder in errors.
  explicit stickyEncoder(std::string_view codec) : codec_(codec) {}

  // Compresses data and hands what is ready to the destination.
  virtual Result<> encode(std::span<const std::byte> data) = 0;
  // Ends the stream and hands the rest to the destination.
  virtual Result<> finish() = 0;

 private:
  Result<> remember(Result<> r) {
    if (!r) err_ = r.error();
    return r;
  }

  std::string_view codec_;
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace imgferry::pkg::compression::codecs
