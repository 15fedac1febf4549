// Writing archives to files: a new file appears only once complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "docker/archive/transport.h"

namespace imgferry::docker::archive {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace tmpdir = ::imgferry::internal::tmpdir;

std::pair<std::string, std::string> splitDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Writer::Writer(std::string path, int fd, tmpdir::TempFile tmp)
    : path_(std::move(path)),
      fd_(fd),
      tmp_(std::move(tmp)),
      out_(std::make_unique<::imgferry::internal::io::FdWriter>(fd, /*owned=*/false)),
      archive_(std::make_shared<internal::tarfile::Writer>(*out_)) {}

Writer::~Writer() {
  // A temporary file removes itself; a pipe or device written in place is
  // only closed.
  if (tmp_.path().empty() && fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Writer>> Writer::NewWriter(const types::SystemContext*, const std::string& path) {
  // Opening without O_CREAT: a missing file is made as a temporary sibling
  // instead, so that a failed copy leaves nothing behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT)
    return Errorf("opening file %q: %w", path, errors::PosixError("open " + path, errno));
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return Errorf("statting file %q: %w", path, errors::PosixError("stat " + path, e));
    }
    if (!S_ISREG(st.st_mode)) {
      // Pipes and devices are written as they are.
      return std::shared_ptr<Writer>(new Writer(path, fd, tmpdir::TempFile()));
    }
    ::close(fd);
    if (st.st_size != 0)
      return Error("docker-archive doesn't support modifying existing images", ErrorKind::AlreadyExists);
  }
  auto [dir, base] = splitDir(path);
  auto tmp = tmpdir::CreateTempIn(dir, ".tmp-" + base);
  if (!tmp) return Errorf("opening file %q: %w", path, tmp.error());
  int tmpFd = tmp->fd();
  return std::shared_ptr<Writer>(new Writer(path, tmpFd, std::move(*tmp)));
}

Result<std::shared_ptr<const types::ImageReference>> Writer::NewReference(
    std::shared_ptr<const reference::NamedTagged> ref) {
  if (ref && std::dynamic_pointer_cast<const reference::Digested>(ref))
    return Errorf("docker-archive doesn't support digest references: %s", ref->String())
        .WithKind(ErrorKind::InvalidReference);
  return std::shared_ptr<const types::ImageReference>(
      std::make_shared<archiveReference>(path_, std::move(ref), -1, nullptr, shared_from_this()));
}

void Writer::imageCommitted() {
  std::lock_guard l(mu_);
  hadCommit_ = true;
}

Result<> Writer::Close() {
  bool committed;
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
    committed = hadCommit_;
  }
  Result<> res = archive_->Close();
  if (tmp_.path().empty()) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && res) res = errors::PosixError("closing " + path_, errno);
    return res;
  }
  // Without a committed image there is nothing to keep; the temporary file
  // goes away with tmp_.
  if (!res || !committed) {
    tmp_ = tmpdir::TempFile();
    fd_ = -1;
    return res;
  }
  if (::fsync(tmp_.fd()) != 0) return errors::PosixError("syncing " + tmp_.path(), errno);
  if (::fchmod(tmp_.fd(), 0644) != 0) return errors::PosixError("chmod " + tmp_.path(), errno);
  fd_ = -1;
  RETURN_IF_ERROR(tmp_.Close());
  if (::rename(tmp_.path().c_str(), path_.c_str()) != 0) return errors::PosixError("rename " + path_, errno);
  tmp_.Release();
  return Ok();
}

}  // namespace imgferry::docker::archive
