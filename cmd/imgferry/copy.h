// "copy [command options] SOURCE-IMAGE DESTINATION-IMAGE": copies one image,
// or a manifest list with some or all of its instances, between two image
// names in transport:reference form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "copy/copy.h"
#include "internal/cli/command.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "pkg/flag/flag.h"
#include "pkg/retry/retry.h"

namespace imgferry::cmd {

// The options of one copy command, filled by flag parsing. The image groups
// point at shared and deprecatedTLSVerify, so all of them live here.
struct copyOptions {
  globalOptions* global = nullptr;
  flagGroup<sharedImageOptions> shared;
  flagGroup<deprecatedTLSVerifyOption> deprecatedTLSVerify;
  flagGroup<imageOptions> srcImage;       // "src-", alias "screds"
  flagGroup<imageDestOptions> destImage;  // "dest-", alias "dcreds"
  flagGroup<pkg::retry::Options> retryOpts;
  std::vector<std::string> additionalTags;    // --additional-tag
  bool removeSignatures = false;              // --remove-signatures
  std::string signByFingerprint;              // --sign-by
  std::string signBySigstoreParamFile;        // --sign-by-sigstore
  std::string signBySigstorePrivateKey;       // --sign-by-sigstore-private-key
  std::string signPassphraseFile;             // --sign-passphrase-file
  std::string signIdentity;                   // --sign-identity
  std::string digestFile;                     // --digestfile
  pkg::flag::OptionalString format;           // --format
  bool quiet = false;                         // --quiet
  bool all = false;                           // --all
  pkg::flag::OptionalString multiArch;        // --multi-arch
  bool preserveDigests = false;               // --preserve-digests
  std::vector<int> encryptLayer;              // --encrypt-layer
  std::vector<std::string> encryptionKeys;    // --encryption-key
  std::vector<std::string> decryptionKeys;    // --decryption-key

  // The file descriptor behind the report stream, so that the engine can
  // tell whether it is a terminal (progress bars) or not (report lines).
  int reportFd = 1;

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& out);
};

// Maps a --multi-arch text to the engine's selection: "system", "all" or
// "index-only" (the list alone, no instances named); anything else fails
// with "unknown multi-arch option %q. Choose one of the supported options:
// 'system', 'all', or 'index-only'".
Result<copy::ImageListSelection> parseMultiArch(std::string_view multiArch);

std::unique_ptr<internal::cli::Command> copyCmd(globalOptions* global);

}  // namespace imgferry::cmd
