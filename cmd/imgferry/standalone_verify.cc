/*
 * Checks a signature file against a manifest file, an expected image name and a list of accepted
 * key fingerprints, then prints which key signed which digest. The public keys come either from a
 * given key file, through an ephemeral mechanism, or from the user's own GPG keys. The word "any"
 * accepts each key of the key file and is therefore refused without one, before any file is
 * opened. Nothing is printed unless the verification succeeded.
 */
#include "cmd/imgferry/standalone.h"
#include "cmd/imgferry/utils.h"
#include "internal/gofmt/gofmt.h"
#include "internal/manifest/manifest.h"
#include "signature/docker.h"
#include "signature/mechanism.h"

namespace imgferry::cmd {

namespace io = internal::io;

namespace {

// Public key files hold a few keys; the limit only guards against a wrong
// path.
constexpr size_t kMaxPublicKeyFileSize = 32 << 20;

// Cuts the list at each comma and keeps the pieces exactly as they are, blanks and empty ones
// included. "A,,B" gives "A", "" and "B", and an empty text gives one empty entry, so the result
// always has at least one element.
std::vector<std::string> splitFingerprints(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

Result<> standaloneVerifyOptions::run(const std::vector<std::string>& args, io::Writer& out) {
  if (args.size() != 4)
    return Error("Usage: imgferry standalone-verify manifest docker-reference key-fingerprint signature");
  const std::string& manifestPath = args[0];
  const std::string& expectedDockerReference = args[1];
  std::vector<std::string> expectedFingerprints = splitFingerprints(args[2]);
  const std::string& signaturePath = args[3];
  // The word counts only when it is the whole argument. In "any,ABCD" it is an ordinary entry that
  // is compared like a fingerprint, so a longer list never widens to all keys.
  const bool any = expectedFingerprints.size() == 1 && expectedFingerprints[0] == "any";
  if (any && publicKeyFile.empty()) return Error("Cannot use any fingerprint without a public key file");

  auto manifest = readLocalFile(manifestPath, internal::manifest::MaxManifestBodySize);
  if (!manifest) return Errorf("Error reading manifest from %s: %w", manifestPath, manifest.error());
  auto unverifiedSignature = readLocalFile(signaturePath, internal::manifest::MaxSignatureBodySize);
  if (!unverifiedSignature) return Errorf("Error reading signature from %s: %w", signaturePath, unverifiedSignature.error());

  // Closed by its destructor on every way out.
  std::unique_ptr<signature::SigningMechanismWithPassphrase> mech;
  if (!publicKeyFile.empty()) {
    auto keys = readLocalFile(publicKeyFile, kMaxPublicKeyFileSize);
    if (!keys) return Errorf("Error reading public keys from %s: %w", publicKeyFile, keys.error());
    auto e = signature::newEphemeralGPGSigningMechanism({*keys});
    if (!e) return Errorf("Error initializing GPG: %w", e.error());
    mech = std::move(e->mechanism);
    // The identities of the keys just loaded take the place of the word "any". Without it the key
    // file only supplies the keys, and the fingerprints given by the user still decide which of
    // them is accepted.
    if (any) expectedFingerprints = std::move(e->keyIdentities);
  } else {
    auto m = signature::NewGPGSigningMechanism();
    if (!m) return Errorf("Error initializing GPG: %w", m.error());
    mech = std::move(*m);
  }

  auto verified = signature::VerifyImageManifestSignatureUsingKeyIdentityList(
      *unverifiedSignature, *manifest, expectedDockerReference, *mech, expectedFingerprints);
  // This return keeps the digest and key identity of a failed check from reaching the output.
  if (!verified) return Errorf("Error verifying signature: %w", verified.error());
  return out.Write(io::AsBytes(internal::gofmt::Sprintf("Signature verified using fingerprint %s, digest %s\n",
                                                        verified->keyIdentity,
                                                        verified->signature.DockerManifestDigest)));
}

std::unique_ptr<internal::cli::Command> standaloneVerifyCmd(globalOptions*) {
  auto opts = std::make_shared<standaloneVerifyOptions>();
  auto cmd = std::make_unique<internal::cli::Command>(internal::cli::CommandInfo{
      .Use = "standalone-verify MANIFEST DOCKER-REFERENCE KEY-FINGERPRINTS SIGNATURE",
      .Short = "Verify a signature using local files",
      .Long = "Verify a signature using local files\n\nKEY-FINGERPRINTS can be a comma separated list of fingerprints, "
              "or \"any\" if you trust all the keys in the public key file.",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });
  cmd->Flags().StringVar(&opts->publicKeyFile, "public-key-file", "", "",
                         "File containing public keys. If not specified, will use local GPG keys.");
  return cmd;
}

}  // namespace imgferry::cmd
