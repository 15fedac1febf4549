/*
 * Reads one signature file, decodes it without checking the signature, and prints the contents as
 * JSON followed by a newline. The printed values are therefore claims made by the file, not
 * verified facts, and the command stays hidden.
 */
#include "cmd/imgferry/standalone.h"
#include "cmd/imgferry/utils.h"
#include "internal/manifest/manifest.h"
#include "signature/simple.h"

namespace imgferry::cmd {

namespace io = internal::io;

Result<> runUntrustedSignatureDump(const std::vector<std::string>& args, io::Writer& out) {
  if (args.size() != 1) return Error("Usage: imgferry untrusted-signature-dump-without-verification signature");
  const std::string& path = args[0];
  auto untrustedSignature = readLocalFile(path, internal::manifest::MaxSignatureBodySize);
  if (!untrustedSignature) return Errorf("Error reading untrusted signature from %s: %w", path, untrustedSignature.error());
  auto info = signature::GetUntrustedSignatureInformationWithoutVerifying(*untrustedSignature);
  // The decoding error is added with %v, as text alone, while the read error above is wrapped with
  // %w and can still be tested for by callers.
  if (!info) return Errorf("Error decoding untrusted signature: %v", info.error());
  return out.Write(io::AsBytes(signature::UntrustedSignatureInformationJSON(*info) + "\n"));
}

std::unique_ptr<internal::cli::Command> untrustedSignatureDumpCmd(globalOptions*) {
  return std::make_unique<internal::cli::Command>(internal::cli::CommandInfo{
      .Use = "untrusted-signature-dump-without-verification SIGNATURE",
      .Short = "Dump contents of a signature WITHOUT VERIFYING IT",
      .Hidden = true,
      .Run = commandAction(runUntrustedSignatureDump),
  });
}

}  // namespace imgferry::cmd
