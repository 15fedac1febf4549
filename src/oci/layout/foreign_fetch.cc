/*
 * Downloads a layer over HTTP or HTTPS with libcurl and hands its body out as a pull stream. New
 * loads certificates once into a tlsMaterial; each Get builds a transfer around it, drives it
 * until the headers are in, and for status 200 gives the transfer to a bodyReader. From then on
 * the network moves only inside the reader's Read calls: step runs curl, whose callbacks fill a
 * buffer that Read empties. A transfer needs the order Start, AwaitHeaders, Read. Transfers share
 * ownership of the certificates, so a stream may outlive its client.
 */
#include "oci/layout/foreign_fetch.h"

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <mutex>
#include <vector>

#include "internal/io/io.h"
#include "internal/log/log.h"
#include "version/version.h"

namespace imgferry::oci::layout {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace io = ::imgferry::internal::io;
namespace log = ::imgferry::internal::log;
using Clock = std::chrono::steady_clock;

// Offered for TLS up to 1.2, in this order (OpenSSL's names).
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA";

// At most this much of a body waits in memory for its reader.
constexpr size_t kMaxBuffered = 256 * 1024;

// curl_global_init must finish before other curl calls, and not every libcurl build makes it
// thread-safe; call_once makes concurrent New calls wait for the first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

// Roots and client certificates loaded from a certificate directory.
struct foreignLayerClient::tlsMaterial {
  // Filled while New holds the object alone. Transfers on several threads later read it through a
  // const pointer without a lock, so nothing here may change after New returns.
  std::vector<std::unique_ptr<X509, x509Free>> roots;
  std::unique_ptr<X509, x509Free> clientCert;
  std::unique_ptr<EVP_PKEY, pkeyFree> clientKey;
  bool skipVerify = false;
};

namespace {

using tlsMaterial = foreignLayerClient::tlsMaterial;

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Result<std::string> readSmallFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto f, io::OpenFile(path));
  return io::ReadAll(*f, 16 << 20);
}

Result<> addPEMCertificates(tlsMaterial& tls, const std::string& pem, const std::string& path) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error("out of memory", ErrorKind::Internal);
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Even a plain end of input returns null and leaves an error in OpenSSL's per-thread queue,
    // cleared below so that a later TLS call does not report it. A file without certificates adds
    // no root and still succeeds.
    if (x == nullptr) break;
    tls.roots.emplace_back(x);
  }
  ERR_clear_error();
  BIO_free(bio);
  (void)path;
  return Ok();
}

Result<> loadKeyPair(tlsMaterial& tls, const std::string& certPath, const std::string& keyPath) {
  ASSIGN_OR_RETURN(std::string certPEM, readSmallFile(certPath));
  ASSIGN_OR_RETURN(std::string keyPEM, readSmallFile(keyPath));
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  if (cb) BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  if (kb) BIO_free(kb);
  ERR_clear_error();
  std::unique_ptr<X509, x509Free> c(cert);
  std::unique_ptr<EVP_PKEY, pkeyFree> k(key);
  if (!c) return Errorf("tls: failed to find any PEM data in certificate input %s", certPath);
  if (!k) return Errorf("tls: failed to find any PEM data in key input %s", keyPath);
  // A pair is parsed and matched even when an earlier one is already kept, so a mismatched second
  // pair still makes New fail.
  if (X509_check_private_key(c.get(), k.get()) != 1) {
    ERR_clear_error();
    return Errorf("tls: private key %s does not match public key %s", keyPath, certPath);
  }
  // A connection presents one client certificate: the first pair found.
  if (!tls.clientCert) {
    tls.clientCert = std::move(c);
    tls.clientKey = std::move(k);
  }
  return Ok();
}

// Loads a certificate directory: "*.crt" files add trusted roots (to the
// system's), "*.cert" and "*.key" pairs a client certificate.
Result<> setupCertificates(const std::string& dir, tlsMaterial& tls) {
  log::Debugf("Looking for TLS certificates and private keys in %s", dir);
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();
    if (errno == EACCES || errno == EPERM) {
      log::Debugf("Skipping scan of %s due to permission error: %v", dir, errors::PosixError("open " + dir, errno));
      return Ok();
    }
    return errors::PosixError("open " + dir, errno);
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the choice of the client certificate repeatable:
  // the pair of a.cert is kept before that of b.cert.
  std::sort(names.begin(), names.end());
  auto endsWith = [](const std::string& s, std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    if (endsWith(name, ".crt")) {
      log::Debugf(" crt: %s", full);
      auto pem = readSmallFile(full);
      if (!pem) {
        if (pem.error().Is(ErrorKind::NotFound)) {
          log::Warnf("error reading certificate %q: %v", full, pem.error());
          continue;
        }
        return pem.error();
      }
      RETURN_IF_ERROR(addPEMCertificates(tls, *pem, full));
    } else if (endsWith(name, ".cert")) {
      const std::string base = name.substr(0, name.size() - 5);
      const std::string keyName = base + ".key";
      log::Debugf(" cert: %s", full);
      if (!fileExists(dir + "/" + keyName))
        return Errorf("missing key %s for client certificate %s. Note that CA certificates should use the extension .crt",
                      keyName, name);
      RETURN_IF_ERROR(loadKeyPair(tls, full, dir + "/" + keyName));
    } else if (endsWith(name, ".key")) {
      // The pair itself is loaded when its .cert name comes up; this branch only makes sure that a
      // lone key is an error.
      const std::string base = name.substr(0, name.size() - 4);
      const std::string certName = base + ".cert";
      log::Debugf(" key: %s", full);
      if (!fileExists(dir + "/" + certName))
        return Errorf("missing client certificate %s for key %s", certName, name);
    }
  }
  return Ok();
}

// libcurl calls this while setting up a TLS connection, after applying its own options, so the
// roots add to what the store already holds. X509_STORE_add_cert takes its own reference, and
// tlsMaterial keeps the one it has.
CURLcode sslContextCallback(CURL*, void* sslctx, void* userdata) {
  auto* tls = static_cast<const tlsMaterial*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& r : tls->roots) X509_STORE_add_cert(store, r.get());
  ERR_clear_error();  // a root already in the store is no failure
  if (tls->clientCert) {
    if (SSL_CTX_use_certificate(ctx, tls->clientCert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, tls->clientKey.get()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

// One GET: a multi handle driving one easy handle from the reader's thread,
// so that the body is pulled as it is read and cancellation is seen between
// polls.
class transfer {
 public:
  transfer(Context ctx, std::string url, int64_t maxSize) : ctx_(std::move(ctx)), url_(std::move(url)), max_(maxSize) {}
  // An easy handle must leave its multi handle before it is freed. The null tests cover a Start
  // that failed half-way, and dropping a half-read body ends its request here.
  ~transfer() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  // curl holds pointers to this object and to errbuf_, so a transfer must keep its address.
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  Result<> Start(const std::shared_ptr<const tlsMaterial>& tls) {
    tls_ = tls;
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return Error("initializing the HTTP client", ErrorKind::Internal);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_SSL_CIPHER_LIST, kCipherList);
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, version::DefaultUserAgent().c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &transfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (tls_) {
      if (!tls_->roots.empty() || tls_->clientCert) {
        curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &sslContextCallback);
        curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, const_cast<tlsMaterial*>(tls_.get()));
      }
      if (tls_->skipVerify) {
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
      }
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error("starting the request", ErrorKind::Internal);
    lastProgress_ = Clock::now();
    return Ok();
  }

  // Drives the transfer until the final response's headers are in.
  Result<> AwaitHeaders() {
    while (!headersDone_ && !done_) RETURN_IF_ERROR(step());
    // A failure after the headers belongs to the body and is seen by its
    // reader.
    if (headersDone_) return Ok();
    // The transfer ended without final headers, as after a refused connection or one redirect too
    // many, so curl's result becomes the error.
    return transferResult();
  }

  long Status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  int64_t ContentLength() const {
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
    return len < 0 ? -1 : static_cast<int64_t>(len);
  }

  // Returns 0 for an empty out and at the end of the body. Bytes already buffered are handed over
  // before a cancellation or failure is reported, because step and transferResult are reached only
  // once the buffer is drained.
  Result<size_t> Read(std::span<std::byte> out) {
    if (out.empty()) return size_t{0};
    while (pos_ == buf_.size() && !done_) RETURN_IF_ERROR(step());
    if (pos_ == buf_.size()) {
      RETURN_IF_ERROR(transferResult());
      return size_t{0};
    }
    size_t n = std::min(out.size(), buf_.size() - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Takes a chunk whole or not at all. Pausing makes curl keep the chunk and offer it again, so
  // received_ counts it only when it is stored. The pause test looks at what is already waiting:
  // with 262,143 bytes unread, the next chunk is still appended.
  static size_t onBody(char* p, size_t size, size_t n, void* userdata) {
    auto* t = static_cast<transfer*>(userdata);
    const size_t len = size * n;
    if (t->buf_.size() - t->pos_ >= kMaxBuffered) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // With max_ at 5 and a first chunk of 11 bytes, 0 + 11 > 5 refuses the entire chunk, so no
    // part of it reaches the reader. A negative max_ turns the test off.
    if (t->max_ >= 0 && t->received_ + len > static_cast<uint64_t>(t->max_)) {
      t->tooLarge_ = true;
      return 0;  // aborts the transfer
    }
    if (t->pos_ == t->buf_.size()) {
      t->buf_.clear();
      t->pos_ = 0;
    }
    t->buf_.append(p, len);
    t->received_ += len;
    return len;
  }

  static size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
    auto* t = static_cast<transfer*>(userdata);
    const size_t len = size * n;
    t->lastProgress_ = Clock::now();
    std::string_view line(p, len);
    // A status line starts a new response, so a Location seen in an earlier one must not count for
    // it.
    if (line.substr(0, 5) == "HTTP/") t->sawLocation_ = false;
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) t->sawLocation_ = true;
    if (line == "\r\n" || line == "\n") {
      // The end of one response's headers; a redirect (which is followed)
      // and an interim answer are followed by another.
      long code = t->Status();
      // A 302 with Location waits for the next response, and so does a 100. A 304 without Location
      // is final, as there is nothing to follow.
      bool redirect = code / 100 == 3 && t->sawLocation_;
      if (code / 100 != 1 && !redirect) t->headersDone_ = true;
    }
    return len;
  }

  // Checks the context, resumes a drained body, lets curl run, and waits at most 100 ms if nothing
  // came, which bounds how late a cancellation is noticed while the transfer is idle.
  Result<> step() {
    RETURN_IF_ERROR(ctx_.Err(), "fetching " + url_);
    if (paused_ && pos_ == buf_.size()) {
      // Flag and buffer are reset before curl_easy_pause because that call may run onBody at once,
      // storing the held chunk or pausing anew; a reset afterwards would wipe out either.
      paused_ = false;
      buf_.clear();
      pos_ = 0;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    const uint64_t before = received_;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return Errorf("fetching %s: %s", url_, curl_multi_strerror(mc)).WithKind(ErrorKind::IO);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (received_ != before) lastProgress_ = Clock::now();
    if (done_ || pos_ != buf_.size() || (paused_ && pos_ == buf_.size())) return Ok();
    // Header lines and body bytes both renew lastProgress_, so the limit is on silence, not on the
    // total time of a download.
    if (Clock::now() - lastProgress_ > foreignLayerClient::StallTimeout)
      return Errorf("fetching %s: no data received for %d seconds", url_,
                    static_cast<int>(foreignLayerClient::StallTimeout.count()))
          .WithKind(ErrorKind::DeadlineExceeded);
    curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    return Ok();
  }

  Result<> transferResult() const {
    // Tested first because the refusal in onBody makes curl report a plain write error, which
    // would hide the cause.
    if (tooLarge_)
      return Errorf("fetching %s: the server sent more than the expected %d bytes", url_, max_)
          .WithKind(ErrorKind::SizeMismatch);
    if (!done_ || result_ == CURLE_OK) return Ok();
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    return Error(text, ErrorKind::IO);
  }

  Context ctx_;
  std::string url_;
  int64_t max_;
  std::shared_ptr<const tlsMaterial> tls_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // Unread bytes run from pos_ to the end of buf_; when pos_ equals its size, the reader has
  // caught up.
  std::string buf_;
  size_t pos_ = 0;
  uint64_t received_ = 0;
  bool paused_ = false;
  bool sawLocation_ = false;
  bool headersDone_ = false;
  bool done_ = false;
  bool tooLarge_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point lastProgress_;
};

class bodyReader final : public io::Reader {
 public:
  explicit bodyReader(std::unique_ptr<transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return t_->Read(buf); }

 private:
  std::unique_ptr<transfer> t_;
};

}  // namespace

foreignLayerClient::~foreignLayerClient() = default;

Result<std::unique_ptr<foreignLayerClient>> foreignLayerClient::New(const types::SystemContext* sys) {
  globalInit();
  auto tls = std::make_shared<tlsMaterial>();
  if (sys && !sys->OCICertPath.empty()) {
    RETURN_IF_ERROR(setupCertificates(sys->OCICertPath, *tls));
    // Without a certificate directory the switch has no effect.
    tls->skipVerify = sys->OCIInsecureSkipTLSVerify;
  }
  return std::unique_ptr<foreignLayerClient>(new foreignLayerClient(std::move(tls)));
}

Result<foreignLayerClient::Response> foreignLayerClient::Get(const Context& ctx, const std::string& url,
                                                             int64_t maxSize) const {
  auto t = std::make_unique<transfer>(ctx, url, maxSize);
  RETURN_IF_ERROR(t->Start(tls_));
  RETURN_IF_ERROR(t->AwaitHeaders());
  Response r;
  r.Status = t->Status();
  // Returning here destroys t and ends the request, leaving Body.Stream null. For a 200, the
  // length must be asked for before t is moved into the reader.
  if (r.Status != 200) return r;
  r.Body.Size = t->ContentLength();
  r.Body.Stream = std::make_unique<bodyReader>(std::move(t));
  return r;
}

}  // namespace imgferry::oci::layout
