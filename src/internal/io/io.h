// Byte streams. Blobs move through Reader and Writer and are never held whole
// in memory; a stage (digesting, verifying, compressing) wraps a Reader and is
// a Reader itself.
//
// A Reader or Writer is used by one thread at a time. Destroying a Reader
// releases what it holds; a Writer's Close() reports a failure to flush.
//
// Cancellation: Read and Write take no context, so a stream that may block
// holds the context it was made for (ContextReader, the pipes of sync), and
// copy loops (Copy) check theirs once per buffer. A cancelled stream fails
// with the context's error, never with a short or "complete" stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace imgferry::internal::io {

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;

  // Reads up to buf.size() bytes. Returns the count read; 0 means the end of
  // the stream (never returned for an empty buf before the end). A failure is
  // final: later calls may fail again or return 0.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
};

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  virtual ~Writer() = default;

  // Writes all of data or fails.
  virtual Result<> Write(std::span<const std::byte> data) = 0;
  // Flushes and releases; the result reports anything not yet reported.
  virtual Result<> Close() { return Ok(); }
};

// The buffer size of copy loops: memory stays flat whatever the blob size.
inline constexpr size_t kCopyBufferSize = 128 * 1024;

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Copies src to dst until the end of src with one fixed buffer, checking ctx
// before every buffer. Returns the number of bytes copied, or the first
// failure (the context's error once it is done).
Result<uint64_t> Copy(const Context& ctx, Writer& dst, Reader& src);

// Reads the whole of r, failing with a TooLarge error ("exceeded maximum
// allowed size of %d bytes") when it holds more than limit bytes. Only for
// documents with a known small limit (manifests, configs, signatures).
Result<std::string> ReadAll(Reader& r, size_t limit);

// Reads exactly buf.size() bytes; a short stream is an IO error
// ("unexpected EOF").
Result<> ReadFull(Reader& r, std::span<std::byte> buf);

// A Reader over bytes it owns.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A Writer that appends to a string it owns.
class StringWriter final : public Writer {
 public:
  Result<> Write(std::span<const std::byte> data) override {
    str_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Ok();
  }
  const std::string& str() const { return str_; }
  std::string Take() { return std::move(str_); }

 private:
  std::string str_;
};

// Reads at most limit bytes of an underlying reader it borrows, then reports
// the end of the stream.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& r, uint64_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  Reader& r_;
  uint64_t left_;
};

// Fails with the context's error once it is done; otherwise reads from the
// stream it borrows. Put in front of a stream that others pull from (a blob
// pipeline, a compressor's thread), it makes every pull observe ctx.
class ContextReader final : public Reader {
 public:
  ContextReader(const Context& ctx, Reader& r) : ctx_(ctx), r_(r) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  Context ctx_;
  Reader& r_;
};

// As ContextReader, but owning the stream it wraps.
class OwningContextReader final : public Reader {
 public:
  OwningContextReader(const Context& ctx, std::unique_ptr<Reader> r) : r_(std::move(r)), checked_(ctx, *r_) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return checked_.Read(buf); }

 private:
  std::unique_ptr<Reader> r_;
  ContextReader checked_;
};

// Reads a stream that must hold exactly `expected` bytes, failing with a
// SizeMismatch error as soon as it yields more; it never asks for more than
// one byte past the expected size, so an endless or oversized source costs
// at most that much. A short stream ends normally (a digest check after it
// sees that). what names the stream in the error.
class SizeLimitedReader final : public Reader {
 public:
  SizeLimitedReader(std::unique_ptr<Reader> r, uint64_t expected, std::string what)
      : r_(std::move(r)), expected_(expected), what_(std::move(what)) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  std::unique_ptr<Reader> r_;
  uint64_t expected_;
  uint64_t seen_ = 0;
  std::string what_;
};

// A Reader over a file descriptor it owns (closed on destruction). Errors
// name the file: its name when given, else what the system says the
// descriptor refers to.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  ~FdReader() override;
  Result<size_t> Read(std::span<std::byte> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// A Writer over a file descriptor; owned descriptors are closed by Close()
// or the destructor. Errors name the file as FdReader's do, so that a full
// disk says which file it stopped.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned, std::string name = {}) : fd_(fd), owned_(owned), name_(std::move(name)) {}
  ~FdWriter() override;
  Result<> Write(std::span<const std::byte> data) override;
  Result<> Close() override;

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

// Opens path for reading. For files a user names directly (a passphrase, a
// policy), which may well be pipes such as /dev/stdin.
Result<std::unique_ptr<FdReader>> OpenFile(const std::string& path);

// Checks that fd, opened for reading with O_NONBLOCK (so that opening a
// named pipe did not wait for a writer), is a regular file, and makes it
// block again. Returns its size; anything else fails with an InvalidArgument
// error ("%s is not a regular file (%s)", what naming the file). For openers
// of their own (say, confined beneath a directory) that share the rule.
Result<uint64_t> RequireRegularFile(int fd, std::string_view what);

// A regular file opened for reading, with its size when it was opened.
struct RegularFile {
  std::unique_ptr<FdReader> Reader;
  uint64_t Size = 0;
};

// Opens path (following symbolic links) for reading and refuses anything but
// a regular file with an InvalidArgument error ("%s is not a regular file
// (%s)"). For the contents of images on disk, which may come from anyone: a
// named pipe there would block the reader forever, a device such as
// /dev/zero would never end. Opening never blocks. A missing file keeps its
// NotFound kind.
Result<RegularFile> OpenRegularFile(const std::string& path);

}  // namespace imgferry::internal::io
