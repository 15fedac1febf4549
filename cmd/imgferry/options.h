// The per-image option groups of the commands, and what turns them into a
// SystemContext: credentials, certificates and TLS choices for a registry
// or the Docker engine, the OCI shared blob directory, and for a destination
// the layer compression. Also the manifest-format names, the passphrase
// prompt and the retry flag.
//
// Each builder registers its flags in a fresh flag set that the command
// copies into its own (the first definition of a name wins) and returns the
// record those flags fill. Records refer to each other by pointer: the
// command keeps every group (and the shared and deprecated records its
// image groups point to) alive for as long as its tree. After parsing they
// are only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/imgferry/app.h"
#include "internal/cli/flags.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "internal/private/private.h"
#include "pkg/flag/flag.h"
#include "pkg/retry/retry.h"
#include "types/types.h"

namespace imgferry::cmd {

// A group's record and the flags that fill it.
template <class T>
struct flagGroup {
  std::unique_ptr<internal::cli::FlagSet> flags;
  std::unique_ptr<T> opts;
};

// Options every image of a command shares.
struct sharedImageOptions {
  std::string authFilePath;  // --authfile
};

// The hidden --tls-verify of copy and sync, applying to both images.
struct deprecatedTLSVerifyOption {
  pkg::flag::OptionalBool tlsVerify;

  // Logs "'--tls-verify' is deprecated, instead use: %s" with the
  // replacements joined by ", " when the flag was given.
  void warnIfUsed(const std::vector<std::string>& alternatives) const;
};

// The registry-image group. global and shared are never null;
// deprecatedTLSVerify may be.
struct dockerImageOptions {
  globalOptions* global = nullptr;
  sharedImageOptions* shared = nullptr;
  deprecatedTLSVerifyOption* deprecatedTLSVerify = nullptr;
  pkg::flag::OptionalString authFilePath;  // --PREFIXauthfile, only with a prefix
  pkg::flag::OptionalString credsOption;   // --PREFIXcreds and the alias
  pkg::flag::OptionalString userName;      // --PREFIXusername
  pkg::flag::OptionalString password;      // --PREFIXpassword
  pkg::flag::OptionalString registryToken; // --PREFIXregistry-token
  std::string dockerCertPath;              // --PREFIXcert-dir
  pkg::flag::OptionalBool tlsVerify;       // --PREFIXtls-verify
  bool noCreds = false;                    // --PREFIXno-creds
};

// The image group: the registry group plus what other transports need.
struct imageOptions {
  dockerImageOptions dockerImage;
  std::string sharedBlobDir;     // --PREFIXshared-blob-dir
  std::string dockerDaemonHost;  // --PREFIXdaemon-host

  // The SystemContext for one operation on this image. Errors: the
  // credential checks ("creds and no-creds cannot be specified at the same
  // time", ...) and those of getDockerAuth.
  Result<types::SystemContext> newSystemContext() const;
};

// The destination-image group: the image group plus layer compression.
struct imageDestOptions {
  imageOptions image;
  bool dirForceCompression = false;          // --PREFIXcompress
  bool dirForceDecompression = false;        // --PREFIXdecompress
  bool ociAcceptUncompressedLayers = false;  // --PREFIXoci-accept-uncompressed-layers
  std::string compressionFormat;             // --PREFIXcompress-format
  pkg::flag::OptionalInt compressionLevel;   // --PREFIXcompress-level
  bool precomputeDigests = false;            // --PREFIXprecompute-digests
  std::string imageDestFlagPrefix;           // the prefix the flags were registered with

  // The image group's context plus the destination settings; an unknown
  // compression format fails with "cannot find compressor for %q".
  Result<types::SystemContext> newSystemContext() const;

  // Warns about directory-only compression flags given for a destination of
  // another transport.
  void warnAboutIneffectiveOptions(const types::ImageTransport& destTransport) const;
};

// The SystemContext settings every command takes from the global options:
// --registries.d, the override choices, --registries-conf, --tmpdir, the
// user agent, and the deprecated root --tls-verify.
types::SystemContext globalSystemContext(const globalOptions& global);

// DockerInsecureSkipTLSVerify for a given --tls-verify value (skipping
// verification is the opposite of requiring it).
types::OptionalBool insecureSkipFor(bool tlsVerify);

// --authfile, defaulting to $REGISTRY_AUTH_FILE.
flagGroup<sharedImageOptions> sharedImageFlags();
// The hidden --tls-verify.
flagGroup<deprecatedTLSVerifyOption> deprecatedTLSVerifyFlags();
// The registry-image flags, named prefix + name; credsOptionAlias, when not
// empty, is a hidden full flag name for the same value as --PREFIXcreds.
flagGroup<imageOptions> dockerImageFlags(globalOptions* global, sharedImageOptions* shared,
                                         deprecatedTLSVerifyOption* deprecatedTLSVerify, std::string_view prefix,
                                         std::string_view credsOptionAlias);
// dockerImageFlags plus --PREFIXshared-blob-dir and --PREFIXdaemon-host.
flagGroup<imageOptions> imageFlags(globalOptions* global, sharedImageOptions* shared,
                                   deprecatedTLSVerifyOption* deprecatedTLSVerify, std::string_view prefix,
                                   std::string_view credsOptionAlias);
// imageFlags plus the destination flags.
flagGroup<imageDestOptions> imageDestFlags(globalOptions* global, sharedImageOptions* shared,
                                           deprecatedTLSVerifyOption* deprecatedTLSVerify, std::string_view prefix,
                                           std::string_view credsOptionAlias);
// A destination group with only the registry-image flags (the
// destination-only settings stay at their zero values), for commands whose
// destinations are registries or plain directories.
flagGroup<imageDestOptions> dockerImageDestFlags(globalOptions* global, sharedImageOptions* shared,
                                                 deprecatedTLSVerifyOption* deprecatedTLSVerify,
                                                 std::string_view prefix, std::string_view credsOptionAlias);
// --retry-times.
flagGroup<pkg::retry::Options> retryFlags();

// The groups of a command about one image named without a prefix: the
// shared image flags, the image's own (imageFlags, or with registryOnly
// dockerImageFlags) and --retry-times.
struct singleImageFlagGroups {
  flagGroup<sharedImageOptions> shared;
  flagGroup<imageOptions> image;
  flagGroup<pkg::retry::Options> retry;

  // Hands the records to the command's options, which keep them alive.
  template <class Options>
  void bind(Options& opts) {
    opts.shared = std::move(shared.opts);
    opts.image = std::move(image.opts);
    opts.retryOpts = std::move(retry.opts);
  }
  // Adds the flags, in the order of the groups.
  void addTo(internal::cli::FlagSet& fs) const;
};
singleImageFlagGroups singleImageFlags(globalOptions* global, bool registryOnly);

// Parses imageName, builds the context from opts and opens the source; the
// first error is returned unchanged. The source owns a copy of the context,
// so it stays valid for as long as the source lives.
Result<std::unique_ptr<internal::private_::ImageSource>> parseImageSource(const Context& ctx,
                                                                           const imageOptions& opts,
                                                                           std::string_view imageName);

// "USER[:PASSWORD]" split at the first colon. Errors: "credentials can't be
// empty", "username can't be empty".
Result<std::pair<std::string, std::string>> parseCreds(std::string_view creds);
// parseCreds as a DockerAuthConfig.
Result<types::DockerAuthConfig> getDockerAuth(std::string_view creds);

// The manifest media type for "oci", "v2s1" or "v2s2"; anything else fails
// with "unknown format %q. Choose one of the supported formats: 'oci',
// 'v2s1', or 'v2s2'".
Result<std::string> parseManifestFormat(std::string_view manifestFormat);

// The passphrase for signing during a copy: the first line of
// passphraseFile when one is given (refused with "Only one of --sign-by and
// sign-by-sigstore-private-key can be used with sign-passphrase-file" when
// both keys are), else asked for on standard input when a sigstore private
// key is used, else empty (GPG asks for its own).
Result<std::string> signingPassphrase(const std::string& passphraseFile, const std::string& signByFingerprint,
                                      const std::string& sigstorePrivateKey, internal::io::Writer& out);

// Asks on the terminal inFd for the passphrase of keyFile, writing the prompt
// to out, and reads it without echo. Fails with "Cannot prompt for a
// passphrase for key %s, standard input is not a TTY" when inFd is no
// terminal (or negative), and with "Error reading password: %w".
Result<std::string> promptForPassphrase(std::string_view keyFile, int inFd, internal::io::Writer& out);

}  // namespace imgferry::cmd
