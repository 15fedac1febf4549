/*
 * Opens, creates and replaces files relative to directory descriptors instead of full path names.
 * OpenBeneath asks the kernel through openat2 to confine the lookup and falls back to a walk over
 * single components; the regular-file reader and MkdirAllBeneath build on it. AtomicFile writes
 * under a random temporary name and renames in Commit, and ReplaceFileAt wraps that sequence for
 * data already in memory. Directory descriptors passed in are borrowed, while those returned are
 * owned by a UniqueFd. The one piece of shared state is the flag that turns openat2 off.
 */
#include "oci/internal/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "internal/log/log.h"

namespace imgferry::oci::internal {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace io = ::imgferry::internal::io;
namespace log = ::imgferry::internal::log;

// Process-wide and read on each openat2 attempt, so a test that sets it must clear it again before
// others run.
std::atomic<bool> openat2Disabled{false};

Error escapeError(std::string_view display) {
  return Errorf("opening %s: refusing a path that leads outside its directory", display)
      .WithKind(ErrorKind::PermissionDenied);
}

// openat2 with RESOLVE_BENEATH; -1 with errno ENOSYS when the kernel (or a
// seccomp filter) does not offer it.
int openat2Beneath(int rootFd, const std::string& rel, int flags) {
  if (openat2Disabled.load()) {
    errno = ENOSYS;
    return -1;
  }
  // Zeroing the struct matters because openat2 rejects unknown non-zero bits. The mode stays 0, as
  // the kernel demands when nothing is created, so flags must not contain O_CREAT.
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that a rename or mount elsewhere raced with the lookup of a ".." and the kernel
    // could not vouch for the result; trying again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EPERM && !openat2Disabled.load()) {
      // Some container runtimes' filters answer EPERM for unknown calls.
      errno = ENOSYS;
    }
    return -1;
  }
}

// Component by component, refusing every link and every "..".
Result<UniqueFd> openNoFollow(int rootFd, std::string_view rel, int flags, std::string_view display) {
  auto parts = SplitRelativePath(rel);
  // An empty path or "." names the root itself, which is opened anew so that the caller owns a
  // separate descriptor.
  if (parts.empty()) {
    int fd = ::openat(rootFd, ".", flags | O_CLOEXEC);
    if (fd < 0) return errors::PosixError(std::string("open ") + std::string(display), errno);
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int base = rootFd;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return escapeError(display);
    const bool last = i + 1 == parts.size();
    const std::string& name = parts[i];
    // Directories on the way serve just as bases for the next step, so O_PATH suffices and no read
    // permission on them is needed.
    int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int fd = ::openat(base, name.c_str(), f);
    if (fd < 0) {
      // Saved first, because the fstatat below may overwrite errno.
      int e = errno;
      if (e == ELOOP) return escapeError(display);
      if (e == ENOTDIR) {
        // A link where a directory is wanted comes back as ENOTDIR with
        // O_DIRECTORY|O_NOFOLLOW; tell it apart from a plain file.
        struct stat st;
        if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return escapeError(display);
      }
      return errors::PosixError(std::string("open ") + std::string(display), e);
    }
    if (!last) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        return escapeError(display);
      }
    }
    // The assignment closes the previous directory, which is fine now that the next one is open.
    // rootFd never enters cur and so stays open for its owner.
    cur = UniqueFd(fd);
    base = cur.get();
  }
  return cur;
}

// Six random bytes become twelve hex digits; the byte 0xa7, for example, adds "a" and then "7".
std::string randomSuffix() {
  unsigned char b[6];
  size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Never fails for small requests once the pool is ready; O_EXCL below
      // keeps a weak suffix safe anyway.
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// "a//./b/" gives "a" and "b"; an empty path gives an empty list. A leading slash vanishes too, so
// a caller that must refuse absolute paths has to check before splitting.
std::vector<std::string> SplitRelativePath(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes rel.size() so that a trailing slash is handled as one more empty component;
  // start then moves past the end and the loop stops.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view c = rel.substr(start, slash - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = slash + 1;
  }
  return out;
}

void DisableOpenat2ForTesting(bool disabled) { openat2Disabled.store(disabled); }

Result<UniqueFd> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::PosixError("open " + path, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenBeneath(int rootFd, std::string_view rel, int flags, std::string_view display) {
  // Checked up front since the fallback's splitting would drop the slash and look up "/etc/passwd"
  // as "etc/passwd" beneath the root.
  if (!rel.empty() && rel.front() == '/') return escapeError(display);
  // openat2 fails with ENOENT on an empty path, so "." stands in for the directory itself.
  std::string relStr(rel.empty() ? std::string_view(".") : rel);
  int fd = openat2Beneath(rootFd, relStr, flags);
  if (fd >= 0) return UniqueFd(fd);
  int e = errno;
  // E2BIG is openat2's answer to a struct with fields the kernel does not know, so it counts as a
  // missing call.
  if (e == ENOSYS || e == E2BIG) return openNoFollow(rootFd, rel, flags, display);
  // RESOLVE_BENEATH reports an attempt to leave the directory as EXDEV; ELOOP comes from a magic
  // link or from too many links in a row.
  if (e == EXDEV || e == ELOOP) return escapeError(display);
  return errors::PosixError(std::string("open ") + std::string(display), e);
}

Result<std::unique_ptr<io::FdReader>> OpenRegularFileBeneath(int rootFd, std::string_view rel,
                                                            std::string_view display) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It does nothing
  // to a regular file, which is all that gets past the check below.
  ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(rootFd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, display));
  // The check looks at the open descriptor, not the name, so a file swapped in under that name
  // afterwards cannot change what is read.
  RETURN_IF_ERROR(io::RequireRegularFile(fd.get(), display));
  return std::make_unique<io::FdReader>(fd.release(), std::string(display));
}

Result<UniqueFd> MkdirAllBeneath(int rootFd, std::string_view rel, std::string_view display) {
  auto parts = SplitRelativePath(rel);
  ASSIGN_OR_RETURN(UniqueFd cur, OpenBeneath(rootFd, ".", O_PATH | O_DIRECTORY, display));
  // Every component is opened with its parent as the new root, which is stricter than one
  // OpenBeneath call: a link to "../b" is refused even if b lies inside rootFd. Directories made
  // before a failure stay, so "a/../x" leaves a behind.
  for (const std::string& name : parts) {
    if (name == "..") return escapeError(display);
    // mkdirat of a single component never follows a link at that name; the
    // open below checks what is there.
    if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return errors::PosixError(std::string("mkdir ") + std::string(display), errno);
    ASSIGN_OR_RETURN(UniqueFd next, OpenBeneath(cur.get(), name, O_PATH | O_DIRECTORY, display));
    cur = std::move(next);
  }
  // O_PATH descriptors cannot be locked or listed, but serve as *at() bases.
  return cur;
}

Result<AtomicFile> AtomicFile::CreateIn(int tmpDirFd, std::string_view tmpPrefix, int finalDirFd,
                                        std::string finalDirDisplay, std::string name, mode_t createMode) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = std::string(tmpPrefix) + randomSuffix();
    int fd = ::openat(tmpDirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd >= 0)
      return AtomicFile(tmpDirFd, std::move(tmp), finalDirFd, std::move(finalDirDisplay), std::move(name),
                        UniqueFd(fd));
    // A taken name leads to a new suffix. Attempts 0 to 99 may retry, so the 101st collision is
    // reported as an error.
    if (errno == EEXIST && attempt < 100) continue;
    return errors::PosixError("creating temporary file for " + finalDirDisplay + "/" + name, errno);
  }
}

Result<AtomicFile> AtomicFile::Create(int dirFd, std::string dirDisplay, std::string name, mode_t createMode) {
  // Built before name is moved into the call below.
  std::string prefix = ".tmp-" + name + "-";
  return CreateIn(dirFd, prefix, dirFd, std::move(dirDisplay), std::move(name), createMode);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : tmpDirFd_(o.tmpDirFd_),
      tmpName_(std::move(o.tmpName_)),
      finalDirFd_(o.finalDirFd_),
      finalDirDisplay_(std::move(o.finalDirDisplay_)),
      name_(std::move(o.name_)),
      fd_(std::move(o.fd_)) {
  // A moved-from string may keep its text; clearing it stops the old object's destructor from
  // deleting the file that now belongs to the new one.
  o.tmpName_.clear();
}

AtomicFile::~AtomicFile() {
  fd_ = UniqueFd();
  if (!tmpName_.empty()) ::unlinkat(tmpDirFd_, tmpName_.c_str(), 0);
}

// Only the target changes; the temporary file stays where it is, so the new directory must be on
// the same file system for the rename to work.
void AtomicFile::Retarget(int finalDirFd, std::string finalDirDisplay, std::string name) {
  finalDirFd_ = finalDirFd;
  finalDirDisplay_ = std::move(finalDirDisplay);
  name_ = std::move(name);
}

Result<> AtomicFile::Commit(std::optional<mode_t> mode) {
  const std::string finalDisplay = finalDirDisplay_ + "/" + name_;
  // The data is flushed before the rename, otherwise a crash could leave the final name pointing
  // at a file with missing content.
  if (::fsync(fd_.get()) != 0) return errors::PosixError("syncing " + finalDisplay, errno);
  // fchmod ignores the umask, so the file gets exactly the given mode.
  if (mode && ::fchmod(fd_.get(), *mode) != 0) return errors::PosixError("chmod " + finalDisplay, errno);
  // Ownership is given up before the close, so that the destructor does not close the same number
  // again if close reports an error.
  int fd = fd_.release();
  if (::close(fd) != 0) return errors::PosixError("closing " + finalDisplay, errno);
  if (::renameat(tmpDirFd_, tmpName_.c_str(), finalDirFd_, name_.c_str()) != 0)
    return errors::PosixError("rename " + finalDisplay, errno);
  // Marks the file as committed. On the error returns above the name is still set, and the
  // destructor removes the temporary file.
  tmpName_.clear();
  // The rename itself must reach the disk before anyone relies on it. An
  // O_PATH base cannot be synced; open the directory for that.
  int d = ::openat(finalDirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return Ok();
}

Result<> ReplaceFileAt(int dirFd, const std::string& dirDisplay, const std::string& name, std::string_view data,
                       mode_t mode) {
  // Until Commit sets the requested mode, nobody but the owner can open the file. If the write
  // fails, f's destructor removes it and the old file stays.
  ASSIGN_OR_RETURN(AtomicFile f, AtomicFile::Create(dirFd, dirDisplay, name, 0600));
  // Not owned, because f still needs the descriptor for the flush and closes it itself.
  io::FdWriter w(f.fd(), /*owned=*/false);
  RETURN_IF_ERROR(w.Write(io::AsBytes(data)));
  return f.Commit(mode);
}

// Polls with LOCK_NB, since a blocking flock would not notice that ctx is done. The pauses run 5,
// 10, 20, 40, 80 and then 100 ms each.
Result<> LockExclusive(const Context& ctx, int fd, std::string_view display) {
  auto delay = std::chrono::milliseconds(5);
  bool logged = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errors::PosixError(std::string("locking ") + std::string(display), errno);
    if (!logged) {
      // Say why nothing happens: the holder may take as long as a copy.
      log::Infof("Another process is writing into %q; waiting for it to finish", display);
      logged = true;
    }
    RETURN_IF_ERROR(ctx.Sleep(delay), std::string("waiting for the lock on ") + std::string(display));
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

Result<uint64_t> CopyWithContext(const Context& ctx, io::Writer& dst, io::Reader& src) {
  std::vector<std::byte> buf(io::kCopyBufferSize);
  uint64_t total = 0;
  for (;;) {
    // Tested before each block, so a read or write already under way is not interrupted. What was
    // written before an error remains in dst.
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(size_t n, src.Read(buf));
    if (n == 0) return total;
    RETURN_IF_ERROR(dst.Write(std::span<const std::byte>(buf.data(), n)));
    total += n;
  }
}

}  // namespace imgferry::oci::internal
