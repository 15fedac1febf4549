// zstd: a writer on the library's streaming encoder with its worker threads,
// and a reader that decodes any number of frames, skippable ones included.
// For the encoder's memory estimate.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>

#include <vector>

#include "pkg/compression/codecs.h"
#include "pkg/compression/compression.h"

namespace imgferry::pkg::compression {

namespace io = internal::io;

namespace {

Error zstdError(std::string_view what, size_t code) {
  return Errorf("zstd: %s: %s", what, ZSTD_getErrorName(code)).WithKind(ErrorKind::Internal);
}

// Large enough that the finished jobs of all worker threads leave in few
// writes.
constexpr size_t kOutputSize = 1 << 20;

class zstdWriter final : public codecs::stickyEncoder {
 public:
  explicit zstdWriter(io::Writer& dest)
      : stickyEncoder("zstd"), dest_(dest), cctx_(ZSTD_createCCtx()), out_(kOutputSize) {}
  ~zstdWriter() override { ZSTD_freeCCtx(cctx_); }  // also stops the worker threads

  Result<> Init(const codecs::ZstdWriterOptions& opts) {
    if (cctx_ == nullptr) return Error("zstd: cannot allocate an encoder", ErrorKind::Internal);
    size_t r;
    if (opts.EncoderLevel) {
      r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, *opts.EncoderLevel);
      if (ZSTD_isError(r)) return zstdError("setting the compression level", r);
    }
    r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r)) return zstdError("enabling checksums", r);
    // Always with workers, even one: the library's output differs between
    // its single-threaded mode and its worker mode, but not between worker
    // counts. A library built without thread support refuses; it still
    // compresses.
    unsigned threads = opts.Threads == 0 ? codecs::UsableCpus() : opts.Threads;
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, static_cast<int>(threads)))) {
      r = ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, static_cast<int>(opts.JobSize));
      if (ZSTD_isError(r)) return zstdError("setting the job size", r);
    }
    return Ok();
  }

 private:
  Result<> encode(std::span<const std::byte> data) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) RETURN_IF_ERROR(step(in, ZSTD_e_continue));
    return Ok();
  }

  Result<> finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ASSIGN_OR_RETURN(size_t left, step(in, ZSTD_e_end));
      if (left == 0) return Ok();
    }
  }

  // One call of the encoder; returns the library's "bytes left to flush".
  Result<size_t> step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t r = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(r)) return zstdError("compressing", r);
    if (out.pos > 0) RETURN_IF_ERROR(dest_.Write(std::as_bytes(std::span(out_.data(), out.pos))));
    return r;
  }

  io::Writer& dest_;
  ZSTD_CCtx* cctx_;
  std::vector<unsigned char> out_;
};

class zstdReader final : public codecs::stickyDecoder {
 public:
  explicit zstdReader(std::unique_ptr<io::Reader> src) : stickyDecoder(std::move(src)), dctx_(ZSTD_createDCtx()) {}
  ~zstdReader() override { ZSTD_freeDCtx(dctx_); }

 private:
  Result<size_t> decode(std::span<std::byte> buf) override {
    if (dctx_ == nullptr) return Error("zstd: cannot allocate a decoder", ErrorKind::Internal);
    if (buf.empty()) return size_t{0};
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    for (;;) {
      RETURN_IF_ERROR(fillIfEmpty());
      if (in_.avail() == 0 && in_.eof()) {
        // The end of the input is only a proper end between frames; hint 0
        // also says that the frame's output has been handed out entirely.
        if (hint_ == 0) return size_t{0};
        if (!mayHoldOutput_) return codecs::Corrupt("zstd", "unexpected end of stream");
      }
      if (atFrameStart_ && in_.avail() > 0) {
        // The library reads the frame formats of its 0.x versions only when
        // their magic number arrives in one piece, so whether such a frame
        // decoded would depend on how the source happens to split its
        // reads. Other readers of layers refuse those formats; so do we,
        // always.
        RETURN_IF_ERROR(in_.Ensure(4));
        if (legacyMagic(in_.next(), in_.avail())) return codecs::Corrupt("zstd", "Unknown frame descriptor");
        atFrameStart_ = false;
      }
      ZSTD_inBuffer in{in_.next(), in_.avail(), 0};
      size_t r = ZSTD_decompressStream(dctx_, &out, &in);
      in_.Consume(in.pos);
      if (ZSTD_isError(r)) return codecs::Corrupt("zstd", ZSTD_getErrorName(r));
      hint_ = r;
      if (r == 0) atFrameStart_ = true;
      // A full output buffer may leave decoded bytes inside the decoder.
      mayHoldOutput_ = out.pos == out.size;
      if (out.pos > 0) return out.pos;
    }
  }

  // The magic numbers of the 0.1 to 0.7 frame formats.
  static bool legacyMagic(const unsigned char* p, size_t n) {
    if (n < 4) return false;
    if (p[0] == 0xFD && p[1] == 0x2F && p[2] == 0xB5 && p[3] == 0x1E) return true;
    return p[0] >= 0x22 && p[0] <= 0x27 && p[1] == 0xB5 && p[2] == 0x2F && p[3] == 0xFD;
  }

  ZSTD_DCtx* dctx_;
  size_t hint_ = 1;  // 0 exactly at the end of a frame
  bool mayHoldOutput_ = false;
  bool atFrameStart_ = true;
};

}  // namespace

int ZstdEncoderLevel(int64_t level) {
  if (level <= 2) return 1;   // fastest
  if (level <= 5) return 3;   // default
  if (level <= 9) return 7;   // better compression
  return 11;                  // best compression
}

namespace codecs {

Result<std::unique_ptr<io::Writer>> NewZstdWriter(io::Writer& dest, const ZstdWriterOptions& opts) {
  auto w = std::make_unique<zstdWriter>(dest);
  RETURN_IF_ERROR(w->Init(opts));
  return std::unique_ptr<io::Writer>(std::move(w));
}

Result<std::unique_ptr<io::Writer>> ZstdCompressorWithThreads(io::Writer& dest, std::map<std::string, std::string>*,
                                                              std::optional<int64_t> level, unsigned threads) {
  ZstdWriterOptions opts;
  if (level) opts.EncoderLevel = ZstdEncoderLevel(*level);
  opts.Threads = threads;
  return NewZstdWriter(dest, opts);
}

Result<std::unique_ptr<io::Writer>> ZstdCompressor(io::Writer& dest, std::map<std::string, std::string>* metadata,
                                                   std::optional<int64_t> level) {
  return ZstdCompressorWithThreads(dest, metadata, level, 0);
}

uint64_t ZstdCompressorMemory(std::optional<int64_t> level, unsigned threads) {
  threads = std::max(threads, 1u);
  const int encoderLevel = level ? ZstdEncoderLevel(*level) : ZSTD_CLEVEL_DEFAULT;
  // Each worker holds an encoder sized for one job (with the overlap it
  // sees of the previous one) and the job's input and output; the stream
  // keeps a few more jobs of input queued and our output buffer.
  const size_t perJob = kZstdJobSize + kZstdJobSize / 8;
  const uint64_t encoder = ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(encoderLevel, perJob, 0));
  return threads * (encoder + 2 * uint64_t{kZstdJobSize}) + 3 * uint64_t{kZstdJobSize} + kOutputSize;
}

// The chunked variant's table of contents belongs to the local image store's
// library, which plugs in here. Until then this writes a plain zstd stream:
// every zstd reader decodes it, and it reports no annotations, so nothing
// downstream expects a table of contents that is not there.
Result<std::unique_ptr<io::Writer>> ZstdChunkedCompressorWithThreads(io::Writer& dest,
                                                                     std::map<std::string, std::string>* metadata,
                                                                     std::optional<int64_t> level, unsigned threads) {
  return ZstdCompressorWithThreads(dest, metadata, level, threads);
}

Result<std::unique_ptr<io::Writer>> ZstdChunkedCompressor(io::Writer& dest,
                                                          std::map<std::string, std::string>* metadata,
                                                          std::optional<int64_t> level) {
  return ZstdChunkedCompressorWithThreads(dest, metadata, level, 0);
}

}  // namespace codecs

Result<std::unique_ptr<io::Reader>> ZstdDecompressor(std::unique_ptr<io::Reader> src) {
  return std::unique_ptr<io::Reader>(std::make_unique<zstdReader>(std::move(src)));
}

}  // namespace imgferry::pkg::compression
