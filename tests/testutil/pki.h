// Throw-away certificates for TLS tests, made with the openssl command:
// a CA, a server certificate for 127.0.0.1 and localhost signed by it, a
// client certificate signed by it, and an RSA key with a self-signed
// certificate for signing registry tokens.
//
// Making them takes a moment, so one set is made per test process, on first
// use, in a directory removed at exit (SharedPKI()).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testutil/testutil.h"

namespace imgferry::testutil {

struct TestPKI {
  std::filesystem::path Dir;
  std::filesystem::path CACert, CAKey;
  std::filesystem::path ServerCert, ServerKey;  // CN and SANs 127.0.0.1, localhost
  std::filesystem::path ClientCert, ClientKey;  // signed by the CA, for mutual TLS
  std::filesystem::path TokenCert, TokenKey;    // RSA 2048, self-signed, for RS256 tokens
  std::string Error;                            // non-empty when making them failed

  bool ok() const { return Error.empty(); }
};

// The process-wide set (made once; thread-safe).
const TestPKI& SharedPKI();

// Makes a fresh set in dir (for tests that need certificates of their own).
TestPKI MakeTestPKI(const std::filesystem::path& dir);

}  // namespace imgferry::testutil
