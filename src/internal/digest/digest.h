// Content digests: an algorithm name, ":" and a lower-case hexadecimal value.
// Every digest the system computes is SHA-256; sha384 and sha512 are
// recognised when validating digests that come from outside.
//
// Digest values are immutable and thread-safe; a Digester is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::internal::digest {

inline constexpr std::string_view kSHA256 = "sha256";

// Checks a digest text: "invalid checksum digest format" when it is not
// algorithm ":" value, "unsupported digest algorithm" for an unknown but
// well-formed algorithm, "invalid checksum digest length" when the value has
// the wrong length for its algorithm. All three are InvalidArgument errors.
Result<> Validate(std::string_view text);

class Digest {
 public:
  Digest() = default;  // empty: "no digest"

  // Validates text (see Validate) and wraps it.
  static Result<Digest> Parse(std::string_view text);
  // Wraps text without validation. Only for values this process computed or
  // already validated.
  static Digest FromValidated(std::string text) { return Digest(std::move(text)); }
  // The SHA-256 digest of data.
  static Digest FromBytes(std::string_view data);
  static Digest FromBytes(std::span<const std::byte> data);

  bool empty() const { return value_.empty(); }
  const std::string& String() const { return value_; }
  std::string_view Algorithm() const;
  std::string_view Encoded() const;

  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;

 private:
  explicit Digest(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// A streaming hash of one of the algorithms Validate knows (OpenSSL EVP;
// the CPU's SHA instructions when present). Once a stream outgrows a few
// MiB it is hashed on a thread of its own: Update copies the bytes and
// returns, so that hashing a large blob overlaps with reading, decoding or
// writing it. At most a few MiB wait for that thread; beyond that Update
// waits. Used by one thread at a time.
class Hasher {
 public:
  // Null for an algorithm other than sha256, sha384 and sha512.
  static std::unique_ptr<Hasher> New(std::string_view algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::span<const std::byte> data);
  // The lower-case hexadecimal hash of everything given so far. The Hasher
  // may not be used after this.
  std::string HexFinal();

 private:
  struct Impl;
  explicit Hasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Streaming SHA-256, or another algorithm (a Hasher).
class Digester {
 public:
  Digester();
  // A digester of another recognised algorithm ("sha256", "sha384",
  // "sha512"), for checking digests that come from outside; null for any
  // other name.
  static std::unique_ptr<Digester> ForAlgorithm(std::string_view algorithm);
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  void Update(std::span<const std::byte> data);
  void Update(std::string_view data);
  // The digest of everything written so far. The Digester may not be used
  // after this.
  Digest Finish();

 private:
  std::unique_ptr<Hasher> hasher_;
  std::string_view algorithm_ = kSHA256;
};

// A stage that digests every byte read through it and counts them.
class DigestingReader final : public io::Reader {
 public:
  explicit DigestingReader(io::Reader& src) : src_(src) {}
  Result<size_t> Read(std::span<std::byte> buf) override;
  uint64_t Count() const { return count_; }
  // The digest of the bytes read so far; call once, after the end.
  Digest Finish() { return digester_.Finish(); }

 private:
  io::Reader& src_;
  Digester digester_;
  uint64_t count_ = 0;
};

}  // namespace imgferry::internal::digest
