// Image views: an image source turned into something that can be reasoned
// about. An UnparsedImage reads (and checks) a manifest; a SourcedImage parses
// it, resolving a manifest list to the instance for the wanted platform;
// UpdatedImage produces edited and converted manifests.
//
// Views are used by one thread at a time. Only the ImageCloser returned by
// FromSource/FromReference owns its source; every other view borrows it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/digest/digest.h"
#include "internal/manifest/oci_spec.h"
#include "internal/private/private.h"
#include "types/types.h"

namespace imgferry::internal::image {

// A gzip stream of an empty tar archive (1,024 zero bytes), 32 bytes long.
// Schema 1 manifests need a real blob for every history entry; this one
// stands in for entries that change no files.
std::string_view GzippedEmptyLayer();
inline constexpr std::string_view GzippedEmptyLayerDigest =
    "sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4";

// What every parsed view made here answers beyond types::Image. The views
// returned as types::Image (FromUnparsedImage, UpdatedImage, FromSource) can
// be cast to this.
class View : public virtual types::Image {
 public:
  // Whether a layer of this media type may be stored with another
  // compression in this manifest format.
  virtual bool CanChangeLayerCompression(std::string_view mimeType) const = 0;
};

// A parsed view of an image read from a source. Its manifest is the top-level
// one as read (a list, when the source holds one); everything else describes
// the instance chosen for the platform.
class SourcedImage : public virtual View, public virtual private_::UnparsedImage {
 public:
  // The top-level manifest bytes as read, and the media type the source
  // reported for them.
  virtual const std::string& ManifestBlob() const = 0;
  virtual const std::string& ManifestMIMEType() const = 0;
};

// The unparsed view of the top-level manifest (instanceDigest absent) or of
// one instance of src, which is borrowed and must outlive the view.
std::unique_ptr<private_::UnparsedImage> UnparsedInstance(private_::ImageSource& src,
                                                          std::optional<digest::Digest> instanceDigest);

// The private form of a public unparsed image (borrowed; it must outlive the
// result). Manifest, Reference and Signatures are passed through;
// UntrustedSignatures gives each signature as a simple-signing value, or the
// image's own answer when it already implements the private form.
std::unique_ptr<private_::UnparsedImage> FromPublicUnparsedImage(types::UnparsedImage& img);

// A parsed view over unparsed (borrowed), which must come from
// UnparsedInstance. The result is a SourcedImage.
Result<std::unique_ptr<types::Image>> FromUnparsedImage(const Context& ctx, const types::SystemContext* sys,
                                                        private_::UnparsedImage& unparsed);
// The same, typed.
Result<std::unique_ptr<SourcedImage>> SourcedFromUnparsedImage(const Context& ctx, const types::SystemContext* sys,
                                                               private_::UnparsedImage& unparsed);

// A parsed view that owns src and closes it with Close(). When building the
// view fails, src is closed before the error is returned (its close error,
// if any, joined to it).
Result<std::unique_ptr<types::ImageCloser>> FromSource(const Context& ctx, const types::SystemContext* sys,
                                                       std::unique_ptr<private_::ImageSource> src);

// Opens ref's source and returns FromSource of it; the source is closed
// again when that fails. Transports use this as their NewImage.
Result<std::unique_ptr<types::ImageCloser>> FromReference(const Context& ctx, const types::SystemContext* sys,
                                                          std::shared_ptr<const types::ImageReference> ref);

}  // namespace imgferry::internal::image
