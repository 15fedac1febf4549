/*
 * Builds and runs the copy command. copyCmd ties the flags to one shared copyOptions, and the Run
 * callback passes the two arguments to run. run opens the trust policy context and does the rest
 * in a lambda, so that the teardown stands in one place behind all of the lambda's returns. The
 * lambda resolves names, contexts and flag conflicts first and then enters the retry loop, where
 * an attempt fills the engine options, calls copy::Image and writes the digest file if one was
 * asked for.
 */
#include "cmd/imgferry/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "cmd/imgferry/unshare.h"
#include "cmd/imgferry/utils.h"
#include "docker/reference/reference.h"
#include "internal/gofmt/gofmt.h"
#include "internal/strconv/strconv.h"
#include "manifest/manifest.h"
#include "signature/policy_eval.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"
#include "internal/strings/strings.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace io = internal::io;
namespace reference = docker::reference;

// A list of integers: each use of the flag adds its comma-separated items;
// the first use replaces the default.
class intSliceValue final : public cli::FlagValue {
 public:
  // Borrows p, so the vector must outlive this value; copyCmd passes a field of the copyOptions
  // that the Run callback keeps alive.
  explicit intSliceValue(std::vector<int>* p) : p_(p) {}

  // Parses the whole text into a local list before touching the target, so an error in a later
  // item leaves the target as it was. "0,-1" followed by "3" ends as 0, -1, 3.
  Result<> Set(std::string_view text) override {
    std::vector<int> items;
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      // Without a further comma the count is npos, which takes the rest of the text. An empty text
      // or a trailing comma, as in "1,", yields an empty item, and ParseInt refuses it.
      const std::string_view item = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
      // The 32-bit limit makes 99999999999 fail here, so the cast below loses nothing; base 10
      // refuses "0x1".
      ASSIGN_OR_RETURN(int64_t v, internal::strconv::ParseInt(item, 10, 32));
      items.push_back(static_cast<int>(v));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Reached only when all items parsed, so a failed first use does not count as a change and the
    // next good one still replaces the default.
    if (!changed_) p_->clear();
    changed_ = true;
    p_->insert(p_->end(), items.begin(), items.end());
    return Ok();
  }
  // Empty while nothing was given, so that help shows no default.
  std::string String() const override {
    if (p_->empty()) return "";
    std::vector<std::string> items;
    for (int v : *p_) items.push_back(std::to_string(v));
    return "[" + internal::strings::Join(items, ",") + "]";
  }
  std::string Type() const override { return "intSlice"; }

 private:
  std::vector<int>* p_;
  bool changed_ = false;
};

}  // namespace

// Compares the whole text exactly: "System", "all " and the empty string end in the error.
Result<copy::ImageListSelection> parseMultiArch(std::string_view multiArch) {
  if (multiArch == "system") return copy::CopySystemImage;
  if (multiArch == "all") return copy::CopyAllImages;
  // The engine copies the list itself with CopySpecificImages and no
  // instances named.
  if (multiArch == "index-only") return copy::CopySpecificImages;
  return Errorf(
      "unknown multi-arch option %q. Choose one of the supported options: 'system', 'all', or 'index-only'",
      multiArch);
}

Result<> copyOptions::run(const std::vector<std::string>& args, io::Writer& out) {
  if (args.size() != 2) return errorShouldDisplayUsage(Error("Exactly two arguments expected"));
  deprecatedTLSVerify.opts->warnIfUsed({"--src-tls-verify", "--dest-tls-verify"});
  RETURN_IF_ERROR(reexecIfNecessaryForImages({args[0], args[1]}));

  auto policyContext = global->getPolicyContext();
  if (!policyContext) return Errorf("Error loading trust policy: %v", policyContext.error());

  // Everything after this point runs with the policy context, which is
  // destroyed on every way out.
  auto withPolicy = [&]() -> Result<> {
    auto srcRef = transports::alltransports::ParseImageName(args[0]);
    if (!srcRef) return Errorf("Invalid source name %s: %v", args[0], srcRef.error());
    auto destRef = transports::alltransports::ParseImageName(args[1]);
    if (!destRef) return Errorf("Invalid destination name %s: %v", args[1], destRef.error());

    // Both contexts live in this scope because the engine options below hold pointers to them
    // during the attempts.
    ASSIGN_OR_RETURN(types::SystemContext sourceCtx, srcImage.opts->newSystemContext());
    ASSIGN_OR_RETURN(types::SystemContext destinationCtx, destImage.opts->newSystemContext());

    // Stays empty without --format; the presence mark, not an empty text, decides whether
    // parseManifestFormat runs.
    std::string manifestType;
    if (format.present) {
      ASSIGN_OR_RETURN(manifestType, parseManifestFormat(format.value));
    }

    for (const std::string& tag : additionalTags) {
      auto named = reference::ParseNormalizedNamed(tag);
      if (!named) return Errorf("error parsing additional-tag '%s': %v", tag, named.error());
      // A name can parse without carrying a tag, and the cast then gives null: "busybox" is
      // refused here, "busybox:1.0" is accepted.
      auto tagged = std::dynamic_pointer_cast<const reference::NamedTagged>(*named);
      if (!tagged) return Errorf("additional-tag '%s' must be a tagged reference", tag);
      destinationCtx.DockerArchiveAdditionalTags.push_back(std::move(tagged));
    }

    // ctx refers into timeout, which therefore has to stay in scope until the last attempt has
    // ended.
    const commandContext timeout(global->commandTimeoutContext());
    const Context& ctx = timeout.get();

    copy::ImageListSelection imageListSelection = copy::CopySystemImage;
    // The two flags exclude each other even where they agree, as in --all with --multi-arch=all.
    if (multiArch.present) {
      if (all) return Error("Cannot use --all and --multi-arch flags together");
      ASSIGN_OR_RETURN(imageListSelection, parseMultiArch(multiArch.value));
    }
    // Cannot override a parsed --multi-arch, since having both has already returned an error.
    if (all) imageListSelection = copy::CopyAllImages;

    // Contradictory flags are reported before the unsupported ones, so giving both kinds of key
    // names the conflict.
    if (!encryptionKeys.empty() && !decryptionKeys.empty())
      return Error("--encryption-key and --decryption-key cannot be specified together");
    if (!encryptLayer.empty() && encryptionKeys.empty())
      return Error("--encrypt-layer can only be used with --encryption-key");
    // Key handling belongs to the layer-encryption module, which this build
    // does not contain yet; say so plainly instead of copying the image
    // unencrypted (or undecrypted) as if the keys had been used.
    if (!encryptionKeys.empty())
      return Error("--encryption-key: layer encryption is not built yet", ErrorKind::Unsupported);
    if (!decryptionKeys.empty())
      return Error("--decryption-key: layer decryption is not built yet", ErrorKind::Unsupported);

    // Obtained once, ahead of the retries, so that further attempts reuse it. The same text serves
    // both signing methods in the options below.
    ASSIGN_OR_RETURN(std::string passphrase,
                     signingPassphrase(signPassphraseFile, signByFingerprint, signBySigstorePrivateKey, out));

    // With --quiet the writer is null, and the descriptor passed along with it becomes -1 instead
    // of reportFd.
    io::Writer* reportWriter = quiet ? nullptr : &out;

    if (!signBySigstoreParamFile.empty()) {
      return Errorf("Error using --sign-by-sigstore: %w",
                    Error("signing with a sigstore parameter file is not built yet", ErrorKind::Unsupported));
    }

    std::shared_ptr<const reference::Named> signIdentityRef;
    // Unlike the additional tags, this goes through ParseNamed, which accepts only the full
    // canonical form: "busybox:1.0" fails, while "docker.io/library/busybox:1.0" passes. Without
    // the flag the reference stays null.
    if (!signIdentity.empty()) {
      auto named = reference::ParseNamed(signIdentity);
      if (!named) return Errorf("Could not parse --sign-identity: %v", named.error());
      signIdentityRef = std::move(*named);
    }

    // Stands outside the retried lambda, so further attempts do not repeat the warnings.
    destImage.opts->warnAboutIneffectiveOptions((*destRef)->Transport());

    return pkg::retry::IfNecessary(
        ctx,
        [&]() -> Result<> {
          // Filled anew for each attempt, so changes made to the options themselves during a
          // failed one do not carry over. The two contexts are shared between attempts through
          // their pointers.
          copy::Options options;
          options.RemoveSignatures = removeSignatures;
          options.SignBy = signByFingerprint;
          options.SignPassphrase = passphrase;
          options.SignBySigstorePrivateKeyFile = signBySigstorePrivateKey;
          options.SignSigstorePrivateKeyPassphrase = passphrase;
          options.SignIdentity = signIdentityRef;
          options.ReportWriter = reportWriter;
          options.ReportWriterFd = reportWriter ? reportFd : -1;
          options.SourceCtx = &sourceCtx;
          options.DestinationCtx = &destinationCtx;
          options.ForceManifestMIMEType = manifestType;
          options.ImageListSelection = imageListSelection;
          options.PreserveDigests = preserveDigests;
          ASSIGN_OR_RETURN(std::string manifestBytes,
                           copy::Image(ctx, **policyContext, **destRef, **srcRef, &options));
          // Part of the attempt: the file is written only after copy::Image succeeded, and a
          // failure to write it goes to the same retry decision as a failed copy.
          if (!digestFile.empty()) {
            ASSIGN_OR_RETURN(internal::digest::Digest d, manifest::Digest(manifestBytes));
            if (auto w = writeFile(digestFile, d.String()); !w)
              return Errorf("Failed to write digest to file %q: %w", digestFile, w.error());
          }
          return Ok();
        },
        *retryOpts.opts);
  };

  Result<> r = withPolicy();
  // Runs after success and failure alike. noteCloseFailure receives both the copy's result and the
  // teardown error, and what it returns becomes the command's result.
  if (auto destroyed = (*policyContext)->Destroy(); !destroyed)
    r = noteCloseFailure(r, "tearing down policy context", destroyed.error());
  return r;
}

// Stores global as a plain pointer, so the global options must outlive the returned command.
std::unique_ptr<cli::Command> copyCmd(globalOptions* global) {
  auto opts = std::make_shared<copyOptions>();
  opts->global = global;
  // shared and deprecatedTLSVerify must be set before the two image groups, which are built from
  // pointers to their option objects.
  opts->shared = sharedImageFlags();
  opts->deprecatedTLSVerify = deprecatedTLSVerifyFlags();
  opts->srcImage = imageFlags(global, opts->shared.opts.get(), opts->deprecatedTLSVerify.opts.get(), "src-", "screds");
  opts->destImage =
      imageDestFlags(global, opts->shared.opts.get(), opts->deprecatedTLSVerify.opts.get(), "dest-", "dcreds");
  opts->retryOpts = retryFlags();

  // The Run lambda copies the shared_ptr. That keeps the options alive as long as the callback
  // exists, and with them the fields whose addresses are given to the flags below.
  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "copy [command options] SOURCE-IMAGE DESTINATION-IMAGE",
      .Short = "Copy an IMAGE-NAME from one location to another",
      .Long = internal::gofmt::Sprintf(
          "Container \"IMAGE-NAME\" uses a \"transport\":\"details\" format.\n\nSupported transports:\n%s\n\nSee "
          "imgferry(1) section \"IMAGE NAMES\" for the expected format\n",
          internal::strings::Join(transports::ListNames(), ", ")),
      .Example = "imgferry copy docker://registry.example.com/team/app:1.0 docker://mirror.example.org/team/app:1.0",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
      .ValidArgsFunction = autocompleteSupportedTransports,
  });

  // The order of these calls is the order of the flag list, which FlagsInTheOrderOfAssembly
  // checks: the groups come first, then the command's own flags.
  cli::FlagSet& fs = cmd->Flags();
  fs.AddFlagSet(*opts->shared.flags);
  fs.AddFlagSet(*opts->deprecatedTLSVerify.flags);
  fs.AddFlagSet(*opts->srcImage.flags);
  fs.AddFlagSet(*opts->destImage.flags);
  fs.AddFlagSet(*opts->retryOpts.flags);

  copyOptions* o = opts.get();
  fs.StringSliceVar(&o->additionalTags, "additional-tag", "", {}, "additional tags (supports docker-archive)");
  fs.BoolVar(&o->quiet, "quiet", "q", false, "Suppress output information when copying images");
  fs.BoolVar(&o->all, "all", "a", false, "Copy all images if SOURCE-IMAGE is a list");
  pkg::flag::OptionalStringFlag(fs, &o->multiArch, "multi-arch",
                                "How to handle multi-architecture images (system, all, or index-only)");
  fs.BoolVar(&o->preserveDigests, "preserve-digests", "", false, "Preserve digests of images and lists");
  fs.BoolVar(&o->removeSignatures, "remove-signatures", "", false, "Do not copy signatures from SOURCE-IMAGE");
  fs.StringVar(&o->signByFingerprint, "sign-by", "", "", "Sign the image using a GPG key with the specified `FINGERPRINT`");
  fs.StringVar(&o->signBySigstoreParamFile, "sign-by-sigstore", "", "",
               "Sign the image using a sigstore parameter file at `PATH`");
  fs.StringVar(&o->signBySigstorePrivateKey, "sign-by-sigstore-private-key", "", "",
               "Sign the image using a sigstore private key at `PATH`");
  fs.StringVar(&o->signPassphraseFile, "sign-passphrase-file", "", "",
               "Read a passphrase for signing an image from `PATH`");
  fs.StringVar(&o->signIdentity, "sign-identity", "", "",
               "Identity of signed image, must be a fully specified docker reference. Defaults to the target docker "
               "reference.");
  fs.StringVar(&o->digestFile, "digestfile", "", "", "Write the digest of the pushed image to the specified file");
  fs.Var(pkg::flag::NewOptionalStringValue(&o->format), "format", "f",
         "MANIFEST TYPE (oci, v2s1, or v2s2) to use in the destination (default is manifest type of source, with "
         "fallbacks)");
  fs.StringSliceVar(&o->encryptionKeys, "encryption-key", "", {},
                    "*Experimental* key with the encryption protocol to use needed to encrypt the image (e.g. "
                    "jwe:/path/to/key.pem)");
  fs.Var(std::make_shared<intSliceValue>(&o->encryptLayer), "encrypt-layer", "",
         "*Experimental* the 0-indexed layer indices, with support for negative indexing (e.g. 0 is the first "
         "layer, -1 is the last layer)");
  fs.StringSliceVar(&o->decryptionKeys, "decryption-key", "", {}, "*Experimental* key needed to decrypt the image");
  return cmd;
}

}  // namespace imgferry::cmd
