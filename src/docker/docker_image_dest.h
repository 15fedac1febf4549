// Writing images to a registry: blobs through the upload protocol (POST to
// open an upload, one streamed PATCH, PUT with the digest to commit),
// avoiding uploads where the registry already has a blob (in the target
// repository, or in another repository of the same registry, mounted from
// there as the blob info cache suggests), manifests by tag or by digest,
// and signatures in each of their three places (sigstore attachments in the
// repository, the registry's signature API extension, lookaside storage).
// Also the deletion of an image.
//
// A destination owns one registry client (and its connections and tokens).
// Every write is final when it returns; Commit has nothing left to do.
//
// Threads: PutBlobWithOptions and TryReusingBlobWithOptions may run on any
// number of threads at once, each with requests of its own; everything else
// is called from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "docker/docker_client.h"
#include "docker/docker_transport.h"
#include "docker/registries_d.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/url.h"
#include "internal/private/private.h"
#include "types/system_context.h"

namespace imgferry::docker {

// Opens a destination for ref: loads the signature-storage configuration
// and builds a client with actions "pull,push" for writing. No request is
// made yet.
Result<std::unique_ptr<internal::private_::ImageDestination>> newImageDestination(
    const Context& ctx, const types::SystemContext* sys, std::shared_ptr<const dockerReference> ref);

// Deletes the manifest ref names (by tag: the manifest the tag points to,
// whose digest is computed from its bytes) and its lookaside signatures.
// Fails for an unknown-digest reference, when the registry does not have
// the manifest ("Unable to delete %v. Image may not exist or is not stored
// with a v2 Schema in a v2 registry") or refuses ("deleting %v: %w").
Result<> deleteImage(const Context& ctx, const types::SystemContext* sys, const dockerReference& ref);

// The commit URL of an upload: uploadURL with its query parameter "digest"
// set to d (other parameters kept), the query re-encoded with keys in byte
// order.
internal::http::URL uploadCommitURL(const internal::http::URL& uploadURL, const internal::digest::Digest& d);

// Writes simple-signing signatures as lookaside files signature-1 ... of
// manifestDigest under base (each through a temporary file renamed into
// place), then removes signature-(n+1), ... left from a longer list, up to
// the first one missing. An empty list changes nothing.
Result<> putSignaturesToLookaside(const LookasideURL& base, const internal::digest::Digest& manifestDigest,
                                  const internal::private_::SignatureList& signatures);

// Removes the lookaside signatures of manifestDigest under base from index
// `from` (counted from 0) on, one after another, until one is missing.
Result<> deleteLookasideSignatures(const LookasideURL& base, const internal::digest::Digest& manifestDigest,
                                   int from);

}  // namespace imgferry::docker
