#include "oci/archive/tarfile.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "internal/io/io.h"
#include "oci/internal/files.h"

namespace imgferry::oci::archive {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace io = ::imgferry::internal::io;
using internal::UniqueFd;

struct readerFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct writerFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct entryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

Error archiveError(struct archive* a, std::string_view what) {
  const char* s = archive_error_string(a);
  return Errorf("%s: %s", what, s ? s : "unknown archive error").WithKind(ErrorKind::CorruptData);
}

Error refuse(std::string_view path, std::string_view why) {
  return Errorf("refusing archive entry %q: %s", path, why).WithKind(ErrorKind::InvalidArgument);
}

// The components of an entry's path with "." and empty ones dropped; an
// absolute path or a ".." component is refused.
Result<std::vector<std::string>> entryComponents(const std::string& path) {
  if (!path.empty() && path[0] == '/') return refuse(path, "absolute path");
  std::vector<std::string> out = internal::SplitRelativePath(path);
  for (const auto& c : out)
    if (c == "..") return refuse(path, "path leads outside the archive");
  return out;
}

std::string joinPath(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

Result<> extractFile(const Context& ctx, struct archive* a, struct archive_entry* entry, int rootFd,
                     const std::string& destDir, const std::vector<std::string>& parts, const std::string& path) {
  const std::string parentRel = joinPath(parts, parts.size() - 1);
  ASSIGN_OR_RETURN(UniqueFd parent, internal::MkdirAllBeneath(rootFd, parentRel, destDir + "/" + parentRel));
  const std::string& base = parts.back();
  const std::string display = destDir + "/" + path;
  // A later entry of the same name replaces an earlier file, as tar does;
  // it never writes through what is there.
  struct stat st;
  if (::fstatat(parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return refuse(path, "a file entry over a directory");
    if (::unlinkat(parent.get(), base.c_str(), 0) != 0) return errors::PosixError("remove " + display, errno);
  }
  const mode_t perm = (archive_entry_perm(entry) & 0777) | 0600;
  int fd = ::openat(parent.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return errors::PosixError("create " + display, errno);
  io::FdWriter closer(fd, /*owned=*/true);
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(a, "reading " + path);
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      ssize_t n = ::pwrite(fd, p, size, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::PosixError("write " + display, errno);
      }
      p += n;
      size -= static_cast<size_t>(n);
      offset += n;
    }
  }
  // Sparse entries may end in a hole.
  if (archive_entry_size_is_set(entry) && ::ftruncate(fd, archive_entry_size(entry)) != 0)
    return errors::PosixError("truncate " + display, errno);
  (void)::fchmod(fd, perm);
  return closer.Close();
}

}  // namespace

Result<> Untar(const Context& ctx, int archiveFd, const std::string& destDir) {
  std::unique_ptr<struct archive, readerFree> a(archive_read_new());
  if (!a) return Error("out of memory", ErrorKind::Internal);
  // Only codecs built into the library: never one that starts a program.
  archive_read_support_filter_none(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), archiveFd, io::kCopyBufferSize) != ARCHIVE_OK)
    return archiveError(a.get(), "opening archive");
  ASSIGN_OR_RETURN(UniqueFd root, internal::OpenDirectory(destDir));
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return archiveError(a.get(), "reading archive");
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) return Error("archive entry without a readable name", ErrorKind::CorruptData);
    const std::string path(name);
    ASSIGN_OR_RETURN(std::vector<std::string> parts, entryComponents(path));
    if (archive_entry_hardlink(entry) != nullptr) return refuse(path, "hard link");
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        const std::string rel = joinPath(parts, parts.size());
        RETURN_IF_ERROR(internal::MkdirAllBeneath(root.get(), rel, destDir + "/" + rel));
        break;
      }
      case AE_IFREG:
        if (parts.empty()) return refuse(path, "a file entry without a name");
        RETURN_IF_ERROR(extractFile(ctx, a.get(), entry, root.get(), destDir, parts, path));
        break;
      case AE_IFLNK:
        return refuse(path, "symbolic link");
      case AE_IFCHR:
      case AE_IFBLK:
        return refuse(path, "device");
      default:
        return refuse(path, "neither a regular file nor a directory");
    }
  }
  return Ok();
}

namespace {

class tarWriter {
 public:
  tarWriter(const Context& ctx, struct archive* a) : ctx_(ctx), a_(a) {}

  Result<> Dir(int dirFd, const std::string& display, const std::string& prefix) {
    std::vector<std::string> names;
    int dupFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupFd < 0) return errors::PosixError("open " + display, errno);
    DIR* d = ::fdopendir(dupFd);
    if (d == nullptr) {
      ::close(dupFd);
      return errors::PosixError("open " + display, errno);
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return errors::PosixError("reading " + display, readErr);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      RETURN_IF_ERROR(ctx_.Err());
      const std::string rel = prefix + n;
      const std::string full = display + "/" + n;
      struct stat st;
      if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errors::PosixError("stat " + full, errno);
      if (S_ISDIR(st.st_mode)) {
        RETURN_IF_ERROR(header(rel + "/", st, AE_IFDIR, 0));
        int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return errors::PosixError("open " + full, errno);
        UniqueFd subFd(sub);
        RETURN_IF_ERROR(Dir(subFd.get(), full, rel + "/"));
      } else if (S_ISREG(st.st_mode)) {
        int f = ::openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (f < 0) return errors::PosixError("open " + full, errno);
        io::FdReader in(f);
        RETURN_IF_ERROR(header(rel, st, AE_IFREG, st.st_size));
        RETURN_IF_ERROR(data(in, full, static_cast<uint64_t>(st.st_size)));
      } else {
        return Errorf("%s is neither a regular file nor a directory", full).WithKind(ErrorKind::InvalidArgument);
      }
    }
    return Ok();
  }

 private:
  Result<> header(const std::string& path, const struct stat& st, unsigned type, int64_t size) {
    std::unique_ptr<struct archive_entry, entryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), path.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), st.st_mode & 0777);
    archive_entry_set_size(e.get(), size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return archiveError(a_, "writing archive header");
    return Ok();
  }

  Result<> data(io::Reader& in, const std::string& display, uint64_t expected) {
    std::vector<std::byte> buf(io::kCopyBufferSize);
    uint64_t total = 0;
    for (;;) {
      RETURN_IF_ERROR(ctx_.Err());
      ASSIGN_OR_RETURN(size_t n, in.Read(buf));
      if (n == 0) break;
      if (total + n > expected) return Errorf("%s grew while it was being archived", display).WithKind(ErrorKind::IO);
      la_ssize_t w = archive_write_data(a_, buf.data(), n);
      if (w < 0 || static_cast<size_t>(w) != n) return archiveError(a_, "writing archive");
      total += n;
    }
    if (total != expected) return Errorf("%s shrank while it was being archived", display).WithKind(ErrorKind::IO);
    return Ok();
  }

  const Context& ctx_;
  struct archive* a_;
};

}  // namespace

Result<> TarDirectory(const Context& ctx, const std::string& dir, int outFd) {
  std::unique_ptr<struct archive, writerFree> a(archive_write_new());
  if (!a) return Error("out of memory", ErrorKind::Internal);
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), outFd) != ARCHIVE_OK)
    return Errorf("retrieving stream of bytes from %q: %w", dir, archiveError(a.get(), "starting archive"));
  ASSIGN_OR_RETURN(UniqueFd root, internal::OpenDirectory(dir));
  tarWriter w(ctx, a.get());
  RETURN_IF_ERROR(w.Dir(root.get(), dir, ""));
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archiveError(a.get(), "finishing archive");
  return Ok();
}

}  // namespace imgferry::oci::archive
