/*
 * Creates temporary files and directories under unique names, and replaces files by way of a
 * temporary one. A TempFile owns a descriptor and a path: its destructor closes the one and
 * deletes the other, unless Close() or Release() has given them up. ReplaceFile relies on this, so
 * an early error return removes the half-written file and leaves the target as it was.
 */
#include "internal/tmpdir/tmpdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace imgferry::internal::tmpdir {

namespace {
constexpr const char* kDefaultBigFilesDir = "/var/tmp";
constexpr const char* kPrefix = "container_images_";
}  // namespace

std::string TemporaryDirectoryForBigFiles(const types::SystemContext* sys) {
  if (sys && !sys->BigFilesTemporaryDir.empty()) return sys->BigFilesTemporaryDir;
  return kDefaultBigFilesDir;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // Not through the destructor: path_ must stay a live string to be
    // assigned to.
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> TempFile::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before the call so that the destructor does not close the same number again, even if
  // this close fails. The path stays owned, so the file is still deleted later.
  fd_ = -1;
  if (::close(fd) != 0) return errors::PosixError("closing " + path_, errno);
  return Ok();
}

std::string TempFile::Release() {
  std::string p = std::move(path_);
  // A moved-from string has unspecified content; an empty path is what keeps the destructor from
  // unlinking.
  path_.clear();
  return p;
}

Result<TempFile> CreateTempIn(const std::string& dir, std::string_view prefix) {
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  // mkostemp opens with O_EXCL and mode 0600.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errors::PosixError("creating temporary file in " + dir, errno);
  return TempFile(fd, tmpl);
}

Result<TempFile> CreateBigFileTemp(const types::SystemContext* sys, std::string_view name) {
  return CreateTempIn(TemporaryDirectoryForBigFiles(sys), std::string(kPrefix) + std::string(name));
}

Result<std::string> MkDirBigFileTemp(const types::SystemContext* sys, std::string_view name) {
  std::string dir = TemporaryDirectoryForBigFiles(sys);
  std::string tmpl = dir + "/" + kPrefix + std::string(name) + "XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl. Nothing here owns the directory, so
  // removing it is up to the caller.
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::PosixError("creating temporary directory in " + dir, errno);
  return tmpl;
}

Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  size_t slash = path.rfind('/');
  // "name" gives ".", "/name" gives "/" and "/a/b" gives "/a". The temporary file goes beside the
  // target because rename does not work across file systems.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  ASSIGN_OR_RETURN(TempFile tmp, CreateTempIn(dir, ".tmp-" + base));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(tmp.fd(), data.data() + off, data.size() - off);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again. A short write
      // just advances off.
      if (errno == EINTR) continue;
      return errors::PosixError("writing " + tmp.path(), errno);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that the target's name is not given to data that a crash could
  // still lose.
  if (::fsync(tmp.fd()) != 0) return errors::PosixError("syncing " + tmp.path(), errno);
  if (::fchmod(tmp.fd(), static_cast<mode_t>(mode)) != 0) return errors::PosixError("chmod " + tmp.path(), errno);
  RETURN_IF_ERROR(tmp.Close());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return errors::PosixError("rename " + path, errno);
  // The temporary name is gone after the rename, so the destructor must not try to delete it.
  tmp.Release();
  return Ok();
}

}  // namespace imgferry::internal::tmpdir
