/*
 * Builds the manifest-digest command, which computes the digest of one manifest file and prints it
 * followed by a newline.
 */
#include "cmd/imgferry/manifest_digest.h"

#include "cmd/imgferry/utils.h"
#include "internal/io/io.h"
#include "manifest/manifest.h"

namespace imgferry::cmd {

namespace {

Result<> runManifestDigest(const std::vector<std::string>& args, internal::io::Writer& out) {
  // Exactly one argument is accepted, and the check comes first because args[0] is read next.
  if (args.size() != 1) return Error("Usage: imgferry manifest-digest manifest", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(auto d, manifest::DigestOfManifestFile(args[0]));
  return out.Write(internal::io::AsBytes(d.String() + "\n"));
}

}  // namespace

// The global options are not used, since nothing here contacts a registry.
std::unique_ptr<internal::cli::Command> manifestDigestCmd(globalOptions*) {
  auto cmd = std::make_unique<internal::cli::Command>(internal::cli::CommandInfo{
      .Use = "manifest-digest MANIFEST-FILE",
      .Short = "Compute a manifest digest of a file",
      .Example = "imgferry manifest-digest manifest.json",
      .Run = commandAction(runManifestDigest),
  });
  return cmd;
}

}  // namespace imgferry::cmd
