// Manifest lists: the Docker schema 2 manifest list and the OCI image index.
// Each entry (an instance) names a single-image manifest by digest and
// usually the platform it runs on. A List is parsed from bytes, edited in
// place, converted between the two formats, serialised, and asked which
// instance suits a platform.
//
// A List is used by one thread at a time; Clone() gives an independent copy.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/manifest/oci_spec.h"
#include "pkg/compression/types/types.h"
#include "types/system_context.h"

namespace imgferry::internal::manifest {

// The annotation of an OCI index entry whose layers are zstd-compressed, and
// the value that says so.
inline constexpr std::string_view OCI1InstanceAnnotationCompressionZSTD = "io.github.imgferry.compression.zstd";
inline constexpr std::string_view OCI1InstanceAnnotationCompressionZSTDValue = "true";

// What is known about one instance; the input of UpdateInstances.
struct ListUpdate {
  digest::Digest Digest;
  int64_t Size = 0;
  std::string MediaType;
  // Filled by Instance(); UpdateInstances ignores it.
  struct ReadOnlyPart {
    std::optional<ocispec::Platform> Platform;
    std::map<std::string, std::string> Annotations;
    std::vector<std::string> CompressionAlgorithmNames;
  } ReadOnly;
};

enum ListOp : int {
  ListOpInvalid = 0,
  AddListInstance = 1,
  UpdateListInstance = 2,
};

// One edit of EditInstances. The Update* fields serve UpdateListInstance,
// the Add* fields AddListInstance; annotations and compression algorithms
// only mean something in an OCI index.
struct ListEdit {
  ListOp ListOperation = ListOpInvalid;

  digest::Digest UpdateOldDigest;
  digest::Digest UpdateDigest;
  int64_t UpdateSize = 0;
  std::string UpdateMediaType;
  // Replace the annotations with UpdateAnnotations instead of merging.
  bool UpdateAffectAnnotations = false;
  std::optional<std::map<std::string, std::string>> UpdateAnnotations;
  std::vector<const pkg::compression::types::Algorithm*> UpdateCompressionAlgorithms;

  digest::Digest AddDigest;
  int64_t AddSize = 0;
  std::string AddMediaType;
  std::optional<ocispec::Platform> AddPlatform;
  std::optional<std::map<std::string, std::string>> AddAnnotations;
  std::vector<const pkg::compression::types::Algorithm*> AddCompressionAlgorithms;
};

class List {
 public:
  List() = default;
  virtual ~List() = default;

  // The list's media type.
  virtual std::string MIMEType() const = 0;
  // The instance digests, in list order.
  virtual std::vector<digest::Digest> Instances() const = 0;
  // The first entry with this digest.
  virtual Result<ListUpdate> Instance(const digest::Digest& instanceDigest) const = 0;
  // Replaces digest, size and media type of each instance: update i is for
  // the instance at position i.
  // REQUIRES: one update per instance, in list order.
  virtual Result<> UpdateInstances(const std::vector<ListUpdate>& updates) = 0;
  // Applies edits in order. A failing edit leaves the edits before it (and
  // the digest of a failing update) applied.
  virtual Result<> EditInstances(const std::vector<ListEdit>& edits) = 0;
  // The digest of the instance for the platform of sys (null: this machine).
  virtual Result<digest::Digest> ChooseInstance(const types::SystemContext* sys) const = 0;
  // As ChooseInstance; among equally good instances, zstd ones are preferred
  // unless preferGzip is OptionalBoolYes.
  virtual Result<digest::Digest> ChooseInstanceByCompression(const types::SystemContext* sys,
                                                             types::OptionalBool preferGzip) const = 0;
  // The compact JSON form.
  virtual Result<std::string> Serialize() const = 0;
  // The list in another list format (a copy for its own format).
  virtual Result<std::unique_ptr<List>> ConvertToMIMEType(std::string_view mediaType) const = 0;
  virtual std::unique_ptr<List> Clone() const = 0;
  std::unique_ptr<List> CloneInternal() const { return Clone(); }

 protected:
  List(const List&) = default;
  List& operator=(const List&) = default;
};

// Parses a list of the given media type (normalised first). Single-image
// types fail with "Treating single images as manifest lists is not
// implemented"; others with "Unimplemented manifest list MIME type %s
// (normalized as %s)".
Result<std::unique_ptr<List>> ListFromBlob(std::string_view manifest, std::string_view mediaType);

// True when the entry's annotations mark a zstd instance.
bool IsZstdInstance(const std::map<std::string, std::string>& annotations);

}  // namespace imgferry::internal::manifest
