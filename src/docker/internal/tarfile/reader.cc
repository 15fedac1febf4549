/*
 * Turns a file or stream into a plain tar file on disk and looks up entries in it by name. Both
 * factories end in newReader, which scans all headers, then loads and parses "manifest.json", so a
 * caller only gets a Reader whose manifest is ready. ChooseManifestItem selects an image from that
 * manifest, and openTarComponent and readTarComponent fetch the entries it names. Each lookup
 * scans the file from its start with its own scanner, so lookups share no read position.
 */
#include "docker/internal/tarfile/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/gofmt/gofmt.h"
#include "pkg/compression/compression.h"

namespace imgferry::docker::internal::tarfile {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace tmpdir = ::imgferry::internal::tmpdir;
namespace compression = ::imgferry::pkg::compression;

Error fileDoesNotExist() { return Error("file does not exist", ErrorKind::NotFound); }

Error notRegular(const std::string& path) {
  return Errorf("Error reading tar archive component %s: not a regular file", path)
      .WithKind(ErrorKind::CorruptData);
}

}  // namespace

Result<std::shared_ptr<Reader>> Reader::NewReaderFromFile(const Context& ctx, const types::SystemContext* sys,
                                                          const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("opening file %q: %w", path, errors::PosixError("open " + path, errno));
  io::FdReader file(fd);
  // A pipe cannot be read twice; it is copied to disk as it arrives.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return Errorf("opening file %q: %w", path, errors::PosixError("stat " + path, errno));
  // Anything that is not a seekable regular file goes through the copying path, since the lookups
  // reopen the archive by path many times.
  if (!S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_CUR) < 0) return NewReaderFromStream(ctx, sys, file);

  auto detected = compression::DetectCompressionFormat(file);
  if (!detected) return Errorf("detecting compression for file %q: %w", path, detected.error());
  // The detected stream is handed on instead of file, because detection has already read from
  // file.
  if (detected->Format != nullptr) return NewReaderFromStream(ctx, sys, *detected->Stream);
  // The archive is used in place. The empty TempFile means there is nothing to remove on Close, so
  // the caller's own file stays. Later scans open the path anew, so it does not matter how far
  // detection has read.
  return newReader(path, tmpdir::TempFile());
}

Result<std::shared_ptr<Reader>> Reader::NewReaderFromStream(const Context& ctx, const types::SystemContext* sys,
                                                            io::Reader& stream) {
  auto tmp = tmpdir::CreateBigFileTemp(sys, "docker-tar");
  if (!tmp) return Errorf("creating temporary file: %w", tmp.error());
  auto unpacked = compression::AutoDecompress(stream);
  if (!unpacked) return Errorf("auto-decompressing input: %w", unpacked.error());
  // The writer does not own the descriptor; tmp keeps it and closes it below, where a failure to
  // close is reported as a failed copy.
  io::FdWriter w(tmp->fd(), /*owned=*/false, tmp->path());
  if (auto copied = io::Copy(ctx, w, *unpacked->Stream); !copied)
    return Errorf("copying contents to temporary file %q: %w", tmp->path(), copied.error());
  if (auto closed = tmp->Close(); !closed)
    return Errorf("copying contents to temporary file %q: %w", tmp->path(), closed.error());
  // Copied out first, because tmp is moved into the reader in the next statement.
  std::string path = tmp->path();
  return newReader(std::move(path), std::move(*tmp));
}

// Takes ownership of tmp at once, so an error return below destroys the reader and the temporary
// copy with it. The header check runs before the manifest is read, so nothing from an archive that
// fails it is parsed.
Result<std::shared_ptr<Reader>> Reader::newReader(std::string path, tmpdir::TempFile tmp) {
  std::shared_ptr<Reader> r(new Reader(std::move(path), std::move(tmp)));
  RETURN_IF_ERROR(r->checkAllEntries());
  ASSIGN_OR_RETURN(std::string bytes,
                   r->readTarComponent(std::string(kManifestFileName), kMaxManifestFileSize));
  auto items = ParseManifest(bytes);
  if (!items) return Errorf("decoding tar manifest.json: %w", items.error());
  r->manifest_ = std::move(*items);
  return r;
}

Reader::~Reader() = default;

// Release hands over the path, so a second call finds it empty and does nothing. A copy that has
// already disappeared (ENOENT) counts as removed.
Result<> Reader::Close() {
  std::string p = tmp_.Release();
  if (!p.empty() && ::unlink(p.c_str()) != 0 && errno != ENOENT)
    return errors::PosixError("removing temporary file " + p, errno);
  return Ok();
}

// Refuses a hostile archive as a whole, up front, rather than only when a
// scan happens to pass the bad entry. Headers only: data is skipped.
Result<> Reader::checkAllEntries() const {
  ASSIGN_OR_RETURN(auto s, tarScanner::Open(path_));
  for (;;) {
    ASSIGN_OR_RETURN(auto h, s->Next());
    if (!h) return Ok();
  }
}

Result<std::pair<const ManifestItem*, int>> Reader::ChooseManifestItem(const reference::NamedTagged* ref,
                                                                       int sourceIndex) const {
  // The two selectors exclude each other; passing both is a caller's mistake and is reported as
  // Internal.
  if (ref != nullptr && sourceIndex != -1)
    return Errorf("Internal error: Cannot have both ref %s and source index @%d", ref->String(), sourceIndex)
        .WithKind(ErrorKind::Internal);
  if (ref != nullptr) {
    const std::string want = ref->String();
    for (size_t i = 0; i < manifest_.size(); ++i) {
      const auto& tags = manifest_[i].RepoTags;
      for (size_t j = 0; j < tags.size(); ++j) {
        // Tags are parsed to their normalized form before comparing, so the short and full
        // spellings of a name match. A malformed tag met before the match fails the whole lookup;
        // one after it is not looked at.
        auto parsed = reference::ParseNormalizedNamed(tags[j]);
        if (!parsed)
          return Errorf("Invalid tag %#v in manifest.json item @%d: %w", tags[j], i, parsed.error());
        if ((*parsed)->String() == want) return std::make_pair(&manifest_[i], static_cast<int>(j));
      }
    }
    return Errorf("Tag %#v not found", want).WithKind(ErrorKind::ImageNotFound);
  }
  // With no selector the choice must be unambiguous, so an empty manifest is refused as well as
  // one with two items.
  if (sourceIndex == -1) {
    if (manifest_.size() != 1)
      return Errorf("Unexpected tar manifest.json: expected 1 item, got %d", manifest_.size())
          .WithKind(ErrorKind::InvalidArgument);
    return std::make_pair(&manifest_[0], -1);
  }
  // The negative test comes before the cast, which would turn -2 into a huge index. With three
  // items, 0 to 2 are accepted and 3 is refused. The returned pointer refers into manifest_ and is
  // valid only as long as the reader.
  if (sourceIndex < 0 || static_cast<size_t>(sourceIndex) >= manifest_.size())
    return Errorf("Invalid source index @%d, only %d manifest items available", sourceIndex, manifest_.size())
        .WithKind(ErrorKind::ImageNotFound);
  return std::make_pair(&manifest_[sourceIndex], -1);
}

// Returns the first entry whose name matches the cleaned path. The scanner, positioned on that
// entry, moves into the returned stream, so the data is read on demand and the stream keeps its
// own place in the file.
Result<tarComponent> Reader::openTarComponent(const Context& ctx, const std::string& path) const {
  const std::string want = CleanArchivePath(path);
  ASSIGN_OR_RETURN(auto s, tarScanner::Open(path_));
  for (;;) {
    ASSIGN_OR_RETURN(auto h, s->Next());
    if (!h) return fileDoesNotExist();
    if (h->name != want) continue;
    if (h->type == EntryType::Symlink) {
      // One level of links, as the format's legacy "layer.tar" entries use.
      ASSIGN_OR_RETURN(auto t, tarScanner::Open(path_));
      // The target may lie before the link in the archive, so this second scanner starts from the
      // beginning. A target that is itself a link is not a regular file and is refused, under the
      // path the caller asked for.
      for (;;) {
        ASSIGN_OR_RETURN(auto th, t->Next());
        if (!th) return fileDoesNotExist();
        if (th->name != h->linkPath) continue;
        if (th->type != EntryType::Regular) return notRegular(path);
        return tarComponent{std::make_unique<tarEntryReader>(ctx, std::move(t)), th->size};
      }
    }
    if (h->type != EntryType::Regular) return notRegular(path);
    return tarComponent{std::make_unique<tarEntryReader>(ctx, std::move(s)), h->size};
  }
}

// Uses the background context, so a caller cannot cancel this read; limit bounds the memory it
// takes.
Result<std::string> Reader::readTarComponent(const std::string& path, size_t limit) const {
  auto c = openTarComponent(Context::Background(), path);
  if (!c) return Errorf("loading tar component %s: %w", path, c.error());
  auto bytes = io::ReadAll(*c->Stream, limit);
  if (!bytes) return Errorf("loading tar component %s: %w", path, bytes.error());
  return bytes;
}

}  // namespace imgferry::docker::internal::tarfile
