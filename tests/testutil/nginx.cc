/*
 * Runs nginx as a foreground child process whose configuration, logs and temporary files live in
 * the object's own directory. Start writes the configuration, launches nginx and waits until its
 * port accepts connections, beginning again with another port if that fails. The log methods read
 * the files nginx writes there, so they work only while the object lives.
 */
#include "testutil/nginx.h"

#include <sstream>

namespace imgferry::testutil {

std::unique_ptr<NginxServer> NginxServer::Start(const NginxOptions& opts, std::string* why) {
  // The full path is tried first because /usr/sbin is often not in an ordinary user's PATH.
  const std::string nginx = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  if (nginx == "nginx" && !HaveProgram("nginx")) {
    *why = "nginx is not installed";
    return nullptr;
  }
  std::unique_ptr<NginxServer> n(new NginxServer());
  n->tls_ = !opts.TLSCert.empty();
  const auto d = n->dir_.path();
  // Each directory is named in a temp_path directive below; nginx's built-in locations may not be
  // writable for an ordinary user.
  for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) std::filesystem::create_directories(d / sub);
  // Another process can take the free port before nginx binds it, so up to three ports are tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    n->port_ = FreePort();
    std::ostringstream c;
    // With daemon and master process off, nginx stays the one process started here, and stopping
    // it leaves no worker behind. The map logs 0 for a missing or empty Authorization header and 1
    // otherwise, which keeps the credentials themselves out of the log.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (d / "nginx.pid").string() << ";\n"
      << "error_log " << (d / "error.log").string() << " info;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format imgferry '$remote_addr \"$request\" $status auth=$imgferry_auth';\n"
      << "  map $http_authorization $imgferry_auth { default 1; \"\" 0; }\n"
      << "  access_log " << (d / "access.log").string() << " imgferry;\n"
      << "  client_body_temp_path " << (d / "body").string() << ";\n"
      << "  proxy_temp_path " << (d / "proxy").string() << ";\n"
      << "  fastcgi_temp_path " << (d / "fastcgi").string() << ";\n"
      << "  uwsgi_temp_path " << (d / "uwsgi").string() << ";\n"
      << "  scgi_temp_path " << (d / "scgi").string() << ";\n"
      << "  client_max_body_size 0;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << n->port_ << (n->tls_ ? " ssl" : "") << ";\n";
    if (n->tls_)
      c << "    ssl_certificate " << opts.TLSCert.string() << ";\n    ssl_certificate_key " << opts.TLSKey.string()
        << ";\n";
    c << opts.ServerDirectives << "\n  }\n}\n";
    WriteFile(d / "nginx.conf", c.str());
    // The -e option sets the error log for messages that come before the configuration has been
    // read.
    n->process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{nginx, "-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                                 (d / "error.log").string()},
        d / "nginx.out");
    const int port = n->port_;
    // Success is told by the pointer alone: after a failed first attempt, *why still holds that
    // attempt's text.
    if (n->process_->WaitReady([port] { return TcpReady(port); })) return n;
    *why = "nginx did not start: " + n->process_->Log() + n->ErrorLog();
    n->process_.reset();
  }
  return nullptr;
}

// dir_ is declared before process_ and so destroyed after it: nginx is stopped while its files
// still exist.
NginxServer::~NginxServer() {
  if (process_) process_->Stop();
}

std::string NginxServer::AccessLog() const {
  // nginx writes its access log line after the answer went out: a test may
  // look a moment before it is there.
  std::error_code ec;
  if (!std::filesystem::exists(dir_.path() / "access.log", ec)) return {};
  return ReadFile(dir_.path() / "access.log");
}

// Empty while nginx has not created the log, which Start can meet when nginx fails early.
std::string NginxServer::ErrorLog() const {
  std::error_code ec;
  if (!std::filesystem::exists(dir_.path() / "error.log", ec)) return {};
  return ReadFile(dir_.path() / "error.log");
}

}  // namespace imgferry::testutil
