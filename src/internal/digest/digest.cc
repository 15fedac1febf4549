#include "internal/digest/digest.h"

#include <openssl/evp.h>

namespace imgferry::internal::digest {

namespace {

size_t hexLengthOf(std::string_view algorithm) {
  if (algorithm == "sha256") return 64;
  if (algorithm == "sha384") return 96;
  if (algorithm == "sha512") return 128;
  return 0;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// algorithm ":" encoded, with algorithm [a-z0-9]+(?:[.+_-][a-z0-9]+)* and
// encoded [a-zA-Z0-9=_-]+.
bool wellFormed(std::string_view algorithm, std::string_view encoded) {
  bool needAlnum = true;
  for (char c : algorithm) {
    if (isLowerAlnum(c)) {
      needAlnum = false;
    } else if ((c == '.' || c == '+' || c == '_' || c == '-') && !needAlnum) {
      needAlnum = true;
    } else {
      return false;
    }
  }
  if (needAlnum) return false;
  for (char c : encoded) {
    if (!(isLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '=' || c == '_' || c == '-')) return false;
  }
  return !encoded.empty();
}

Error invalid(const char* text) { return Error(text, ErrorKind::InvalidArgument); }

}  // namespace

Result<> Validate(std::string_view s) {
  size_t i = s.find(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == s.size()) return invalid("invalid checksum digest format");
  std::string_view algorithm = s.substr(0, i), encoded = s.substr(i + 1);
  size_t want = hexLengthOf(algorithm);
  if (want == 0) {
    if (!wellFormed(algorithm, encoded)) return invalid("invalid checksum digest format");
    return invalid("unsupported digest algorithm");
  }
  if (encoded.size() != want) return invalid("invalid checksum digest length");
  for (char c : encoded)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid("invalid checksum digest format");
  return Ok();
}

Result<Digest> Digest::Parse(std::string_view text) {
  RETURN_IF_ERROR(Validate(text));
  return Digest(std::string(text));
}

Digest Digest::FromBytes(std::string_view data) {
  Digester d;
  d.Update(data);
  return d.Finish();
}

Digest Digest::FromBytes(std::span<const std::byte> data) {
  Digester d;
  d.Update(data);
  return d.Finish();
}

std::string_view Digest::Algorithm() const {
  std::string_view v = value_;
  return v.substr(0, v.find(':'));
}

std::string_view Digest::Encoded() const {
  std::string_view v = value_;
  size_t i = v.find(':');
  return i == std::string_view::npos ? std::string_view() : v.substr(i + 1);
}

struct Digester::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string_view algorithm = kSHA256;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digester::Digester() : impl_(std::make_unique<Impl>()) {
  // SHA-256 is always available in OpenSSL 3's default provider.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

std::unique_ptr<Digester> Digester::ForAlgorithm(std::string_view algorithm) {
  auto d = std::make_unique<Digester>();
  if (algorithm == kSHA256) return d;
  const EVP_MD* md = algorithm == "sha384" ? EVP_sha384() : algorithm == "sha512" ? EVP_sha512() : nullptr;
  if (md == nullptr || EVP_DigestInit_ex(d->impl_->ctx, md, nullptr) != 1) return nullptr;
  d->impl_->algorithm = algorithm == "sha384" ? "sha384" : "sha512";
  return d;
}

Digester::~Digester() = default;

void Digester::Update(std::span<const std::byte> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

void Digester::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Digest Digester::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &n);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = std::string(impl_->algorithm) + ":";
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return Digest::FromValidated(std::move(out));
}

Result<size_t> DigestingReader::Read(std::span<std::byte> buf) {
  ASSIGN_OR_RETURN(size_t n, src_.Read(buf));
  digester_.Update(buf.first(n));
  count_ += n;
  return n;
}

}  // namespace imgferry::internal::digest
