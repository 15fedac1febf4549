// "sync [command options] --src TRANSPORT --dest TRANSPORT SOURCE
// DESTINATION": mirrors many images at once. The source is a registry
// repository (every tag, or one image by tag or digest), a directory tree of
// "dir" images, or a YAML file naming registries, repositories, tags,
// digests and tag expressions; the destination is a registry namespace or a
// directory under which one new image directory per image is made. The
// images are listed first, then copied one after the other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "internal/cli/command.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "pkg/flag/flag.h"
#include "pkg/retry/retry.h"
#include "types/types.h"

namespace imgferry::cmd {

// The options of one sync command, filled by flag parsing. The image groups
// point at shared and deprecatedTLSVerify, so all of them live here.
struct syncOptions {
  globalOptions* global = nullptr;
  flagGroup<sharedImageOptions> shared;
  flagGroup<deprecatedTLSVerifyOption> deprecatedTLSVerify;
  flagGroup<imageOptions> srcImage;       // registry flags, "src-", alias "screds"
  flagGroup<imageDestOptions> destImage;  // registry flags, "dest-", alias "dcreds"
  flagGroup<pkg::retry::Options> retryOpts;
  bool removeSignatures = false;         // --remove-signatures
  std::string signByFingerprint;         // --sign-by
  std::string signBySigstoreParamFile;   // --sign-by-sigstore
  std::string signBySigstorePrivateKey;  // --sign-by-sigstore-private-key
  std::string signPassphraseFile;        // --sign-passphrase-file
  pkg::flag::OptionalString format;      // --format
  std::string source;                    // --src
  std::string destination;               // --dest
  bool scoped = false;                   // --scoped
  bool all = false;                      // --all
  bool dryRun = false;                   // --dry-run
  bool preserveDigests = false;          // --preserve-digests
  bool keepGoing = false;                // --keep-going
  std::string appendSuffix;              // --append-suffix

  // The file descriptor behind the report stream, so that the engine can
  // tell whether it is a terminal (progress bars) or not (report lines).
  int reportFd = 1;

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& out);
};

// One registry of a YAML source file. Lists keep the order of the file.
struct registrySyncConfig {
  // Repository path (below the registry) and its tags and digests; an empty
  // list stands for every tag.
  std::vector<std::pair<std::string, std::vector<std::string>>> Images;
  // Repository path and the expression its tags are matched with.
  std::vector<std::pair<std::string, std::string>> ImagesByTagRegex;
  // Used only when at least one field is non-empty.
  types::DockerAuthConfig Credentials;
  // Absent leaves the choice to the registries configuration.
  std::optional<bool> TLSVerify;
  std::string CertDir;
};

// A YAML source file: registry name (host, optionally with port) and entry.
using sourceConfig = std::vector<std::pair<std::string, registrySyncConfig>>;

// Decodes the text of a YAML source file. Unknown keys are ignored; a key
// given twice in one mapping, a value of the wrong kind (a "tls-verify"
// that is not a boolean, a list where a text belongs, ...) and YAML syntax
// errors fail, with the line of the offending node ("line %d: ...").
Result<sourceConfig> parseSourceConfig(std::string_view text);

// A group of source images read with one context.
struct repoDescriptor {
  std::string DirBasePath;  // the source directory of directory sources, else empty
  std::vector<std::shared_ptr<const types::ImageReference>> ImageRefs;  // in the order found
  types::SystemContext Context;
};

// The source images of one registry of a YAML file, one group per
// repository, each read with sourceCtx adjusted by the entry's
// credentials, "tls-verify" and "cert-dir". Repositories, tags and digests
// that cannot be used are logged and skipped; listing the tags of a
// repository needs the registry.
Result<std::vector<repoDescriptor>> imagesToCopyFromRegistry(const std::string& registryName,
                                                             const registrySyncConfig& cfg,
                                                             const types::SystemContext& sourceCtx);

// The "dir" images below dirPath (a directory holding a regular file
// "manifest.json"), walking the tree in lexical order and not looking below
// an image directory. Errors: "Error walking the path %q: %w", "No images
// to sync found in %q".
Result<std::vector<std::shared_ptr<const types::ImageReference>>> imagesToCopyFromDir(const std::string& dirPath);

// The groups of source images for SOURCE of the given transport ("docker",
// "dir" or "yaml").
Result<std::vector<repoDescriptor>> imagesToCopy(const std::string& source, const std::string& transport,
                                                 const types::SystemContext& sourceCtx);

// The text after DESTINATION for an image: the registry-style name of a
// registry image, or the path of a directory image below dirBasePath (the
// last element of dirBasePath when the image is dirBasePath itself);
// without scoped only its last path element.
std::string destinationSuffix(const types::ImageReference& ref, const std::string& dirBasePath, bool scoped);

// destination and suffix joined as paths are ("." and ".." resolved, one
// "/" between elements), followed by appendSuffix as it is.
std::string destinationText(const std::string& destination, const std::string& suffix,
                            const std::string& appendSuffix);

// The reference for a destination text of the transport "docker" or "dir".
// A "dir" destination must not exist yet ("Refusing to overwrite
// destination directory %q"); it is created, with its missing parents.
Result<std::shared_ptr<const types::ImageReference>> destinationReference(const std::string& destination,
                                                                          const std::string& transport);

std::unique_ptr<internal::cli::Command> syncCmd(globalOptions* global);

}  // namespace imgferry::cmd
