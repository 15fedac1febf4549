// TLS client settings of registry connections: trusted roots, client
// certificates, verification and the offered cipher suites, loaded from a
// certificate directory (one per registry host, "certs.d/<host:port>/"):
//
//   *.crt          CA certificates (PEM), trusted in addition to the system's
//   *.cert + *.key a client certificate and its private key (PEM), in pairs
//
// A Config is a plain value; the HTTP client turns it into libcurl options.
// Everything here is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::pkg::tlsclientconfig {

// A client certificate chain and its key, both in PEM, read and checked to
// belong together.
struct ClientCertificate {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CertPath;  // where they came from, for messages
  std::string KeyPath;
};

struct Config {
  // The cipher suites offered up to TLS 1.2, by their IANA names, in order of
  // preference. TLS 1.3 suites are the TLS library's.
  std::vector<std::string> CipherSuites;
  // The trusted roots in PEM: the system's roots followed by the added
  // ones. Absent: the system's roots only.
  std::optional<std::string> RootCAs;
  // Client certificates, in directory order. A connection presents the first.
  std::vector<ClientCertificate> Certificates;
  bool InsecureSkipVerify = false;
};

// The cipher suites registry connections offer, most preferred first.
const std::vector<std::string>& DefaultCipherSuites();

// The OpenSSL cipher-list text for IANA suite names; unknown names are left
// out.
std::string OpenSSLCipherList(const std::vector<std::string>& ianaNames);

// The system's trusted roots in PEM: the file named by SSL_CERT_FILE, else
// the bundle the HTTP library was built with. Errors are IO errors.
Result<std::string> SystemRootsPEM();

// Loads the certificate directory dir into tlsc, as the header describes:
// files in name order; ".crt" files add their PEM certificates to the roots
// (started from the system's roots on the first one); a ".cert" needs its
// ".key" and the reverse. A missing directory loads nothing; one that
// cannot be read for lack of permission is skipped with a debug message.
// Errors: "missing key %s for client certificate %s. Note that CA
// certificates should use the extension .crt", "missing client certificate
// %s for key %s", "unable to get system cert pool: %w", a pair that does not
// load, and other directory or read failures.
Result<> SetupCertificates(const std::string& dir, Config* tlsc);

}  // namespace imgferry::pkg::tlsclientconfig
