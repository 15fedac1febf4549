// Debian's docker-registry in each mode the registry tests need, started on
// first use and kept until Clear() (call it from TearDownTestSuite):
//
//   "http"       plain HTTP
//   "tls"        TLS with the test CA
//   "mtls"       TLS with client certificates required
//   "basic"      TLS and Basic authentication (Users())
//   "token"      plain HTTP and bearer tokens from Tokens()
//   "tls-token"  TLS and bearer tokens
//
// The token server knows the same users; "writer" gets what it asks for,
// everybody else only "pull". Not thread-safe: use it from the test thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "testutil/registry.h"
#include "testutil/token_server.h"

namespace imgferry::testutil {

class RegistryModes {
 public:
  // User name to password: "writer" may push, "reader" may only pull.
  static const std::map<std::string, std::string>& Users();
  // The token server of the token modes.
  static TokenServer* Tokens();
  // The registry of mode, or null with *why set when it cannot run here.
  static RegistryServer* Get(const std::string& mode, std::string* why);
  // Stops every server started so far.
  static void Clear();
};

}  // namespace imgferry::testutil
