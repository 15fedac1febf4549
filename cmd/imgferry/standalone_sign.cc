/*
 * Signs a manifest held in a local file with a GPG key and writes the signature to another local
 * file. The flags fill an options struct that the run callback reads. A run checks its arguments,
 * reads the manifest, opens the signing mechanism, reads the passphrase and signs. The output is
 * written last, so a failure in any earlier step leaves an existing file at that path untouched.
 */
#include "cmd/imgferry/standalone.h"
#include "cmd/imgferry/utils.h"
#include "internal/manifest/manifest.h"
#include "pkg/cli/passphrase.h"
#include "signature/docker.h"
#include "signature/mechanism.h"

namespace imgferry::cmd {

namespace io = internal::io;

Result<std::string> readLocalFile(const std::string& path, size_t limit) {
  ASSIGN_OR_RETURN(std::unique_ptr<io::FdReader> f, io::OpenFile(path));
  return io::ReadAll(*f, limit);
}

Result<> standaloneSignOptions::run(const std::vector<std::string>& args, io::Writer&) {
  // The flag has an empty default, so a forgotten --output shows up here. It is a usage error
  // because the command prints nothing and the signature would have nowhere to go.
  if (args.size() != 3 || output.empty())
    return Error("Usage: imgferry standalone-sign manifest docker-reference key-fingerprint -o signature");
  const std::string& manifestPath = args[0];
  const std::string& dockerReference = args[1];
  const std::string& fingerprint = args[2];

  auto manifest = readLocalFile(manifestPath, internal::manifest::MaxManifestBodySize);
  if (!manifest) return Errorf("Error reading %s: %w", manifestPath, manifest.error());

  auto mech = signature::NewGPGSigningMechanism();
  if (!mech) return Errorf("Error initializing GPG: %w", mech.error());
  // The destructor closes the mechanism on the other ways out.
  ASSIGN_OR_RETURN(std::string passphrase, pkg::cli::ReadPassphraseFile(passphraseFile));

  auto sig = signature::SignDockerManifestWithOptions(*manifest, dockerReference, **mech, fingerprint,
                                                      {.Passphrase = std::move(passphrase)});
  if (!sig) return Errorf("Error creating signature: %w", sig.error());
  if (auto w = writeFile(output, *sig); !w) return Errorf("Error writing signature to %s: %w", output, w.error());
  return Ok();
}

std::unique_ptr<internal::cli::Command> standaloneSignCmd(globalOptions*) {
  // The flags write through raw pointers into opts, while the callback holds a shared copy. That
  // copy keeps the struct alive after this function returns.
  auto opts = std::make_shared<standaloneSignOptions>();
  auto cmd = std::make_unique<internal::cli::Command>(internal::cli::CommandInfo{
      .Use = "standalone-sign [command options] MANIFEST DOCKER-REFERENCE KEY-FINGERPRINT --output|-o SIGNATURE",
      .Short = "Create a signature using local files",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });
  internal::cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&opts->output, "output", "o", "", "output the signature to `SIGNATURE`");
  fs.StringVar(&opts->passphraseFile, "passphrase-file", "", "", "file that contains a passphrase for the --sign-by key");
  return cmd;
}

}  // namespace imgferry::cmd
