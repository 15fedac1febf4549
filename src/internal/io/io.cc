#include "internal/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace imgferry::internal::io {

Result<uint64_t> Copy(Writer& dst, Reader& src) {
  std::vector<std::byte> buf(kCopyBufferSize);
  uint64_t total = 0;
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src.Read(buf));
    if (n == 0) return total;
    RETURN_IF_ERROR(dst.Write(std::span<const std::byte>(buf.data(), n)));
    total += n;
  }
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  std::vector<std::byte> buf(kCopyBufferSize);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    if (out.size() + n > limit)
      return Errorf("exceeded maximum allowed size of %d bytes", limit).WithKind(ErrorKind::TooLarge);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

Result<> ReadFull(Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    if (n == 0) return Error("unexpected EOF", ErrorKind::IO);
    got += n;
  }
  return Ok();
}

Result<size_t> StringReader::Read(std::span<std::byte> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> LimitReader::Read(std::span<std::byte> buf) {
  if (left_ == 0 || buf.empty()) return size_t{0};
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  ASSIGN_OR_RETURN(size_t n, r_.Read(buf));
  left_ -= n;
  return n;
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::Read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return errors::PosixError("read", errno);
  }
}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<> FdWriter::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PosixError("write", errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> FdWriter::Close() {
  if (!owned_ || fd_ < 0) return Ok();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return errors::PosixError("close", errno);
  return Ok();
}

Result<std::unique_ptr<FdReader>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PosixError("open " + path, errno);
  return std::make_unique<FdReader>(fd);
}

}  // namespace imgferry::internal::io
