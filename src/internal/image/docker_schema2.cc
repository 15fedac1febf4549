/*
 * Presents a Docker schema 2 manifest as an image and converts it to OCI or to schema 1. Reads go
 * through ConfigBlob, which supplies the configuration bytes that OCIConfig decodes and both
 * conversions build on. The OCI conversion rewrites the configuration and translates the layer
 * types. The schema 1 conversion is the harder one: it walks the configuration's history next to
 * the layer list, invents a chain of v1 IDs, and may upload an empty layer to the destination.
 * UpdatedImage chooses between these converters and a plain edit of a copy.
 */
#include <string>

#include "internal/digest/digest.h"
#include "internal/image/views.h"
#include "internal/io/io.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"
#include "pkg/blobinfocache/none/none.h"

namespace imgferry::internal::image {

namespace {

namespace codec = im::codec;

// The ID a schema 1 history entry gets: the hexadecimal SHA-256 of the blob
// digest's hexadecimal part and the further components, joined by blanks.
// Pulling ignores these IDs; they only need to be unique and stable, and
// this is the form other tools compute too.
Result<std::string> v1IDFromBlobDigestAndComponents(const std::string& blobDigest,
                                                    std::initializer_list<std::string_view> others) {
  // FromValidated below relies on this check. Layer digests come straight from the manifest text,
  // so a malformed one ends the conversion here.
  RETURN_IF_ERROR(digest::Validate(blobDigest));
  std::string text(digest::Digest::FromValidated(blobDigest).Encoded());
  for (std::string_view o : others) {
    // The blank is added even before an empty component. The oldest entry has an empty parent, so
    // for a SHA-256 blob it hashes 64 digits and one blank, 65 bytes; a later entry hashes 64 + 1
    // + 64 = 129 bytes.
    text += ' ';
    text += o;
  }
  return std::string(digest::Digest::FromBytes(text).Encoded());
}

// The newest schema 1 history entry carries the whole configuration, without
// the members that only schema 2 knows, plus the v1 identity.
Result<std::string> v1ConfigFromConfigJSON(std::string_view configJSON, const std::string& v1ID,
                                           const std::string& parentV1ID, bool throwaway) {
  // The members stay raw JSON text, so what is not touched here passes through unchanged,
  // including members this program does not model. For the same reason new values must be put in
  // as JSON: strings are marshalled first and true is written literally.
  ASSIGN_OR_RETURN(auto members, codec::ParseRawObject(configJSON));
  members.erase("rootfs");
  members.erase("history");
  members["id"] = json::Marshal(json::Value(v1ID));
  // Only an image with a single history entry has no parent here, and then no parent member is
  // added.
  if (!parentV1ID.empty()) members["parent"] = json::Marshal(json::Value(parentV1ID));
  if (throwaway) members["throwaway"] = "true";
  return codec::MarshalRawObject(members);
}

// The history record in a source-like form, for the one message that shows
// it.
std::string describeV1Compatibility(const pm::Schema1V1Compatibility& c) {
  // Formatting the time can fail, and this text is needed just when encoding the record has
  // failed. A question mark then takes its place, so the message can still be built.
  auto created = c.Created.FormatRFC3339Nano();
  return gofmt::Sprintf("manifest.Schema1V1Compatibility{ID:%q, Parent:%q, Comment:%q, Created:%s, Author:%q, "
                        "ThrowAway:%t}",
                        c.ID, c.Parent, c.Comment, created ? *created : std::string("?"), c.Author, c.ThrowAway);
}

}  // namespace

Result<std::string> manifestSchema2::ConfigBlob(const Context& ctx) {
  return cachedConfigBlob(ctx, src_, configBlob_, ConfigInfo(), "manifestSchema2");
}

Result<im::ocispec::Image> manifestSchema2::OCIConfig(const Context& ctx) {
  ASSIGN_OR_RETURN(std::string config, ConfigBlob(ctx));
  return codec::DecodeDocument<im::ocispec::Image>(config);
}

Result<types::ImageInspectInfo> manifestSchema2::Inspect(const Context& ctx) {
  return m_.Inspect(configGetterFor(ctx, *this));
}

Result<std::unique_ptr<types::Image>> manifestSchema2::UpdatedImage(const Context& ctx,
                                                                    const types::ManifestUpdateOptions& options) {
  // The copy starts with the same source and configuration blob, because a layer edit changes only
  // the manifest.
  auto copy = std::make_unique<manifestSchema2>(src_, configBlob_, m_);
  // Both schema 1 media types share this converter. It takes the options by non-const reference
  // since it replaces the layer edits with a list that fits the new manifest.
  auto toSchema1 = [this](const Context& c, types::ManifestUpdateOptions& o) { return convertToManifestSchema1(c, o); };
  ASSIGN_OR_RETURN(
      std::unique_ptr<types::Image> converted,
      convertManifestIfRequiredWithUpdate(
          ctx, options,
          {
              {im::DockerV2Schema1MediaType, toSchema1},
              {im::DockerV2Schema1SignedMediaType, toSchema1},
              {im::MediaTypeImageManifest,
               [this](const Context& c, types::ManifestUpdateOptions& o) { return convertToManifestOCI1(c, o); }},
          }));
  // Null means that no conversion was needed, and the layer edits go to the schema 2 copy instead.
  if (converted) return converted;

  if (options.LayerInfos) RETURN_IF_ERROR(copy->m_.UpdateLayerInfos(*options.LayerInfos));
  // The format embeds no name: EmbeddedDockerReference has nothing to change.
  return std::unique_ptr<types::Image>(memoryImageFromManifest(std::move(copy)));
}

// The options stay unused because layers keep their number and order; edits made for the schema 2
// layers fit the OCI ones as they are.
Result<std::unique_ptr<genericManifest>> manifestSchema2::convertToManifestOCI1(const Context& ctx,
                                                                               types::ManifestUpdateOptions&) {
  ASSIGN_OR_RETURN(im::ocispec::Image config, OCIConfig(ctx));
  // Written again as an OCI configuration: members it does not model are
  // dropped, so the configuration (and its digest) changes.
  ASSIGN_OR_RETURN(json::Value configJSON, im::ocispec::ToJSON(config));
  std::string configBytes = json::Marshal(configJSON);

  im::ocispec::Descriptor configDescriptor;
  configDescriptor.MediaType = std::string(im::MediaTypeImageConfig);
  configDescriptor.Size = static_cast<int64_t>(configBytes.size());
  configDescriptor.Digest = digest::Digest::FromBytes(configBytes).String();

  std::vector<im::ocispec::Descriptor> layers;
  layers.reserve(m_.LayersDescriptors.size());
  for (const auto& l : m_.LayersDescriptors) {
    im::ocispec::Descriptor d;
    d.Digest = l.Digest;
    d.Size = l.Size;
    d.URLs = l.URLs;
    // Digest, size and URLs carry over because the layer blobs stay the same; only the type name
    // is translated. A type outside these four fails the whole conversion instead of being passed
    // on.
    if (l.MediaType == im::DockerV2SchemaLayerMediaTypeUncompressed)
      d.MediaType = std::string(im::MediaTypeImageLayer);
    else if (l.MediaType == im::DockerV2Schema2LayerMediaType)
      d.MediaType = std::string(im::MediaTypeImageLayerGzip);
    else if (l.MediaType == im::DockerV2Schema2ForeignLayerMediaType)
      d.MediaType = std::string(im::MediaTypeImageLayerNonDistributable);
    else if (l.MediaType == im::DockerV2Schema2ForeignLayerMediaTypeGzip)
      d.MediaType = std::string(im::MediaTypeImageLayerNonDistributableGzip);
    else
      return Errorf("Unknown media type during manifest conversion: %q", l.MediaType).WithKind(ErrorKind::Unsupported);
    layers.push_back(std::move(d));
  }

  return std::unique_ptr<genericManifest>(std::make_unique<manifestOCI1>(
      src_, std::move(configBytes), pm::OCI1FromComponents(configDescriptor, layers)));
}

Result<std::unique_ptr<genericManifest>> manifestSchema2::convertToManifestSchema1(
    const Context& ctx, types::ManifestUpdateOptions& options) {
  // The destination may be null as long as no history entry is marked empty. It is needed to
  // upload the empty layer, and otherwise only supplies a name.
  types::ImageDestination* dest = options.InformationOnly.Destination;
  const size_t layerCount = m_.LayersDescriptors.size();
  // This check also protects the loop, which reads the edits with the same index as the layer
  // descriptors.
  if (options.LayerInfos && options.LayerInfos->size() != layerCount)
    return Errorf("Error converting image: layer edits for %d layers vs %d existing layers", options.LayerInfos->size(),
                  layerCount)
        .WithKind(ErrorKind::InvalidArgument);

  ASSIGN_OR_RETURN(std::string configBytes, ConfigBlob(ctx));
  ASSIGN_OR_RETURN(pm::Schema2Image imageConfig, pm::Schema2ImageFromJSON(configBytes));
  // Every schema 1 manifest needs at least one entry (the newest one carries
  // the configuration).
  if (imageConfig.History.empty())
    return Errorf("Cannot convert an image with 0 history entries to %s", im::DockerV2Schema1SignedMediaType)
        .WithKind(ErrorKind::InvalidArgument);

  const size_t historyCount = imageConfig.History.size();
  // Sized by history, not by layers, since schema 1 pairs each history entry with a blob.
  std::vector<pm::Schema1FSLayers> fsLayers(historyCount);
  std::vector<pm::Schema1History> history(historyCount);
  std::vector<types::BlobInfo> keptEdits;
  // Counts the real layers used so far and falls behind fromOldest by one for each empty entry.
  size_t nonemptyLayerIndex = 0;
  std::string parentV1ID;
  std::string v1ID;
  bool haveGzippedEmptyLayer = false;
  const types::BlobInfo emptyLayerInfo{.Digest = digest::Digest::FromValidated(std::string(GzippedEmptyLayerDigest)),
                                       .Size = static_cast<int64_t>(GzippedEmptyLayer().size())};

  for (size_t fromOldest = 0; fromOldest < historyCount; fromOldest++) {
    const pm::Schema2History& entry = imageConfig.History[fromOldest];
    // Must run before v1ID is replaced below. After the loop, parentV1ID therefore holds the ID of
    // the second newest entry, or is empty if there is just one.
    parentV1ID = v1ID;
    std::string blobDigest;
    if (entry.EmptyLayer) {
      // Schema 1 needs a blob for each entry; one copy of the empty layer
      // serves all entries that changed no files.
      if (!haveGzippedEmptyLayer) {
        log::Debugf("Uploading empty layer during conversion to schema 1");
        if (dest == nullptr)
          return Error("Internal error: converting to schema 1 needs a destination for the empty layer",
                       ErrorKind::Internal);
        io::StringReader emptyLayer{std::string(GzippedEmptyLayer())};
        auto uploaded = dest->PutBlob(ctx, emptyLayer, emptyLayerInfo, pkg::blobinfocache::none::NoCache(), false);
        if (!uploaded) return Errorf("uploading empty layer: %w", uploaded.error());
        // The entries record the digest known in advance, so a destination that stored the blob
        // under another one would leave them pointing at a missing blob.
        if (uploaded->Digest != emptyLayerInfo.Digest)
          return Errorf("Internal error: Uploaded empty layer has digest %#v instead of %s", uploaded->Digest,
                        emptyLayerInfo.Digest)
              .WithKind(ErrorKind::Internal);
        haveGzippedEmptyLayer = true;
      }
      // The edits grow with the empty entries. Two layers with edits A and B and a history of
      // full, empty, full give A, empty layer, B.
      if (options.LayerInfos) keptEdits.push_back(emptyLayerInfo);
      blobDigest = emptyLayerInfo.Digest.String();
    } else {
      // Must come before both reads below. A configuration with three non-empty entries over two
      // layers stops here at index 2.
      if (nonemptyLayerIndex >= layerCount)
        return Errorf("Invalid image configuration, needs more than the %d distributed layers", layerCount)
            .WithKind(ErrorKind::InvalidArgument);
      if (options.LayerInfos) keptEdits.push_back((*options.LayerInfos)[nonemptyLayerIndex]);
      blobDigest = m_.LayersDescriptors[nonemptyLayerIndex].Digest;
      nonemptyLayerIndex++;
    }

    ASSIGN_OR_RETURN(v1ID, v1IDFromBlobDigestAndComponents(blobDigest, {parentV1ID}));
    pm::Schema1V1Compatibility fakeImage;
    fakeImage.ID = v1ID;
    fakeImage.Parent = parentV1ID;
    fakeImage.Comment = entry.Comment;
    fakeImage.Created = entry.Created;
    // The whole command text becomes one element; it is not split into arguments.
    fakeImage.ContainerConfig.Cmd = std::vector<std::string>{entry.CreatedBy};
    fakeImage.Author = entry.Author;
    // Lets convertToManifestSchema2 leave the entry out again if the result is converted back.
    fakeImage.ThrowAway = entry.EmptyLayer;
    auto v1Compatibility = pm::ToJSON(fakeImage);
    if (!v1Compatibility)
      return Errorf("Internal error: Error creating v1compatibility for %s", describeV1Compatibility(fakeImage))
          .WithKind(ErrorKind::Internal);

    // Schema 1 lists the newest entry first.
    size_t v1Index = historyCount - 1 - fromOldest;
    fsLayers[v1Index].BlobSum = blobDigest;
    history[v1Index].V1Compatibility = json::Marshal(*v1Compatibility);
  }

  // The newest entry carries the real configuration. parentV1ID is still the
  // parent of that entry.
  ASSIGN_OR_RETURN(std::string topV1ID,
                   v1IDFromBlobDigestAndComponents(fsLayers[0].BlobSum, {parentV1ID, configBytes}));
  // Replaces the record the loop made for the newest entry. Its ID is computed anew with the
  // configuration bytes mixed in, so images with equal layers but different configurations get
  // different top IDs. No other entry names this one as its parent, so the chain stays intact.
  ASSIGN_OR_RETURN(history[0].V1Compatibility,
                   v1ConfigFromConfigJSON(configBytes, topV1ID, parentV1ID, imageConfig.History.back().EmptyLayer));

  if (options.LayerInfos) options.LayerInfos = std::move(keptEdits);

  // Shares ownership of the name, so the plain pointer passed below stays valid after ref has
  // gone. It remains null if there is no destination, or one whose reference has no such name.
  std::shared_ptr<const docker::reference::Named> destName;
  if (dest != nullptr)
    if (auto ref = dest->Reference()) destName = ref->DockerReference();
  ASSIGN_OR_RETURN(pm::Schema1 m1, pm::Schema1FromComponents(destName.get(), fsLayers, history,
                                                             imageConfig.Architecture));
  return std::unique_ptr<genericManifest>(std::make_unique<manifestSchema1>(std::move(m1)));
}

}  // namespace imgferry::internal::image
