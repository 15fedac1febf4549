/*
 * Writes images to a registry: blobs, manifests and signatures, and also deletes images.
 * newImageDestination builds a client with push rights and wraps it in dockerImageDestination.
 * Blobs go first, either reused, mounted from another repository or uploaded with a POST, PATCH
 * and PUT sequence; PutManifest then stores the manifest, and PutSignaturesWithFormat attaches
 * signatures to its digest. Signatures are routed to sigstore attachments, the registry's
 * signature extension or lookaside files, depending on their format and the client's
 * configuration. Nothing is held back for Commit, since each call has already changed the registry
 * when it returns.
 */
#include "docker/docker_image_dest.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "docker/lookups.h"
#include "docker/errors.h"
#include "internal/blobinfocache/blobinfocache.h"
#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/oci_spec.h"
#include "internal/signature/signature.h"
#include "internal/streamdigest/stream_digest.h"
#include "internal/tmpdir/tmpdir.h"
#include "internal/uploadreader/upload_reader.h"
#include "manifest/manifest.h"
#include "manifest/oci.h"
#include "pkg/blobinfocache/none/none.h"

namespace imgferry::docker {

namespace {

namespace http = internal::http;
namespace io = internal::io;
namespace log = internal::log;
namespace private_ = internal::private_;
namespace bic = internal::blobinfocache;
namespace ocispec = internal::manifest::ocispec;
namespace codec = internal::manifest::codec;
namespace sig = internal::signature;
using internal::digest::Digest;
using internal::gofmt::Sprintf;

constexpr std::string_view kOctetStream = "application/octet-stream";
// The first %s takes the URL scheme and the second the redacted URL; writablePath fills them in
// that order.
constexpr std::string_view kLookasideUnsupportedWrite =
    "Writing directly to a %s lookaside %s is not supported. Configure a lookaside-staging: location";
constexpr std::string_view kNoSignatureStorage =
    "Internal error: X-Registry-Supports-Signatures extension not supported, and lookaside should not be empty "
    "configuration";

// A response as the debug log shows it.
std::string describeResponse(const http::Response& res) {
  std::string s = res.Proto + " " + res.Status;
  for (const auto& [name, value] : res.Headers.Entries()) s += "\n" + name + ": " + value;
  return s;
}

// Counts the bytes read through it. A stream that ends before the size it
// was announced with fails instead: the registry would otherwise wait for
// the missing bytes for as long as it keeps the connection.
class countingReader final : public io::Reader {
 public:
  // The source is held by reference and must outlive this reader. An expected size of -1 means
  // unknown, which turns off both the limit on reads and the check for an early end.
  countingReader(io::Reader& src, int64_t expected) : src_(src), expected_(expected) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    // Never more than announced, so that the request's body is exactly what
    // its Content-Length says; what is left shows up after it.
    if (expected_ != -1 && count_ < expected_ && static_cast<int64_t>(buf.size()) > expected_ - count_)
      buf = buf.first(static_cast<size_t>(expected_ - count_));
    // Once count_ has reached expected_, the buffer is no longer shortened, so a further read goes
    // through to the source. PutBlobWithOptions relies on this to detect surplus bytes.
    ASSIGN_OR_RETURN(size_t n, src_.Read(buf));
    count_ += static_cast<int64_t>(n);
    // Zero bytes into a non-empty buffer means the end of the stream; an empty buffer gives zero
    // without meaning that, so it is excluded. With 100 bytes announced and 60 delivered, the next
    // read returns 0 and fails here with "ended after 60 bytes, expected 100".
    if (n == 0 && !buf.empty() && expected_ != -1 && count_ < expected_)
      return Errorf("the blob ended after %d bytes, expected %d", count_, expected_).WithKind(ErrorKind::SizeMismatch);
    return n;
  }
  // When the size was not known beforehand, this count is the only source for the size reported
  // after an upload.
  int64_t Count() const { return count_; }

 private:
  io::Reader& src_;
  int64_t expected_;
  int64_t count_ = 0;
};

// "Content-Length" of a response as a size; -1 when absent or invalid.
int64_t contentLength(const http::Response& res) {
  const std::string v = res.Headers.Get("Content-Length");
  // Eighteen digits give at most 999999999999999999, which fits in an int64_t, so the loop below
  // needs no overflow check. Longer values are treated as invalid.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    // Signs and spaces are rejected too, so "+5" or "5 " gives -1 and not 5.
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The upload location of an answer, resolved against the URL that gave it.
Result<http::URL> uploadLocation(const http::Response& res) {
  const std::string loc = res.Headers.Get("Location");
  if (loc.empty()) return Error("missing Location header in response", ErrorKind::Registry);
  // The header may hold a relative reference. Resolving against the URL of the answer, and not the
  // one first asked for, keeps it right after a redirect.
  return res.Url.Resolve(loc);
}

// Returns 32 lowercase hex characters for 16 random bytes, high half first: the byte 0xa7 becomes
// "a7". A failure of the generator is reported and no weaker source is tried.
Result<std::string> randomHex16() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1)
    return Errorf("generating random signature len %d: %w", static_cast<int>(sizeof(b)),
                  Error("the random number generator failed", ErrorKind::IO));
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// ---- lookaside files ----

// The local path of a "file" lookaside URL, or the error for schemes that
// cannot be written.
Result<std::string> writablePath(const LookasideURL& url, std::string_view otherSchemeMessage) {
  // The caller's message is used only for schemes other than file, http and https, and must hold
  // exactly one %s, for the redacted URL. HTTP lookasides can be read from but not written to, so
  // they get their own message that points to the staging setting.
  if (url.Scheme() == "file") return url.Path();
  if (url.Scheme() == "http" || url.Scheme() == "https")
    return Error(Sprintf(kLookasideUnsupportedWrite, url.Scheme(), url.Redacted()), ErrorKind::Unsupported);
  return Error(Sprintf(otherSchemeMessage, url.Redacted()), ErrorKind::Unsupported);
}

// Missing parent directories are created first, because the first signature of an image usually
// has no directory yet. The path is checked before anything touches the disk, so an unsupported
// scheme leaves no trace.
Result<> putOneLookasideSignature(const LookasideURL& url, const sig::Signature& s) {
  ASSIGN_OR_RETURN(std::string path, writablePath(url, "Unsupported scheme when writing signature to %s"));
  log::Debugf("Writing to %s", path);
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return internal::errors::PosixError("mkdir " + dir.string(), ec.value());
  ASSIGN_OR_RETURN(std::string blob, sig::Blob(s));
  // The mode is octal: the owner may write, everybody may read.
  return internal::tmpdir::ReplaceFile(path, blob, 0644);
}

// Removes one lookaside signature; false when it was missing.
Result<bool> deleteOneLookasideSignature(const LookasideURL& url) {
  ASSIGN_OR_RETURN(std::string path, writablePath(url, "Unsupported scheme when deleting signature from %s"));
  log::Debugf("Deleting %s", path);
  // A file that is already gone is a normal result and not an error: deleteLookasideSignatures
  // uses the false value as its stop signal. Other errno values, such as a lack of permission, are
  // returned as errors.
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return internal::errors::PosixError("remove " + path, errno);
}

// ---- the destination ----

class dockerImageDestination final : public internal::imagedestination::impl::PropertyMethods,
                                     public internal::imagedestination::impl::Compat,
                                     public internal::imagedestination::stubs::NoPutBlobPartial {
 public:
  // The destination takes sole ownership of the client and shares the reference.
  // HasThreadSafePutBlob tells callers that blobs may be written in parallel, so
  // PutBlobWithOptions must keep its upload state in local variables; a new member written there
  // would break that promise.
  dockerImageDestination(std::shared_ptr<const dockerReference> ref, std::unique_ptr<dockerClient> c,
                         bool offerSchema1)
      : PropertyMethods({.SupportedManifestMIMETypes = supportedTypes(offerSchema1),
                         .DesiredLayerCompression = types::CompressLayer,
                         .AcceptsForeignLayerURLs = true,
                         .MustMatchRuntimeOS = false,
                         .IgnoresEmbeddedDockerReference = false,
                         .HasThreadSafePutBlob = true}),
        NoPutBlobPartial("docker"),
        ref_(std::move(ref)),
        c_(std::move(c)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }

  Result<> Close() override {
    c_->Close();
    return Ok();
  }

  // The extension flag is read only after detectProperties has succeeded. Either the extension or
  // a configured lookaside is enough; the error is returned when both are absent. Sigstore
  // attachments are not considered here.
  Result<> SupportsSignatures(const Context& ctx) override {
    RETURN_IF_ERROR(c_->detectProperties(ctx));
    if (!c_->supportsSignatures() && !c_->signatureBase)
      return Error(std::string(kNoSignatureStorage), ErrorKind::Unsupported);
    return Ok();
  }

  // There is nothing left to finalize: blobs, manifests and signatures are sent to their storage
  // as they are put. An interrupted copy can therefore leave blobs in the registry without a
  // manifest.
  Result<> Commit(const Context&, types::UnparsedImage&) override { return Ok(); }

  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions& options) override;
  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context& ctx, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override;
  Result<> PutManifest(const Context& ctx, std::string_view manifest,
                       const std::optional<Digest>& instanceDigest) override;
  Result<> PutSignaturesWithFormat(const Context& ctx, const private_::SignatureList& signatures,
                                   const std::optional<Digest>& instanceDigest) override;

 private:
  // The schema1 types are offered only on request, and they are appended after the OCI and schema2
  // types.
  static std::vector<std::string> supportedTypes(bool offerSchema1) {
    std::vector<std::string> t = {
        "application/vnd.oci.image.manifest.v1+json",
        "application/vnd.docker.distribution.manifest.v2+json",
        "application/vnd.oci.image.index.v1+json",
        "application/vnd.docker.distribution.manifest.list.v2+json",
    };
    if (offerSchema1) {
      t.push_back("application/vnd.docker.distribution.manifest.v1+prettyjws");
      t.push_back("application/vnd.docker.distribution.manifest.v1+json");
    }
    return t;
  }

  const reference::Named& named() const { return *ref_->ref(); }
  std::string repoPath() const { return reference::Path(named()); }
  std::string repoName() const { return named().Name(); }
  std::string domain() const { return reference::Domain(named()); }
  // The cache scope is the registry's domain and not the repository, so a blob recorded for one
  // repository can be proposed for another one on the same registry, where it can be mounted.
  types::BICTransportScope scope() const { return {domain()}; }

  // A request to a path of the registry, with a body of known length.
  Result<http::Response> request(const Context& ctx, std::string_view method, std::string_view path,
                                 const http::Header& headers, io::Reader* body, int64_t length,
                                 const std::optional<authScope>& extraScope = {}) {
    // Detection has to come before the URL is resolved. Upload locations handed out by the
    // registry are already full URLs, so those requests skip this helper and go straight to
    // makeRequestToResolvedURL.
    RETURN_IF_ERROR(c_->detectProperties(ctx));
    ASSIGN_OR_RETURN(http::URL url, c_->resolveRequestURL(path));
    return c_->makeRequestToResolvedURL(ctx, method, url, headers, body, length, sendAuth::v2Auth, extraScope);
  }

  struct existence {
    bool exists = false;
    // A blob can exist with a size of -1, when the registry sent no usable Content-Length. Test
    // exists, not size, to learn whether it is there.
    int64_t size = -1;
  };
  Result<existence> blobExists(const Context& ctx, const reference::Named& repo, const Digest& d,
                               const std::optional<authScope>& extraScope);
  Result<std::optional<private_::ReusedBlob>> tryReusingExactBlob(const Context& ctx, const types::BlobInfo& info,
                                                                  bic::BlobInfoCache2& cache);
  Result<> mountBlob(const Context& ctx, const reference::Named& from, const Digest& d,
                     const std::optional<authScope>& extraScope);
  Result<> uploadManifest(const Context& ctx, std::string_view manifest, const std::string& tagOrDigest);
  Result<> putSignaturesToAPIExtension(const Context& ctx, const private_::SignatureList& signatures,
                                       const Digest& manifestDigest);
  Result<> putSignaturesToSigstoreAttachments(const Context& ctx, const private_::SignatureList& signatures,
                                              const Digest& manifestDigest);
  Result<ocispec::Descriptor> putBlobBytesAsOCI(const Context& ctx, std::string_view bytes, std::string mediaType,
                                                bool isConfig);
  Result<std::string> fetchBlobBytes(const Context& ctx, const Digest& d);

  std::shared_ptr<const dockerReference> ref_;
  std::unique_ptr<dockerClient> c_;
  // Written by PutManifest for the top-level manifest; read by
  // PutSignaturesWithFormat on the same thread.
  Digest manifestDigest_;
};

// Checks at compile time that every pure virtual of the base classes has an implementation, so a
// change in those interfaces is reported here rather than at the construction below.
static_assert(!std::is_abstract_v<dockerImageDestination>);

// Asks with a HEAD request, so no blob content is transferred. Only 404 means absent; a refusal or
// a server error is returned as an error, because it says nothing about the blob. The extra scope
// is needed when repo is not the destination repository.
Result<dockerImageDestination::existence> dockerImageDestination::blobExists(
    const Context& ctx, const reference::Named& repo, const Digest& d, const std::optional<authScope>& extraScope) {
  const std::string path = "/v2/" + reference::Path(repo) + "/blobs/" + d.String();
  log::Debugf("Checking %s", path);
  ASSIGN_OR_RETURN(http::Response res, request(ctx, "HEAD", path, {}, nullptr, -1, extraScope));
  switch (res.StatusCode) {
    case 200: {
      const int64_t size = contentLength(res);
      log::Debugf("... already exists");
      return existence{true, size};
    }
    case 401:
      log::Debugf("... not authorized");
      return Errorf("checking whether a blob %s exists in %s: %w", d.String(), repo.Name(),
                    registryHTTPResponseToError(res));
    case 404:
      log::Debugf("... not present");
      return existence{};
    default:
      return Errorf("checking whether a blob %s exists in %s: %w", d.String(), repo.Name(),
                    registryHTTPResponseToError(res));
  }
}

// Looks for the digest in the destination repository only. A hit is also written to the cache, so
// that later copies can find the blob as a candidate. A request that fails is passed on as an
// error and is not taken as "not found".
Result<std::optional<private_::ReusedBlob>> dockerImageDestination::tryReusingExactBlob(const Context& ctx,
                                                                                        const types::BlobInfo& info,
                                                                                        bic::BlobInfoCache2& cache) {
  ASSIGN_OR_RETURN(existence e, blobExists(ctx, named(), info.Digest, std::nullopt));
  if (!e.exists) return std::optional<private_::ReusedBlob>();
  cache.RecordKnownLocation(Transport(), scope(), info.Digest, {repoName()});
  return std::optional<private_::ReusedBlob>(private_::ReusedBlob{.Digest = info.Digest, .Size = e.size});
}

// Uploads one blob unless the repository already has it. The steps are: learn the digest if
// configured, check for reuse, open an upload with POST, send all bytes with one PATCH, and commit
// with a PUT that names the digest. The registry keeps the blob only after the last step.
Result<private_::UploadedBlob> dockerImageDestination::PutBlobWithOptions(const Context& ctx, io::Reader& stream,
                                                                          const types::BlobInfo& inputInfoIn,
                                                                          const private_::PutBlobOptions& options) {
  // A working copy, because ComputeBlobInfo gets a pointer to it and the caller's value is const.
  types::BlobInfo inputInfo = inputInfoIn;
  io::Reader* input = &stream;
  // Declared outside the branch because input may point into its stream, which must stay alive
  // until the upload ends.
  std::optional<internal::streamdigest::SpooledBlob> spooled;
  // Without a digest the reuse check below cannot run. Computing it first means reading the stream
  // to the end before anything is sent, so it is done only when the configuration asks for it.
  if (inputInfo.Digest.empty() && c_->sys() != nullptr && c_->sys()->DockerRegistryPushPrecomputeDigests) {
    log::Debugf("Precomputing digest layer for %s", repoPath());
    ASSIGN_OR_RETURN(spooled, internal::streamdigest::ComputeBlobInfo(ctx, c_->sys(), stream, &inputInfo));
    input = spooled->Stream.get();
  }

  if (!inputInfo.Digest.empty()) {
    ASSIGN_OR_RETURN(std::optional<private_::ReusedBlob> reused, tryReusingExactBlob(ctx, inputInfo, *options.Cache));
    // The stream is left unread in this case unless it was spooled above, so callers cannot count
    // on it having been consumed.
    if (reused) return private_::UploadedBlob{reused->Digest, reused->Size};
  }

  const std::string uploadPath = "/v2/" + repoPath() + "/blobs/uploads/";
  log::Debugf("Uploading %s", uploadPath);
  ASSIGN_OR_RETURN(http::Response started, request(ctx, "POST", uploadPath, {}, nullptr, -1));
  if (started.StatusCode != 202) {
    log::Debugf("Error initiating layer upload, response %#v", describeResponse(started));
    return Errorf("initiating layer upload to %s in %s: %w", uploadPath, c_->registry(),
                  registryHTTPResponseToError(started));
  }
  // This variable is overwritten with each answer, because the registry may hand out a new
  // location after every step. The commit must use the latest one, which can carry upload state in
  // its query.
  auto location = uploadLocation(started);
  if (!location) return Errorf("determining upload URL: %w", location.error());
  // The answer's body is not needed any more; it is released before the next request starts.
  started.Body.reset();

  // When the digest is already known the stream needs no digester, and digesting.Known holds the
  // value; otherwise the bytes are hashed as they pass through. The counter sits on top, so it
  // sees exactly what the client reads.
  auto digesting = internal::streamdigest::DigestIfCanonicalUnknown(*input, inputInfo);
  countingReader counted(*digesting.Reader, inputInfo.Size);
  {
    // The inner scope ends the upload reader's life before counted is read directly below. The two
    // must not read from the same stream at once.
    internal::uploadreader::UploadReader body(counted);
    http::Header headers;
    headers.Set("Content-Type", std::string(kOctetStream));
    // The whole blob travels in this single request. Its length is inputInfo.Size, which is -1 if
    // the size is unknown.
    auto res = c_->makeRequestToResolvedURL(ctx, "PATCH", *location, headers, &body, inputInfo.Size,
                                            sendAuth::v2Auth);
    // Whatever the client still holds of the body must not reach the
    // caller's stream once this call has returned.
    body.Terminate(Error("Reading data from an already terminated upload", ErrorKind::Internal));
    if (!res) {
      log::Debugf("Error uploading layer chunked %v", res.error());
      return res.error();
    }
    // The range up to 399 is accepted, not just 202, so the Location check that follows is what
    // decides whether the upload can go on.
    if (res->StatusCode < 200 || res->StatusCode > 399)
      return Errorf("uploading layer chunked: %w", registryHTTPResponseToError(*res));
    location = uploadLocation(*res);
    if (!location) return Errorf("determining upload URL: %w", location.error());
  }
  // With a known size the client stops reading at that size. Reading on to
  // the end of the stream lets the stages before this one see it end (the
  // copy engine verifies the source digest there) and catches a stream
  // longer than it was said to be.
  if (inputInfo.Size != -1) {
    // One byte of room is enough to tell the end of the stream from surplus data. For a stream
    // announced as 10 bytes that holds 12, the PATCH sends 10, this read returns 1, and the upload
    // fails before it is committed.
    std::byte probe[1];
    ASSIGN_OR_RETURN(size_t extra, counted.Read(probe));
    if (extra != 0)
      return Errorf("uploading layer: the stream holds more than the expected %d bytes", inputInfo.Size)
          .WithKind(ErrorKind::SizeMismatch);
  }
  // Finish must come after the last byte has been read, so this line cannot move above the upload
  // or the probe. A digest known beforehand is used as it is, and it is then up to the registry to
  // compare it with the content.
  const Digest blobDigest = digesting.Known.empty() ? digesting.Digester->Finish() : digesting.Known;

  const http::URL commitURL = uploadCommitURL(*location, blobDigest);
  http::Header headers;
  headers.Set("Content-Type", std::string(kOctetStream));
  // This request has no body: the bytes are already there, and it only closes the upload under the
  // given digest. Anything but 201 means the blob was not created.
  ASSIGN_OR_RETURN(http::Response res, c_->makeRequestToResolvedURL(ctx, "PUT", commitURL, headers, nullptr, -1,
                                                                    sendAuth::v2Auth));
  if (res.StatusCode != 201) {
    log::Debugf("Error uploading layer, response %#v", describeResponse(res));
    return Errorf("uploading layer to %s: %w", commitURL.Redacted(), registryHTTPResponseToError(res));
  }
  log::Debugf("Upload of layer %s complete", blobDigest.String());
  // Recorded only after the commit succeeded, otherwise the cache would propose a blob the
  // repository does not hold.
  options.Cache->RecordKnownLocation(Transport(), scope(), blobDigest, {repoName()});
  return private_::UploadedBlob{blobDigest, counted.Count()};
}

// Asks the registry to make a blob of another repository available in this one without sending its
// bytes. Success is 201 alone; the other outcomes are errors, which TryReusingBlobWithOptions logs
// before it moves on to the next candidate.
Result<> dockerImageDestination::mountBlob(const Context& ctx, const reference::Named& from, const Digest& d,
                                           const std::optional<authScope>& extraScope) {
  // For a blob of repository "base" the query holds from=base and mount with the full digest,
  // while the path names the destination repository. EncodeQuery escapes characters such as "/"
  // and ":".
  const std::string path = "/v2/" + repoPath() + "/blobs/uploads/?" +
                           http::EncodeQuery({{"from", reference::Path(from)}, {"mount", d.String()}});
  log::Debugf("Trying to mount %s", path);
  ASSIGN_OR_RETURN(http::Response res, request(ctx, "POST", path, {}, nullptr, -1, extraScope));
  if (res.StatusCode == 201) {
    log::Debugf("... mount OK");
    return Ok();
  }
  if (res.StatusCode == 202) {
    // The registry did not find the blob there (or does not mount) and
    // opened an ordinary upload; nobody will use it, so close it again.
    auto location = uploadLocation(res);
    if (!location) return Errorf("determining upload URL after a mount attempt: %w", location.error());
    res.Body.reset();
    log::Debugf("... started an upload instead of mounting, trying to cancel at %s", location->Redacted());
    auto cancelled = c_->makeRequestToResolvedURL(ctx, "DELETE", *location, {}, nullptr, -1, sendAuth::v2Auth,
                                                  extraScope);
    // Cancelling is a courtesy to the registry, so its failure is only logged. The result for the
    // caller is the same either way: the blob was not mounted.
    if (!cancelled) {
      log::Debugf("Error trying to cancel an inadvertent upload: %s", cancelled.error());
    } else if (cancelled->StatusCode != 204) {
      log::Debugf("Error trying to cancel an inadvertent upload, status %s", cancelled->Status);
    }
    return Errorf("Mounting %s from %s to %s started an upload instead", d.String(), from.Name(), repoName());
  }
  log::Debugf("Error mounting, response %#v", describeResponse(res));
  return Errorf("mounting %s from %s to %s: %w", d.String(), from.Name(), repoName(),
                registryHTTPResponseToError(res));
}

// A null pointer stands for no algorithm and is logged as "nil".
std::string algorithmName(const pkg::compression::types::Algorithm* a) { return a ? std::string(a->Name()) : "nil"; }

// First tries the exact digest in the destination repository, then the candidates the cache knows
// for it, in the cache's order, and takes the first that can be used. A failing candidate is
// logged and skipped, since the caller can still upload the blob; only an error in the exact check
// ends the search. An empty optional means nothing could be reused.
Result<std::optional<private_::ReusedBlob>> dockerImageDestination::TryReusingBlobWithOptions(
    const Context& ctx, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) {
  if (info.Digest.empty()) return Error("Can not check for a blob with unknown digest", ErrorKind::InvalidArgument);
  bic::BlobInfoCache2& cache = *options.Cache;

  // A blob with the right digest is still no use if the caller demands another compression. With
  // gzip original and zstd required, this check is skipped and only the candidates are tried.
  if (internal::imagedestination::impl::BlobMatchesRequiredCompression(options, options.OriginalCompression)) {
    ASSIGN_OR_RETURN(std::optional<private_::ReusedBlob> exact, tryReusingExactBlob(ctx, info, cache));
    if (exact) return exact;
  } else {
    log::Debugf("Ignoring exact blob match case due to compression mismatch ( %s vs %s )",
                algorithmName(options.RequiredCompression), algorithmName(options.OriginalCompression));
  }

  // CanSubstitute lets the cache propose blobs with other digests, such as a differently
  // compressed form of the same layer. The result may therefore carry a digest other than
  // info.Digest, and the caller must use the returned one.
  const auto candidates = cache.CandidateLocations2(Transport(), scope(), info.Digest, options.CanSubstitute);
  for (const auto& candidate : candidates) {
    auto op = bic::OperationAndAlgorithmForCompressor(candidate.CompressorName);
    if (!op) {
      log::Debugf("OperationAndAlgorithmForCompressor Failed: %v", op.error());
      continue;
    }
    std::shared_ptr<const reference::Named> candidateRepo;
    // candidateRepo stays null for an unknown location until the destination repository is filled
    // in further down. Code between here and that point must test UnknownLocation before it
    // dereferences the pointer.
    if (!candidate.UnknownLocation) {
      auto parsed = reference::ParseNormalizedNamed(candidate.Location.Opaque);
      if (!parsed) {
        log::Debugf("Error parsing BlobInfoCache location reference: %s", parsed.error());
        continue;
      }
      candidateRepo = std::move(*parsed);
    }
    // Tested before any request is made, so an unsuitable candidate costs no network traffic.
    if (!internal::imagedestination::impl::BlobMatchesRequiredCompression(options, op->Algorithm)) {
      if (!candidate.UnknownLocation) {
        log::Debugf("Ignoring candidate blob %s as reuse candidate due to compression mismatch ( %s vs %s ) in %s",
                    candidate.Digest.String(), algorithmName(options.RequiredCompression),
                    algorithmName(op->Algorithm), candidateRepo->Name());
      } else {
        log::Debugf(
            "Ignoring candidate blob %s as reuse candidate due to compression mismatch ( %s vs %s ) with no location "
            "match, checking current repo",
            candidate.Digest.String(), algorithmName(options.RequiredCompression), algorithmName(op->Algorithm));
      }
      continue;
    }
    const bool uncompressed = candidate.CompressorName == bic::Uncompressed;
    if (!candidate.UnknownLocation) {
      if (uncompressed) {
        log::Debugf("Trying to reuse blob with cached digest %s in destination repo %s", candidate.Digest.String(),
                    candidateRepo->Name());
      } else {
        log::Debugf("Trying to reuse blob with cached digest %s compressed with %s in destination repo %s",
                    candidate.Digest.String(), candidate.CompressorName, candidateRepo->Name());
      }
      // A mount names only a repository path and no host, so a repository of another registry
      // would be looked up on this one under the same path.
      if (reference::Domain(*candidateRepo) != domain()) {
        // Only repositories of this registry can lend a blob.
        log::Debugf("... Internal error: domain %s does not match destination %s", reference::Domain(*candidateRepo),
                    domain());
        continue;
      }
    } else {
      if (uncompressed) {
        log::Debugf(
            "Trying to reuse blob with cached digest %s in destination repo with no location match, checking current "
            "repo",
            candidate.Digest.String());
      } else {
        log::Debugf(
            "Trying to reuse blob with cached digest %s compressed with %s with no location match, checking current "
            "repo",
            candidate.Digest.String(), candidate.CompressorName);
      }
      // The cache knows the blob but not where it is, so the destination repository is the one
      // place worth asking.
      candidateRepo = ref_->ref();
    }
    const bool inTarget = candidateRepo->Name() == repoName();
    // Both conditions are needed. A different digest in the destination repository has not been
    // tried yet, and the same digest in another repository can still be mounted.
    if (inTarget && candidate.Digest == info.Digest) {
      log::Debugf("... Already tried the primary destination");
      continue;
    }

    // The token for the destination does not cover the candidate's repository. Pull rights on it
    // are requested for the check and for the mount, which has to read from there.
    const authScope extraScope{"repository", reference::Path(*candidateRepo), "pull"};
    auto e = blobExists(ctx, *candidateRepo, candidate.Digest, extraScope);
    if (!e) {
      log::Debugf("... Failed: %v", e.error());
      continue;
    }
    if (!e->exists) continue;
    // A blob already in the destination repository needs no mount. For other repositories, its
    // existence there is not enough: the manifest can refer to it only once it has been mounted.
    if (!inTarget) {
      if (auto mounted = mountBlob(ctx, *candidateRepo, candidate.Digest, extraScope); !mounted) {
        log::Debugf("... Mount failed: %v", mounted.error());
        continue;
      }
    }
    // The location recorded is the destination repository, not the one the blob was mounted from,
    // so a later copy to the same place finds it directly.
    cache.RecordKnownLocation(Transport(), scope(), candidate.Digest, {repoName()});
    // The operation and algorithm describe the candidate, which may differ from the blob asked
    // for; the caller needs them to write a matching manifest.
    return std::optional<private_::ReusedBlob>(private_::ReusedBlob{.Digest = candidate.Digest,
                                                                    .Size = e->size,
                                                                    .CompressionOperation = op->Operation,
                                                                    .CompressionAlgorithm = op->Algorithm});
  }
  return std::optional<private_::ReusedBlob>();
}

// Chooses the name to store the manifest under: the instance's digest for an image within a list,
// the manifest's own digest for a reference without a tag or digest, and otherwise the tag or
// digest of the reference. Passing an instance digest leaves manifestDigest_ as it was, so the
// top-level value survives writes of instances.
Result<> dockerImageDestination::PutManifest(const Context& ctx, std::string_view manifest,
                                             const std::optional<Digest>& instanceDigest) {
  std::string tagOrDigest;
  if (instanceDigest) {
    // Checked first: an instance stored under a digest other than its own
    // would be unreachable through the list that names it.
    auto matches = internal::manifest::MatchesDigest(manifest, *instanceDigest);
    if (!matches) return Errorf("digesting manifest in PutManifest: %w", matches.error());
    if (!*matches) {
      auto actual = internal::manifest::Digest(manifest);
      // A second digest is computed just for the message. If that fails too, the mismatch is still
      // reported under the same error kind, with the reason in place of the actual digest.
      if (!actual)
        return Errorf("Attempted to PutManifest using an explicitly specified digest (%q) that didn't match the "
                      "manifest's digest: %w",
                      instanceDigest->String(), actual.error())
            .WithKind(ErrorKind::DigestMismatch);
      return Errorf("Attempted to PutManifest using an explicitly specified digest (%q) that didn't match the "
                    "manifest's digest (%q)",
                    instanceDigest->String(), actual->String())
          .WithKind(ErrorKind::DigestMismatch);
    }
    tagOrDigest = instanceDigest->String();
  } else if (ref_->isUnknownDigest()) {
    ASSIGN_OR_RETURN(Digest d, internal::manifest::Digest(manifest));
    tagOrDigest = d.String();
  } else {
    ASSIGN_OR_RETURN(Digest d, internal::manifest::Digest(manifest));
    // Signatures are attached to a digest even when the manifest is pushed under a tag, so the
    // value is kept here. Calling PutSignaturesWithFormat without an instance digest works only
    // after this.
    manifestDigest_ = d;
    ASSIGN_OR_RETURN(tagOrDigest, ref_->tagOrDigest());
  }
  return uploadManifest(ctx, manifest, tagOrDigest);
}

// Also used for sigstore attachment manifests, so it must not touch manifestDigest_, which belongs
// to the image itself.
Result<> dockerImageDestination::uploadManifest(const Context& ctx, std::string_view manifest,
                                                const std::string& tagOrDigest) {
  const std::string path = "/v2/" + repoPath() + "/manifests/" + tagOrDigest;
  http::Header headers;
  // The type is derived from the content. If no type can be determined, the header is left out
  // instead of being sent empty.
  if (std::string mime = internal::manifest::GuessMIMEType(manifest); !mime.empty())
    headers.Set("Content-Type", std::move(mime));
  io::StringReader body{std::string(manifest)};
  ASSIGN_OR_RETURN(http::Response res, request(ctx, "PUT", path, headers, &body,
                                               static_cast<int64_t>(manifest.size())));
  if (res.StatusCode < 200 || res.StatusCode > 399) {
    Error err = registryHTTPResponseToError(res);
    Error wrapped = Errorf("uploading manifest %s to %s: %w", tagOrDigest, repoName(), err);
    // This error type tells callers that the registry refused the manifest's format, so they can
    // try again with another one. Other failures keep the plain wrapped error.
    if (isManifestInvalidError(err)) return types::ManifestTypeRejectedError(wrapped);
    return wrapped;
  }
  // A registry answers with the digest it stored the manifest under; a
  // server without it may be something else entirely, which a user
  // debugging a failed pull will want to know.
  if (!res.Headers.Has("Docker-Content-Digest"))
    log::Debugf("Manifest upload response didn’t contain a Docker-Content-Digest header, it might not be a "
                "container registry");
  return Ok();
}

// Sorts signatures by format and sends each group to its storage. Sigstore signatures go first; if
// they fail, the others are not attempted. With two sigstore signatures and one of another format,
// the first two become attachments and the third goes to the extension, or to the lookaside if
// there is no extension.
Result<> dockerImageDestination::PutSignaturesWithFormat(const Context& ctx,
                                                         const private_::SignatureList& signatures,
                                                         const std::optional<Digest>& instanceDigest) {
  // This return comes before the digest is looked for, so an empty list succeeds even when no
  // manifest has been put.
  if (signatures.empty()) return Ok();
  Digest d;
  if (instanceDigest) {
    d = *instanceDigest;
  } else if (!manifestDigest_.empty()) {
    d = manifestDigest_;
  } else {
    return Error("Unknown manifest digest, can't add signatures", ErrorKind::InvalidArgument);
  }
  private_::SignatureList sigstoreSignatures, otherSignatures;
  for (const auto& s : signatures) {
    if (dynamic_cast<const sig::Sigstore*>(s.get()) != nullptr) {
      sigstoreSignatures.push_back(s);
    } else {
      otherSignatures.push_back(s);
    }
  }
  if (!sigstoreSignatures.empty()) RETURN_IF_ERROR(putSignaturesToSigstoreAttachments(ctx, sigstoreSignatures, d));
  if (!otherSignatures.empty()) {
    // The extension takes precedence: a configured lookaside is written only when the registry
    // does not support signatures itself.
    RETURN_IF_ERROR(c_->detectProperties(ctx));
    if (c_->supportsSignatures()) return putSignaturesToAPIExtension(ctx, otherSignatures, d);
    if (!c_->signatureBase) return Error(std::string(kNoSignatureStorage), ErrorKind::Unsupported);
    return putSignaturesToLookaside(*c_->signatureBase, d, otherSignatures);
  }
  return Ok();
}

// Adds the signatures the registry does not yet have, one PUT for each. Existing entries are left
// alone. An unsupported format or a failed request stops the loop, and the signatures sent before
// it remain.
Result<> dockerImageDestination::putSignaturesToAPIExtension(const Context& ctx,
                                                             const private_::SignatureList& signatures,
                                                             const Digest& manifestDigest) {
  const std::string path = "/extensions/v2/" + repoPath() + "/signatures/" + manifestDigest.String();
  ASSIGN_OR_RETURN(std::vector<extensionSignature> existing,
                   c_->getExtensionsSignatureList(ctx, named(), manifestDigest));
  // Holds the names in use, including those chosen below, so that a new signature cannot take the
  // name of another.
  std::set<std::string> names;
  for (const auto& e : existing) names.insert(e.Name);

  for (const auto& s : signatures) {
    const auto* simple = dynamic_cast<const sig::SimpleSigning*>(s.get());
    if (simple == nullptr) return sig::UnsupportedFormatError(*s);
    const std::string content = simple->UntrustedSignature();
    bool present = false;
    // A signature counts as present only if version, type and content all agree. Its name is not
    // compared, because it contains a random part and would differ for equal content.
    for (const auto& e : existing)
      if (e.Version == kExtensionSignatureSchemaVersion && e.Type == kExtensionSignatureTypeKestro &&
          e.Content == content)
        present = true;
    if (present) continue;

    std::string name;
    // The name is the digest, "@" and 32 hex characters. A repeat is very unlikely with 128 random
    // bits, but the loop draws again if it happens.
    do {
      ASSIGN_OR_RETURN(std::string random, randomHex16());
      name = manifestDigest.String() + "@" + random;
    } while (names.count(name) != 0);
    names.insert(name);

    internal::json::Value j = internal::json::Value::object();
    j["schemaVersion"] = kExtensionSignatureSchemaVersion;
    j["name"] = name;
    j["type"] = kExtensionSignatureTypeKestro;
    j["content"] = codec::Base64Encode(content);
    const std::string body = internal::json::Marshal(j);
    io::StringReader reader{body};
    http::Header headers;
    headers.Set("Content-Type", "application/json");
    ASSIGN_OR_RETURN(http::Response res,
                     request(ctx, "PUT", path, headers, &reader, static_cast<int64_t>(body.size())));
    if (res.StatusCode != 201) {
      log::Debugf("Error uploading signature, status %d, %#v", res.StatusCode, describeResponse(res));
      return Errorf("uploading signature to %s in %s: %w", path, c_->registry(), registryHTTPResponseToError(res));
    }
  }
  return Ok();
}

// Reads a whole blob into memory, which suits small ones such as an attachment config. ReadAtMost
// limits the size, so a huge or endless answer ends in an error and not in exhausted memory.
Result<std::string> dockerImageDestination::fetchBlobBytes(const Context& ctx, const Digest& d) {
  ASSIGN_OR_RETURN(types::BlobStream blob, c_->getBlob(ctx, named(), types::BlobInfo{.Digest = d}, nullptr));
  auto bytes = internal::manifest::ReadAtMost(*blob.Stream, internal::manifest::MaxManifestBodySize);
  if (!bytes) return Errorf("reading blob %s in %s: %w", d.String(), repoName(), bytes.error());
  // The registry is trusted with storage, not with content.
  if (const Digest actual = Digest::FromBytes(*bytes); actual != d)
    return Errorf("blob %s has digest %s", d.String(), actual.String()).WithKind(ErrorKind::DigestMismatch);
  return std::move(*bytes);
}

// Stores bytes held in memory as a blob and returns the descriptor that a manifest needs to refer
// to it. Digest and size are known beforehand, so PutBlobWithOptions can skip the upload if the
// repository already has the same bytes.
Result<ocispec::Descriptor> dockerImageDestination::putBlobBytesAsOCI(const Context& ctx, std::string_view bytes,
                                                                      std::string mediaType, bool isConfig) {
  const Digest d = Digest::FromBytes(bytes);
  io::StringReader reader{std::string(bytes)};
  // PutBlobWithOptions dereferences the cache without a null test, so one must be passed; this one
  // remembers nothing, which keeps signature blobs out of the caller's cache.
  bic::BlobInfoCache2* none = &pkg::blobinfocache::none::NoCache();
  auto uploaded = PutBlobWithOptions(ctx, reader,
                                     types::BlobInfo{.Digest = d, .Size = static_cast<int64_t>(bytes.size())},
                                     private_::PutBlobOptions{.Cache = none, .IsConfig = isConfig});
  if (!uploaded) return Errorf("writing blob %s: %w", d.String(), uploaded.error());
  ocispec::Descriptor desc;
  desc.MediaType = std::move(mediaType);
  desc.Digest = uploaded->Digest.String();
  desc.Size = uploaded->Size;
  return desc;
}

// Keeps all sigstore signatures of an image in one OCI image, with a layer for each signature,
// stored under a tag derived from the image's digest. The existing manifest is read, extended and
// written back. The order is payloads, config, manifest, so that the manifest never names a blob
// that has not been stored. Two writers working at once can overwrite each other's additions, as
// nothing locks the tag.
Result<> dockerImageDestination::putSignaturesToSigstoreAttachments(const Context& ctx,
                                                                    const private_::SignatureList& signatures,
                                                                    const Digest& manifestDigest) {
  if (!c_->useSigstoreAttachments)
    return Error("writing sigstore attachments is disabled by configuration", ErrorKind::Unsupported);

  ASSIGN_OR_RETURN(std::optional<manifest::OCI1> existing, c_->getSigstoreAttachmentManifest(ctx, named(), manifestDigest));
  manifest::OCI1 m;
  ocispec::Image config;
  if (existing) {
    m = std::move(*existing);
    // A copy is taken because m.Config is replaced further down, and the messages need the old
    // digest.
    const std::string configDigestText = m.Config.Digest;
    log::Debugf("Fetching sigstore attachment config %s", configDigestText);
    auto configDigest = Digest::Parse(configDigestText);
    if (!configDigest) return Errorf("parsing sigstore attachment config %s in %s: %w", configDigestText, repoName(),
                                     configDigest.error());
    // The old config is needed in full: its list of diff IDs is extended below, and starting from
    // an empty one would lose the entries for the layers already there.
    ASSIGN_OR_RETURN(std::string configBytes, fetchBlobBytes(ctx, *configDigest));
    auto parsed = codec::DecodeDocument<ocispec::Image>(configBytes);
    if (!parsed)
      return Errorf("parsing sigstore attachment config %s in %s: %w", configDigestText, repoName(), parsed.error());
    config = std::move(*parsed);
  } else {
    // No attachments exist yet, so the smallest valid manifest and config are set up; the loop
    // below fills in their layers.
    m.SchemaVersion = 2;
    m.MediaType = "application/vnd.oci.image.manifest.v1+json";
    m.Config.MediaType = "application/vnd.oci.image.config.v1+json";
    config.RootFS.Type = "layers";
  }

  for (const auto& s : signatures) {
    const auto* sigstore = dynamic_cast<const sig::Sigstore*>(s.get());
    if (sigstore == nullptr) return sig::UnsupportedFormatError(*s);
    const std::string payload = sigstore->UntrustedPayload();
    const std::string mime = sigstore->UntrustedMIMEType();
    const auto annotations = sigstore->UntrustedAnnotations();
    const Digest payloadDigest = Digest::FromBytes(payload);
    bool present = false;
    // Layers added earlier in this loop are searched as well, so a signature given twice in one
    // call is stored once. Annotations are part of the comparison: the same payload with other
    // annotations, for example another signature value, becomes a layer of its own.
    for (const auto& layer : m.Layers)
      if (layer.MediaType == mime && layer.Size == static_cast<int64_t>(payload.size()) &&
          layer.Digest == payloadDigest.String() && layer.Annotations == annotations)
        present = true;
    if (present) {
      log::Debugf("Signature with digest %s already exists on the registry", payloadDigest.String());
      continue;
    }
    ASSIGN_OR_RETURN(ocispec::Descriptor desc, putBlobBytesAsOCI(ctx, payload, mime, false));
    // The upload knows nothing of annotations, so they are set on the descriptor afterwards. They
    // must be there before the layer is added, because that stores a copy.
    desc.Annotations = annotations;
    m.Layers.push_back(desc);
    // The list is optional and may be absent in a new or an existing config. Each new layer gets
    // one entry in the same order; the payload is not compressed here, so its diff ID equals the
    // blob's digest.
    if (!config.RootFS.DiffIDs) config.RootFS.DiffIDs.emplace();
    config.RootFS.DiffIDs->push_back(desc.Digest);
    log::Debugf("Adding new signature, digest %s", desc.Digest);
  }

  ASSIGN_OR_RETURN(internal::json::Value configJSON, ocispec::ToJSON(config));
  const std::string configBytes = internal::json::Marshal(configJSON);
  log::Debugf("Uploading updated sigstore attachment config");
  // The config can be uploaded only now, since its bytes, and so its digest, depend on every diff
  // ID added above. Its descriptor replaces the old one in the manifest.
  ASSIGN_OR_RETURN(m.Config, putBlobBytesAsOCI(ctx, configBytes, "application/vnd.oci.image.config.v1+json", true));

  ASSIGN_OR_RETURN(std::string manifestBytes, m.Serialize());
  log::Debugf("Uploading sigstore attachment manifest");
  // The tag is computed from the digest of the signed image, which is how a reader finds the
  // attachments. An earlier manifest under this tag is replaced.
  return uploadManifest(ctx, manifestBytes, sigstoreAttachmentTag(manifestDigest));
}

// The actions go into the request for a token: "pull,push" for writing an image and "*" for
// deleting one.
Result<std::unique_ptr<dockerClient>> writingClient(const Context& ctx, const types::SystemContext* sys,
                                                    const dockerReference& ref, std::string_view actions) {
  return newDockerClientFromRef(sys, *ref.ref(), /*write=*/true, actions, configuredLookups(ctx));
}

}  // namespace

// Adds the digest to an upload location and keeps its other query parameters, which can hold the
// registry's upload state. With "_state=abc&digest=old" the result has _state=abc and the new
// digest, once. The argument itself is not changed.
http::URL uploadCommitURL(const http::URL& uploadURL, const Digest& d) {
  http::Values params;
  for (auto& kv : http::ParseQuery(uploadURL.RawQuery))
    if (kv.first != "digest") params.push_back(std::move(kv));
  params.emplace_back("digest", d.String());
  http::URL u = uploadURL;
  u.RawQuery = http::EncodeQuery(params);
  return u;
}

// Replaces the stored signatures of a manifest with the given ones. Writing 2 over 3 old ones
// rewrites indexes 0 and 1 and then deletes from index 2 on, so the old third one does not
// survive. The deletion comes last, so a failed write leaves the later old files in place.
Result<> putSignaturesToLookaside(const LookasideURL& base, const Digest& manifestDigest,
                                  const private_::SignatureList& signatures) {
  // An empty list changes nothing. Callers who want to remove all signatures use
  // deleteLookasideSignatures with 0.
  if (signatures.empty()) return Ok();
  for (size_t i = 0; i < signatures.size(); ++i)
    RETURN_IF_ERROR(putOneLookasideSignature(lookasideStorageURL(base, manifestDigest, static_cast<int>(i)),
                                             *signatures[i]));
  return deleteLookasideSignatures(base, manifestDigest, static_cast<int>(signatures.size()));
}

// Deletes upwards from the given index until a file is absent, which relies on signatures being
// numbered without gaps. With files 0, 1 and 3 and a start at 0, the loop stops at 2 and file 3
// remains.
Result<> deleteLookasideSignatures(const LookasideURL& base, const Digest& manifestDigest, int from) {
  for (int i = from;; ++i) {
    ASSIGN_OR_RETURN(bool deleted, deleteOneLookasideSignature(lookasideStorageURL(base, manifestDigest, i)));
    if (!deleted) return Ok();
  }
}

Result<std::unique_ptr<private_::ImageDestination>> newImageDestination(const Context& ctx,
                                                                        const types::SystemContext* sys,
                                                                        std::shared_ptr<const dockerReference> ref) {
  // The client is made before ref is moved into the destination, because it still reads the
  // reference.
  ASSIGN_OR_RETURN(auto c, writingClient(ctx, sys, *ref, "pull,push"));
  // Without a system context there is no setting that could turn schema1 off, so it is offered.
  const bool offerSchema1 = sys == nullptr || !sys->DockerDisableDestSchema1MIMETypes;
  return std::unique_ptr<private_::ImageDestination>(
      std::make_unique<dockerImageDestination>(std::move(ref), std::move(c), offerSchema1));
}

// Deletes an image in two steps, as a registry removes manifests by digest: the manifest is
// fetched by tag or digest, its digest is computed from the bytes, and that digest is deleted.
// Other tags that point to the same manifest lose it as well. Lookaside signatures go last, so
// they stay if the registry refuses.
Result<> deleteImage(const Context& ctx, const types::SystemContext* sys, const dockerReference& ref) {
  // Checked before a client is created, so such a reference causes no network traffic.
  if (ref.isUnknownDigest())
    return Error("Docker reference without a tag or digest cannot be deleted", ErrorKind::InvalidReference);
  ASSIGN_OR_RETURN(auto c, writingClient(ctx, sys, ref, "*"));
  ASSIGN_OR_RETURN(std::string tagOrDigest, ref.tagOrDigest());
  const std::string refText = ref.ref()->String();

  RETURN_IF_ERROR(c->detectProperties(ctx));
  ASSIGN_OR_RETURN(http::URL getURL, c->resolveRequestURL("/v2/" + reference::Path(*ref.ref()) + "/manifests/" +
                                                          tagOrDigest));
  // The accept headers matter here: a registry may convert a manifest to a format the client
  // accepts, and the digest computed below would then be that of the converted form.
  ASSIGN_OR_RETURN(http::Response got,
                   c->makeRequestToResolvedURL(ctx, "GET", getURL, manifestAcceptHeaders(), nullptr, -1, sendAuth::v2Auth));
  if (got.StatusCode == 404)
    return Errorf("Unable to delete %v. Image may not exist or is not stored with a v2 Schema in a v2 registry",
                  refText)
        .WithKind(ErrorKind::ImageNotFound);
  if (got.StatusCode != 200) return Errorf("deleting %v: %w", refText, registryHTTPResponseToError(got));
  ASSIGN_OR_RETURN(std::string manifestBytes,
                   internal::manifest::ReadAtMost(*got.Body, internal::manifest::MaxManifestBodySize));
  got.Body.reset();
  // The digest is computed from the body, and no header of the answer is used for it, so it names
  // exactly the bytes that were received.
  auto d = internal::manifest::Digest(manifestBytes);
  if (!d) return Errorf("computing manifest digest: %w", d.error());
  // Deleting by a digest the registry's answer chose: for a reference with
  // a digest, that answer must be the manifest asked for, or a wrong (or
  // hostile) registry could have us delete another image.
  if (auto* digested = dynamic_cast<const reference::Digested*>(ref.ref().get());
      digested != nullptr && digested->Digest() != d->String())
    return Errorf("deleting %v: the registry returned a manifest with digest %s", refText, d->String())
        .WithKind(ErrorKind::DigestMismatch);

  ASSIGN_OR_RETURN(http::URL deleteURL,
                   c->resolveRequestURL("/v2/" + reference::Path(*ref.ref()) + "/manifests/" + d->String()));
  ASSIGN_OR_RETURN(http::Response deleted, c->makeRequestToResolvedURL(ctx, "DELETE", deleteURL, manifestAcceptHeaders(),
                                                                        nullptr, -1, sendAuth::v2Auth));
  // The registry answers 202 to an accepted deletion; all other codes, including 200, are reported
  // as errors.
  if (deleted.StatusCode != 202) return Errorf("deleting %v: %w", refText, registryHTTPResponseToError(deleted));
  c->Close();
  if (!c->signatureBase) return Ok();
  // Starting at 0 removes all consecutive signatures of the manifest. An error here is returned
  // although the image itself is already gone from the registry.
  return deleteLookasideSignatures(*c->signatureBase, *d, 0);
}

}  // namespace imgferry::docker

namespace imgferry::docker {

// shared_from_this requires that the reference is already owned by a shared_ptr; on an object on
// the stack it throws std::bad_weak_ptr. The destination shares ownership, so it may outlive the
// caller's pointer.
Result<std::unique_ptr<internal::private_::ImageDestination>> dockerReference::NewImageDestination(
    const Context& ctx, const types::SystemContext* sys) const {
  return newImageDestination(ctx, sys, std::static_pointer_cast<const dockerReference>(shared_from_this()));
}

// Needs no shared ownership, as the reference is used only during the call.
Result<> dockerReference::DeleteImage(const Context& ctx, const types::SystemContext* sys) const {
  return deleteImage(ctx, sys, *this);
}

}  // namespace imgferry::docker
