/*
 * Moves bytes from readers into strings, buffers or writers, one bounded buffer at a time. A
 * wrapping reader narrows the caller's span or refuses the call, then reads from the stream
 * beneath it; those with a limit keep a running count, so the limit holds across calls. A count of
 * zero tells the loops that the stream has ended. The descriptor-backed types do the system calls,
 * retry interrupted reads and writes, and name the file in their errors.
 */
#include "internal/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace imgferry::internal::io {

namespace {

// What an error about fd calls the file: its given name, else the path the
// system reports for the descriptor, else the descriptor's number.
std::string describeFd(int fd, const std::string& name) {
  if (!name.empty()) return name;
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n > 0) return std::string(link, static_cast<size_t>(n));
  return "file descriptor " + std::to_string(fd);
}

std::string_view fileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

Result<uint64_t> Copy(const Context& ctx, Writer& dst, Reader& src) {
  std::vector<std::byte> buf(kCopyBufferSize);
  uint64_t total = 0;
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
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
    // Checked before appending, so out never grows past limit. With a limit of 10, ten bytes pass
    // and an eleventh fails.
    if (out.size() + n > limit)
      return Errorf("exceeded maximum allowed size of %d bytes", limit).WithKind(ErrorKind::TooLarge);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

Result<> ReadFull(Reader& r, std::span<std::byte> buf) {
  size_t got = 0;
  // A read may return less than asked, so the rest of buf is requested until it is full. An empty
  // buf succeeds without touching r.
  while (got < buf.size()) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf.subspan(got)));
    if (n == 0) return Error("unexpected EOF", ErrorKind::IO);
    got += n;
  }
  return Ok();
}

Result<size_t> StringReader::Read(std::span<std::byte> buf) {
  // pos_ never passes the end of data_, so the subtraction cannot wrap, and n is 0 once everything
  // is read.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> LimitReader::Read(std::span<std::byte> buf) {
  if (left_ == 0 || buf.empty()) return size_t{0};
  // Clipping keeps n within left_, so the subtraction below cannot wrap. With 68929 bytes left, a
  // 131072-byte buffer is cut to 68929.
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  ASSIGN_OR_RETURN(size_t n, r_.Read(buf));
  left_ -= n;
  return n;
}

Result<size_t> ContextReader::Read(std::span<std::byte> buf) {
  RETURN_IF_ERROR(ctx_.Err());
  return r_.Read(buf);
}

Result<size_t> SizeLimitedReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  // One byte more than allowed is enough to tell an oversized stream.
  const uint64_t allowed = expected_ - std::min(seen_, expected_) + 1;
  if (buf.size() > allowed) buf = buf.first(static_cast<size_t>(allowed));
  ASSIGN_OR_RETURN(size_t n, r_->Read(buf));
  seen_ += n;
  // The bytes of the read that crosses the limit are not reported to the caller. seen_ stays above
  // expected_, so a later read cannot pass for a normal end of the stream.
  if (seen_ > expected_)
    return Errorf("%s is larger than the expected %d bytes", what_, expected_).WithKind(ErrorKind::SizeMismatch);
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
    return errors::PosixError("read " + describeFd(fd_, name_), errno);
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
      return errors::PosixError("write " + describeFd(fd_, name_), errno);
    }
    // write may accept only part of the data; the loop continues with what remains.
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Does nothing for a borrowed descriptor or on a second call. The destructor drops the result of
// close, so a caller that needs to know of a failure must call this first.
Result<> FdWriter::Close() {
  if (!owned_ || fd_ < 0) return Ok();
  int fd = fd_;
  // Taken before closing, because the system can no longer name the descriptor afterwards.
  std::string what = describeFd(fd, name_);
  // Cleared even if close fails, so the destructor cannot close a number that may by then belong
  // to another file.
  fd_ = -1;
  if (::close(fd) != 0) return errors::PosixError("close " + what, errno);
  return Ok();
}

Result<std::unique_ptr<FdReader>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PosixError("open " + path, errno);
  return std::make_unique<FdReader>(fd, path);
}

Result<RegularFile> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errors::PosixError("open " + path, errno);
  // The reader takes ownership before the check, so a refused file is closed on the early return.
  auto reader = std::make_unique<FdReader>(fd, path);
  ASSIGN_OR_RETURN(uint64_t size, RequireRegularFile(fd, path));
  return RegularFile{std::move(reader), size};
}

Result<uint64_t> RequireRegularFile(int fd, std::string_view what) {
  struct stat st;
  // Asks about the open descriptor, not the path, so the answer holds for the very file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return errors::PosixError("stat " + std::string(what), errno);
  if (!S_ISREG(st.st_mode))
    return Errorf("%s is not a regular file (%s)", what, fileTypeName(st.st_mode)).WithKind(ErrorKind::InvalidArgument);
  // Reads of a file on a slow file system may block, and should.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return errors::PosixError("fcntl " + std::string(what), errno);
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace imgferry::internal::io
