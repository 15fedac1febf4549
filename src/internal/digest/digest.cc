/*
 * Parses and checks digest texts of the form "algorithm:hex" and computes them from bytes with
 * OpenSSL. A Digester feeds a Hasher, which hashes short streams on the caller's thread and moves
 * long ones to a single worker through a small pool of reused chunks. Finishing drains and joins
 * that worker before the final hash is read, then puts the algorithm name in front.
 * DigestingReader hashes data as it passes through to its reader.
 */
#include "internal/digest/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace imgferry::internal::digest {

namespace {

// Two hex digits per byte, so the 32 bytes of SHA-256 give 64. Zero marks an unsupported
// algorithm, which Validate() relies on; the names here must stay the same as in evpFor().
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
  // True at the start and after a separator, when a letter or digit must follow. So "a+b" passes,
  // "a..b" fails at the second dot, and "a-" or an empty name fails after the loop.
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
  // An unknown algorithm gets the "unsupported" error only when the text is otherwise well formed:
  // "md5:abc" is unsupported, while "MD5:abc" is a format error.
  if (want == 0) {
    if (!wellFormed(algorithm, encoded)) return invalid("invalid checksum digest format");
    return invalid("unsupported digest algorithm");
  }
  // Length is checked before the characters, so "sha256:XYZ" reports a length error. Upper-case
  // hex of the right length is a format error.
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
  // The returned view points into value_, so it must not outlive this Digest; the same holds for
  // Encoded().
  std::string_view v = value_;
  return v.substr(0, v.find(':'));
}

std::string_view Digest::Encoded() const {
  std::string_view v = value_;
  size_t i = v.find(':');
  return i == std::string_view::npos ? std::string_view() : v.substr(i + 1);
}

namespace {

const EVP_MD* evpFor(std::string_view algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "sha384") return EVP_sha384();
  if (algorithm == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

struct Hasher::Impl {
  // Below this many bytes hashing stays on the caller's thread: small blobs
  // (manifests, configurations) are not worth a thread.
  static constexpr uint64_t kInlineLimit = 2 << 20;
  // Four chunks of 256 KiB bound the buffered data to 1 MiB; when all are in use, the caller waits
  // for the worker.
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kChunks = 4;

  struct chunk {
    std::unique_ptr<std::byte[]> data{new std::byte[kChunk]};
    size_t len = 0;
  };

  // Used by one thread at a time without a lock: by the caller until the worker starts, by the
  // worker while it runs, and by the caller again after the join.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint64_t total = 0;

  // The background part, started once the stream is past kInlineLimit.
  std::thread worker;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<chunk>> all;
  std::deque<chunk*> full;        // Protected by mu: in stream order.
  std::vector<chunk*> empty;      // Protected by mu.
  bool ended = false;             // Protected by mu.
  chunk* filling = nullptr;       // The caller's.

  ~Impl() {
    // Must come before the free, as the worker may still be hashing into ctx; destroying a
    // joinable std::thread would also end the process.
    stop();
    EVP_MD_CTX_free(ctx);
  }

  void update(std::span<const std::byte> data) {
    if (data.empty()) return;
    total += data.size();
    // The total already includes this piece, so a first update of 3 MiB goes to the worker at
    // once, while one of exactly 2 MiB is still hashed here.
    if (!worker.joinable() && total <= kInlineLimit) {
      EVP_DigestUpdate(ctx, data.data(), data.size());
      return;
    }
    if (!worker.joinable() && !start()) {
      EVP_DigestUpdate(ctx, data.data(), data.size());
      return;
    }
    while (!data.empty()) {
      if (filling == nullptr) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !empty.empty(); });
        filling = empty.back();
        empty.pop_back();
        filling->len = 0;
      }
      const size_t n = std::min(data.size(), kChunk - filling->len);
      // The bytes are copied, so the caller may reuse its buffer as soon as update returns. A
      // partly filled chunk stays in filling for the next call or for stop().
      std::memcpy(filling->data.get() + filling->len, data.data(), n);
      filling->len += n;
      data = data.subspan(n);
      if (filling->len == kChunk) hand();
    }
  }

  // Queues the chunk being filled for the worker.
  void hand() {
    {
      std::lock_guard lock(mu);
      full.push_back(filling);
    }
    filling = nullptr;
    cv.notify_all();
  }

  bool start() {
    // The chunks are allocated only here, so short streams never pay for them. No worker is
    // running yet, so empty needs no lock.
    for (size_t i = 0; i < kChunks; i++) {
      all.push_back(std::make_unique<chunk>());
      empty.push_back(all.back().get());
    }
    try {
      worker = std::thread([this] { work(); });
      return true;
    } catch (const std::system_error&) {
      return false;  // hashing inline is still correct
    }
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return ended || !full.empty(); });
      // An empty queue after the wait means ended is set, so the worker leaves only once all
      // queued chunks are hashed.
      if (full.empty()) return;
      chunk* c = full.front();
      full.pop_front();
      // Hashing runs without the lock so that the caller can fill and queue other chunks
      // meanwhile. One worker taking from the front keeps the stream order that the hash depends
      // on.
      lock.unlock();
      EVP_DigestUpdate(ctx, c->data.get(), c->len);
      lock.lock();
      empty.push_back(c);
      cv.notify_all();
    }
  }

  // Lets the worker finish what is queued and joins it.
  void stop() {
    if (!worker.joinable()) return;
    // The last, partly filled chunk must be queued before ended is set, or the worker could leave
    // without hashing the end of the stream.
    if (filling != nullptr && filling->len > 0) hand();
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
    worker.join();
  }

  std::string hexFinal() {
    stop();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned i = 0; i < n; ++i) {
      // High half first: the byte 0x3f gives '3' and then 'f'.
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
    }
    return out;
  }
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hasher::~Hasher() = default;

std::unique_ptr<Hasher> Hasher::New(std::string_view algorithm) {
  const EVP_MD* md = evpFor(algorithm);
  if (md == nullptr) return nullptr;
  auto impl = std::make_unique<Impl>();
  // On failure impl goes out of scope and its destructor frees the context; callers see null, as
  // for an unknown algorithm.
  if (impl->ctx == nullptr || EVP_DigestInit_ex(impl->ctx, md, nullptr) != 1) return nullptr;
  return std::unique_ptr<Hasher>(new Hasher(std::move(impl)));
}

void Hasher::Update(std::span<const std::byte> data) { impl_->update(data); }

std::string Hasher::HexFinal() { return impl_->hexFinal(); }

// SHA-256 is always available in OpenSSL 3's default provider.
Digester::Digester() : hasher_(Hasher::New(kSHA256)) {}

std::unique_ptr<Digester> Digester::ForAlgorithm(std::string_view algorithm) {
  auto hasher = Hasher::New(algorithm);
  if (hasher == nullptr) return nullptr;
  auto d = std::make_unique<Digester>();
  d->hasher_ = std::move(hasher);
  // The name is taken from constants, so nothing kept here refers to the caller's text.
  // Hasher::New has already refused other names, which leaves SHA-256 as the last case.
  d->algorithm_ = algorithm == "sha384" ? "sha384" : algorithm == "sha512" ? "sha512" : kSHA256;
  return d;
}

Digester::~Digester() = default;

void Digester::Update(std::span<const std::byte> data) { hasher_->Update(data); }

void Digester::Update(std::string_view data) { hasher_->Update(std::as_bytes(std::span(data.data(), data.size()))); }

Digest Digester::Finish() { return Digest::FromValidated(std::string(algorithm_) + ":" + hasher_->HexFinal()); }

Result<size_t> DigestingReader::Read(std::span<std::byte> buf) {
  ASSIGN_OR_RETURN(size_t n, src_.Read(buf));
  // Only the n bytes actually read are hashed and counted, not the whole buffer; a failed read
  // returns above and changes neither the hash nor the count.
  digester_.Update(buf.first(n));
  count_ += n;
  return n;
}

}  // namespace imgferry::internal::digest
