/*
 * Picks the parser for a manifest by its media type and forwards digest work to internal/manifest.
 * FromBlob normalises the type, runs the matching format's parser and hands the result back behind
 * the Manifest interface; a parse failure returns unchanged. The file digest path reads within a
 * size limit first and then hashes through Digest, so signed schema 1 files hash as their payload.
 */
#include "manifest/manifest.h"

#include "internal/manifest/jws.h"
#include "manifest/docker_schema1.h"
#include "manifest/docker_schema2.h"
#include "manifest/oci.h"

namespace imgferry::manifest {

namespace im = internal::manifest;

Result<internal::digest::Digest> Digest(std::string_view manifest) { return im::Digest(manifest); }

Result<bool> MatchesDigest(std::string_view manifest, const internal::digest::Digest& expected) {
  return im::MatchesDigest(manifest, expected);
}

Result<internal::digest::Digest> DigestOfManifestFile(const std::string& path) {
  auto file = internal::io::OpenFile(path);
  // No manifest can be used above the manifest size limit, and a path such as
  // /dev/zero must not grow memory without bound.
  Result<std::string> bytes =
      file ? im::ReadAtMost(**file, im::MaxManifestBodySize) : Result<std::string>(file.error());
  // A failed open and a failed or oversized read both arrive here, so they share one message
  // naming the path.
  if (!bytes) return Errorf("Error reading manifest from %s: %v", path, bytes.error());
  auto d = Digest(*bytes);
  if (!d) return Errorf("Error computing digest: %v", d.error());
  return *d;
}

Result<std::string> AddDummyV2S1Signature(std::string_view manifest) {
  ASSIGN_OR_RETURN(auto key, im::jws::ECPrivateKey::Generate());
  ASSIGN_OR_RETURN(im::jws::JSONSignature js, im::jws::NewJSONSignature(manifest));
  RETURN_IF_ERROR(js.Sign(*key));
  return js.PrettySignature("signatures");
}

Result<std::unique_ptr<Manifest>> FromBlob(std::string_view manifest, std::string_view mediaType) {
  // Compare the normalised type, not the caller's: an unlabelled "application/json" document, for
  // instance, becomes a schema 1 type and is parsed as such.
  std::string normalized = NormalizedMIMEType(mediaType);
  if (normalized == MediaTypeImageManifest) {
    ASSIGN_OR_RETURN(OCI1 m, OCI1FromManifest(manifest));
    return std::unique_ptr<Manifest>(std::make_unique<OCI1>(std::move(m)));
  }
  if (normalized == DockerV2Schema1MediaType || normalized == DockerV2Schema1SignedMediaType) {
    ASSIGN_OR_RETURN(Schema1 m, Schema1FromManifest(manifest));
    return std::unique_ptr<Manifest>(std::make_unique<Schema1>(std::move(m)));
  }
  if (normalized == DockerV2Schema2MediaType) {
    ASSIGN_OR_RETURN(Schema2 m, Schema2FromManifest(manifest));
    return std::unique_ptr<Manifest>(std::make_unique<Schema2>(std::move(m)));
  }
  // Lists get their own message, because they are known types that merely have no single-image
  // form.
  if (normalized == DockerV2ListMediaType || normalized == MediaTypeImageIndex)
    return Error("Treating manifest lists as individual manifests is not implemented", ErrorKind::Unsupported);
  return Errorf("Unimplemented manifest MIME type %s (normalized as %s)", mediaType, normalized)
      .WithKind(ErrorKind::Unsupported);
}

}  // namespace imgferry::manifest
