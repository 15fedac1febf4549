// Placing large temporary files: blobs spooled to disk before an upload,
// archives being assembled. They go to the system context's
// BigFilesTemporaryDir, else to "/var/tmp" (not /tmp, which is often a small
// in-memory file system).
#pragma once

#include <string>

#include "internal/errors/result.h"
#include "types/system_context.h"

namespace imgferry::internal::tmpdir {

// The directory for big temporary files under sys (which may be null).
std::string TemporaryDirectoryForBigFiles(const types::SystemContext* sys);

// A temporary file that removes itself unless Release()d. Created with
// O_EXCL and mode 0600 so nobody else can open it in between.
class TempFile {
 public:
  TempFile() = default;
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
    o.fd_ = -1;
    o.path_.clear();
  }
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the descriptor and removes the file.
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor, reporting a failure (e.g. a late write error).
  Result<> Close();
  // Keeps the file on disk: the caller now owns the path (and fd, if open).
  std::string Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// A new file named "container_images_" + name + a random suffix in the big
// temporary directory.
Result<TempFile> CreateBigFileTemp(const types::SystemContext* sys, std::string_view name);

// A new directory named like CreateBigFileTemp's files; returns its path. The
// caller removes it.
Result<std::string> MkDirBigFileTemp(const types::SystemContext* sys, std::string_view name);

// A temporary file in dir itself, named prefix + random suffix, mode 0600:
// for writes that finish with a rename into place in the same directory.
Result<TempFile> CreateTempIn(const std::string& dir, std::string_view prefix);

// Replaces the file at path in one step: data goes to a new file ".tmp-" +
// base name + random suffix in path's directory (created with mode 0600, so
// nobody else can read it while it is written), is synced to disk, gets
// mode, and is renamed over path. Readers see the old or the new content,
// never a mixture. On failure the temporary file is removed and path is left
// as it was.
Result<> ReplaceFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace imgferry::internal::tmpdir
