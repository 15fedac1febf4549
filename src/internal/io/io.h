// Byte streams. Blobs move through Reader and Writer and are never held whole
// in memory; a stage (digesting, verifying, compressing) wraps a Reader and is
// a Reader itself.
//
// A Reader or Writer is used by one thread at a time. Destroying a Reader
// releases what it holds; a Writer's Close() reports a failure to flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// Copies src to dst until the end of src with one fixed buffer. Returns the
// number of bytes copied.
Result<uint64_t> Copy(Writer& dst, Reader& src);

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

// A Reader over a file descriptor it owns (closed on destruction).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override;
  Result<size_t> Read(std::span<std::byte> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A Writer over a file descriptor; owned descriptors are closed by Close()
// or the destructor.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  Result<> Write(std::span<const std::byte> data) override;
  Result<> Close() override;

 private:
  int fd_;
  bool owned_;
};

// Opens path for reading.
Result<std::unique_ptr<FdReader>> OpenFile(const std::string& path);

}  // namespace imgferry::internal::io
