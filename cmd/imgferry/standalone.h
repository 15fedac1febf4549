// The signing commands that work on local files only: standalone-sign,
// standalone-verify and the hidden
// untrusted-signature-dump-without-verification.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/imgferry/app.h"
#include "internal/cli/command.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::cmd {

struct standaloneSignOptions {
  std::string output;          // --output / -o
  std::string passphraseFile;  // --passphrase-file

  // args: MANIFEST DOCKER-REFERENCE KEY-FINGERPRINT. Writes the signature
  // to output and prints nothing.
  Result<> run(const std::vector<std::string>& args, internal::io::Writer& out);
};

struct standaloneVerifyOptions {
  std::string publicKeyFile;  // --public-key-file

  // args: MANIFEST DOCKER-REFERENCE KEY-FINGERPRINTS SIGNATURE. Prints the
  // fingerprint that signed and the digest signed.
  Result<> run(const std::vector<std::string>& args, internal::io::Writer& out);
};

// args: SIGNATURE. Prints what it claims, unverified, as JSON.
Result<> runUntrustedSignatureDump(const std::vector<std::string>& args, internal::io::Writer& out);

std::unique_ptr<internal::cli::Command> standaloneSignCmd(globalOptions* global);
std::unique_ptr<internal::cli::Command> standaloneVerifyCmd(globalOptions* global);
std::unique_ptr<internal::cli::Command> untrustedSignatureDumpCmd(globalOptions* global);

// The whole file at path, which must be at most limit bytes; errors as the
// reading layer gives them.
Result<std::string> readLocalFile(const std::string& path, size_t limit);

}  // namespace imgferry::cmd
