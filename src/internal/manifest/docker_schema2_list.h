// The Docker schema 2 descriptor and manifest list.
//
// Records are plain values; a Schema2List is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/json/json_fwd.h"
#include "internal/manifest/list.h"

namespace imgferry::internal::manifest {

// A blob reference in a schema 2 manifest or list. The digest is kept as the
// document has it; validate it before use.
struct Schema2Descriptor {
  std::string MediaType;
  int64_t Size = 0;
  std::string Digest;
  std::vector<std::string> URLs;

  friend bool operator==(const Schema2Descriptor&, const Schema2Descriptor&) = default;
};

struct Schema2PlatformSpec {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  std::vector<std::string> Features;

  friend bool operator==(const Schema2PlatformSpec&, const Schema2PlatformSpec&) = default;
};

struct Schema2ManifestDescriptor : Schema2Descriptor {
  Schema2PlatformSpec Platform;

  friend bool operator==(const Schema2ManifestDescriptor&, const Schema2ManifestDescriptor&) = default;
};

Result<> DecodeJSON(const json::Value& v, Schema2Descriptor& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, Schema2PlatformSpec& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, Schema2ManifestDescriptor& out, std::string_view where);
json::Value ToJSON(const Schema2Descriptor& d);
json::Value ToJSON(const Schema2PlatformSpec& p);
json::Value ToJSON(const Schema2ManifestDescriptor& d);

class Schema2List final : public List {
 public:
  int SchemaVersion = 0;
  std::string MediaType;
  std::vector<Schema2ManifestDescriptor> Manifests;

  Schema2List() = default;
  Schema2List(const Schema2List&) = default;
  Schema2List& operator=(const Schema2List&) = default;

  std::string MIMEType() const override { return MediaType; }
  std::vector<digest::Digest> Instances() const override;
  Result<ListUpdate> Instance(const digest::Digest& instanceDigest) const override;
  Result<> UpdateInstances(const std::vector<ListUpdate>& updates) override;
  Result<> EditInstances(const std::vector<ListEdit>& edits) override;
  Result<digest::Digest> ChooseInstance(const types::SystemContext* sys) const override;
  Result<digest::Digest> ChooseInstanceByCompression(const types::SystemContext* sys,
                                                     types::OptionalBool preferGzip) const override;
  Result<std::string> Serialize() const override;
  Result<std::unique_ptr<List>> ConvertToMIMEType(std::string_view mediaType) const override;
  std::unique_ptr<List> Clone() const override { return std::make_unique<Schema2List>(*this); }

  json::Value ToJSON() const;
};

// The public part has the same shape.
using Schema2ListPublic = Schema2List;

// A list of deep copies of components, with schemaVersion 2 and the schema 2
// list media type.
Schema2List Schema2ListPublicFromComponents(const std::vector<Schema2ManifestDescriptor>& components);
inline Schema2List Schema2ListFromComponents(const std::vector<Schema2ManifestDescriptor>& components) {
  return Schema2ListPublicFromComponents(components);
}

// Parses a schema 2 manifest list ("unmarshaling Schema2List %q: %w" for JSON
// errors), refusing documents that carry single-image members.
Result<Schema2List> Schema2ListFromManifest(std::string_view manifest);
inline Result<Schema2List> Schema2ListPublicFromManifest(std::string_view manifest) {
  return Schema2ListFromManifest(manifest);
}

}  // namespace imgferry::internal::manifest
