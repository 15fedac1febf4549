// Where the signatures of registry images are kept outside the registry
// ("lookaside" storage: a directory tree or a web server laid out by
// manifest digest), and whether sigstore signatures are kept as attachments
// in the registry itself. A directory of YAML files says so per registry,
// repository or image:
//
//   default-docker:            # for images no "docker" scope matches
//     lookaside: file:///var/lib/sigs
//   docker:
//     registry.example.com/team:
//       lookaside: https://sigs.example.com/team
//       lookaside-staging: file:///srv/sigs/team
//       use-sigstore-attachments: true
//
// Unknown keys are ignored; a key given twice in one mapping is an error (a
// second "lookaside" that silently replaced the first could send signatures
// somewhere the reader of the file did not expect).
//
// A loaded registryConfiguration is immutable and may be shared by any number
// of threads; the functions here are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docker/reference/reference.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "types/system_context.h"

namespace imgferry::docker {

// An absolute URL of lookaside storage, split into its parts. "file" URLs
// name a directory or file of the local file system (Path()); "http" and
// "https" URLs can only be read.
class LookasideURL {
 public:
  // Parses an absolute URL (a scheme is required). Fails with the URL
  // parser's reason (InvalidArgument).
  static Result<LookasideURL> Parse(std::string_view text);
  // The "file" URL of an absolute path.
  static LookasideURL FromFilePath(std::string_view path);

  // Lower-case scheme: "file", "http", "https", ...
  const std::string& Scheme() const { return scheme_; }
  // host[:port]; empty for file URLs.
  const std::string& Host() const { return host_; }
  // The decoded path.
  const std::string& Path() const { return path_; }
  // The same URL with another (decoded) path.
  LookasideURL WithPath(std::string path) const;

  // The whole URL, the path escaped where URLs need it.
  std::string String() const;
  // String() with a password replaced by "xxxxx": the form for logs and
  // messages.
  std::string Redacted() const;

  friend bool operator==(const LookasideURL&, const LookasideURL&) = default;

 private:
  std::string render(bool redact) const;

  std::string scheme_;
  std::string user_;  // as written (escaped)
  std::optional<std::string> password_;
  std::string host_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// One entry of the configuration (a "default-docker" mapping or a scope of
// "docker").
struct registryNamespace {
  std::string Lookaside;         // "lookaside": where signatures are read
  std::string LookasideStaging;  // "lookaside-staging": where they are written
  std::string SigStore;          // "sigstore": older name of "lookaside"
  std::string SigStoreStaging;   // "sigstore-staging": older name of "lookaside-staging"
  // "use-sigstore-attachments"; absent: this entry does not decide.
  std::optional<bool> UseSigstoreAttachments;

  // The URL text the entry gives for reading, or for writing when write is
  // set ("lookaside-staging", "sigstore-staging", then "lookaside",
  // "sigstore"); empty when it gives none.
  std::string signatureTopLevel(bool write) const;

  friend bool operator==(const registryNamespace&, const registryNamespace&) = default;
};

// The merged content of every file of the directory.
struct registryConfiguration {
  std::optional<registryNamespace> DefaultDocker;
  std::map<std::string, registryNamespace> Docker;  // scope -> entry

  // The base URL of ref's repository in lookaside storage: the configured
  // URL (searched by ref's policy identity, then its namespaces, then
  // "default-docker") or the built-in default directory, with "/" and ref's
  // path appended. ref is the image name with a tag or a digest, or a bare
  // name when unknownDigest is set. Fails with "Invalid signature storage URL
  // %s: %w" or "Unexpected path elements in Docker reference %s for signature
  // storage".
  Result<LookasideURL> lookasideStorageBaseURL(const reference::Named& ref, bool unknownDigest,
                                               bool write) const;

  // Whether sigstore signatures of ref are kept as registry attachments: the
  // first entry found in the same search order that sets
  // "use-sigstore-attachments" decides; none means false.
  bool useSigstoreAttachments(const reference::Named& ref, bool unknownDigest) const;
};

// The directory of the configuration: sys's RegistriesDirPath when set, else
// "~/.config/stowbox/registries.d" when it exists, else
// "/etc/stowbox/registries.d" under RootForImplicitAbsolutePaths.
std::string registriesDirPath(const types::SystemContext* sys);

// Reads and merges every "*.yaml" file of registriesDirPath(sys) (in name
// order; other files and subdirectories are ignored). A directory that does
// not exist gives an empty configuration. Fails when a file cannot be read
// or decoded ("parsing %s: %w"), or when two files define "default-docker"
// or the same "docker" scope.
Result<std::shared_ptr<const registryConfiguration>> loadRegistryConfiguration(
    const types::SystemContext* sys);

// Reads and merges the files of dirPath (see loadRegistryConfiguration).
Result<std::shared_ptr<const registryConfiguration>> loadAndMergeConfig(const std::string& dirPath);

// The URL of signature index (from 0) of the manifest with digest
// manifestDigest under a repository's lookaside base:
// base "@" algorithm "=" hex "/signature-" (index + 1).
// REQUIRES: !manifestDigest.empty(), index >= 0.
LookasideURL lookasideStorageURL(const LookasideURL& base, const internal::digest::Digest& manifestDigest,
                                 int index);

// The tag under which the sigstore signatures of a manifest are attached in
// its repository: the digest with its ":" replaced by "-", then ".sig".
std::string sigstoreAttachmentTag(const internal::digest::Digest& manifestDigest);

}  // namespace imgferry::docker
