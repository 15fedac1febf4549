// Signature values and the byte form in which transports store them.
//
// A signature is one of two kinds: a simple-signing signature (OpenPGP bytes)
// or a sigstore signature (a payload with its MIME type and annotations). Both
// are immutable; they are shared as std::shared_ptr<const Signature> and may be
// read from any thread. Accessors return copies.
//
// Stored form (Blob / FromBlob): a simple-signing signature is its bare
// OpenPGP bytes; every other kind is a zero byte, the format name, a newline
// and the kind's own serialised form. Every transport reads and writes this
// one form, so signatures move between transports unchanged.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::internal::signature {

// Format names, as stored after the zero byte.
inline constexpr std::string_view SimpleSigningFormat = "simple-signing";
inline constexpr std::string_view SigstoreFormat = "sigstore-json";

class Signature {
 public:
  Signature() = default;
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  virtual ~Signature() = default;

  // Identifies the kind; stored in the blob framing.
  virtual std::string FormatID() const = 0;
  // The kind's serialised form, which follows the framing header in a blob.
  virtual Result<std::string> BlobChunk() const = 0;
};

class SimpleSigning final : public Signature {
 public:
  // Keeps a copy of the OpenPGP bytes.
  explicit SimpleSigning(std::string untrustedSignature) : untrustedSignature_(std::move(untrustedSignature)) {}

  std::string FormatID() const override { return std::string(SimpleSigningFormat); }
  Result<std::string> BlobChunk() const override { return untrustedSignature_; }

  // The OpenPGP signature bytes; not yet verified by anyone.
  std::string UntrustedSignature() const { return untrustedSignature_; }

 private:
  std::string untrustedSignature_;
};

class Sigstore final : public Signature {
 public:
  // An absent payload or annotation map is serialised as null and read back
  // as absent, so the stored form round-trips exactly.
  Sigstore(std::string untrustedMIMEType, std::optional<std::string> untrustedPayload,
           std::optional<std::map<std::string, std::string>> untrustedAnnotations)
      : untrustedMIMEType_(std::move(untrustedMIMEType)),
        untrustedPayload_(std::move(untrustedPayload)),
        untrustedAnnotations_(std::move(untrustedAnnotations)) {}

  std::string FormatID() const override { return std::string(SigstoreFormat); }
  // {"mimeType":..,"payload":<Base64>,"annotations":{..}}, members in that
  // order, absent parts as null.
  Result<std::string> BlobChunk() const override;

  std::string UntrustedMIMEType() const { return untrustedMIMEType_; }
  // Empty when absent.
  std::string UntrustedPayload() const { return untrustedPayload_.value_or(std::string()); }
  std::map<std::string, std::string> UntrustedAnnotations() const {
    return untrustedAnnotations_.value_or(std::map<std::string, std::string>());
  }
  bool HasPayload() const { return untrustedPayload_.has_value(); }
  bool HasAnnotations() const { return untrustedAnnotations_.has_value(); }

 private:
  std::string untrustedMIMEType_;
  std::optional<std::string> untrustedPayload_;
  std::optional<std::map<std::string, std::string>> untrustedAnnotations_;
};

// Convenience constructors returning shared values.
std::shared_ptr<const Signature> SimpleSigningFromBlob(std::string untrustedSignature);
std::shared_ptr<const Signature> SigstoreFromComponents(std::string untrustedMIMEType, std::string untrustedPayload,
                                                        std::map<std::string, std::string> untrustedAnnotations);

// The stored form of sig (see the header comment).
Result<std::string> Blob(const Signature& sig);

// Reads a stored signature. Fails with an InvalidSignature error for empty,
// malformed or unrecognised input; a sigstore chunk that does not decode
// gives the decoding error.
Result<std::shared_ptr<const Signature>> FromBlob(std::string_view blob);

// The error a transport returns when it cannot store signatures of sig's
// kind: "unsupported signature format %s" for the known kinds,
// "unsupported, and unrecognized, signature format %q" for others. Kind:
// Unsupported.
Error UnsupportedFormatError(const Signature& sig);

}  // namespace imgferry::internal::signature
