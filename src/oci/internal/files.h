// File access for layouts that may come from anyone: paths opened beneath a
// directory so that neither ".." nor a symbolic link can lead outside it,
// only regular files read as blobs, files replaced in one step, and the
// exclusive lock a writer holds on a layout.
//
// The functions are thread-safe; a UniqueFd or an AtomicFile is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::oci::internal {

// A file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership.
  int release();

 private:
  int fd_ = -1;
};

// The components of a "/"-separated relative path, without empty and "."
// components (".." is kept for the caller to judge).
std::vector<std::string> SplitRelativePath(std::string_view rel);

// Opens the directory at path. The path is the user's own choice, so links
// in it are followed.
Result<UniqueFd> OpenDirectory(const std::string& path);

// Opens rel (relative, "/"-separated) beneath the directory rootFd with
// flags. Resolution may not leave the directory: ".." above it and absolute
// links are refused, relative links that stay inside are followed. Where the
// kernel cannot enforce that, every component is opened without following
// links, so that any link is refused. display names the path in errors.
// An escape fails with kind PermissionDenied; a missing file with NotFound.
Result<UniqueFd> OpenBeneath(int rootFd, std::string_view rel, int flags, std::string_view display);

// A regular file beneath rootFd, open for reading. Anything else (a FIFO, a
// device, a directory) is refused with kind InvalidArgument without
// blocking on it (the rule of io::RequireRegularFile).
Result<std::unique_ptr<imgferry::internal::io::FdReader>> OpenRegularFileBeneath(int rootFd, std::string_view rel,
                                                                                std::string_view display);

// The directory rel beneath rootFd, created with its missing parents (mode
// 0755 before the umask) as needed, open for use as a *at() base.
Result<UniqueFd> MkdirAllBeneath(int rootFd, std::string_view rel, std::string_view display);

// A file being written beside its final name. Commit() flushes it, renames
// it over the final name and flushes the directory, so that readers and a
// crash see either the old file or the whole new one; without a commit the
// destructor removes it.
class AtomicFile {
 public:
  // A new temporary file ".tmp-" + name + a random suffix in dirFd
  // (borrowed; it must stay open until Commit), created with createMode
  // (the umask applies), to become dirFd/name.
  static Result<AtomicFile> Create(int dirFd, std::string dirDisplay, std::string name, mode_t createMode);
  // A new temporary file tmpPrefix + a random suffix in tmpDirFd, to become
  // finalDirFd/name (both borrowed; the two must be on one file system).
  static Result<AtomicFile> CreateIn(int tmpDirFd, std::string_view tmpPrefix, int finalDirFd,
                                     std::string finalDirDisplay, std::string name, mode_t createMode);

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  // Changes the final name before Commit (finalDirFd borrowed as above).
  void Retarget(int finalDirFd, std::string finalDirDisplay, std::string name);
  // Sets the mode when given, then replaces the final name.
  Result<> Commit(std::optional<mode_t> mode = std::nullopt);

 private:
  AtomicFile(int tmpDirFd, std::string tmpName, int finalDirFd, std::string finalDirDisplay, std::string name,
             UniqueFd fd)
      : tmpDirFd_(tmpDirFd),
        tmpName_(std::move(tmpName)),
        finalDirFd_(finalDirFd),
        finalDirDisplay_(std::move(finalDirDisplay)),
        name_(std::move(name)),
        fd_(std::move(fd)) {}

  int tmpDirFd_;
  std::string tmpName_;  // empty once committed or moved from
  int finalDirFd_;
  std::string finalDirDisplay_;
  std::string name_;
  UniqueFd fd_;
};

// Replaces name in dirFd with data (mode as given), through an AtomicFile.
Result<> ReplaceFileAt(int dirFd, const std::string& dirDisplay, const std::string& name, std::string_view data,
                       mode_t mode);

// Takes an exclusive lock (flock) on fd, waiting for another holder as long
// as ctx allows. The lock goes with the descriptor.
Result<> LockExclusive(const Context& ctx, int fd, std::string_view display);

// Copies src to dst as io::Copy does, stopping with ctx's error between
// blocks once ctx is done.
// TODO(merge): use the context-aware copy of internal/io once it lands.
Result<uint64_t> CopyWithContext(const Context& ctx, imgferry::internal::io::Writer& dst,
                                 imgferry::internal::io::Reader& src);

// Makes OpenBeneath use its fallback, as on kernels without openat2.
void DisableOpenat2ForTesting(bool disabled);

}  // namespace imgferry::oci::internal
