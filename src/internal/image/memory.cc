#include <optional>
#include <string>

#include "internal/image/views.h"

namespace imgferry::internal::image {

namespace {

// A view over a manifest made by an edit or a conversion. It has no source
// of its own (its manifest may borrow the original view's source for the
// configuration) and no signatures.
class memoryImage final : public manifestBackedView {
 public:
  explicit memoryImage(std::unique_ptr<genericManifest> m) : manifestBackedView(std::move(m)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  // Serialised on first use and kept: a schema 1 manifest is signed anew
  // each time it is serialised, and callers need the same bytes each time.
  Result<types::RawManifest> Manifest(const Context&) override {
    if (!serializedManifest_) {
      ASSIGN_OR_RETURN(std::string bytes, m_->serialize());
      serializedManifest_ = std::move(bytes);
    }
    return types::RawManifest{*serializedManifest_, m_->manifestMIMEType()};
  }
  Result<std::vector<std::string>> Signatures(const Context&) override {
    return Error("Internal error: Image.Signatures() is not supported for images modified in memory",
                 ErrorKind::Internal);
  }
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(const Context&) override {
    return std::optional<std::vector<types::BlobInfo>>();
  }

 private:
  std::optional<std::string> serializedManifest_;
};
static_assert(!std::is_abstract_v<memoryImage>);

}  // namespace

std::unique_ptr<View> memoryImageFromManifest(std::unique_ptr<genericManifest> m) {
  return std::make_unique<memoryImage>(std::move(m));
}

std::vector<types::BlobInfo> blobInfos(const std::vector<pm::LayerInfo>& layers) {
  std::vector<types::BlobInfo> out;
  out.reserve(layers.size());
  for (const auto& l : layers) out.push_back(static_cast<const types::BlobInfo&>(l));
  return out;
}

Result<std::unique_ptr<types::Image>> convertManifestIfRequiredWithUpdate(
    const Context& ctx, const types::ManifestUpdateOptions& options,
    const std::vector<std::pair<std::string_view, manifestConvertFn>>& converters) {
  if (options.ManifestMIMEType.empty()) return std::unique_ptr<types::Image>();
  const manifestConvertFn* convert = nullptr;
  for (const auto& [mimeType, fn] : converters)
    if (mimeType == options.ManifestMIMEType) {
      convert = &fn;
      break;
    }
  if (convert == nullptr)
    return Errorf("Unsupported conversion type: %v", options.ManifestMIMEType).WithKind(ErrorKind::Unsupported);

  // The conversion may rewrite the layer edits to fit the converted layers;
  // the caller's options stay as they are.
  types::ManifestUpdateOptions optionsCopy = options;
  ASSIGN_OR_RETURN(std::unique_ptr<genericManifest> converted, (*convert)(ctx, optionsCopy));
  std::unique_ptr<View> convertedImage = memoryImageFromManifest(std::move(converted));
  optionsCopy.ManifestMIMEType.clear();
  return convertedImage->UpdatedImage(ctx, optionsCopy);
}

pm::ConfigGetter configGetterFor(const Context& ctx, genericManifest& m) {
  return [&ctx, &m](const types::BlobInfo& info) -> Result<std::string> {
    if (info.Digest != m.ConfigInfo().Digest) return Error("asked for a different config blob", ErrorKind::Internal);
    return m.ConfigBlob(ctx);
  };
}

}  // namespace imgferry::internal::image
