// The read requests of the registry client: manifests, blobs (from the
// registry and from foreign-layer URLs), sigstore attachment manifests and
// the signature API extension.
#include <array>
#include <string_view>

#include "docker/body_reader.h"
#include "docker/docker_client.h"
#include "docker/docker_transport.h"
#include "docker/media_type.h"
#include "docker/registries_d.h"
#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"
#include "internal/http/status.h"

namespace imgferry::docker {

namespace {

namespace http = internal::http;
namespace log = internal::log;
namespace codec = internal::manifest::codec;
namespace mf = internal::manifest;
using internal::digest::Digest;

// Every manifest type we can read, most preferred first. The registry picks
// one it has; a registry converting on the fly needs the schema 2 type
// present, and OCI manifests are only served to clients that name their type.
constexpr std::array<std::string_view, 6> kManifestAcceptTypes = {
    mf::MediaTypeImageManifest,  mf::DockerV2Schema2MediaType, mf::DockerV2Schema1SignedMediaType,
    mf::DockerV2Schema1MediaType, mf::DockerV2ListMediaType,   mf::MediaTypeImageIndex,
};

// Between the network and a blob's consumer: the network is read on a
// thread of its own, so that receiving overlaps with digesting and writing.
constexpr size_t kBlobPrefetchCapacity = 1 << 20;
// One network read takes at most 131072 bytes, so the capacity of 1048576 has room for eight full
// reads.
constexpr size_t kBlobPrefetchReadSize = 128 * 1024;

// The signature extension's answer is a list of signatures, each at most a
// signature in size; the whole answer gets the same cap as one.
constexpr size_t kMaxExtensionSignaturesBodySize = mf::MaxSignatureBodySize;

// Both parts are joined as given, with no escaping here. A repository path of e2e/blob and a tag
// of v1 give /v2/e2e/blob/manifests/v1.
std::string manifestPath(const reference::Named& ref, std::string_view tagOrDigest) {
  return "/v2/" + reference::Path(ref) + "/manifests/" + std::string(tagOrDigest);
}

// The digest text lands in the path unchanged, which is why getBlob validates it before calling
// this.
std::string blobsPath(const reference::Named& ref, const Digest& d) {
  return "/v2/" + reference::Path(ref) + "/blobs/" + d.String();
}

// A stream read on its own thread, ended (with the transfer) when the
// stream goes away.
std::unique_ptr<internal::io::Reader> prefetching(const Context& ctx, std::unique_ptr<internal::io::Reader> body,
                                                  std::function<void()> cancel) {
  // The reader takes over both the body and the cancel function. Until this point is reached, a
  // caller that gives up has to call cancel itself, as the error paths of getBlob and
  // getExternalBlob do.
  return std::make_unique<prefetchReader>(ctx, std::move(body), kBlobPrefetchCapacity, kBlobPrefetchReadSize,
                                          std::move(cancel));
}

}  // namespace

// Add is used so that the six values pile up under one header name, in the array's order, where
// setting the header would keep just the last.
http::Header manifestAcceptHeaders() {
  http::Header headers;
  for (std::string_view t : kManifestAcceptTypes) headers.Add("Accept", std::string(t));
  return headers;
}

// The manifest is selected by tagOrDigest alone; a tag or digest inside ref plays no part in the
// request. This lets getSigstoreAttachmentManifest pass an image's own ref with a different tag.
Result<types::RawManifest> dockerClient::fetchManifest(const Context& ctx, const reference::Named& ref,
                                                        const std::string& tagOrDigest) {
  ASSIGN_OR_RETURN(http::Response res, makeRequest(ctx, "GET", manifestPath(ref, tagOrDigest), manifestAcceptHeaders(),
                                                   nullptr, sendAuth::v2Auth));
  log::Debugf("Content-Type from manifest GET is %q", res.Headers.Get("Content-Type"));
  // The registry's error is wrapped with %w, not flattened to text, because
  // getSigstoreAttachmentManifest has to recognise "manifest unknown" through this message.
  if (res.StatusCode != 200)
    return Errorf("reading manifest %s in %s: %w", tagOrDigest, ref.Name(), registryHTTPResponseToError(res));
  // The manifest is held in memory whole, so the registry must not decide how much is read.
  ASSIGN_OR_RETURN(std::string bytes, mf::ReadAtMost(*res.Body, mf::MaxManifestBodySize));
  // Callers compare MIMEType with bare media type constants, so the header is simplified first.
  // The type is what the registry declared; it is not worked out from the bytes.
  return types::RawManifest{std::move(bytes), simplifyContentType(res.Headers.Get("Content-Type"))};
}

// Tries the URLs in order and returns the first that answers 200. Each failed attempt replaces
// lastErr, so if the first URL gives 404 and the second 503, the caller is told about the 503.
Result<types::BlobStream> dockerClient::getExternalBlob(const Context& ctx, const std::vector<std::string>& urls) {
  if (urls.empty()) return Error("internal error: getExternalBlob called with no URLs", ErrorKind::Internal);
  // This runs once, ahead of the loop: if it fails, none of the URLs is tried.
  RETURN_IF_ERROR(detectProperties(ctx));
  std::optional<Error> lastErr;
  for (const auto& u : urls) {
    auto blobURL = http::URL::Parse(u);
    // A URL that does not parse or has another scheme is passed over without setting lastErr. If
    // that happens to the whole list, the result is the NotFound error at the end.
    if (!blobURL || (blobURL->Scheme != "http" && blobURL->Scheme != "https")) continue;
    // Every attempt gets a child context, so cancelling a failed one leaves ctx usable for the
    // next URL.
    auto [reqCtx, cancel] = internal::context::WithCancel(ctx);
    // Never authenticated: whoever wrote the manifest chose these URLs, and
    // credentials or tokens sent there would be theirs.
    auto res = makeRequestToResolvedURL(reqCtx, "GET", *blobURL, {}, nullptr, -1, sendAuth::noAuth);
    if (!res) {
      cancel();
      lastErr = res.error();
      continue;
    }
    if (res->StatusCode != 200) {
      Error err = Errorf("error fetching external blob from %q: %d (%s)", u, res->StatusCode,
                         http::StatusText(res->StatusCode));
      log::Debugf("%v", err);
      // The error needs just the status, so the body is dropped unread before the next URL is
      // tried.
      res->Body.reset();
      cancel();
      lastErr = err;
      continue;
    }
    const int64_t size = res->ContentLength;
    return types::BlobStream{prefetching(reqCtx, std::move(res->Body), cancel), size};
  }
  if (lastErr) return *lastErr;
  return Error("no usable external URL for the blob", ErrorKind::NotFound);
}

// Foreign-layer URLs come first and the registry is the fallback. Whichever source answers, the
// caller gets a prefetching stream that owns its transfer, along with the length the response
// announced.
Result<types::BlobStream> dockerClient::getBlob(const Context& ctx, const reference::Named& ref,
                                                const types::BlobInfo& info, types::BlobInfoCache* cache) {
  // An external failure is not reported: the registry is asked next, and if that fails too, the
  // caller sees the registry's error.
  if (!info.URLs.empty()) {
    auto external = getExternalBlob(ctx, info.URLs);
    if (external) return external;
  }
  // The digest becomes part of a URL path; it may come from anyone's
  // manifest.
  RETURN_IF_ERROR(internal::digest::Validate(info.Digest.String()));
  RETURN_IF_ERROR(detectProperties(ctx));
  // The resolved URL is kept in a variable because bodyReader needs it as well, to ask for the
  // same blob again.
  ASSIGN_OR_RETURN(http::URL url, resolveRequestURL(blobsPath(ref, info.Digest)));
  log::Debugf("Downloading %s", url.Redacted());
  // The transfer, and any reconnection, runs under a context of its own, so
  // that dropping the stream ends a read that waits for the network.
  auto [blobCtx, cancel] = internal::context::WithCancel(ctx);
  // The -1 goes with the null body; a request that sends a body, such as the PUT in the tests'
  // pushBlob, passes its length here.
  auto res = makeRequestToResolvedURL(blobCtx, "GET", url, {}, nullptr, -1, sendAuth::v2Auth);
  if (!res) {
    cancel();
    return res.error();
  }
  if (res->StatusCode != 200) {
    // The error is built from the response, whose body may still be arriving, so it has to come
    // before cancel, which ends the transfer.
    Error err = registryHTTPResponseToError(*res);
    cancel();
    return Errorf("fetching blob: %w", err);
  }
  // A location is recorded only after the registry itself has answered 200. A blob served from an
  // external URL has returned earlier and leaves no record, and a null cache turns recording off.
  if (cache != nullptr)
    cache->RecordKnownLocation(Transport(), types::BICTransportScope{reference::Domain(ref)}, info.Digest,
                               types::BICLocationReference{ref.Name()});
  const int64_t size = res->ContentLength;
  // bodyReader sits inside the prefetching reader, so its reconnections run under blobCtx too, and
  // the one cancel function stops both layers.
  auto body = std::make_unique<bodyReader>(blobCtx, *this, url, std::move(res->Body));
  return types::BlobStream{prefetching(blobCtx, std::move(body), cancel), size};
}

// Has three outcomes: a parsed manifest, an empty optional when the registry says the tag does not
// exist, and an error for everything else.
Result<std::optional<manifest::OCI1>> dockerClient::getSigstoreAttachmentManifest(const Context& ctx,
                                                                                  const reference::Named& ref,
                                                                                  const Digest& digest) {
  const std::string tag = sigstoreAttachmentTag(digest);
  // The reference is rebuilt from the bare name, which drops any tag or digest ref carries before
  // the attachment tag is added. The result serves log and error messages; the request below uses
  // ref and tag.
  ASSIGN_OR_RETURN(auto repo, reference::ParseNamed(ref.Name()));
  ASSIGN_OR_RETURN(auto sigstoreRef, reference::WithTag(std::move(repo), tag));
  log::Debugf("Looking for sigstore attachments in %s", sigstoreRef->String());
  auto fetched = fetchManifest(ctx, ref, tag);
  if (!fetched) {
    // Just this one error may count as "no attachments". If an outage or a refused login were
    // treated the same way, a signed image would look unsigned.
    if (isManifestUnknownError(fetched.error())) {
      log::Debugf("Fetching sigstore attachment manifest failed, assuming it does not exist: %v", fetched.error());
      return std::optional<manifest::OCI1>();
    }
    log::Debugf("Fetching sigstore attachment manifest failed: %v", fetched.error());
    return fetched.error();
  }
  // fetchManifest offers the registry six types, so another kind may come back under this tag. It
  // has to be turned away before the OCI parser sees it.
  if (fetched->MIMEType != mf::MediaTypeImageManifest)
    return Errorf("unexpected MIME type for sigstore attachment manifest %s: %q", sigstoreRef->String(),
                  fetched->MIMEType);
  auto parsed = manifest::OCI1FromManifest(fetched->Bytes);
  if (!parsed) return Errorf("parsing manifest %s: %w", sigstoreRef->String(), parsed.error());
  return std::optional<manifest::OCI1>(std::move(*parsed));
}

// Decodes the answer step by step. A null document and a missing or null "signatures" give an
// empty list, while a value of the wrong type is an error.
Result<std::vector<extensionSignature>> dockerClient::getExtensionsSignatureList(const Context& ctx,
                                                                                 const reference::Named& ref,
                                                                                 const Digest& digest) {
  RETURN_IF_ERROR(internal::digest::Validate(digest.String()));
  const std::string path = "/extensions/v2/" + reference::Path(ref) + "/signatures/" + digest.String();
  ASSIGN_OR_RETURN(http::Response res, makeRequest(ctx, "GET", path, {}, nullptr, sendAuth::v2Auth));
  if (res.StatusCode != 200)
    return Errorf("downloading signatures for %s in %s: %w", digest, ref.Name(), registryHTTPResponseToError(res));
  ASSIGN_OR_RETURN(std::string body, mf::ReadAtMost(*res.Body, kMaxExtensionSignaturesBodySize));
  auto doc = codec::ParseDocument(body);
  if (!doc) return Errorf("decoding signature list: %w", doc.error());
  std::vector<extensionSignature> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Errorf("decoding signature list: %w", codec::TypeError(*doc, "", "extensionSignatureList"));
  const codec::Value* list = codec::Member(*doc, "signatures");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array())
    return Errorf("decoding signature list: %w",
                  codec::TypeError(*list, "extensionSignatureList.signatures", "[]docker.extensionSignature"));
  for (const auto& entry : *list) {
    // Null entries are skipped, so [null, {...}] yields one signature, but a string or number in
    // the same place fails the call.
    if (entry.is_null()) continue;
    if (!entry.is_object())
      return Errorf("decoding signature list: %w",
                    codec::TypeError(entry, "extensionSignatureList.signatures", "docker.extensionSignature"));
    extensionSignature e;
    std::string content;
    // One bad field fails the whole list, not just its entry. "content" goes into a local string
    // because it is Base64 text, and e.Content is to hold the decoded bytes.
    RETURN_IF_ERROR(codec::Field(entry, "extensionSignature", "schemaVersion", e.Version), "decoding signature list");
    RETURN_IF_ERROR(codec::Field(entry, "extensionSignature", "name", e.Name), "decoding signature list");
    RETURN_IF_ERROR(codec::Field(entry, "extensionSignature", "type", e.Type), "decoding signature list");
    RETURN_IF_ERROR(codec::Field(entry, "extensionSignature", "content", content), "decoding signature list");
    auto bytes = codec::Base64Decode(content);
    if (!bytes) return Errorf("decoding signature list: %w", bytes.error());
    e.Content = std::move(*bytes);
    out.push_back(std::move(e));
  }
  return out;
}

// Filtering happens after the full list is decoded, so a malformed entry of a foreign type still
// fails the call. Entries with another version or type are dropped silently; an empty result can
// therefore mean no signatures or none of this kind.
Result<std::vector<std::string>> dockerClient::getExtensionsSignatures(const Context& ctx,
                                                                       const reference::Named& ref,
                                                                       const Digest& digest) {
  ASSIGN_OR_RETURN(std::vector<extensionSignature> list, getExtensionsSignatureList(ctx, ref, digest));
  std::vector<std::string> out;
  for (auto& e : list)
    if (e.Version == kExtensionSignatureSchemaVersion && e.Type == kExtensionSignatureTypeKestro)
      out.push_back(std::move(e.Content));
  return out;
}

}  // namespace imgferry::docker
