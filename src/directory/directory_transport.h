// The "dir" transport: one image as plain files in one directory. The
// manifest is "manifest.json" (instances: "<hex>.manifest.json"), each blob a
// file named by the hexadecimal part of its digest, signatures
// "signature-<n>" (instances: "<hex>.signature-<n>"), plus a "version" file
// that marks the directory as ours.
//
// A destination replaces the image in the directory only when it commits:
// until then it writes into a staging directory inside it, so a copy that
// fails or is killed leaves the earlier image as it was (the next copy
// removes what such a copy left). From opening to Close a destination holds
// an exclusive lock on the directory; a second destination of the same
// directory waits for it.
//
// References are immutable and thread-safe. A destination's blob writes may
// run on several threads at once; everything else is used by one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/digest/digest.h"
#include "types/types.h"

namespace imgferry::directory {

// The text of the "version" file.
inline constexpr std::string_view kVersionText = "Directory Transport Version: 1.1\n";

// The transport singleton, registered as "dir".
const types::ImageTransport& Transport();

class dirReference final : public types::ImageReference {
 public:
  // Use NewReference.
  dirReference(std::string path, std::string resolvedPath)
      : path_(std::move(path)), resolvedPath_(std::move(resolvedPath)) {}

  const types::ImageTransport& Transport() const override;
  std::string StringWithinTransport() const override { return path_; }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return resolvedPath_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override;
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context& ctx,
                                                       const types::SystemContext* sys) const override;
  Result<std::unique_ptr<internal::private_::ImageSource>> NewImageSource(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<std::unique_ptr<internal::private_::ImageDestination>> NewImageDestination(
      const Context& ctx, const types::SystemContext* sys) const override;
  Result<> DeleteImage(const Context& ctx, const types::SystemContext* sys) const override;
  // Writing replaces everything in the directory, so a directory image there
  // or anywhere below it would be lost.
  Result<bool> OverwritesSource(const types::ImageReference& source) const override;

  // The directory as given, and as a fully explicit path. An empty path
  // names the working directory, as a relative path does: path() is then
  // ".", so that no file inside it becomes "/name".
  const std::string& path() const { return path_.empty() ? kWorkingDirectory : path_; }
  const std::string& resolvedPath() const { return resolvedPath_; }

  // File paths inside the directory. Digests are validated again before they
  // become file names, so a digest can never name a file outside it.
  std::string versionPath() const { return file("version"); }
  Result<std::string> manifestPath(const std::optional<internal::digest::Digest>& instance) const;
  Result<std::string> layerPath(const internal::digest::Digest& d) const;
  Result<std::string> signaturePath(int index, const std::optional<internal::digest::Digest>& instance) const;

 private:
  static inline const std::string kWorkingDirectory = ".";

  // A file inside the directory.
  std::string file(std::string_view name) const { return path() + "/" + std::string(name); }

  std::string path_;
  std::string resolvedPath_;
};

// A reference to the directory at path; its parent must exist when it does
// not exist itself.
Result<std::shared_ptr<const types::ImageReference>> NewReference(const std::string& path);

}  // namespace imgferry::directory
