/*
 * A ring buffer shared by the two pipe ends, which hold it through a shared pointer. Write copies
 * bytes in behind the buffered ones and Read takes them from the head; both sleep on one condition
 * variable, so state changes wake everybody and the waiters recheck their own condition. Closing
 * either end sets a flag and an error under the same mutex, and the first close of an end decides
 * its error.
 */
#include "internal/sync/pipe.h"

#include <cstring>
#include <vector>

namespace imgferry::internal::sync {

class PipeState {
 public:
  PipeState(const Context& ctx, size_t cap) : ctx_(ctx), buf_(cap) {}

  Result<size_t> read(std::span<std::byte> out) {
    // An ended context fails the read even while bytes are still buffered.
    RETURN_IF_ERROR(ctx_.Err());
    std::unique_lock lock(mu_);
    RETURN_IF_ERROR(ctx_.Wait(cv_, lock, [&] { return len_ > 0 || writerClosed_ || readerClosed_; }));
    if (readerClosed_) return *readerError_;
    // Writer closure counts once the ring is drained, so bytes written before an error still
    // arrive. Zero bytes means a normal end of stream.
    if (len_ == 0) {
      if (writerError_) return *writerError_;
      return size_t{0};
    }
    size_t n = std::min(out.size(), len_);
    for (size_t done = 0; done < n;) {
      // A copy stops at the end of the ring and goes on from index 0: with size 7, head 5 and 4
      // bytes to read, the chunks are 2 and 2.
      size_t chunk = std::min(n - done, buf_.size() - head_);
      std::memcpy(out.data() + done, buf_.data() + head_, chunk);
      head_ = (head_ + chunk) % buf_.size();
      done += chunk;
    }
    len_ -= n;
    cv_.notify_all();
    return n;
  }

  // Input larger than the free space goes in by rounds, waiting between them. On failure, bytes
  // from earlier rounds stay in the ring and the caller is not told how many.
  Result<> write(std::span<const std::byte> in) {
    RETURN_IF_ERROR(ctx_.Err());
    std::unique_lock lock(mu_);
    while (!in.empty()) {
      RETURN_IF_ERROR(ctx_.Wait(cv_, lock, [&] { return len_ < buf_.size() || readerClosed_ || writerClosed_; }));
      if (readerClosed_) return *readerError_;
      if (writerClosed_) return Error("io: write on closed pipe", ErrorKind::IO);
      size_t space = buf_.size() - len_;
      size_t n = std::min(space, in.size());
      size_t tail = (head_ + len_) % buf_.size();
      for (size_t done = 0; done < n;) {
        size_t chunk = std::min(n - done, buf_.size() - tail);
        std::memcpy(buf_.data() + tail, in.data() + done, chunk);
        tail = (tail + chunk) % buf_.size();
        done += chunk;
      }
      len_ += n;
      in = in.subspan(n);
      cv_.notify_all();
    }
    return Ok();
  }

  void closeWriter(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    // Keeps the first outcome: after Close(), the destructor's abandonment error is ignored.
    if (writerClosed_) return;
    writerClosed_ = true;
    writerError_ = std::move(err);
    cv_.notify_all();
  }

  void closeReader(Error err) {
    std::lock_guard lock(mu_);
    if (readerClosed_) return;
    readerClosed_ = true;
    readerError_ = std::move(err);
    cv_.notify_all();
  }

 private:
  const Context ctx_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::byte> buf_;  // Protected by mu_: a ring of len_ bytes from head_.
  size_t head_ = 0, len_ = 0;
  bool writerClosed_ = false, readerClosed_ = false;
  std::optional<Error> writerError_, readerError_;
};

PipeReader::~PipeReader() { s_->closeReader(Error("io: read/write on closed pipe", ErrorKind::IO)); }
Result<size_t> PipeReader::Read(std::span<std::byte> buf) {
  // Returns before the shared state is asked, so an empty buffer does not block or report an
  // error.
  if (buf.empty()) return size_t{0};
  return s_->read(buf);
}
void PipeReader::CloseWithError(Error err) { s_->closeReader(std::move(err)); }

PipeWriter::~PipeWriter() {
  // A writer dropped without Close() must not look like a complete stream.
  s_->closeWriter(Error("io: pipe writer abandoned before the end of the stream", ErrorKind::IO));
}
Result<> PipeWriter::Write(std::span<const std::byte> data) { return s_->write(data); }
Result<> PipeWriter::Close() {
  s_->closeWriter(std::nullopt);
  return Ok();
}
void PipeWriter::CloseWithError(Error err) { s_->closeWriter(std::move(err)); }

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe(const Context& ctx, size_t capacity) {
  // Capacity 0 becomes 1, since an empty ring would have no room for a byte and the index
  // arithmetic would divide by zero.
  auto s = std::make_shared<PipeState>(ctx, capacity == 0 ? 1 : capacity);
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

}  // namespace imgferry::internal::sync
