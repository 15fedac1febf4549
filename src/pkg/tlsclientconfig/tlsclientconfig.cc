/*
 * Gathers the TLS material for a connection: it reads PEM files, checks them with OpenSSL and
 * stores the results as PEM text in a Config. SetupCertificates drives the work, listing and
 * sorting a directory before it opens any certificate, then sending CA files through the PEM
 * parser and client certificates through the key pair loader. Roots are parsed and written out
 * again, while client pairs keep their original text. The cipher suite functions stand apart and
 * only supply names and translate them. Additions made to a Config before an error stay in it.
 */
#include "pkg/tlsclientconfig/tlsclientconfig.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "internal/io/io.h"
#include "internal/log/log.h"

namespace imgferry::pkg::tlsclientconfig {

namespace {

namespace fs = std::filesystem;
namespace log = internal::log;

// Certificate and key files are small; the cap only keeps a mistaken path
// (a device, a huge file) from filling memory.
constexpr size_t kMaxPEMFileSize = 16 << 20;

// These deleters let unique_ptr release OpenSSL objects on every return path. Being empty types,
// they normally add nothing to the size of the pointer.
struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using bioPtr = std::unique_ptr<BIO, bioDeleter>;
using x509Ptr = std::unique_ptr<X509, x509Deleter>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;

Result<std::string> readFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto r, internal::io::OpenFile(path));
  return internal::io::ReadAll(*r, kMaxPEMFileSize);
}

// The certificates of a PEM text (other blocks and text between them are
// skipped, as trust stores treat such files).
std::vector<x509Ptr> pemCertificates(std::string_view pem) {
  std::vector<x509Ptr> out;
  // The BIO reads pem in place without copying, so the text must outlive it. OpenSSL takes the
  // length as an int, and the 16 MiB cap on files (16777216 bytes) lies well within that range.
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    // The unread byte count is kept to tell afterwards whether a failed read made any progress.
    const size_t before = static_cast<size_t>(BIO_pending(bio.get()));
    x509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // Blocks of other types are skipped by the reader itself; a damaged
      // certificate block is consumed and reading goes on after it, until
      // nothing more is consumed.
      unsigned long err = ERR_peek_last_error();
      // The error is peeked at and then cleared, so that the next round does not see a stale one.
      ERR_clear_error();
      // No start line means no certificate is left. The size comparison guards against looping
      // forever on input the reader does not consume. With an intact, a damaged and another intact
      // block, the result holds two certificates.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || static_cast<size_t>(BIO_pending(bio.get())) >= before) break;
      continue;
    }
    out.push_back(std::move(cert));
  }
  ERR_clear_error();
  return out;
}

// Writes certificates only, so comments and other blocks of the source file are left behind. Each
// block ends in a newline, which lets SetupCertificates append one result to another. No
// certificates give an empty string.
std::string toPEM(const std::vector<x509Ptr>& certs) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  for (const auto& c : certs) PEM_write_bio_X509(bio.get(), c.get());
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text has to be copied before the BIO is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<ClientCertificate> loadKeyPair(const std::string& certPath, const std::string& keyPath) {
  ASSIGN_OR_RETURN(std::string certPEM, readFile(certPath));
  ASSIGN_OR_RETURN(std::string keyPEM, readFile(keyPath));
  auto chain = pemCertificates(certPEM);
  if (chain.empty()) return Error("tls: failed to find any PEM data in certificate input", ErrorKind::InvalidArgument);
  bioPtr bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  pkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // OpenSSL's error queue belongs to the thread, and entries left in it could be mistaken for
  // failures of later calls.
  ERR_clear_error();
  if (!key) return Error("tls: failed to find any PEM data in key input", ErrorKind::InvalidArgument);
  // Only the first certificate is compared with the key, so the client's own certificate must
  // precede any intermediates in the file.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key", ErrorKind::InvalidArgument);
  }
  return ClientCertificate{std::move(certPEM), std::move(keyPEM), certPath, keyPath};
}

// The size test must come first, since the unsigned subtraction would wrap around for a name
// shorter than the suffix.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

const std::vector<std::string>& DefaultCipherSuites() {
  // Built once on first use and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> suites = {
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
  };
  return suites;
}

std::string OpenSSLCipherList(const std::vector<std::string>& ianaNames) {
  // Every default suite has an entry here, and the ChaCha20 suites can be translated too, although
  // they are not among the defaults. A suite added to the defaults needs an entry, or it silently
  // drops out of the list.
  static const std::map<std::string, std::string, std::less<>> names = {
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
  };
  std::string out;
  for (const auto& n : ianaNames) {
    auto it = names.find(n);
    if (it == names.end()) continue;
    // Testing out rather than the position avoids a stray colon when the first names are unknown.
    // If no name is known, the result is empty.
    if (!out.empty()) out += ':';
    out += it->second;
  }
  return out;
}

Result<std::string> SystemRootsPEM() {
  std::string path;
  // An empty variable counts as unset. The sources are alternatives, not fallbacks: once a path is
  // chosen, failing to read it is an error and the next source is not tried.
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    path = env;
  } else if (const auto* info = curl_version_info(CURLVERSION_NOW); info != nullptr && info->cainfo != nullptr) {
    path = info->cainfo;
  } else {
    // Reached when libcurl reports no default bundle; the path is then the one compiled into
    // OpenSSL.
    path = X509_get_default_cert_file();
  }
  ASSIGN_OR_RETURN(std::string pem, readFile(path));
  return toPEM(pemCertificates(pem));
}

Result<> SetupCertificates(const std::string& dir, Config* tlsc) {
  log::Debugf("Looking for TLS certificates and private keys in %s", dir);
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // Both early successes return before tlsc is touched, so the caller's settings stay as they
      // were.
      if (ec == std::errc::no_such_file_or_directory) return Ok();
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        log::Debugf("Skipping scan of %s due to permission error: %v",
                    dir, internal::errors::PosixError("open " + dir, ec.value()));
        return Ok();
      }
      return internal::errors::PosixError("open " + dir, ec.value());
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return internal::errors::PosixError("readdirent " + dir, ec.value());
      names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // its own check runs. Without this test a partial listing would pass for a complete one.
    if (ec) return internal::errors::PosixError("readdirent " + dir, ec.value());
  }
  // Directory iteration has no fixed order. Sorting makes the order of client certificates
  // repeatable, and with it the one that is presented first.
  std::sort(names.begin(), names.end());
  const std::set<std::string> present(names.begin(), names.end());

  for (const auto& name : names) {
    const std::string full = (fs::path(dir) / name).string();
    if (endsWith(name, ".crt")) {
      log::Debugf(" crt: %s", full);
      auto data = readFile(full);
      if (!data) {
        // Removed between the listing and the open: an expected race.
        if (data.error().Is(ErrorKind::NotFound)) {
          log::Warnf("error reading certificate %q: %v", full, data.error());
          continue;
        }
        return data.error();
      }
      // Absent roots mean the system's, so these must be copied in before a CA is added, or the
      // addition would replace them. Roots already set by the caller are kept and extended.
      if (!tlsc->RootCAs) {
        auto system = SystemRootsPEM();
        if (!system) return Errorf("unable to get system cert pool: %w", system.error());
        tlsc->RootCAs = std::move(*system);
      }
      *tlsc->RootCAs += toPEM(pemCertificates(*data));
    }
    if (endsWith(name, ".cert")) {
      // Dropping the five characters of ".cert" turns client.cert into client.key. The lookup uses
      // the listing made earlier, not the disk.
      const std::string keyName = name.substr(0, name.size() - 5) + ".key";
      log::Debugf(" cert: %s", full);
      if (!present.contains(keyName))
        return Errorf("missing key %s for client certificate %s. Note that CA certificates should use the extension .crt",
                      keyName, name)
            .WithKind(ErrorKind::InvalidArgument);
      ASSIGN_OR_RETURN(ClientCertificate pair, loadKeyPair(full, (fs::path(dir) / keyName).string()));
      tlsc->Certificates.push_back(std::move(pair));
    }
    // A key is only checked for its partner here. The pair is loaded when the certificate's name
    // comes up, so loading it here as well would add it twice.
    if (endsWith(name, ".key")) {
      const std::string certName = name.substr(0, name.size() - 4) + ".cert";
      log::Debugf(" key: %s", full);
      if (!present.contains(certName))
        return Errorf("missing client certificate %s for key %s", certName, name).WithKind(ErrorKind::InvalidArgument);
    }
  }
  return Ok();
}

}  // namespace imgferry::pkg::tlsclientconfig
