/*
 * Registers the image-related flags and turns the parsed values into a SystemContext. The builder
 * functions pair a new flag set with a heap record whose fields the flags write to, and the
 * records point to the shared and global ones instead of copying them. After parsing,
 * newSystemContext layers the settings from general to specific, so later assignments override
 * earlier ones. parseImageSource uses that context to open an image and ties its lifetime to the
 * source. The remaining functions parse credentials and manifest format names and obtain the
 * signing passphrase.
 */
#include "cmd/imgferry/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/imagesource/wrapper.h"
#include "internal/log/log.h"
#include "pkg/cli/passphrase.h"
#include "pkg/compression/compression.h"
#include "pkg/password/password.h"
#include "transports/alltransports/alltransports.h"
#include "version/version.h"
#include "internal/strings/strings.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace flag = pkg::flag;
namespace log = internal::log;
namespace private_ = internal::private_;

// The prefix must bring its own separator: "src-" and "creds" give "src-creds", and an empty
// prefix leaves the bare name.
std::string name(std::string_view prefix, std::string_view n) { return std::string(prefix) + std::string(n); }

// The flags keep pointers into o, so o must stay at the same address until parsing is over. The
// optional flag types record whether a flag was given at all, which newSystemContext needs to tell
// an explicit value from a default.
void registerDockerImageFlags(cli::FlagSet& fs, dockerImageOptions& o, std::string_view prefix,
                              std::string_view credsOptionAlias) {
  // Without a prefix this flag would be called "authfile", the name sharedImageFlags already
  // registers. With one, it lets a single image override the shared path.
  if (!prefix.empty()) {
    flag::OptionalStringFlag(fs, &o.authFilePath, name(prefix, "authfile"),
                             "path of the authentication file. Default is ${XDG_RUNTIME_DIR}/stowbox/auth.json");
  }
  flag::OptionalStringFlag(fs, &o.credsOption, name(prefix, "creds"),
                           "Use `USERNAME[:PASSWORD]` for accessing the registry");
  flag::OptionalStringFlag(fs, &o.userName, name(prefix, "username"), "Username for accessing the registry");
  flag::OptionalStringFlag(fs, &o.password, name(prefix, "password"), "Password for accessing the registry");
  if (!credsOptionAlias.empty()) {
    // A second flag over the same record: either name sets it.
    flag::OptionalStringFlag(fs, &o.credsOption, credsOptionAlias,
                             "Use `USERNAME[:PASSWORD]` for accessing the registry")
        ->Hidden = true;
  }
  flag::OptionalStringFlag(fs, &o.registryToken, name(prefix, "registry-token"),
                           "Provide a Bearer token for accessing the registry");
  fs.StringVar(&o.dockerCertPath, name(prefix, "cert-dir"), "", "",
               "use certificates at `PATH` (*.crt, *.cert, *.key) to connect to the registry or daemon");
  flag::OptionalBoolFlag(fs, &o.tlsVerify, name(prefix, "tls-verify"),
                         "require HTTPS and verify certificates when talking to the container registry or daemon");
  // A plain bool is enough here, because not giving the flag and giving it as false mean the same.
  fs.BoolVar(&o.noCreds, name(prefix, "no-creds"), "", false, "Access the registry anonymously");
}

void registerImageFlags(cli::FlagSet& fs, imageOptions& o, std::string_view prefix,
                        std::string_view credsOptionAlias) {
  registerDockerImageFlags(fs, o.dockerImage, prefix, credsOptionAlias);
  fs.StringVar(&o.sharedBlobDir, name(prefix, "shared-blob-dir"), "", "",
               "`DIRECTORY` to use to share blobs across OCI repositories");
  fs.StringVar(&o.dockerDaemonHost, name(prefix, "daemon-host"), "", "",
               "use docker daemon host at `HOST` (docker-daemon: only)");
}

// Only the pointers are stored. The three records must outlive the result, and values parsed into
// them later are seen when newSystemContext runs.
std::unique_ptr<imageOptions> newImageOptions(globalOptions* global, sharedImageOptions* shared,
                                              deprecatedTLSVerifyOption* deprecatedTLSVerify) {
  auto o = std::make_unique<imageOptions>();
  o->dockerImage.global = global;
  o->dockerImage.shared = shared;
  o->dockerImage.deprecatedTLSVerify = deprecatedTLSVerify;
  return o;
}

std::unique_ptr<imageDestOptions> newImageDestOptions(globalOptions* global, sharedImageOptions* shared,
                                                      deprecatedTLSVerifyOption* deprecatedTLSVerify,
                                                      std::string_view prefix) {
  // The prefix is kept in the record as well, because warnAboutIneffectiveOptions has to name the
  // flags as the user typed them.
  auto o = std::make_unique<imageDestOptions>();
  o->image.dockerImage.global = global;
  o->image.dockerImage.shared = shared;
  o->image.dockerImage.deprecatedTLSVerify = deprecatedTLSVerify;
  o->imageDestFlagPrefix = std::string(prefix);
  return o;
}

// Holds the SystemContext of a contextOwningSource. A base class, listed
// before the wrapper, so that it is destroyed after the wrapped source.
struct ownedContext {
  std::unique_ptr<types::SystemContext> sys;
};

// A source that owns the SystemContext it was opened with, so that the
// transport may keep referring to it, and forwards everything else.
class contextOwningSource final : private ownedContext, public internal::imagesource::Wrapper {
 public:
  // The bases are initialised in declaration order, context first. Moving the unique_ptr does not
  // move the SystemContext itself, so the address the transport was given stays valid.
  contextOwningSource(std::unique_ptr<types::SystemContext> sys, std::unique_ptr<private_::ImageSource> inner)
      : ownedContext{std::move(sys)}, Wrapper(std::move(inner)) {}
};
// Stops the build here if the wrapper leaves a pure virtual method of the source interface without
// an implementation.
static_assert(!std::is_abstract_v<contextOwningSource>);

}  // namespace

void deprecatedTLSVerifyOption::warnIfUsed(const std::vector<std::string>& alternatives) const {
  if (tlsVerify.present) log::Warnf("'--tls-verify' is deprecated, instead use: %s", internal::strings::Join(alternatives, ", "));
}

// The third state, undefined, is never produced here, so callers call this only when the flag is
// present and otherwise leave the field alone.
types::OptionalBool insecureSkipFor(bool tlsVerify) { return tlsVerify ? types::OptionalBoolNo : types::OptionalBoolYes; }

types::SystemContext globalSystemContext(const globalOptions& global) {
  types::SystemContext ctx;
  ctx.RegistriesDirPath = global.registriesDirPath;
  ctx.ArchitectureChoice = global.overrideArch;
  ctx.OSChoice = global.overrideOS;
  ctx.VariantChoice = global.overrideVariant;
  ctx.SystemRegistriesConfPath = global.registriesConfPath;
  ctx.BigFilesTemporaryDir = global.tmpDir;
  ctx.DockerRegistryUserAgent = version::ProgramUserAgent();
  // The deprecated root --tls-verify is honoured first, so that anything
  // given on the command itself overrides it.
  if (global.tlsVerify.present) ctx.DockerInsecureSkipTLSVerify = insecureSkipFor(global.tlsVerify.value);
  return ctx;
}

// Starts from the global settings, adds this image's own, then checks the credential flags before
// using them. It builds a new context on each call and changes no option, so it can be called once
// per operation.
Result<types::SystemContext> imageOptions::newSystemContext() const {
  const dockerImageOptions& d = dockerImage;
  types::SystemContext ctx = globalSystemContext(*d.global);

  ctx.DockerCertPath = d.dockerCertPath;
  ctx.OCISharedBlobDirPath = sharedBlobDir;
  // The shared path is set first, and the image's own --PREFIXauthfile replaces it below when
  // given, even with an empty value.
  ctx.AuthFilePath = d.shared->authFilePath;
  ctx.DockerDaemonHost = dockerDaemonHost;
  ctx.DockerDaemonCertPath = d.dockerCertPath;
  if (d.authFilePath.present) ctx.AuthFilePath = d.authFilePath.value;
  // The last assignment wins: the root flag, then this command-wide one, then the image's own. If
  // the root says true, this one says false and the image has none, the result is OptionalBoolYes.
  if (d.deprecatedTLSVerify && d.deprecatedTLSVerify->tlsVerify.present)
    ctx.DockerInsecureSkipTLSVerify = insecureSkipFor(d.deprecatedTLSVerify->tlsVerify.value);
  if (d.tlsVerify.present) {
    // The engine's setting is written only from the image's own flag; the root and command-wide
    // flags affect just the registry setting.
    ctx.DockerDaemonInsecureSkipTLSVerify = !d.tlsVerify.value;
    ctx.DockerInsecureSkipTLSVerify = insecureSkipFor(d.tlsVerify.value);
  }

  // These checks go by presence, not content, so an empty --creds still counts as given. Once they
  // have passed, at most one of creds, user name with password, and no-creds is in effect.
  if (d.credsOption.present && d.noCreds) return Error("creds and no-creds cannot be specified at the same time");
  if (d.userName.present && d.noCreds) return Error("username and no-creds cannot be specified at the same time");
  if (d.credsOption.present && d.userName.present)
    return Error("creds and username cannot be specified at the same time");
  // A password alone, or a user name alone, is almost certainly a mistake
  // that would otherwise fall back to stored credentials silently.
  if (d.userName.present && !d.password.present)
    return Error("password must be specified when username is specified");
  if (d.password.present && !d.userName.present)
    return Error("username must be specified when password is specified");

  if (d.credsOption.present) {
    ASSIGN_OR_RETURN(ctx.DockerAuthConfig, getDockerAuth(d.credsOption.value));
  } else if (d.userName.present) {
    // The checks above guarantee that a password was given too, though it may be an empty string.
    ctx.DockerAuthConfig = types::DockerAuthConfig{.Username = d.userName.value, .Password = d.password.value};
  }
  if (d.registryToken.present) ctx.DockerBearerRegistryToken = d.registryToken.value;
  // Stores an explicitly empty record. It cannot overwrite given credentials, because the checks
  // have already refused that combination.
  if (d.noCreds) ctx.DockerAuthConfig = types::DockerAuthConfig{};
  return ctx;
}

// Errors from the image group come back first, so a credential conflict is reported before an
// unknown compression format.
Result<types::SystemContext> imageDestOptions::newSystemContext() const {
  ASSIGN_OR_RETURN(types::SystemContext ctx, image.newSystemContext());
  ctx.DirForceCompress = dirForceCompression;
  ctx.DirForceDecompress = dirForceDecompression;
  ctx.OCIAcceptUncompressedLayers = ociAcceptUncompressedLayers;
  // An empty name means no choice was made, and the context keeps its default algorithm.
  if (!compressionFormat.empty()) {
    ASSIGN_OR_RETURN(ctx.CompressionFormat, pkg::compression::AlgorithmByName(compressionFormat));
  }
  // Tested by presence, so that a level of 0 is passed on and not taken for a missing flag.
  if (compressionLevel.present) ctx.CompressionLevel = compressionLevel.value;
  ctx.DockerRegistryPushPrecomputeDigests = precomputeDigests;
  return ctx;
}

void imageDestOptions::warnAboutIneffectiveOptions(const types::ImageTransport& destTransport) const {
  // For transports that honour these settings there is nothing to warn about. For the others each
  // flag is reported separately, and with the prefix "dest-" the first message names
  // "--dest-compress". It only logs; the operation goes on.
  if (transports::alltransports::HonoursDirCompressionSettings(destTransport)) return;
  if (dirForceCompression)
    log::Warnf("--%s can only be used if the destination transport is 'dir'", imageDestFlagPrefix + "compress");
  if (dirForceDecompression)
    log::Warnf("--%s can only be used if the destination transport is 'dir'", imageDestFlagPrefix + "decompress");
}

flagGroup<sharedImageOptions> sharedImageFlags() {
  flagGroup<sharedImageOptions> g{std::make_unique<cli::FlagSet>(), std::make_unique<sharedImageOptions>()};
  // The variable is read when the flags are built, and its value becomes the flag's default, so an
  // explicit --authfile wins. getenv returns null for an unset variable, which must be turned into
  // an empty string.
  const char* env = std::getenv("REGISTRY_AUTH_FILE");
  g.flags->StringVar(&g.opts->authFilePath, "authfile", "", env ? env : "",
                     "path of the authentication file. Default is ${XDG_RUNTIME_DIR}/stowbox/auth.json");
  return g;
}

// This flag has no prefix, so it fits commands whose image flags are prefixed. An image group with
// an empty prefix registers "tls-verify" itself.
flagGroup<deprecatedTLSVerifyOption> deprecatedTLSVerifyFlags() {
  flagGroup<deprecatedTLSVerifyOption> g{std::make_unique<cli::FlagSet>(),
                                         std::make_unique<deprecatedTLSVerifyOption>()};
  flag::OptionalBoolFlag(*g.flags, &g.opts->tlsVerify, "tls-verify",
                         "require HTTPS and verify certificates when accessing the container registry")
      ->Hidden = true;
  return g;
}

flagGroup<imageOptions> dockerImageFlags(globalOptions* global, sharedImageOptions* shared,
                                         deprecatedTLSVerifyOption* deprecatedTLSVerify, std::string_view prefix,
                                         std::string_view credsOptionAlias) {
  flagGroup<imageOptions> g{std::make_unique<cli::FlagSet>(), newImageOptions(global, shared, deprecatedTLSVerify)};
  registerDockerImageFlags(*g.flags, g.opts->dockerImage, prefix, credsOptionAlias);
  return g;
}

flagGroup<imageOptions> imageFlags(globalOptions* global, sharedImageOptions* shared,
                                   deprecatedTLSVerifyOption* deprecatedTLSVerify, std::string_view prefix,
                                   std::string_view credsOptionAlias) {
  flagGroup<imageOptions> g{std::make_unique<cli::FlagSet>(), newImageOptions(global, shared, deprecatedTLSVerify)};
  registerImageFlags(*g.flags, *g.opts, prefix, credsOptionAlias);
  return g;
}

flagGroup<imageDestOptions> imageDestFlags(globalOptions* global, sharedImageOptions* shared,
                                           deprecatedTLSVerifyOption* deprecatedTLSVerify, std::string_view prefix,
                                           std::string_view credsOptionAlias) {
  flagGroup<imageDestOptions> g{std::make_unique<cli::FlagSet>(), newImageDestOptions(global, shared, deprecatedTLSVerify, prefix)};
  imageDestOptions& o = *g.opts;
  cli::FlagSet& fs = *g.flags;
  // Registers the flags on the nested image record, so one parse fills both the general and the
  // destination settings.
  registerImageFlags(fs, o.image, prefix, credsOptionAlias);
  fs.BoolVar(&o.dirForceCompression, name(prefix, "compress"), "", false,
             "Compress tarball image layers when saving to directory using the 'dir' transport. (default is same "
             "compression type as source)");
  fs.BoolVar(&o.dirForceDecompression, name(prefix, "decompress"), "", false,
             "Decompress tarball image layers when saving to directory using the 'dir' transport. (default is same "
             "compression type as source)");
  fs.BoolVar(&o.ociAcceptUncompressedLayers, name(prefix, "oci-accept-uncompressed-layers"), "", false,
             "Allow uncompressed image layers when saving to an OCI image using the 'oci' transport. (default is to "
             "compress things that aren't compressed)");
  fs.StringVar(&o.compressionFormat, name(prefix, "compress-format"), "", "", "`FORMAT` to use for the compression");
  flag::OptionalIntFlag(fs, &o.compressionLevel, name(prefix, "compress-level"), "`LEVEL` to use for the compression");
  fs.BoolVar(&o.precomputeDigests, name(prefix, "precompute-digests"), "", false,
             "Precompute digests to prevent uploading layers already on the registry using the 'docker' transport.");
  return g;
}

flagGroup<imageDestOptions> dockerImageDestFlags(globalOptions* global, sharedImageOptions* shared,
                                                 deprecatedTLSVerifyOption* deprecatedTLSVerify,
                                                 std::string_view prefix, std::string_view credsOptionAlias) {
  // The record type is the same as for imageDestFlags, so callers use one newSystemContext for
  // both. Fields without a flag here keep their defaults, which that method treats as not
  // requested.
  flagGroup<imageDestOptions> g{std::make_unique<cli::FlagSet>(), newImageDestOptions(global, shared, deprecatedTLSVerify, prefix)};
  imageDestOptions& o = *g.opts;
  registerDockerImageFlags(*g.flags, o.image.dockerImage, prefix, credsOptionAlias);
  return g;
}

flagGroup<pkg::retry::Options> retryFlags() {
  flagGroup<pkg::retry::Options> g{std::make_unique<cli::FlagSet>(), std::make_unique<pkg::retry::Options>()};
  // The default of 0 means no retries unless the user asks for them.
  g.flags->IntVar(&g.opts->MaxRetry, "retry-times", "", 0, "the number of times to possibly retry");
  return g;
}

singleImageFlagGroups singleImageFlags(globalOptions* global, bool registryOnly) {
  // The shared group has to exist first, because the image group stores a pointer to its record.
  // That pointer survives bind, which moves the unique_ptr but not the record. No deprecated
  // record is passed, since with an empty prefix the image's own flag is already called
  // "tls-verify".
  singleImageFlagGroups g{.shared = sharedImageFlags()};
  g.image = registryOnly ? dockerImageFlags(global, g.shared.opts.get(), nullptr, "", "")
                         : imageFlags(global, g.shared.opts.get(), nullptr, "", "");
  g.retry = retryFlags();
  return g;
}

// Only the flag definitions are handed over here. The records they write to must be kept
// separately, which is what bind is for.
void singleImageFlagGroups::addTo(cli::FlagSet& fs) const {
  fs.AddFlagSet(*shared.flags);
  fs.AddFlagSet(*image.flags);
  fs.AddFlagSet(*retry.flags);
}

// The name is parsed before the options are checked, so a bad image name is reported ahead of
// conflicting credentials.
Result<std::unique_ptr<private_::ImageSource>> parseImageSource(const Context& ctx, const imageOptions& opts,
                                                                 std::string_view imageName) {
  ASSIGN_OR_RETURN(auto ref, transports::alltransports::ParseImageName(imageName));
  ASSIGN_OR_RETURN(types::SystemContext sys, opts.newSystemContext());
  // The context moves to the heap before the source is opened, giving it an address that stays the
  // same when ownership passes to the wrapper. If opening fails, owned frees it on return.
  auto owned = std::make_unique<types::SystemContext>(std::move(sys));
  ASSIGN_OR_RETURN(auto src, ref->NewImageSource(ctx, owned.get()));
  return std::unique_ptr<private_::ImageSource>(std::make_unique<contextOwningSource>(std::move(owned), std::move(src)));
}

// Only the first colon separates, so "bob:a:b" gives user "bob" and password "a:b". Both "bob" and
// "bob:" give an empty password, and ":x" fails because the user name is empty.
Result<std::pair<std::string, std::string>> parseCreds(std::string_view creds) {
  if (creds.empty()) return Error("credentials can't be empty");
  std::string_view user = creds;
  std::string_view password;
  if (const size_t colon = creds.find(':'); colon != std::string_view::npos) {
    user = creds.substr(0, colon);
    password = creds.substr(colon + 1);
  }
  if (user.empty()) return Error("username can't be empty");
  // Copies both parts into strings, so the result does not depend on the caller's buffer.
  return std::pair<std::string, std::string>(user, password);
}

Result<types::DockerAuthConfig> getDockerAuth(std::string_view creds) {
  ASSIGN_OR_RETURN(auto up, parseCreds(creds));
  return types::DockerAuthConfig{.Username = std::move(up.first), .Password = std::move(up.second)};
}

// The match is exact and case-sensitive. "v2s1" selects the signed form of the schema 1 media
// type.
Result<std::string> parseManifestFormat(std::string_view manifestFormat) {
  if (manifestFormat == "oci") return std::string("application/vnd.oci.image.manifest.v1+json");
  if (manifestFormat == "v2s1") return std::string("application/vnd.docker.distribution.manifest.v1+prettyjws");
  if (manifestFormat == "v2s2") return std::string("application/vnd.docker.distribution.manifest.v2+json");
  return Errorf("unknown format %q. Choose one of the supported formats: 'oci', 'v2s1', or 'v2s2'", manifestFormat);
}

Result<std::string> signingPassphrase(const std::string& passphraseFile, const std::string& signByFingerprint,
                                      const std::string& sigstorePrivateKey, internal::io::Writer& out) {
  // A passphrase file takes priority over prompting, so no terminal is needed. It holds one
  // passphrase, which is why it is refused when two keys would need one.
  if (!passphraseFile.empty()) {
    if (!signByFingerprint.empty() && !sigstorePrivateKey.empty())
      return Error("Only one of --sign-by and sign-by-sigstore-private-key can be used with sign-passphrase-file");
    return pkg::cli::ReadPassphraseFile(passphraseFile);
  }
  // Reached only without a file. When both keys are given, the prompt is for the sigstore key
  // alone.
  if (!sigstorePrivateKey.empty()) return promptForPassphrase(sigstorePrivateKey, STDIN_FILENO, out);
  return std::string();
}

Result<std::string> promptForPassphrase(std::string_view keyFile, int inFd, internal::io::Writer& out) {
  // A non-blocking descriptor (left so by a parent process) would make the
  // read fail at once instead of waiting for the user.
  if (inFd >= 0) {
    if (const int fl = ::fcntl(inFd, F_GETFL); fl >= 0 && (fl & O_NONBLOCK))
      (void)::fcntl(inFd, F_SETFL, fl & ~O_NONBLOCK);
  }
  // Checked before the prompt is written, so input from a pipe or file fails without printing
  // anything. A negative descriptor skips the block above and is refused here.
  if (!pkg::password::IsTerminal(inFd))
    return Errorf("Cannot prompt for a passphrase for key %s, standard input is not a TTY", keyFile);
  RETURN_IF_ERROR(out.Write(internal::io::AsBytes(internal::gofmt::Sprintf("Passphrase for key %s: ", keyFile))));
  auto passphrase = pkg::password::ReadNoEcho(inFd);
  // The user's Enter key is not echoed, so the line is ended here. This happens before the read
  // result is examined, so that a failed read also leaves the cursor on a new line.
  RETURN_IF_ERROR(out.Write(internal::io::AsBytes("\n")));
  if (!passphrase) return Errorf("Error reading password: %w", passphrase.error());
  return std::move(*passphrase);
}

}  // namespace imgferry::cmd
