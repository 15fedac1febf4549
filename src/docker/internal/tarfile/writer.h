// Writing a Docker archive as one stream: blobs and per-image metadata are
// appended as they arrive, and Close() adds "manifest.json" and
// "repositories" and ends the tar stream. Several images may be written
// into one archive (one Destination per image, all sharing the Writer).
//
// Thread-safety: every operation takes the writer's lock (or must be called
// with it held, for the *Locked ones); one blob is written at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "docker/internal/tarfile/tar_io.h"
#include "docker/internal/tarfile/types.h"
#include "docker/reference/reference.h"
#include "internal/digest/digest.h"
#include "internal/manifest/docker_schema2_list.h"

namespace imgferry::docker::internal::tarfile {

class Writer {
 public:
  // Writes into dest (borrowed; it must outlive the writer and is not
  // closed by it).
  explicit Writer(io::Writer& dest) : tar_(dest) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Holds the lock for the *Locked operations.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // Fails with "Internal error: trying to use an already closed
  // tarfile.Writer" after Close.
  Result<> ensureUsableLocked() const;
  // The size of a blob already written into this archive, if any.
  std::optional<int64_t> blobSizeLocked(const ::imgferry::internal::digest::Digest& d) const;
  void recordBlobLocked(const ::imgferry::internal::digest::Digest& d, int64_t size);

  // Writes an entry of exactly size bytes from stream (logging "Sending as
  // tar file %s"); see tarStreamWriter::WriteFile.
  Result<> sendFileLocked(const Context& ctx, const std::string& path, int64_t size, io::Reader& stream);
  Result<> sendBytesLocked(const std::string& path, std::string_view bytes);
  Result<> sendSymlinkLocked(const std::string& path, const std::string& target);

  // The legacy per-layer directories of one image and its "repositories"
  // entries, for layers from the base up.
  Result<> writeLegacyMetadataLocked(
      const std::vector<::imgferry::internal::manifest::Schema2Descriptor>& layers,
      std::string_view configBytes,
      const std::vector<std::shared_ptr<const reference::NamedTagged>>& repoTags);
  // Adds (or extends) the image's item in "manifest.json".
  Result<> ensureManifestItemLocked(
      const std::vector<::imgferry::internal::manifest::Schema2Descriptor>& layers,
      const ::imgferry::internal::digest::Digest& configDigest,
      const std::vector<std::shared_ptr<const reference::NamedTagged>>& repoTags);

  // Writes the index files and ends the tar stream. Errors: "marshaling
  // repositories: %w", "writing config json file: %w" and write errors.
  Result<> Close();

  // Entry names.
  static Result<std::string> configPath(const ::imgferry::internal::digest::Digest& d);
  static Result<std::string> layerPath(const ::imgferry::internal::digest::Digest& d);

 private:
  Result<> ensureSingleLegacyLayerLocked(const std::string& layerID,
                                         const ::imgferry::internal::digest::Digest& layerDigest,
                                         const std::string& configBytes);

  std::mutex mu_;
  // Everything below is protected by mu_.
  tarStreamWriter tar_;
  bool closed_ = false;
  std::map<::imgferry::internal::digest::Digest, int64_t> blobs_;
  std::map<std::string, std::map<std::string, std::string>> repositories_;
  std::set<std::string> legacyLayers_;
  std::vector<ManifestItem> manifest_;
  std::map<::imgferry::internal::digest::Digest, size_t> manifestByConfig_;
};

}  // namespace imgferry::docker::internal::tarfile
