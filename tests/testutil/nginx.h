// nginx (Debian's nginx-light) started for tests on a free loopback port, in
// front of another server or on its own, with a configuration the test
// writes: the text of one http-level server block's directives (without the
// "listen" line, which the helper adds). Used where a test needs answers
// from a well-known HTTP server (a 429 with Retry-After, a 307 to another
// port, TLS termination in front of a server of ours).
//
// Logs (error and access) are kept in the server's directory; AccessLog()
// shows the requests it served, one line each, in the "combined" form
// followed by the Authorization header's presence ("auth=1"/"auth=0").
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::testutil {

struct NginxOptions {
  // Directives inside "server { ... }".
  std::string ServerDirectives;
  // Listen with TLS, using this certificate and key.
  std::filesystem::path TLSCert, TLSKey;
};

class NginxServer {
 public:
  // Starts nginx; null (with *why set) when it cannot run here.
  static std::unique_ptr<NginxServer> Start(const NginxOptions& opts, std::string* why);
  ~NginxServer();

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return (tls_ ? "https://" : "http://") + HostPort(); }
  std::string AccessLog() const;
  std::string ErrorLog() const;

 private:
  NginxServer() = default;
  TempDir dir_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace imgferry::testutil
