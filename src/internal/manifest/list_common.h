// The instance bookkeeping that the two list formats (Schema2List and
// OCI1Index) share: both keep their instances as a vector of descriptors
// with MediaType, Size and Digest texts, and differ only in what else an
// entry carries. Only for the files of this module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/errors/errors.h"
#include "internal/errors/result.h"
#include "internal/manifest/docker_schema2_list.h"
#include "internal/manifest/list.h"
#include "internal/manifest/oci_spec.h"

namespace imgferry::internal::manifest::listcommon {

// Digests in lists are texts from a document; they are checked where they
// are used to find or fetch something.
inline digest::Digest unvalidated(const std::string& text) { return digest::Digest::FromValidated(text); }

// The two platform records hold the same facts, except that a schema 2
// platform also lists CPU features, which an OCI platform cannot carry.
inline ocispec::Platform toOCIPlatform(const Schema2PlatformSpec& p) {
  return ocispec::Platform{
      .Architecture = p.Architecture,
      .OS = p.OS,
      .OSVersion = p.OSVersion,
      .OSFeatures = p.OSFeatures,
      .Variant = p.Variant,
  };
}
inline Schema2PlatformSpec toSchema2Platform(const ocispec::Platform& p) {
  return Schema2PlatformSpec{
      .Architecture = p.Architecture,
      .OS = p.OS,
      .OSVersion = p.OSVersion,
      .OSFeatures = p.OSFeatures,
      .Variant = p.Variant,
  };
}

template <class Descriptor>
std::vector<digest::Digest> instanceDigests(const std::vector<Descriptor>& manifests) {
  std::vector<digest::Digest> out;
  out.reserve(manifests.size());
  for (const auto& m : manifests) out.push_back(unvalidated(m.Digest));
  return out;
}

// The UpdateListInstance edits equivalent to updates, one per instance in
// list order. typeName names the list type in the error text.
template <class Descriptor>
Result<std::vector<ListEdit>> updatesAsEdits(std::string_view typeName,
                                             const std::vector<Descriptor>& manifests,
                                             const std::vector<ListUpdate>& updates) {
  if (updates.size() != manifests.size())
    return Errorf("incorrect number of update entries passed to %s.UpdateInstances: expected %d, received %d",
                  typeName, manifests.size(), updates.size())
        .WithKind(ErrorKind::InvalidArgument);
  std::vector<ListEdit> edits;
  edits.reserve(updates.size());
  for (size_t i = 0; i < updates.size(); i++) {
    ListEdit e;
    e.ListOperation = UpdateListInstance;
    e.UpdateOldDigest = unvalidated(manifests[i].Digest);
    e.UpdateDigest = updates[i].Digest;
    e.UpdateSize = updates[i].Size;
    e.UpdateMediaType = updates[i].MediaType;
    edits.push_back(std::move(e));
  }
  return edits;
}

// Applies the digest, size and media type of edit i (of n), an
// UpdateListInstance edit, to the first entry with the old digest, and
// returns that entry for the format's own fields. On failure the entry may
// already have its new digest: edits are not rolled back.
template <class Descriptor>
Result<Descriptor*> applyInstanceUpdate(std::string_view typeName, std::vector<Descriptor>& manifests,
                                        const ListEdit& edit, size_t i, size_t n) {
  if (auto r = digest::Validate(edit.UpdateOldDigest.String()); !r)
    return Errorf("%s.EditInstances: Attempting to update %s which is an invalid digest: %w", typeName,
                  edit.UpdateOldDigest.String(), r.error());
  if (auto r = digest::Validate(edit.UpdateDigest.String()); !r)
    return Errorf("%s.EditInstances: Modified digest %s is an invalid digest: %w", typeName,
                  edit.UpdateDigest.String(), r.error());
  Descriptor* target = nullptr;
  for (auto& m : manifests) {
    if (m.Digest == edit.UpdateOldDigest.String()) {
      target = &m;
      break;
    }
  }
  if (target == nullptr)
    return Errorf("%s.EditInstances: digest %s not found", typeName, edit.UpdateOldDigest.String())
        .WithKind(ErrorKind::NotFound);
  target->Digest = edit.UpdateDigest.String();
  if (edit.UpdateSize < 0)
    return Errorf("update %d of %d passed to %s.UpdateInstances had an invalid size (%d)", i + 1, n, typeName,
                  edit.UpdateSize)
        .WithKind(ErrorKind::InvalidArgument);
  target->Size = edit.UpdateSize;
  if (edit.UpdateMediaType.empty())
    return Errorf("update %d of %d passed to %s.UpdateInstances had no media type (was %q)", i + 1, n,
                  typeName, target->MediaType)
        .WithKind(ErrorKind::InvalidArgument);
  target->MediaType = edit.UpdateMediaType;
  return target;
}

// The error for an edit whose operation is neither update nor add.
inline Error invalidListOperation(const ListEdit& edit) {
  return Errorf("internal error: invalid operation: %d", static_cast<int>(edit.ListOperation))
      .WithKind(ErrorKind::Internal);
}

}  // namespace imgferry::internal::manifest::listcommon
