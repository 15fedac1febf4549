// Reading a Docker archive: an uncompressed tar file on disk (a temporary
// copy when the input was compressed or not seekable), its "manifest.json",
// and its entries, found by name.
//
// A Reader is immutable after it is opened, except for Close(); the
// component operations open the file anew on each call, so they may run on
// several threads at once. Readers are shared (sources opened from a listed
// archive use the listing's reader) and owned through std::shared_ptr.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "docker/internal/tarfile/tar_io.h"
#include "docker/internal/tarfile/types.h"
#include "docker/reference/reference.h"
#include "internal/context/context.h"
#include "internal/tmpdir/tmpdir.h"
#include "types/system_context.h"

namespace imgferry::docker::internal::tarfile {

// An entry's data and its size as the tar header states it.
struct tarComponent {
  std::unique_ptr<tarEntryReader> Stream;
  int64_t Size = 0;
};

class Reader {
 public:
  // Opens the archive at path: used in place when it is seekable and not
  // compressed, otherwise copied (and decompressed) into a temporary file.
  // Errors: "opening file %q: %w", "detecting compression for file %q: %w",
  // those of NewReaderFromStream, and of reading "manifest.json". The copy
  // observes ctx.
  static Result<std::shared_ptr<Reader>> NewReaderFromFile(const Context& ctx, const types::SystemContext* sys,
                                                           const std::string& path);
  // Copies stream (borrowed, read to its end), decompressed when it is
  // compressed, into a big temporary file ("docker-tar") and opens that; the
  // copy is removed on failure and when the reader is closed. Errors:
  // "creating temporary file: %w", "auto-decompressing input: %w", "copying
  // contents to temporary file %q: %w". The copy observes ctx.
  static Result<std::shared_ptr<Reader>> NewReaderFromStream(const Context& ctx, const types::SystemContext* sys,
                                                             io::Reader& stream);

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Removes the temporary copy, if any. Safe to call more than once.
  Result<> Close();

  // The parsed "manifest.json".
  const std::vector<ManifestItem>& Manifest() const { return manifest_; }

  // The item selected by a name (may be null) or a source index (-1: none);
  // with neither, the archive must hold exactly one item. Returns the item
  // and, when chosen by name, the index of the matching "RepoTags" entry
  // (else -1).
  Result<std::pair<const ManifestItem*, int>> ChooseManifestItem(const reference::NamedTagged* ref,
                                                                 int sourceIndex) const;

  // The regular-file entry at path, following one symbolic link. A missing
  // entry is a NotFound "file does not exist" error; an entry that is not a
  // regular file fails with "Error reading tar archive component %s: not a
  // regular file".
  Result<tarComponent> openTarComponent(const Context& ctx, const std::string& path) const;
  // The whole entry at path, at most limit bytes ("loading tar component
  // %s: %w").
  Result<std::string> readTarComponent(const std::string& path, size_t limit) const;

  // The tar file read.
  const std::string& path() const { return path_; }

 private:
  Reader(std::string path, ::imgferry::internal::tmpdir::TempFile tmp)
      : path_(std::move(path)), tmp_(std::move(tmp)) {}
  static Result<std::shared_ptr<Reader>> newReader(std::string path,
                                                   ::imgferry::internal::tmpdir::TempFile tmp);
  Result<> checkAllEntries() const;

  std::string path_;
  // The temporary copy, when path_ is one; removed with the reader.
  ::imgferry::internal::tmpdir::TempFile tmp_;
  std::vector<ManifestItem> manifest_;
};

}  // namespace imgferry::docker::internal::tarfile
