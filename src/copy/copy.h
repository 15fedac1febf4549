// The copy engine: copies one image, or a manifest list with its instances,
// from a source reference to a destination reference under a trust policy,
// converting manifest formats and layer compression on the way as the
// destination and the options ask.
//
// Image() runs on the caller's thread; the blobs of one image are moved by up
// to Options::MaxParallelDownloads tasks of its own (a task group), all
// joined before it returns. An image that repeats a layer, or a list that
// repeats an instance, moves it once. Several Image() calls may run at once (each opens its own source,
// destination and blob info cache); they can share one limit on parallel blob
// copies through Options::ConcurrentBlobCopiesSemaphore.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/context/context.h"
#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "internal/sync/semaphore.h"
#include "pkg/compression/types/types.h"
#include "types/types.h"

namespace imgferry::signature {
class PolicyContext;
// The handle of a signer that creates signatures during a copy.
class Signer;
}  // namespace imgferry::signature

namespace imgferry::encryption {
// Key material for encrypting and decrypting layers.
struct EncryptConfig;
struct DecryptConfig;
}  // namespace imgferry::encryption

namespace imgferry::copy {

// Which images of a manifest list are copied.
enum ImageListSelection : int {
  // Only the instance for the destination's platform; it becomes the
  // destination's top-level image.
  CopySystemImage = 0,
  // The list and all its instances.
  CopyAllImages = 1,
  // The list and the instances named in Options::Instances.
  CopySpecificImages = 2,
};

// A compression of layers that a list copy makes sure exists for every
// platform.
struct OptionCompressionVariant {
  const pkg::compression::types::Algorithm* Algorithm = nullptr;
  std::optional<int64_t> Level;
};

// Receives progress reports of blob transfers. It is called from the layer
// threads, possibly from several at once; the transfer waits until it
// returns.
using ProgressFunc = std::function<void(const types::ProgressProperties&)>;

struct Options {
  // Neither read nor copy the source's signatures.
  bool RemoveSignatures = false;
  // Signers supplied by the caller (used, never closed, by the copy).
  std::vector<std::shared_ptr<signature::Signer>> Signers;
  // Key fingerprint for a simple-signing signature made during the copy.
  std::string SignBy;
  std::string SignPassphrase;
  // Private-key file for a sigstore signature made during the copy.
  std::string SignBySigstorePrivateKeyFile;
  std::optional<std::string> SignSigstorePrivateKeyPassphrase;
  // Identity claimed by new signatures; default: the destination's name.
  std::shared_ptr<const docker::reference::Named> SignIdentity;

  // Where progress lines go (borrowed; null discards them). Lines end with
  // a newline; writes are serialised by the copy.
  internal::io::Writer* ReportWriter = nullptr;
  // The operating-system file descriptor behind ReportWriter, or -1. Progress
  // bars are drawn only when it is a terminal.
  int ReportWriterFd = -1;

  // Per-side configuration (borrowed; null means defaults).
  const types::SystemContext* SourceCtx = nullptr;
  const types::SystemContext* DestinationCtx = nullptr;

  // Progress reports every ProgressInterval while a blob moves, when both
  // are set.
  std::chrono::steady_clock::duration ProgressInterval{0};
  ProgressFunc Progress;

  // The destination must receive byte-identical manifests.
  bool PreserveDigests = false;
  // The only manifest type to write; empty: the destination's choice.
  std::string ForceManifestMIMEType;
  copy::ImageListSelection ImageListSelection = CopySystemImage;
  // With CopySpecificImages: the instances to copy.
  std::vector<internal::digest::Digest> Instances;
  // Passed to the choice of an instance for this system.
  types::OptionalBool PreferGzipInstances = types::OptionalBoolUnset;

  // Layer encryption and decryption.
  std::shared_ptr<const encryption::EncryptConfig> OciEncryptConfig;
  // Which layers to encrypt: empty means all, negative indexes count from
  // the end; absent means none.
  std::optional<std::vector<int>> OciEncryptLayers;
  std::shared_ptr<const encryption::DecryptConfig> OciDecryptConfig;

  // A limit shared by several copies; when absent each copy has its own of
  // MaxParallelDownloads units (6 when 0).
  std::shared_ptr<internal::sync::WeightedSemaphore> ConcurrentBlobCopiesSemaphore;
  unsigned MaxParallelDownloads = 0;

  // Skip the copy when the destination already holds the same manifest.
  bool OptimizeDestinationImageAlreadyExists = false;
  // Copy layers with external URLs instead of referring to them.
  bool DownloadForeignLayers = false;
  // With CopyAllImages: add instances compressed with these algorithms.
  std::vector<OptionCompressionVariant> EnsureCompressionVariantsExist;
  // Reused blobs must use the destination context's compression format.
  bool ForceCompressionFormat = false;
};

// Copies the image srcRef names to destRef under policyContext and returns
// the manifest bytes written at the top level (the single image's, or the
// list's). options may be null (all defaults).
//
// The destination is opened before the source and closed after it; the
// destination is committed only when everything was written. A failure to
// close either end is folded into the result, whose text then begins with
// " (src: " or " (dest: ".
//
// Cancelling ctx (or its deadline) stops every transfer promptly, wherever
// it waits; the copy then fails with the context's error and leaves no
// temporary file behind. Within the copy, the first layer that fails cancels
// the others; the first failure in layer order that is not a cancellation
// is the error returned.
Result<std::string> Image(const Context& ctx, signature::PolicyContext& policyContext,
                          const types::ImageReference& destRef, const types::ImageReference& srcRef,
                          const Options* options);

}  // namespace imgferry::copy
