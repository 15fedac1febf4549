// The OCI image index as a manifest list.
//
// An OCI1Index is used by one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/manifest/list.h"
#include "internal/manifest/oci_spec.h"

namespace imgferry::internal::manifest {

class OCI1Index final : public List, public ocispec::Index {
 public:
  OCI1Index() = default;
  explicit OCI1Index(ocispec::Index index) : ocispec::Index(std::move(index)) {}
  OCI1Index(const OCI1Index&) = default;
  OCI1Index& operator=(const OCI1Index&) = default;

  // Always the OCI index type, whatever the document said.
  std::string MIMEType() const override;
  std::vector<digest::Digest> Instances() const override;
  Result<ListUpdate> Instance(const digest::Digest& instanceDigest) const override;
  Result<> UpdateInstances(const std::vector<ListUpdate>& updates) override;
  Result<> EditInstances(const std::vector<ListEdit>& edits) override;
  Result<digest::Digest> ChooseInstance(const types::SystemContext* sys) const override;
  Result<digest::Digest> ChooseInstanceByCompression(const types::SystemContext* sys,
                                                     types::OptionalBool preferGzip) const override;
  Result<std::string> Serialize() const override;
  Result<std::unique_ptr<List>> ConvertToMIMEType(std::string_view mediaType) const override;
  std::unique_ptr<List> Clone() const override { return std::make_unique<OCI1Index>(*this); }

  const ocispec::Index& Record() const { return *this; }

 private:
  Result<digest::Digest> chooseInstance(const types::SystemContext* sys, types::OptionalBool preferGzip) const;
};

using OCI1IndexPublic = OCI1Index;

// An index of deep copies of components and annotations, with schemaVersion 2
// and the OCI index media type.
OCI1Index OCI1IndexPublicFromComponents(const std::vector<ocispec::Descriptor>& components,
                                        const std::map<std::string, std::string>& annotations);
inline OCI1Index OCI1IndexFromComponents(const std::vector<ocispec::Descriptor>& components,
                                         const std::map<std::string, std::string>& annotations) {
  return OCI1IndexPublicFromComponents(components, annotations);
}

// Parses an OCI index ("unmarshaling OCI1Index %q: %w" for JSON errors).
// Members the document lacks keep their defaults: schemaVersion 2, the OCI
// index media type, no manifests.
Result<OCI1Index> OCI1IndexFromManifest(std::string_view manifest);
inline Result<OCI1Index> OCI1IndexPublicFromManifest(std::string_view manifest) {
  return OCI1IndexFromManifest(manifest);
}

}  // namespace imgferry::internal::manifest
