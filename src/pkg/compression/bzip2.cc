// bzip2: reading only (any number of concatenated streams, as bzip2 -d
// reads them); writing is refused.
#include <bzlib.h>

#include <climits>
#include <cstring>

#include "pkg/compression/codecs.h"
#include "pkg/compression/compression.h"

namespace imgferry::pkg::compression {

namespace io = internal::io;

namespace {

// Covers the failures of both starting and running a decoder; codes without a case of their own
// are reported as corrupt data.
const char* bzErrorText(int r) {
  switch (r) {
    case BZ_DATA_ERROR:
      return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "invalid header";
    case BZ_MEM_ERROR:
      return "cannot allocate memory";
    default:
      return "corrupt data";
  }
}

class bzip2Reader final : public codecs::stickyDecoder {
 public:
  explicit bzip2Reader(std::unique_ptr<io::Reader> src) : stickyDecoder(std::move(src)) {}
  ~bzip2Reader() override {
    if (active_) BZ2_bzDecompressEnd(&strm_);
  }

 private:
  // Returns as soon as a call yields output, and loops while input is consumed without any, since
  // returning 0 would mean the end. An empty buf gives 0 without touching the input.
  Result<size_t> decode(std::span<std::byte> buf) override {
    if (finished_ || buf.empty()) return size_t{0};
    const size_t want = std::min<size_t>(buf.size(), UINT_MAX);
    for (;;) {
      RETURN_IF_ERROR(fillIfEmpty());
      if (!active_) {
        // Between streams: the end of the input ends the whole, provided
        // there was at least one stream; anything else must be a stream.
        if (in_.avail() == 0) {
          if (streams_ == 0) return codecs::Corrupt("bzip2", "unexpected end of stream");
          finished_ = true;
          return size_t{0};
        }
        // Zeroed allocator pointers make the library use malloc and free; leftovers from an
        // earlier stream must not stay.
        std::memset(&strm_, 0, sizeof strm_);
        int r = BZ2_bzDecompressInit(&strm_, 0, 0);
        if (r != BZ_OK) return codecs::Corrupt("bzip2", bzErrorText(r));
        active_ = true;
        mayHoldOutput_ = false;
      }
      // Input that ends inside a stream is an error only once the decoder has nothing left to
      // give. After a full output buffer it is called again without input to drain the rest.
      if (in_.avail() == 0 && in_.eof() && !mayHoldOutput_)
        return codecs::Corrupt("bzip2", "unexpected end of stream");
      strm_.next_in = reinterpret_cast<char*>(in_.next());
      strm_.avail_in = static_cast<unsigned>(std::min<size_t>(in_.avail(), UINT_MAX));
      strm_.next_out = reinterpret_cast<char*>(buf.data());
      strm_.avail_out = static_cast<unsigned>(want);
      int r = BZ2_bzDecompress(&strm_);
      // Bytes behind the end of a stream stay unread and begin the next one.
      in_.SetNext(reinterpret_cast<unsigned char*>(strm_.next_in));
      size_t produced = want - strm_.avail_out;
      if (r == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&strm_);
        active_ = false;
        streams_++;
      } else if (r != BZ_OK) {
        return codecs::Corrupt("bzip2", bzErrorText(r));
      } else {
        // Room left in the output means everything decoded so far has been handed over.
        mayHoldOutput_ = strm_.avail_out == 0;
      }
      if (produced > 0) return produced;
    }
  }

  bz_stream strm_;
  // True while strm_ holds library memory, also after a decoding error, so that the destructor
  // frees it exactly once.
  bool active_ = false;
  bool mayHoldOutput_ = false;
  bool finished_ = false;
  uint64_t streams_ = 0;
};

}  // namespace

namespace codecs {

Result<std::unique_ptr<io::Writer>> Bzip2Compressor(io::Writer&, std::map<std::string, std::string>*,
                                                    std::optional<int64_t>) {
  return Error("bzip2 compression not supported", ErrorKind::Unsupported);
}

}  // namespace codecs

Result<std::unique_ptr<io::Reader>> Bzip2Decompressor(std::unique_ptr<io::Reader> src) {
  return std::unique_ptr<io::Reader>(std::make_unique<bzip2Reader>(std::move(src)));
}

}  // namespace imgferry::pkg::compression
