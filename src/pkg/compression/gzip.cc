// gzip: a writer that deflates blocks of the input on a pool of threads and
// joins them into one ordinary gzip member, and a reader built on isa-l.
//
// Parallel blocks: the input is cut into fixed-size blocks; each is deflated
// independently as raw deflate, primed with the previous 32 KiB of input as
// its dictionary so that matches may reach back across the cut, and ended
// with a sync flush (the last with a finish) so that the pieces are
// byte-aligned and can simply be concatenated. The CRC-32 of each block is
// computed beside it and joined with crc32_combine. Because the cut points
// depend only on the byte count, the output is the same on every run.
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/compression/codecs.h"
#include "pkg/compression/compression.h"

namespace imgferry::pkg::compression {

namespace io = internal::io;

namespace {

constexpr size_t kWindowSize = 32 * 1024;  // deflate's maximum match distance

struct gzipBlock {
  std::vector<unsigned char> in;  // sized to the block size; inLen bytes used
  size_t inLen = 0;
  std::vector<unsigned char> dict;  // the input just before this block
  bool last = false;
  std::vector<unsigned char> out;
  size_t outLen = 0;
  uLong crc = 0;
  int zerr = Z_OK;
  bool done = false;  // guarded by the writer's mutex once queued
};

// One raw-deflate stream, reset for every block.
class deflater {
 public:
  deflater() = default;
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  ~deflater() {
    if (initialized_) deflateEnd(&zs_);
  }

  int Init(int level) {
    std::memset(&zs_, 0, sizeof zs_);
    int r = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    initialized_ = r == Z_OK;
    return r;
  }

  int Compress(gzipBlock& b) {
    int r = deflateReset(&zs_);
    if (r != Z_OK) return r;
    if (!b.dict.empty()) {
      r = deflateSetDictionary(&zs_, b.dict.data(), static_cast<uInt>(b.dict.size()));
      if (r != Z_OK) return r;
    }
    // The bound does not count the sync-flush marker; a little slack avoids
    // growing in the common case.
    size_t want = deflateBound(&zs_, static_cast<uLong>(b.inLen)) + 64;
    if (b.out.size() < want) b.out.resize(want);
    zs_.next_in = b.in.data();
    zs_.avail_in = static_cast<uInt>(b.inLen);
    zs_.next_out = b.out.data();
    zs_.avail_out = static_cast<uInt>(b.out.size());
    const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      r = deflate(&zs_, flush);
      if (r == Z_STREAM_ERROR) return r;
      bool finished = b.last ? r == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0);
      if (finished) break;
      size_t used = b.out.size() - zs_.avail_out;
      b.out.resize(b.out.size() * 2);
      zs_.next_out = b.out.data() + used;
      zs_.avail_out = static_cast<uInt>(b.out.size() - used);
    }
    b.outLen = b.out.size() - zs_.avail_out;
    b.crc = crc32(0, b.in.data(), static_cast<uInt>(b.inLen));
    return Z_OK;
  }

 private:
  z_stream zs_;
  bool initialized_ = false;
};

Error zlibError(int code) {
  return Errorf("gzip: compressing: %s", zError(code)).WithKind(ErrorKind::Internal);
}

class parallelGzipWriter final : public io::Writer {
 public:
  parallelGzipWriter(io::Writer& dest, int level, unsigned threads, size_t blockSize)
      : dest_(dest), level_(level), maxThreads_(threads), blockSize_(blockSize),
        maxInFlight_(2 * static_cast<size_t>(threads) + 1) {}

  ~parallelGzipWriter() override { stopWorkers(); }

  Result<> Init() {
    int r = inline_.Init(level_);
    if (r != Z_OK) {
      if (r == Z_STREAM_ERROR)
        return Errorf("gzip: invalid compression level: %d", level_).WithKind(ErrorKind::InvalidArgument);
      return zlibError(r);
    }
    return Ok();
  }

  Result<> Write(std::span<const std::byte> data) override {
    if (err_) return *err_;
    if (closed_) return Error("gzip: write after close", ErrorKind::Internal);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      if (!cur_) cur_ = takeBlock();
      size_t n = std::min(blockSize_ - cur_->inLen, left);
      std::memcpy(cur_->in.data() + cur_->inLen, p, n);
      cur_->inLen += n;
      p += n;
      left -= n;
      if (cur_->inLen == blockSize_) RETURN_IF_ERROR(remember(submit(false)));
    }
    return Ok();
  }

  Result<> Close() override {
    if (closed_) return err_ ? Result<>(*err_) : Ok();
    closed_ = true;
    if (err_) return *err_;
    RETURN_IF_ERROR(remember(submit(true)));
    while (!inFlight_.empty()) RETURN_IF_ERROR(remember(drain(true)));
    stopWorkers();
    if (!headerWritten_) RETURN_IF_ERROR(remember(writeHeader()));
    unsigned char trailer[8];
    putLE32(trailer, static_cast<uint32_t>(crc_));
    putLE32(trailer + 4, static_cast<uint32_t>(total_));
    return remember(dest_.Write(std::as_bytes(std::span(trailer))));
  }

 private:
  static void putLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
  }

  Result<> remember(Result<> r) {
    if (!r && !err_) err_ = r.error();
    return r;
  }

  gzipBlock* takeBlock() {
    if (!free_.empty()) {
      gzipBlock* b = free_.back();
      free_.pop_back();
      return b;
    }
    blocks_.push_back(std::make_unique<gzipBlock>());
    gzipBlock* b = blocks_.back().get();
    b->in.resize(blockSize_);
    return b;
  }

  void recycle(gzipBlock* b) {
    b->inLen = 0;
    b->outLen = 0;
    b->last = false;
    b->done = false;
    b->zerr = Z_OK;
    free_.push_back(b);
  }

  // Queues the current block (an empty one when there is none) and writes
  // out whatever has finished, waiting when too many blocks are in flight.
  Result<> submit(bool last) {
    gzipBlock* b = cur_ ? cur_ : takeBlock();
    cur_ = nullptr;
    b->last = last;
    b->dict = tail_;
    // Keep the last 32 KiB of input seen so far for the next block.
    if (b->inLen >= kWindowSize) {
      tail_.assign(b->in.data() + b->inLen - kWindowSize, b->in.data() + b->inLen);
    } else {
      tail_.insert(tail_.end(), b->in.data(), b->in.data() + b->inLen);
      if (tail_.size() > kWindowSize) tail_.erase(tail_.begin(), tail_.end() - kWindowSize);
    }
    total_ += b->inLen;

    // Alone or at the very end with nothing to overlap with, the calling
    // thread does the work itself.
    if (maxThreads_ <= 1 || (last && inFlight_.empty())) {
      b->zerr = inline_.Compress(*b);
      b->done = true;
      inFlight_.push_back(b);
      return drain(false);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      queue_.push_back(b);
      inFlight_.push_back(b);
      if (queue_.size() > idle_ && workers_.size() < maxThreads_) spawnWorker();
    }
    workCv_.notify_one();
    if (workers_.empty()) {
      // No thread could be started: fall back to working inline.
      std::lock_guard<std::mutex> lk(mu_);
      queue_.erase(std::find(queue_.begin(), queue_.end(), b));
      b->zerr = inline_.Compress(*b);
      b->done = true;
    }
    return drain(inFlight_.size() >= maxInFlight_);
  }

  void spawnWorker() {  // called with mu_ held
    try {
      workers_.emplace_back([this] { workerLoop(); });
    } catch (const std::exception&) {
      // Running with the threads already there is still correct.
    }
  }

  void workerLoop() {
    deflater d;
    int initErr = d.Init(level_);
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      idle_++;
      workCv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      idle_--;
      if (stop_) return;
      gzipBlock* b = queue_.front();
      queue_.pop_front();
      lk.unlock();
      int r = initErr != Z_OK ? initErr : d.Compress(*b);
      lk.lock();
      b->zerr = r;
      b->done = true;
      doneCv_.notify_all();
    }
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    workCv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  // Writes finished blocks in order. With wait, blocks until the oldest
  // block is done and writes at least that one.
  Result<> drain(bool wait) {
    while (!inFlight_.empty()) {
      gzipBlock* b = inFlight_.front();
      {
        std::unique_lock<std::mutex> lk(mu_);
        if (!b->done) {
          if (!wait) return Ok();
          doneCv_.wait(lk, [b] { return b->done; });
        }
      }
      wait = false;
      inFlight_.pop_front();
      if (b->zerr != Z_OK) return zlibError(b->zerr);
      if (!headerWritten_) RETURN_IF_ERROR(writeHeader());
      RETURN_IF_ERROR(dest_.Write(std::as_bytes(std::span(b->out.data(), b->outLen))));
      crc_ = crc32_combine(crc_, b->crc, static_cast<z_off_t>(b->inLen));
      recycle(b);
    }
    return Ok();
  }

  Result<> writeHeader() {
    headerWritten_ = true;
    // No name, no time stamp (so equal input gives equal bytes), operating
    // system "unknown"; the extra flags say which end of the scale was used.
    unsigned char h[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 255};
    if (level_ == 9) h[8] = 2;
    if (level_ == 1) h[8] = 4;
    return dest_.Write(std::as_bytes(std::span(h)));
  }

  io::Writer& dest_;
  const int level_;
  const unsigned maxThreads_;
  const size_t blockSize_;
  const size_t maxInFlight_;

  deflater inline_;
  std::vector<std::unique_ptr<gzipBlock>> blocks_;
  std::vector<gzipBlock*> free_;
  gzipBlock* cur_ = nullptr;
  std::deque<gzipBlock*> inFlight_;  // in input order; touched by the caller only
  std::vector<unsigned char> tail_;
  uLong crc_ = 0;
  uint64_t total_ = 0;
  bool headerWritten_ = false;
  bool closed_ = false;
  std::optional<Error> err_;

  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<gzipBlock*> queue_;  // waiting for a worker
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stop_ = false;
};

const char* isalErrorText(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
      return "invalid deflate block";
    case ISAL_INVALID_SYMBOL:
      return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK:
      return "invalid lookback distance";
    case ISAL_INVALID_WRAPPER:
      return "invalid header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "invalid checksum";
    default:
      return "corrupt data";
  }
}

// Decodes one or more concatenated gzip members. isa-l parses each member's
// header and checks its CRC-32 and length; between members the decoder is
// reset and continues with the bytes left over.
class gzipReader final : public codecs::stickyDecoder {
 public:
  explicit gzipReader(std::unique_ptr<io::Reader> src)
      : stickyDecoder(std::move(src)), st_(std::make_unique<inflate_state>()) {}

 private:
  Result<size_t> decode(std::span<std::byte> buf) override {
    if (finished_ || buf.empty()) return size_t{0};
    const size_t want = std::min<size_t>(buf.size(), UINT32_MAX);
    for (;;) {
      if (!inMember_) {
        RETURN_IF_ERROR(fillIfEmpty());
        if (in_.avail() == 0) {
          if (members_ == 0) return codecs::Corrupt("gzip", "unexpected end of stream");
          finished_ = true;
          return size_t{0};
        }
        isal_inflate_reset(st_.get());
        st_->crc_flag = ISAL_GZIP;
        inMember_ = true;
      }
      RETURN_IF_ERROR(fillIfEmpty());
      const size_t availBefore = in_.avail();
      st_->next_in = in_.next();
      st_->avail_in = static_cast<uint32_t>(availBefore);
      st_->next_out = reinterpret_cast<uint8_t*>(buf.data());
      st_->avail_out = static_cast<uint32_t>(want);
      int r = isal_inflate(st_.get());
      in_.SetNext(st_->next_in);
      if (r < 0) return codecs::Corrupt("gzip", isalErrorText(r));
      const size_t produced = want - st_->avail_out;
      if (st_->block_state == ISAL_BLOCK_FINISH) {
        inMember_ = false;
        members_++;
      } else if (produced == 0 && in_.avail() == availBefore) {
        // No progress: the input ran out inside a member.
        if (in_.eof()) return codecs::Corrupt("gzip", "unexpected end of stream");
        if (in_.avail() != 0) return codecs::Corrupt("gzip", "decoder stalled");
      }
      if (produced > 0) return produced;
    }
  }

  std::unique_ptr<inflate_state> st_;
  bool inMember_ = false;
  bool finished_ = false;
  uint64_t members_ = 0;
};

}  // namespace

namespace codecs {

Result<std::unique_ptr<io::Writer>> NewGzipWriter(io::Writer& dest, const GzipWriterOptions& opts) {
  unsigned threads = opts.Threads == 0 ? UsableCpus() : opts.Threads;
  size_t blockSize = std::max(opts.BlockSize, kWindowSize);
  auto w = std::make_unique<parallelGzipWriter>(dest, opts.Level, threads, blockSize);
  RETURN_IF_ERROR(w->Init());
  return std::unique_ptr<io::Writer>(std::move(w));
}

Result<std::unique_ptr<io::Writer>> GzipCompressorWithThreads(io::Writer& dest, std::map<std::string, std::string>*,
                                                              std::optional<int64_t> level, unsigned threads) {
  // zlib takes an int; what does not fit is refused with zlib's own words
  // for a level out of range, instead of being cut down to another level.
  if (level && (*level < std::numeric_limits<int>::min() || *level > std::numeric_limits<int>::max()))
    return Errorf("gzip: invalid compression level: %d", *level).WithKind(ErrorKind::InvalidArgument);
  return NewGzipWriter(dest, GzipWriterOptions{.Level = static_cast<int>(level.value_or(Z_DEFAULT_COMPRESSION)),
                                               .Threads = threads});
}

Result<std::unique_ptr<io::Writer>> GzipCompressor(io::Writer& dest, std::map<std::string, std::string>* metadata,
                                                   std::optional<int64_t> level) {
  return GzipCompressorWithThreads(dest, metadata, level, 0);
}

uint64_t GzipCompressorMemory(unsigned threads) {
  threads = std::max(threads, 1u);
  // Per block in flight (two per thread and one): its input, its output
  // (a little more than the input at worst) and its dictionary; per thread a
  // deflate state (about 256 KiB at the default memory level).
  const uint64_t block = 128 * 1024;
  return (2 * uint64_t{threads} + 1) * (2 * block + 16 * 1024 + kWindowSize) + (threads + 1) * 300 * 1024;
}

}  // namespace codecs

Result<std::unique_ptr<io::Reader>> GzipDecompressor(std::unique_ptr<io::Reader> src) {
  return std::unique_ptr<io::Reader>(std::make_unique<gzipReader>(std::move(src)));
}

}  // namespace imgferry::pkg::compression
