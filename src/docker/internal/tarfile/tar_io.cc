/*
 * Reads and writes uncompressed tar streams through libarchive. A scan hands libarchive the
 * descriptor of a checked regular file and then alternates: Next moves to an entry and checks its
 * names, Read drains that entry's data. A written entry is a header, its data and a finish call,
 * and libarchive passes finished blocks to the borrowed output through a callback. The write
 * handle is made by the first entry, or by Close when there is none. An error of the output is
 * kept, because libarchive itself only learns that the callback failed.
 */
#include "docker/internal/tarfile/tar_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/gofmt/gofmt.h"

namespace imgferry::docker::internal::tarfile {

namespace {

namespace errors = ::imgferry::internal::errors;
// Bytes libarchive asks for in one read of the file: 65536, or 128 tar blocks of 512.
constexpr size_t kReadBlockSize = 64 * 1024;

// The hard link target is tested first because the file type alone does not tell a hard link from
// a regular file.
EntryType entryType(struct archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return EntryType::Hardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return EntryType::Regular;
    case AE_IFDIR:
      return EntryType::Directory;
    case AE_IFLNK:
      return EntryType::Symlink;
    default:
      return EntryType::Other;
  }
}

// libarchive gives no name when it cannot express it in the current locale, so the UTF-8 form is
// tried next. Both may be null; Next turns that into an empty name, which the entry check refuses.
const char* entryName(struct archive_entry* e) {
  if (const char* n = archive_entry_pathname(e)) return n;
  return archive_entry_pathname_utf8(e);
}

// Entries that are not links take the second branch, find no target and yield an empty string, so
// the result is never null.
const char* linkName(struct archive_entry* e, EntryType t) {
  const char* n = nullptr;
  if (t == EntryType::Hardlink) {
    n = archive_entry_hardlink(e);
    if (!n) n = archive_entry_hardlink_utf8(e);
  } else {
    n = archive_entry_symlink(e);
    if (!n) n = archive_entry_symlink_utf8(e);
  }
  return n ? n : "";
}

}  // namespace

// The type is checked on the open descriptor, not on the path, so the file that was checked is the
// file that is read.
Result<std::unique_ptr<io::FdReader>> openRegularFile(const std::string& path) {
  // O_NONBLOCK keeps open() from waiting for a writer when path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::PosixError("open " + path, errno);
  auto f = std::make_unique<io::FdReader>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errors::PosixError("stat " + path, errno);
  if (!S_ISREG(st.st_mode))
    return Error(::imgferry::internal::gofmt::Sprintf("%s: not a regular file", path),
                 ErrorKind::InvalidArgument);
  // Non-blocking mode was needed for open() alone. F_SETFL replaces the whole set of status flags,
  // so they are read first and only this bit is cleared.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return errors::PosixError("fcntl " + path, errno);
  return f;
}

Result<std::unique_ptr<tarScanner>> tarScanner::Open(const std::string& path) {
  ASSIGN_OR_RETURN(auto file, openRegularFile(path));
  struct archive* a = archive_read_new();
  if (a == nullptr) return Error("allocating a tar reader", ErrorKind::Internal);
  // From here the scanner owns the handle, and an error return below frees it through the
  // destructor.
  std::unique_ptr<tarScanner> s(new tarScanner(a, std::move(file), path));
  // Tar is the only format enabled and no decompression filter is, so a compressed file has to be
  // unpacked before it gets here.
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, s->file_->fd(), kReadBlockSize) != ARCHIVE_OK)
    return s->archiveError("opening");
  return s;
}

tarScanner::~tarScanner() {
  // The handle is freed before the members are destroyed, while file_ still holds the descriptor
  // that libarchive reads from.
  if (a_) archive_read_free(a_);
}

Error tarScanner::archiveError(std::string_view what) const {
  const char* msg = archive_error_string(a_);
  int errnum = archive_errno(a_);
  std::string text = ::imgferry::internal::gofmt::Sprintf("reading tar archive %s: %s: %s", path_, what,
                                                          msg ? msg : "unknown error");
  Error e(text, ErrorKind::CorruptData);
  // A failing disk is not a broken archive; keep the system's number.
  if (errnum > 0 && errnum != EILSEQ && errnum != EINVAL)
    e = e.WithDetail(std::make_shared<errors::SystemErrorDetail>(errnum));
  return e;
}

Result<std::optional<tarHeader>> tarScanner::Next() {
  struct archive_entry* e = nullptr;
  int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) return std::optional<tarHeader>();
  // A warning still delivers a usable entry, so the scan goes on; other results end it.
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError("reading entry header");
  tarHeader h;
  const char* raw = entryName(e);
  std::string name = raw ? raw : "";
  h.type = entryType(e);
  std::string target = linkName(e, h.type);
  // The check sees the names as stored. Cleaning comes after it, so that nothing cleaning rewrites
  // can hide from the check.
  RETURN_IF_ERROR(ValidateTarEntry(name, h.type, target));
  h.name = CleanArchivePath(name);
  h.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  // A symbolic link counts from its own directory, so "abc/layer.tar" with target "../def.tar"
  // leads to "def.tar". A hard link target is already a path from the archive's root and is only
  // cleaned.
  if (h.type == EntryType::Symlink) h.linkPath = SymlinkTargetPath(name, target);
  if (h.type == EntryType::Hardlink) h.linkPath = CleanArchivePath(target);
  return std::optional<tarHeader>(std::move(h));
}

Result<size_t> tarScanner::Read(std::span<std::byte> buf) {
  // An empty buffer gives 0 as well, which callers otherwise take for the end of the entry.
  if (buf.empty()) return size_t{0};
  la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
  if (n < 0) return archiveError("reading entry data");
  return static_cast<size_t>(n);
}

Result<size_t> tarEntryReader::Read(std::span<std::byte> buf) {
  RETURN_IF_ERROR(ctx_.Err());
  return scanner_->Read(buf);
}

tarStreamWriter::~tarStreamWriter() {
  if (!a_) return;
  // An archive never closed was abandoned: it must not flush an end marker
  // that would make a partial stream look complete. It is still closed, with
  // its output dropped, as libarchive frees its block buffer only there.
  if (!closed_) {
    abandoned_ = true;
    (void)archive_write_close(a_);
  }
  archive_write_free(a_);
}

Error tarStreamWriter::archiveError(std::string_view what) {
  // The output's own error names the real cause, so it goes before libarchive's text.
  if (outErr_) return *outErr_;
  const char* msg = a_ ? archive_error_string(a_) : nullptr;
  return Error(
      ::imgferry::internal::gofmt::Sprintf("writing tar archive: %s: %s", what, msg ? msg : "unknown error"),
      ErrorKind::IO);
}

// Made on first use, so a writer that is destroyed unused leaves its output untouched.
Result<> tarStreamWriter::ensureOpen() {
  if (closed_) return Error("writing to a closed tar stream", ErrorKind::Internal);
  if (a_) return Ok();
  a_ = archive_write_new();
  if (a_ == nullptr) return Error("allocating a tar writer", ErrorKind::Internal);
  // Restricted pax is plain ustar unless a name needs more; every tar
  // reader understands it.
  if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK) return archiveError("choosing the format");
  if (archive_write_add_filter_none(a_) != ARCHIVE_OK) return archiveError("choosing no compression");
  auto cb = [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    auto* w = static_cast<tarStreamWriter*>(self);
    // Claiming that every byte was written lets the closing call in the destructor run to its end.
    if (w->abandoned_) return static_cast<la_ssize_t>(n);
    auto r = w->out_.Write(std::span<const std::byte>(static_cast<const std::byte*>(buf), n));
    if (!r) {
      // Only the first failure is kept; later ones merely follow from it.
      if (!w->outErr_) w->outErr_ = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a_, this, nullptr, cb, nullptr) != ARCHIVE_OK) return archiveError("starting");
  return Ok();
}

Result<> tarStreamWriter::writeHeader(const std::string& name, bool symlink, int64_t size,
                                      const std::string& target) {
  RETURN_IF_ERROR(ensureOpen());
  struct archive_entry* e = archive_entry_new();
  if (e == nullptr) return Error("allocating a tar entry", ErrorKind::Internal);
  archive_entry_set_pathname(e, name.c_str());
  // Owner, time and mode are fixed, so equal names and contents give equal entries.
  archive_entry_set_uid(e, 0);
  archive_entry_set_gid(e, 0);
  archive_entry_set_mtime(e, 0, 0);
  if (symlink) {
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
    archive_entry_set_size(e, 0);
  } else {
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0444);
    archive_entry_set_size(e, size);
  }
  int r = archive_write_header(a_, e);
  // Freed before the result is looked at, so the error return does not leak it.
  archive_entry_free(e);
  if (r != ARCHIVE_OK) return archiveError("writing header of " + name);
  return Ok();
}

Result<> tarStreamWriter::writeData(std::span<const std::byte> data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(a_, data.data(), data.size());
    // libarchive may take fewer bytes than offered. Zero counts as a failure, since the loop would
    // otherwise never end.
    if (n <= 0) return archiveError("writing data");
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> tarStreamWriter::WriteFile(const Context& ctx, const std::string& name, int64_t size,
                                    io::Reader& data) {
  RETURN_IF_ERROR(writeHeader(name, false, size, ""));
  std::vector<std::byte> buf(io::kCopyBufferSize);
  uint64_t got = 0;
  const uint64_t want = static_cast<uint64_t>(size);
  for (;;) {
    // TODO(merge): drop the own check once stream stages observe the context.
    RETURN_IF_ERROR(ctx.Err());
    ASSIGN_OR_RETURN(size_t n, data.Read(buf));
    if (n == 0) break;
    // Bytes beyond the announced size are counted for the message, never
    // written: they would corrupt the entries that follow.
    if (got < want) {
      // With size 5 and reads of 4 bytes, the first read is written whole, the second gives only 1
      // byte, and got ends at 8.
      size_t fit = static_cast<size_t>(std::min<uint64_t>(n, want - got));
      RETURN_IF_ERROR(writeData(std::span<const std::byte>(buf.data(), fit)));
    }
    got += n;
  }
  if (got != want)
    return Errorf("Size mismatch when copying %s, expected %d, got %d", name, size, got)
        .WithKind(ErrorKind::SizeMismatch);
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return archiveError("finishing " + name);
  return Ok();
}

// The size comes from data itself, so a size mismatch cannot arise here.
Result<> tarStreamWriter::WriteBytes(const std::string& name, std::string_view data) {
  io::StringReader r{std::string(data)};
  return WriteFile(Context::Background(), name, static_cast<int64_t>(data.size()), r);
}

Result<> tarStreamWriter::WriteSymlink(const std::string& name, const std::string& target) {
  RETURN_IF_ERROR(writeHeader(name, true, 0, target));
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return archiveError("finishing " + name);
  return Ok();
}

Result<> tarStreamWriter::Close() {
  if (closed_) return Ok();
  // Must come before closed_ is set, as it refuses a closed writer. It also gives an archive
  // without entries a handle, so that its end marker is written.
  RETURN_IF_ERROR(ensureOpen());
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return archiveError("ending the archive");
  return Ok();
}

}  // namespace imgferry::docker::internal::tarfile
