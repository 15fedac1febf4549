// Reading images from a registry: opening through the configured mirrors,
// manifests, blobs whole and by ranges, and signatures from lookaside
// storage, the registry's signature extension and sigstore attachments.
#include <cerrno>
#include <mutex>

#include "docker/body_reader.h"
#include "docker/docker_client.h"
#include "docker/docker_transport.h"
#include "docker/lookups.h"
#include "docker/media_type.h"
#include "docker/multipart.h"
#include "docker/registries_d.h"
#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/stubs/stubs.h"
#include "internal/http/status.h"
#include "internal/log/log.h"
#include "internal/manifest/manifest.h"
#include "internal/signature/signature.h"
#include "internal/strings/strings.h"
#include "pkg/sysregistriesv2/system_registries_v2.h"
#include "re2/re2.h"

namespace imgferry::docker {

namespace {

namespace http = internal::http;
namespace io = internal::io;
namespace log = internal::log;
namespace mf = internal::manifest;
namespace private_ = internal::private_;
namespace sysregistriesv2 = pkg::sysregistriesv2;
using internal::digest::Digest;
using internal::gofmt::Sprintf;

// A server that lists more signatures than this is broken or hostile.
constexpr int kMaxLookasideSignatures = 128;
// Chunk bodies are read ahead of their consumer in this many reads of this
// size.
constexpr size_t kChunkPrefetchBuffers = 64;
// Together with the count above this makes 64 * 16384 = 1048576 bytes, 1 MiB, of read-ahead for
// one response.
constexpr size_t kChunkPrefetchBufferSize = 16 * 1024;

// cancel travels with the body because GetBlobAt keeps no handle on the request once it has
// returned: from then on the reader holds the only means of ending the request's own context.
std::unique_ptr<io::Reader> chunkPrefetching(const Context& ctx, std::unique_ptr<io::Reader> body,
                                             std::function<void()> cancel) {
  return std::make_unique<prefetchReader>(ctx, std::move(body), kChunkPrefetchBuffers * kChunkPrefetchBufferSize,
                                          kChunkPrefetchBufferSize, std::move(cancel));
}

// ---- chunk streams ----

// A reader of the next length bytes of a shared stream, valid until the
// sequence it came from hands out the next stream.
class sharedBody {
 public:
  explicit sharedBody(std::unique_ptr<io::Reader> r) : r_(std::move(r)) {}
  // Both skipped and delivered bytes pass through here, which keeps pos_ equal to the number of
  // bytes taken from the stream. A failed read leaves pos_ unchanged.
  Result<size_t> read(std::span<std::byte> buf) {
    ASSIGN_OR_RETURN(size_t n, r_->Read(buf));
    pos_ += n;
    return n;
  }
  // Reads and drops bytes up to offset; an early end is "unexpected EOF".
  Result<> skipTo(uint64_t offset) {
    std::vector<std::byte> buf(64 * 1024);
    while (pos_ < offset) {
      // Capping the read keeps the skip from eating into the chunk that starts at offset. Going
      // from 0 to 100000 asks for 65536 bytes first and, if they all come, for 34464 next. Short
      // reads only mean more rounds, and an offset already reached reads nothing.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), offset - pos_));
      ASSIGN_OR_RETURN(size_t n, read(std::span<std::byte>(buf.data(), want)));
      if (n == 0) return Error("unexpected EOF", ErrorKind::IO);
    }
    return Ok();
  }
  uint64_t pos() const { return pos_; }
  // Raised by wholeBodyChunks::Next for each chunk it moves on to. A limitedChunk remembers the
  // value it was made under and refuses to read once the two differ.
  int generation = 0;

 private:
  std::unique_ptr<io::Reader> r_;
  uint64_t pos_ = 0;
};

// Holds a share of the body, so a chunk can still be read after the wholeBodyChunks that made it
// is gone. It reports its end after left_ bytes even though the body underneath goes on.
class limitedChunk final : public io::Reader {
 public:
  // The generation is captured here, so Next has to raise the counter before it builds the chunk,
  // not after.
  limitedChunk(std::shared_ptr<sharedBody> body, uint64_t length)
      : body_(std::move(body)), generation_(body_->generation), left_(length) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    // This comes before the left_ test, so an outdated chunk fails even when it was fully read.
    // Without it a late reader would take bytes that belong to the following chunk and shift
    // everything after them.
    if (body_->generation != generation_)
      return Error("internal error: a chunk stream read after the next one was requested", ErrorKind::Internal);
    // An empty buffer returns here so that a zero count from the body below can only mean that the
    // body ended.
    if (left_ == 0 || buf.empty()) return size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
    ASSIGN_OR_RETURN(size_t n, body_->read(buf));
    // The blob stopped inside the chunk. Passing the zero on would look like a normal end and hide
    // the missing bytes.
    if (n == 0) return Error("unexpected EOF", ErrorKind::IO);
    left_ -= n;
    return n;
  }

 private:
  std::shared_ptr<sharedBody> body_;
  int generation_;
  uint64_t left_;
};

// A whole blob (the server ignored the ranges) cut into the chunks.
class wholeBodyChunks final : public private_::BlobChunkStreams {
 public:
  wholeBodyChunks(std::unique_ptr<io::Reader> body, std::vector<private_::ImageSourceChunk> chunks)
      : body_(std::make_shared<sharedBody>(std::move(body))), chunks_(std::move(chunks)) {}

  // Walks the one body forwards. For chunks {0,10}, {50,1}, {200,300}, each read to its end, it
  // skips 0 bytes, then 40 (10 to 50), then 149 (51 to 200). What a consumer left unread of a
  // chunk is dropped by the next skip. A null reader marks the end of the list.
  Result<std::unique_ptr<io::Reader>> Next(const Context& ctx) override {
    RETURN_IF_ERROR(ctx.Err());
    // A failure is final, because the position in the body can't be relied on afterwards. The
    // context error above is not stored.
    if (failed_) return *failed_;
    // Returning before the generation is raised leaves the last chunk readable after the caller
    // has learned that there are no more.
    if (next_ >= chunks_.size()) return std::unique_ptr<io::Reader>();
    const auto& c = chunks_[next_];
    body_->generation++;
    // The body can't be rewound, so chunks must be in ascending order and must not overlap.
    // Adjacent ones are fine: after {0,10} an offset of 10 passes and 9 is refused.
    if (c.Offset < end_) return fail(Errorf("invalid chunk offset specified %v (expected >= %v)", c.Offset, end_));
    if (auto skipped = body_->skipTo(c.Offset); !skipped) return fail(skipped.error());
    // Taken from the request and not from pos(), since the consumer has not read the chunk yet.
    end_ = c.Offset + c.Length;
    next_++;
    return std::unique_ptr<io::Reader>(std::make_unique<limitedChunk>(body_, c.Length));
  }

 private:
  Error fail(Error e) {
    failed_ = e;
    return e;
  }
  std::shared_ptr<sharedBody> body_;
  std::vector<private_::ImageSourceChunk> chunks_;
  size_t next_ = 0;
  uint64_t end_ = 0;
  std::optional<Error> failed_;
};

// A single range answer: one stream.
class singleBodyChunk final : public private_::BlobChunkStreams {
 public:
  explicit singleBodyChunk(std::unique_ptr<io::Reader> body) : body_(std::move(body)) {}
  Result<std::unique_ptr<io::Reader>> Next(const Context& ctx) override {
    RETURN_IF_ERROR(ctx.Err());
    // Moving from a unique_ptr leaves it null, so the second call returns null, which is how the
    // end of the streams is told.
    return std::move(body_);
  }

 private:
  std::unique_ptr<io::Reader> body_;
};

// A multipart/byteranges answer: one stream per part; the parts must be as
// many as the chunks asked for.
class multipartChunks final : public private_::BlobChunkStreams {
 public:
  multipartChunks(std::unique_ptr<io::Reader> body, std::string boundary, size_t wanted)
      : parts_(std::make_shared<multipartReader>(std::move(body), std::move(boundary))), wanted_(wanted) {}

  // Hands out parts in the order the server sent them and checks their number against the request.
  // Too many parts are noticed at the first extra one, too few only when the body ends, so a
  // caller must call until it gets null to have the count confirmed.
  Result<std::unique_ptr<io::Reader>> Next(const Context& ctx) override {
    RETURN_IF_ERROR(ctx.Err());
    if (failed_) return *failed_;
    if (done_) return std::unique_ptr<io::Reader>();
    auto part = parts_->NextPart();
    if (!part) return fail(part.error());
    if (!*part) {
      // Set before the count is checked so that the multipart reader is not asked again after its
      // end. If the count is wrong, failed_ is tested first on later calls and the same error
      // comes back.
      done_ = true;
      if (seen_ != wanted_) return fail(Error("invalid number of chunks returned by the server", ErrorKind::IO));
      return std::unique_ptr<io::Reader>();
    }
    // With 3 chunks wanted, the fourth part makes seen_ 4 and fails before any of its data reaches
    // the caller.
    if (++seen_ > wanted_) return fail(Error("invalid number of chunks returned by the server", ErrorKind::IO));
    return std::move(*part);
  }

 private:
  Error fail(Error e) {
    failed_ = e;
    return e;
  }
  std::shared_ptr<multipartReader> parts_;
  size_t wanted_;
  size_t seen_ = 0;
  bool done_ = false;
  std::optional<Error> failed_;
};

// ---- the source ----

// A blob stream that keeps the registry client alive: a stream may be read
// after its source was closed (by a consumer that still drains it), and a
// resuming stream reconnects through the client.
class clientHoldingStream final : public io::Reader {
 public:
  clientHoldingStream(std::shared_ptr<dockerClient> c, std::unique_ptr<io::Reader> stream)
      : c_(std::move(c)), stream_(std::move(stream)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return stream_->Read(buf); }

 private:
  // Declared first: destroyed after the stream that uses it.
  std::shared_ptr<dockerClient> c_;
  std::unique_ptr<io::Reader> stream_;
};

// Exists only once a manifest has been fetched, so its physicalRef_ is a pull source that has
// answered. Callers see logicalRef_ through Reference(), while requests to the registry go to
// physicalRef_, which may be a mirror under another name.
class dockerImageSource final : public internal::imagesource::impl::PropertyMethods,
                                public internal::imagesource::impl::DoesNotAffectLayerInfosForCopy,
                                public internal::imagesource::impl::Compat,
                                public internal::imagesource::stubs::ImplementsGetBlobAt {
 public:
  // The client arrives with a single owner and becomes shared here, because the streams made by
  // GetBlob keep a share of it.
  dockerImageSource(std::shared_ptr<const dockerReference> logicalRef,
                    std::shared_ptr<const dockerReference> physicalRef, std::unique_ptr<dockerClient> c,
                    types::RawManifest manifest)
      : PropertyMethods({.HasThreadSafeGetBlob = true}),
        logicalRef_(std::move(logicalRef)),
        physicalRef_(std::move(physicalRef)),
        c_(std::move(c)),
        cachedManifest_(std::move(manifest)) {}

  // Runs even after an explicit Close(), so the client's Close has to accept a second call. The
  // client object itself may live on in streams that are still being read.
  ~dockerImageSource() override {
    if (c_) c_->Close();
  }

  std::shared_ptr<const types::ImageReference> Reference() const override { return logicalRef_; }

  Result<> Close() override {
    c_->Close();
    return Ok();
  }

  Result<types::RawManifest> GetManifest(const Context& ctx, const std::optional<Digest>& instanceDigest) override {
    // The top-level manifest was read while opening, so this answer needs no request and stays the
    // same for the life of the source, even if the tag moves. Instance manifests are requested
    // anew on each call.
    if (!instanceDigest) return cachedManifest_;
    // The digest is checked before it is used to name what is requested.
    RETURN_IF_ERROR(internal::digest::Validate(instanceDigest->String()));
    return c_->fetchManifest(ctx, *physicalRef_->ref(), instanceDigest->String());
  }

  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info,
                                    types::BlobInfoCache& cache) override {
    ASSIGN_OR_RETURN(types::BlobStream s, c_->getBlob(ctx, *physicalRef_->ref(), info, &cache));
    // Only the stream is replaced; the other fields of the result stay as the client filled them
    // in.
    s.Stream = std::make_unique<clientHoldingStream>(c_, std::move(s.Stream));
    return s;
  }

  Result<std::unique_ptr<private_::BlobChunkStreams>> GetBlobAt(
      const Context& ctx, const types::BlobInfo& info, const std::vector<private_::ImageSourceChunk>& chunks) override;

  Result<private_::SignatureList> GetSignaturesWithFormat(const Context& ctx,
                                                          const std::optional<Digest>& instanceDigest) override;

 private:
  Result<Digest> manifestDigest(const std::optional<Digest>& instanceDigest) const;
  Result<private_::SignatureList> getSignaturesFromLookaside(const Context& ctx, const Digest& d);
  // The signature at url, or null when there is none.
  Result<std::shared_ptr<const internal::signature::Signature>> getOneSignature(const Context& ctx,
                                                                                const LookasideURL& url);
  Result<> appendSigstoreSignatures(const Context& ctx, const Digest& d, private_::SignatureList& sigs);

  std::shared_ptr<const dockerReference> logicalRef_;
  std::shared_ptr<const dockerReference> physicalRef_;
  std::shared_ptr<dockerClient> c_;
  // The bytes as fetched at opening. manifestDigest hashes them when the reference carries no
  // sha256 digest, so they must not be reformatted.
  types::RawManifest cachedManifest_;
};
// Reports a base method left without an override here, instead of deep inside the make_unique that
// builds the source.
static_assert(!std::is_abstract_v<dockerImageSource>);

// Asks for several pieces of a blob in one request and returns a sequence of streams, one for each
// chunk in the usual case. The server decides how they are cut: it may send the whole blob, one
// plain range or a multipart body, and the reply picks the class that turns it into chunks.
Result<std::unique_ptr<private_::BlobChunkStreams>> dockerImageSource::GetBlobAt(
    const Context& ctx, const types::BlobInfo& info, const std::vector<private_::ImageSourceChunk>& chunks) {
  std::vector<std::string> ranges;
  ranges.reserve(chunks.size());
  // HTTP ranges include both ends, hence the - 1: {5,100} becomes "5-104" and {50,1} becomes
  // "50-50".
  for (const auto& c : chunks) ranges.push_back(Sprintf("%d-%d", c.Offset, c.Offset + c.Length - 1));
  http::Header headers;
  // Chunks {0,10}, {50,1}, {200,300} give "bytes=0-9,50-50,200-499".
  headers.Set("Range", "bytes=" + internal::strings::Join(ranges, ","));

  if (!info.URLs.empty()) return Error("external URLs not supported with GetBlobAt", ErrorKind::Unsupported);
  // The digest is pasted into the URL path below, so a malformed one must stop here.
  RETURN_IF_ERROR(internal::digest::Validate(info.Digest.String()));
  RETURN_IF_ERROR(c_->detectProperties(ctx));
  ASSIGN_OR_RETURN(http::URL url, c_->resolveRequestURL("/v2/" + reference::Path(*physicalRef_->ref()) + "/blobs/" +
                                                        info.Digest.String()));
  log::Debugf("Downloading %s", url.Redacted());
  // A context of its own lets this one request be ended without touching the caller's. Each path
  // from here on either calls cancel itself or gives it to the prefetching reader along with the
  // body; a new return must do one or the other.
  auto [blobCtx, cancel] = internal::context::WithCancel(ctx);
  auto res = c_->makeRequestToResolvedURL(blobCtx, "GET", url, headers, nullptr, -1, sendAuth::v2Auth);
  if (!res) {
    cancel();
    return res.error();
  }
  switch (res->StatusCode) {
    case 200:
      // The server ignored the ranges: cut them out of the whole blob.
      return std::unique_ptr<private_::BlobChunkStreams>(
          std::make_unique<wholeBodyChunks>(chunkPrefetching(blobCtx, std::move(res->Body), cancel), chunks));
    case 206: {
      // A 206 may hold one bare range or a multipart body, and only the Content-Type tells them
      // apart.
      const std::string contentType = res->Headers.Get("Content-Type");
      std::string typeOnly;
      auto mt = parseMediaType(contentType, &typeOnly);
      std::string boundary;
      bool multipart = false;
      if (mt) {
        multipart = mt->type.starts_with("multipart/");
        if (auto b = mt->params.find("boundary"); b != mt->params.end()) boundary = b->second;
      } else if (!typeOnly.empty()) {
        // Some servers send boundaries that the media-type grammar refuses.
        static const re2::RE2 boundaryRe("multipart/byteranges; boundary=([A-Za-z-0-9:]+)");
        // Reached when the parameters could not be parsed but the type could. A colon, for
        // example, is not allowed in an unquoted parameter, yet "boundary=abc:123" is matched here
        // and gives "abc:123". If the pattern doesn't match, boundary stays empty and the check
        // below reports it.
        multipart = typeOnly.starts_with("multipart/");
        re2::RE2::PartialMatch(contentType, boundaryRe, &boundary);
      }
      if (multipart) {
        // Without a boundary the parts can't be told apart. No reader has taken the body yet, so
        // the request must be cancelled here.
        if (boundary.empty()) {
          cancel();
          return Error("could not find boundary", ErrorKind::IO);
        }
        return std::unique_ptr<private_::BlobChunkStreams>(std::make_unique<multipartChunks>(
            chunkPrefetching(blobCtx, std::move(res->Body), cancel), std::move(boundary), chunks.size()));
      }
      // The same 1 MiB of read-ahead as for the other replies, but in 8 reads of 128 KiB instead
      // of 64 of 16 KiB.
      return std::unique_ptr<private_::BlobChunkStreams>(std::make_unique<singleBodyChunk>(
          std::make_unique<prefetchReader>(blobCtx, std::move(res->Body), 1 << 20, 128 * 1024, cancel)));
    }
    case 400: {
      // A 400 gets an error of its own, apart from the general case below, so that a caller can
      // tell a refused range request from other failures.
      const std::string status = res->Status;
      cancel();
      return private_::BadPartialRequestError(status);
    }
    default: {
      // The error is built before the cancel because it is made from the response, whose body
      // belongs to the context being cancelled.
      Error err = registryHTTPResponseToError(*res);
      cancel();
      return Errorf("fetching partial blob: %w", err);
    }
  }
}

// Picks the digest under which signatures are looked up: the instance's if given, else a sha256
// digest in the reference, else one computed from the cached manifest.
Result<Digest> dockerImageSource::manifestDigest(const std::optional<Digest>& instanceDigest) const {
  if (instanceDigest) return *instanceDigest;
  if (auto* digested = dynamic_cast<const reference::Digested*>(physicalRef_->ref().get())) {
    ASSIGN_OR_RETURN(Digest d, Digest::Parse(digested->Digest()));
    // A digest of another algorithm, such as sha512, falls through to the computed one.
    if (d.Algorithm() == "sha256") return d;
  }
  return mf::Digest(cachedManifest_.Bytes);
}

Result<private_::SignatureList> dockerImageSource::GetSignaturesWithFormat(
    const Context& ctx, const std::optional<Digest>& instanceDigest) {
  // Has to come first: supportsSignatures() below depends on what was learned about the registry.
  RETURN_IF_ERROR(c_->detectProperties(ctx));
  ASSIGN_OR_RETURN(Digest d, manifestDigest(instanceDigest));
  private_::SignatureList sigs;
  // The registry's extension and lookaside storage exclude each other: when the extension is
  // there, lookaside is not read. Sigstore attachments are added after either. An error from any
  // of them fails the whole call, so a caller never gets a partial list.
  if (c_->supportsSignatures()) {
    ASSIGN_OR_RETURN(auto blobs, c_->getExtensionsSignatures(ctx, *physicalRef_->ref(), d));
    for (auto& b : blobs) sigs.push_back(internal::signature::SimpleSigningFromBlob(std::move(b)));
  } else if (!c_->signatureBase) {
    return Error("Internal error: X-Registry-Supports-Signatures extension not supported, and lookaside should not "
                 "be empty configuration",
                 ErrorKind::Internal);
  } else {
    ASSIGN_OR_RETURN(sigs, getSignaturesFromLookaside(ctx, d));
  }
  RETURN_IF_ERROR(appendSigstoreSignatures(ctx, d, sigs));
  return sigs;
}

Result<private_::SignatureList> dockerImageSource::getSignaturesFromLookaside(const Context& ctx, const Digest& d) {
  private_::SignatureList sigs;
  // Signatures are numbered from 0 without gaps, and the first missing one ends the list: with 0
  // and 1 present, three lookups return two signatures. The highest index tried is 127, so 127
  // signatures are accepted and 128 end in the error below.
  for (int i = 0; i < kMaxLookasideSignatures; ++i) {
    const LookasideURL url = lookasideStorageURL(*c_->signatureBase, d, i);
    ASSIGN_OR_RETURN(auto sig, getOneSignature(ctx, url));
    if (!sig) return sigs;
    sigs.push_back(std::move(sig));
  }
  return Errorf("server provided %d signatures, assuming that's unreasonable and a server error",
                kMaxLookasideSignatures)
      .WithKind(ErrorKind::TooLarge);
}

// Null means that there is no signature at this index and ends the caller's loop. Any other
// trouble must be an error, or signatures that exist but can't be read would pass for absent.
Result<std::shared_ptr<const internal::signature::Signature>> dockerImageSource::getOneSignature(
    const Context& ctx, const LookasideURL& url) {
  using SigPtr = std::shared_ptr<const internal::signature::Signature>;
  if (url.Scheme() == "file") {
    const std::string& path = url.Path();
    log::Debugf("Reading %s", path);
    auto f = io::OpenFile(path);
    if (!f) {
      // Only a missing file counts as the end; a file that can't be opened for another reason,
      // such as its permissions, is reported.
      if (f.error().Is(ErrorKind::NotFound)) return SigPtr();
      return f.error();
    }
    // The read is bounded so that an oversized file can't fill memory; the HTTP branch uses the
    // same limit.
    auto blob = mf::ReadAtMost(**f, mf::MaxSignatureBodySize);
    if (!blob) return Errorf("reading %s: %w", path, blob.error());
    auto sig = internal::signature::FromBlob(*blob);
    if (!sig) return Errorf("parsing signature %q: %w", path, sig.error());
    return *sig;
  }
  if (url.Scheme() == "http" || url.Scheme() == "https") {
    log::Debugf("GET %s", url.Redacted());
    ASSIGN_OR_RETURN(http::URL reqURL, http::URL::Parse(url.String()));
    http::Client* client = c_->httpClient();
    // The client is borrowed from c_ and is null until the registry has been contacted.
    // GetSignaturesWithFormat sees to that by calling detectProperties first.
    if (client == nullptr)
      return Error("internal error: reading signatures before the registry was pinged", ErrorKind::Internal);
    http::Request req;
    req.Url = reqURL;
    // Lookaside servers are not the registry: no registry credentials, and
    // no retries.
    ASSIGN_OR_RETURN(http::Response res, client->Do(ctx, req));
    // Plays the part that a missing file plays in the branch above. Other statuses, 403 or 500 for
    // instance, are errors.
    if (res.StatusCode == 404) {
      log::Debugf("... got status 404, as expected = end of signatures");
      return SigPtr();
    }
    if (res.StatusCode != 200)
      return Errorf("reading signature from %s: status %d (%s)", url.Redacted(), res.StatusCode,
                    http::StatusText(res.StatusCode));
    const std::string contentType = res.Headers.Get("Content-Type");
    // An HTML page served with status 200 is often an error page. It is only logged, and whether
    // the body is a signature is left to the parser.
    if (simplifyContentType(contentType) == "text/html")
      log::Warnf("Signature %q has Content-Type %q, unexpected for a signature", url.Redacted(), contentType);
    ASSIGN_OR_RETURN(std::string blob, mf::ReadAtMost(*res.Body, mf::MaxSignatureBodySize));
    auto sig = internal::signature::FromBlob(blob);
    if (!sig) return Errorf("parsing signature %s: %w", url.Redacted(), sig.error());
    return *sig;
  }
  return Error(Sprintf("Unsupported scheme when reading signature from %s", url.Redacted()), ErrorKind::Unsupported);
}

// Adds one signature for each layer of the attachment manifest, in layer order, behind those
// already in sigs. Having no attachment manifest is a normal result and adds nothing.
Result<> dockerImageSource::appendSigstoreSignatures(const Context& ctx, const Digest& d,
                                                     private_::SignatureList& sigs) {
  if (!c_->useSigstoreAttachments) {
    log::Debugf("Not looking for sigstore attachments: disabled by configuration");
    return Ok();
  }
  ASSIGN_OR_RETURN(auto attachments, c_->getSigstoreAttachmentManifest(ctx, *physicalRef_->ref(), d));
  if (!attachments) return Ok();
  const auto layers = attachments->LayerInfos();
  log::Debugf("Found a sigstore attachment manifest with %d layers", layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    log::Debugf("Fetching sigstore attachment %d/%d: %s", i + 1, layers.size(), layer.Digest);
    // The lambda keeps an early return of ASSIGN_OR_RETURN inside itself, so that a failed fetch
    // and a failed read both get the layer and repository names added below. The payload is read
    // to its end here, so the stream doesn't need the wrapper that GetBlob puts around it.
    auto payload = [&]() -> Result<std::string> {
      ASSIGN_OR_RETURN(types::BlobStream s, c_->getBlob(ctx, *physicalRef_->ref(), layer, nullptr));
      return mf::ReadAtMost(*s.Stream, mf::MaxSignatureBodySize);
    }();
    if (!payload) return Errorf("reading blob %s in %s: %w", layer.Digest, physicalRef_->ref()->Name(), payload.error());
    sigs.push_back(internal::signature::SigstoreFromComponents(layer.MediaType, std::move(*payload), layer.Annotations));
  }
  return Ok();
}

// ---- opening ----

struct pullAttempt {
  std::string ref;
  Error err;
};

// Tries one pull source. Fetching the manifest is the test: a source that connects but lacks the
// image fails here, and the caller moves on to the next.
Result<std::unique_ptr<dockerImageSource>> newImageSourceAttempt(const Context& ctx, const types::SystemContext* sys,
                                                                 std::shared_ptr<const dockerReference> logicalRef,
                                                                 const sysregistriesv2::PullSource& pullSource) {
  ASSIGN_OR_RETURN(auto physical, NewReference(pullSource.Reference));
  auto physicalRef = std::static_pointer_cast<const dockerReference>(physical);

  // Credentials given for the image's registry are not a mirror's business
  // when the mirror lives elsewhere: it gets its own from the store.
  std::optional<types::SystemContext> mirrorSys;
  // A mirror on the same host as the image keeps the caller's credentials, because only the
  // domains are compared and not the repository paths.
  if (sys != nullptr && sys->DockerAuthConfig &&
      reference::Domain(*physicalRef->ref()) != reference::Domain(*logicalRef->ref())) {
    // The caller's context is const and serves the later attempts too, so the change is made on a
    // copy. The copy is declared outside this block because sys points to it until the client has
    // been built.
    mirrorSys = *sys;
    mirrorSys->DockerAuthConfig.reset();
    mirrorSys->DockerBearerRegistryToken.clear();
    sys = &*mirrorSys;
  }
  ASSIGN_OR_RETURN(auto c, newDockerClientFromRef(sys, *physicalRef->ref(), false, "pull", configuredLookups(ctx)));
  // Must precede the first request, so that the endpoint's own TLS setting already applies to the
  // manifest fetch.
  c->setInsecureSkipTLSVerify(pullSource.Endpoint.Insecure);

  ASSIGN_OR_RETURN(std::string tagOrDigest, physicalRef->tagOrDigest());
  auto m = c->fetchManifest(ctx, *physicalRef->ref(), tagOrDigest);
  if (!m) {
    c->Close();
    return m.error();
  }
  return std::make_unique<dockerImageSource>(std::move(logicalRef), std::move(physicalRef), std::move(c),
                                             std::move(*m));
}

}  // namespace

// Tries the pull sources in the order the configuration yields and returns the first that delivers
// a manifest. Failures are kept so that the final error can name each place tried.
Result<std::unique_ptr<internal::private_::ImageSource>> dockerReference::NewImageSource(
    const Context& ctx, const types::SystemContext* sys) const {
  // shared_from_this needs the reference to be owned by a shared_ptr already; the source then
  // keeps it alive as its logical reference.
  auto self = std::static_pointer_cast<const dockerReference>(shared_from_this());
  if (isUnknownDigest_)
    return Error(Sprintf("reading images from docker: reference %q without a tag or digest is not supported",
                         StringWithinTransport()),
                 ErrorKind::InvalidReference);
  // The signature-storage configuration is checked now, so that a broken
  // one fails before any connection.
  RETURN_IF_ERROR(loadRegistryConfiguration(sys).map([](auto&&) {}));

  auto found = sysregistriesv2::FindRegistry(sys, ref_->Name());
  if (!found) return Errorf("loading registries configuration: %w", found.error());
  sysregistriesv2::Registry registry;
  if (*found) {
    registry = std::move(**found);
  } else {
    // No entry: the image's own registry is the only place to look.
    registry.Prefix = ref_->String();
    registry.Endpoint.Location = ref_->String();
  }
  ASSIGN_OR_RETURN(auto pullSources, registry.PullSourcesFromReference(ref_));

  const bool logMirrorChoice = sys != nullptr && sys->DockerLogMirrorChoice;
  std::vector<pullAttempt> attempts;
  for (const auto& pullSource : pullSources) {
    const std::string target = pullSource.Reference->String();
    if (logMirrorChoice) {
      log::Infof("Trying to access %q", target);
    } else {
      log::Debugf("Trying to access %q", target);
    }
    auto src = newImageSourceAttempt(ctx, sys, self, pullSource);
    if (src) return std::unique_ptr<internal::private_::ImageSource>(std::move(*src));
    log::Debugf("Accessing %q failed: %v", target, src.error());
    attempts.push_back({target, src.error()});
    // A cancelled copy should not go on knocking on mirrors.
    if (ctx.Done()) break;
  }
  // Reached only if the configuration gave no pull source, since each pass of the loop either
  // returns or records a failure.
  if (attempts.empty())
    return Error("Internal error: newImageSource returned without trying any endpoint", ErrorKind::Internal);
  // With a single place tried there are no mirrors to speak of, so its error is returned as it is.
  if (attempts.size() == 1) return attempts.front().err;
  std::vector<std::string> earlier;
  // Stops before the last attempt, which is reported separately. A mirror m failing with e1 and
  // then p with e2 read "(Mirrors also failed: [m: e1]): p: e2". Only e2 is wrapped with %w; the
  // earlier errors survive as text.
  for (size_t i = 0; i + 1 < attempts.size(); ++i)
    earlier.push_back(Sprintf("[%s: %v]", attempts[i].ref, attempts[i].err));
  const auto& last = attempts.back();
  return Errorf("(Mirrors also failed: %s): %s: %w", internal::strings::Join(earlier, "\n"), last.ref, last.err);
}

}  // namespace imgferry::docker
