// xz through liblzma: the default preset for writing; reading accepts any
// number of concatenated streams.
#include <lzma.h>

#include <cstdint>
#include <vector>

#include "pkg/compression/codecs.h"
#include "pkg/compression/compression.h"

namespace imgferry::pkg::compression {

namespace io = internal::io;

namespace {

// LZMA_BUF_ERROR reads as a truncated stream because liblzma returns it when repeated calls make
// no progress, which is what a reader at end of input runs into.
const char* lzmaErrorText(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR:
      return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of stream";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported integrity check";
    default:
      return "internal error";
  }
}

// Feeds input through one liblzma encoder. liblzma may hold data back for a long time, so dest_
// has a complete stream only after finish() has run.
class xzWriter final : public codecs::stickyEncoder {
 public:
  explicit xzWriter(io::Writer& dest) : stickyEncoder("xz"), dest_(dest), out_(128 * 1024) {}
  // LZMA_STREAM_INIT makes lzma_end valid even when Init() failed or never ran.
  ~xzWriter() override { lzma_end(&strm_); }

  Result<> Init() {
    lzma_ret r = lzma_easy_encoder(&strm_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64);
    if (r != LZMA_OK)
      return Errorf("xz: initializing compression: %s", lzmaErrorText(r)).WithKind(ErrorKind::Internal);
    return Ok();
  }

 private:
  Result<> encode(std::span<const std::byte> data) override {
    // The stream borrows the caller's bytes, so encode() must not return successfully before
    // avail_in reaches 0. Empty data makes no lzma_code call at all.
    strm_.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm_.avail_in = data.size();
    while (strm_.avail_in > 0) RETURN_IF_ERROR(step(LZMA_RUN));
    return Ok();
  }

  Result<> finish() override {
    // Nothing is left to feed, but the encoder may need several steps to empty itself: 300 KiB
    // still pending leaves as 128, 128 and 44 KiB.
    strm_.next_in = nullptr;
    strm_.avail_in = 0;
    while (!ended_) RETURN_IF_ERROR(step(LZMA_FINISH));
    return Ok();
  }

  // Runs the encoder once with the whole of out_ free and passes on what it produced, so out_
  // carries nothing over between calls.
  Result<> step(lzma_action action) {
    strm_.next_out = out_.data();
    strm_.avail_out = out_.size();
    lzma_ret r = lzma_code(&strm_, action);
    // The end is not an early return, since this last call may also have produced bytes that must
    // be written below.
    if (r == LZMA_STREAM_END) {
      ended_ = true;
    } else if (r != LZMA_OK) {
      return Errorf("xz: compressing: %s", lzmaErrorText(r)).WithKind(ErrorKind::Internal);
    }
    size_t n = out_.size() - strm_.avail_out;
    if (n > 0) RETURN_IF_ERROR(dest_.Write(std::as_bytes(std::span(out_.data(), n))));
    return Ok();
  }

  io::Writer& dest_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> out_;
  bool ended_ = false;
};

class xzReader final : public codecs::stickyDecoder {
 public:
  explicit xzReader(std::unique_ptr<io::Reader> src) : stickyDecoder(std::move(src)) {}
  ~xzReader() override { lzma_end(&strm_); }

  Result<> Init() {
    // UINT64_MAX turns off the decoder's memory limit, so a large dictionary is not refused with
    // LZMA_MEMLIMIT_ERROR.
    lzma_ret r = lzma_stream_decoder(&strm_, UINT64_MAX, LZMA_CONCATENATED);
    if (r != LZMA_OK)
      return Errorf("xz: initializing decompression: %s", lzmaErrorText(r)).WithKind(ErrorKind::Internal);
    return Ok();
  }

 private:
  Result<size_t> decode(std::span<std::byte> buf) override {
    if (ended_ || buf.empty()) return size_t{0};
    // A call may consume only headers and yield nothing. Returning 0 then would look like the end
    // of the data, so the loop goes on until there is output, the end or an error.
    for (;;) {
      RETURN_IF_ERROR(fillIfEmpty());
      strm_.next_in = in_.next();
      strm_.avail_in = in_.avail();
      strm_.next_out = reinterpret_cast<uint8_t*>(buf.data());
      strm_.avail_out = buf.size();
      // With concatenated streams, only LZMA_FINISH tells the decoder that
      // no further stream follows.
      lzma_ret r = lzma_code(&strm_, in_.eof() ? LZMA_FINISH : LZMA_RUN);
      // Input left over when buf fills up first stays in in_ for the next call.
      in_.SetNext(strm_.next_in);
      size_t produced = buf.size() - strm_.avail_out;
      if (r == LZMA_STREAM_END) {
        // The final bytes are returned now, and the next call returns 0.
        ended_ = true;
        return produced;
      }
      if (r != LZMA_OK) return codecs::Corrupt("xz", lzmaErrorText(r));
      if (produced > 0) return produced;
    }
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

}  // namespace

namespace codecs {

Result<std::unique_ptr<io::Writer>> NewXzWriter(io::Writer& dest) {
  auto w = std::make_unique<xzWriter>(dest);
  RETURN_IF_ERROR(w->Init());
  return std::unique_ptr<io::Writer>(std::move(w));
}

// The level is ignored: xz always uses its default preset here.
uint64_t XzCompressorMemory() { return lzma_easy_encoder_memusage(LZMA_PRESET_DEFAULT) + 128 * 1024; }

Result<std::unique_ptr<io::Writer>> XzCompressor(io::Writer& dest, std::map<std::string, std::string>*,
                                                 std::optional<int64_t>) {
  return NewXzWriter(dest);
}

}  // namespace codecs

// Init() reads no input, so malformed data is reported by a later read, not here.
Result<std::unique_ptr<io::Reader>> XzDecompressor(std::unique_ptr<io::Reader> src) {
  auto r = std::make_unique<xzReader>(std::move(src));
  RETURN_IF_ERROR(r->Init());
  return std::unique_ptr<io::Reader>(std::move(r));
}

}  // namespace imgferry::pkg::compression
