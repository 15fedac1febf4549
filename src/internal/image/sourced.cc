/*
 * Builds parsed image views on top of an image source. The raw manifest comes from the unparsed
 * view, its MIME type selects a parser, and a list is first resolved to the one instance that
 * suits the system context. The resulting view keeps the top-level bytes beside the parsed
 * instance, and the instance fetches its configuration from the same source when first asked.
 * Views made from a caller's unparsed image borrow it and its source, while those made by
 * FromSource and FromReference own both and can be closed.
 */
#include <string>

#include "internal/image/image.h"
#include "internal/image/views.h"
#include "internal/manifest/docker_schema2_list.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/oci_index.h"
#include "pkg/blobinfocache/none/none.h"

namespace imgferry::internal::image {

namespace {

// The parsed view over an unparsedImage. It borrows the unparsed view and
// its source.
class sourcedImage : public SourcedImage, public manifestBackedView {
 public:
  // The blob and MIME type are those of the top-level manifest, while m is the instance parsed
  // from it. For a list the two differ: Manifest() returns the list, but ConfigInfo() and
  // LayerInfos() describe the chosen instance.
  sourcedImage(unparsedImage& unparsed, std::string manifestBlob, std::string manifestMIMEType,
               std::unique_ptr<genericManifest> m)
      : manifestBackedView(std::move(m)),
        unparsed_(unparsed),
        manifestBlob_(std::move(manifestBlob)),
        manifestMIMEType_(std::move(manifestMIMEType)) {}

  const std::string& ManifestBlob() const override { return manifestBlob_; }
  const std::string& ManifestMIMEType() const override { return manifestMIMEType_; }

  std::shared_ptr<const types::ImageReference> Reference() const override { return unparsed_.Reference(); }
  // Returns the bytes as they were fetched, not a new serialisation, so that their digest still
  // matches.
  Result<types::RawManifest> Manifest(const Context&) override {
    return types::RawManifest{manifestBlob_, manifestMIMEType_};
  }
  Result<std::vector<std::string>> Signatures(const Context& ctx) override { return unparsed_.Signatures(ctx); }
  Result<private_::SignatureList> UntrustedSignatures(const Context& ctx) override {
    return unparsed_.UntrustedSignatures(ctx);
  }
  // The source is asked with the digest the unparsed view was made for; it is unset when that view
  // stands for the source's top-level manifest.
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(const Context& ctx) override {
    return unparsed_.source().LayerInfosForCopy(ctx, unparsed_.instanceDigest());
  }

 private:
  // Must outlive this view: signatures, the reference and the layer infos for copying are read
  // through it on demand.
  unparsedImage& unparsed_;
  std::string manifestBlob_;
  std::string manifestMIMEType_;
};

// A sourced view that owns its source and the unparsed view over it.
class imageCloser final : public sourcedImage, public types::ImageCloser {
 public:
  // The base class is initialised first, while the unparsed parameter still owns its object.
  // Moving the pointers afterwards does not move the objects, so the references held by the base
  // and by the unparsed view stay valid.
  imageCloser(std::unique_ptr<private_::ImageSource> src, std::unique_ptr<unparsedImage> unparsed,
              types::RawManifest raw, std::unique_ptr<genericManifest> m)
      : sourcedImage(*unparsed, std::move(raw.Bytes), std::move(raw.MIMEType), std::move(m)),
        src_(std::move(src)),
        unparsed_(std::move(unparsed)) {}

  // Closes the source without freeing it. Destroying the view does not call this, so the caller
  // has to.
  Result<> Close() override { return src_->Close(); }

 private:
  // The base class only borrows these; nothing touches them while it is
  // destroyed.
  std::unique_ptr<private_::ImageSource> src_;
  // Declared after src_ so that it is destroyed before the source it refers to.
  std::unique_ptr<unparsedImage> unparsed_;
};

// The top-level manifest of unparsed and its parsed instance.
struct parsedParts {
  // Borrowed from the caller of parseUnparsed; the other two members are owned.
  unparsedImage* unparsed = nullptr;
  types::RawManifest raw;
  std::unique_ptr<genericManifest> parsed;
};

Result<parsedParts> parseUnparsed(const Context& ctx, const types::SystemContext* sys,
                                  private_::UnparsedImage& unparsed) {
  // The views need source() and instanceDigest() of the concrete class. A wrapper made by
  // FromPublicUnparsedImage is another class and is refused here.
  auto* own = dynamic_cast<unparsedImage*>(&unparsed);
  if (own == nullptr)
    return Error("Internal error: image views can only be made from unparsed images of UnparsedInstance",
                 ErrorKind::Internal);
  // Any digest known for the image has been checked by the time this returns, so parsing starts
  // only after that check.
  ASSIGN_OR_RETURN(types::RawManifest raw, own->Manifest(ctx));
  ASSIGN_OR_RETURN(std::unique_ptr<genericManifest> parsed,
                   manifestInstanceFromBlob(ctx, sys, own->source(), raw.Bytes, raw.MIMEType));
  return parsedParts{own, std::move(raw), std::move(parsed)};
}

Result<std::unique_ptr<sourcedImage>> newSourcedImage(const Context& ctx, const types::SystemContext* sys,
                                                      private_::UnparsedImage& unparsed) {
  // The returned view keeps a reference to unparsed, which the caller must keep alive along with
  // its source.
  ASSIGN_OR_RETURN(parsedParts p, parseUnparsed(ctx, sys, unparsed));
  return std::make_unique<sourcedImage>(*p.unparsed, std::move(p.raw.Bytes), std::move(p.raw.MIMEType),
                                        std::move(p.parsed));
}

// The chosen instance of a list, fetched, checked and parsed. fetchPhrase
// names the list kind in a fetch error.
Result<std::unique_ptr<genericManifest>> chosenInstance(const Context& ctx, const types::SystemContext* sys,
                                                        private_::ImageSource& src, const im::List& list,
                                                        std::string_view fetchPhrase) {
  auto target = list.ChooseInstance(sys);
  if (!target) return Errorf("choosing image instance: %w", target.error());
  auto fetched = src.GetManifest(ctx, *target);
  if (!fetched) return Wrap(fetched.error(), fetchPhrase);
  // This fetch goes straight to the source and bypasses the check in unparsedImage::Manifest, so
  // the bytes are compared here with the digest the list gave.
  auto matches = im::MatchesDigest(fetched->Bytes, *target);
  if (!matches) return Errorf("computing manifest digest: %w", matches.error());
  if (!*matches)
    return Errorf("Image manifest does not match selected manifest digest %s", *target)
        .WithKind(ErrorKind::DigestMismatch);
  // Goes back through the dispatch by MIME type, so a chosen instance that is itself a list is
  // resolved in the same way.
  return manifestInstanceFromBlob(ctx, sys, src, fetched->Bytes, fetched->MIMEType);
}

}  // namespace

Result<std::string> fetchConfigBlob(const Context& ctx, private_::ImageSource& src, const types::BlobInfo& info) {
  ASSIGN_OR_RETURN(types::BlobStream stream, src.GetBlob(ctx, info, pkg::blobinfocache::none::NoCache()));
  if (!stream.Stream) return Error("Internal error: image source returned no stream for the config", ErrorKind::Internal);
  auto blob = im::ReadAtMost(*stream.Stream, im::MaxConfigBodySize);
  // The stream is released before the result is looked at, so that it is let go on a read error as
  // well.
  stream.Stream.reset();
  if (!blob) return blob.error();
  // Always SHA-256: a descriptor naming another algorithm never matches.
  digest::Digest computed = digest::Digest::FromBytes(*blob);
  if (computed.String() != info.Digest.String())
    return Errorf("Download config.json digest %s does not match expected %s", computed, info.Digest)
        .WithKind(ErrorKind::DigestMismatch);
  // blob is a Result, so the explicit move hands its string on without copying it.
  return std::move(*blob);
}

Result<std::string> cachedConfigBlob(const Context& ctx, private_::ImageSource* src,
                                     std::optional<std::string>& cached, const types::BlobInfo& info,
                                     std::string_view typeName) {
  // Tests whether a value is set, not whether it has content: an empty configuration that is set
  // counts as cached.
  if (!cached) {
    if (src == nullptr)
      return Errorf("Internal error: neither src nor configBlob set in %s", typeName).WithKind(ErrorKind::Internal);
    // The cache is assigned only after the fetch and its digest check succeed. A failed call
    // leaves it unset, and the next call fetches again.
    ASSIGN_OR_RETURN(std::string blob, fetchConfigBlob(ctx, *src, info));
    cached = std::move(blob);
  }
  return *cached;
}

Result<std::unique_ptr<genericManifest>> manifestInstanceFromBlob(const Context& ctx, const types::SystemContext* sys,
                                                                  private_::ImageSource& src, const std::string& blob,
                                                                  const std::string& mimeType) {
  // Dispatch uses the normalised type, while the error at the end names the type as it was given.
  std::string normalized = im::NormalizedMIMEType(mimeType);
  if (normalized == im::DockerV2Schema1MediaType || normalized == im::DockerV2Schema1SignedMediaType) {
    ASSIGN_OR_RETURN(pm::Schema1 m, pm::Schema1FromManifest(blob));
    // Schema 1 takes no source because it has no configuration blob to fetch later.
    return std::unique_ptr<genericManifest>(std::make_unique<manifestSchema1>(std::move(m)));
  }
  if (normalized == im::DockerV2Schema2MediaType) {
    ASSIGN_OR_RETURN(pm::Schema2 m, pm::Schema2FromManifest(blob));
    // No configuration bytes yet: they are read through the address of src on first use, so src
    // must outlive the parsed manifest.
    return std::unique_ptr<genericManifest>(std::make_unique<manifestSchema2>(&src, std::nullopt, std::move(m)));
  }
  if (normalized == im::MediaTypeImageManifest) {
    ASSIGN_OR_RETURN(pm::OCI1 m, pm::OCI1FromManifest(blob));
    return std::unique_ptr<genericManifest>(std::make_unique<manifestOCI1>(&src, std::nullopt, std::move(m)));
  }
  if (normalized == im::DockerV2ListMediaType) {
    auto list = im::Schema2ListFromManifest(blob);
    if (!list) return Errorf("parsing schema2 manifest list: %w", list.error());
    return chosenInstance(ctx, sys, src, *list, "fetching target platform image selected from manifest list");
  }
  if (normalized == im::MediaTypeImageIndex) {
    auto index = im::OCI1IndexFromManifest(blob);
    if (!index) return Errorf("parsing OCI1 index: %w", index.error());
    return chosenInstance(ctx, sys, src, *index, "fetching target platform image selected from image index");
  }
  // Normalisation leaves no other type; kept for types added there later.
  return Errorf("Unimplemented manifest MIME type %s", mimeType).WithKind(ErrorKind::Unsupported);
}

Result<std::unique_ptr<SourcedImage>> SourcedFromUnparsedImage(const Context& ctx, const types::SystemContext* sys,
                                                               private_::UnparsedImage& unparsed) {
  // Builds the same view as FromUnparsedImage, but returns it through the interface that also
  // gives the top-level manifest's bytes and MIME type.
  ASSIGN_OR_RETURN(std::unique_ptr<sourcedImage> view, newSourcedImage(ctx, sys, unparsed));
  return std::unique_ptr<SourcedImage>(std::move(view));
}

Result<std::unique_ptr<types::Image>> FromUnparsedImage(const Context& ctx, const types::SystemContext* sys,
                                                        private_::UnparsedImage& unparsed) {
  ASSIGN_OR_RETURN(std::unique_ptr<sourcedImage> view, newSourcedImage(ctx, sys, unparsed));
  return std::unique_ptr<types::Image>(std::move(view));
}

Result<std::unique_ptr<types::ImageCloser>> FromSource(const Context& ctx, const types::SystemContext* sys,
                                                       std::unique_ptr<private_::ImageSource> src) {
  if (!src) return Error("Internal error: FromSource without a source", ErrorKind::Internal);
  // The unparsed view refers to the source object itself, which stays in place when src is moved
  // later. With no instance digest it stands for the top-level manifest.
  auto unparsed = std::make_unique<unparsedImage>(*src, std::nullopt);
  auto parts = parseUnparsed(ctx, sys, *unparsed);
  if (!parts) {
    // The caller gave the source away and cannot close it any more.
    Error err = parts.error();
    // The unparsed view borrows the source, so it goes first. A failure to close is joined to the
    // parse error and does not replace it.
    unparsed.reset();
    if (auto closed = src->Close(); !closed) return Error::Join({err, closed.error()});
    return err;
  }
  return std::unique_ptr<types::ImageCloser>(std::make_unique<imageCloser>(
      std::move(src), std::move(unparsed), std::move(parts->raw), std::move(parts->parsed)));
}

Result<std::unique_ptr<types::ImageCloser>> FromReference(const Context& ctx, const types::SystemContext* sys,
                                                          std::shared_ptr<const types::ImageReference> ref) {
  if (!ref) return Error("Internal error: FromReference without a reference", ErrorKind::Internal);
  ASSIGN_OR_RETURN(std::unique_ptr<private_::ImageSource> src, ref->NewImageSource(ctx, sys));
  // Ownership passes on here, and FromSource closes the source if parsing fails, so this function
  // needs no cleanup.
  return FromSource(ctx, sys, std::move(src));
}

}  // namespace imgferry::internal::image
