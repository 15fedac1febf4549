// Building blocks that implement parts of an image source. Each is a mixin
// deriving virtually from private_::ImageSource; a transport's source class
// inherits the ones it needs and writes the rest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/private/private.h"

namespace imgferry::internal::imagesource::impl {

// The property values of a source.
struct Properties {
  // Whether GetBlob may be called from several threads at once.
  bool HasThreadSafeGetBlob = false;
};

// Answers the property operations from a Properties record.
class PropertyMethods : public virtual private_::ImageSource {
 public:
  explicit PropertyMethods(Properties properties) : properties_(properties) {}
  bool HasThreadSafeGetBlob() const override { return properties_.HasThreadSafeGetBlob; }

 private:
  Properties properties_;
};

// For sources that have no signatures: GetSignaturesWithFormat returns an
// empty list.
class NoSignatures : public virtual private_::ImageSource {
 public:
  Result<private_::SignatureList> GetSignaturesWithFormat(const Context&,
                                                          const std::optional<digest::Digest>&) override {
    return private_::SignatureList{};
  }
};

// For sources whose storage keeps layers as the manifest states them:
// LayerInfosForCopy returns std::nullopt (copy the manifest's layers).
class DoesNotAffectLayerInfosForCopy : public virtual private_::ImageSource {
 public:
  Result<std::optional<std::vector<types::BlobInfo>>> LayerInfosForCopy(const Context&,
                                                                        const std::optional<digest::Digest>&) override {
    return std::optional<std::vector<types::BlobInfo>>();
  }
};

// Answers the public GetSignatures from GetSignaturesWithFormat: the bytes
// of each simple-signing signature, in order. Signatures of other formats
// cannot be expressed in the public form and are left out.
class Compat : public virtual private_::ImageSource {
 public:
  Result<std::vector<std::string>> GetSignatures(const Context& ctx,
                                                 const std::optional<digest::Digest>& instanceDigest) override;
};

}  // namespace imgferry::internal::imagesource::impl
