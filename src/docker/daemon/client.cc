#include "docker/daemon/client.h"

#include <algorithm>
#include <cctype>

#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "pkg/tlsclientconfig/tlsclientconfig.h"

namespace imgferry::docker::daemon {

namespace {

namespace http = ::imgferry::internal::http;
namespace json = ::imgferry::internal::json;
namespace log = ::imgferry::internal::log;
namespace tlsclientconfig = ::imgferry::pkg::tlsclientconfig;
using ::imgferry::internal::gofmt::Sprintf;

// The newest API version this client speaks; an older engine's own version
// is used instead.
constexpr std::string_view kClientAPIVersion = "1.41";
// The version assumed when an engine does not state one.
constexpr std::string_view kFallbackAPIVersion = "1.24";
// Error bodies are read up to this size.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Images move in large blocks between the engine and the reader.
constexpr size_t kBodyBufferSize = 1 << 20;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The error of an answer with a failure status: the engine's own message
// when the body carries one.
Error responseError(int status, io::Reader& body) {
  std::string text;
  std::vector<std::byte> buf(16 * 1024);
  while (text.size() < kMaxErrorBody) {
    auto n = body.Read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), std::min(*n, kMaxErrorBody - text.size()));
  }
  std::string message = trim(text);
  if (auto j = json::ParseUnordered(text); j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) message = Sprintf("status code %d", status);
  Error e(Sprintf("Error response from daemon: %s", message));
  if (status == 404) e = e.WithKind(ErrorKind::NotFound);
  return e;
}

// Whether version a (like "1.41") is older than b.
bool olderVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    size_t start = 0;
    while (start <= v.size()) {
      size_t dot = v.find('.', start);
      if (dot == std::string_view::npos) dot = v.size();
      out.push_back(std::atol(std::string(v.substr(start, dot - start)).c_str()));
      start = dot + 1;
    }
    return out;
  };
  return parts(a) < parts(b);
}

Result<std::string> readFile(const std::string& path) {
  ASSIGN_OR_RETURN(auto f, io::OpenFile(path));
  return io::ReadAll(*f, 1 << 20);
}

}  // namespace

Result<engineEndpoint> endpointFor(const types::SystemContext* sys) {
  std::string host =
      (sys && !sys->DockerDaemonHost.empty()) ? sys->DockerDaemonHost : std::string(kDefaultDaemonHost);
  size_t sep = host.find("://");
  if (sep == std::string::npos || sep == 0) return Errorf("unable to parse docker host `%s`", host);
  std::string scheme = host.substr(0, sep);
  std::string addr = host.substr(sep + 3);
  engineEndpoint ep;
  if (addr.empty()) return Errorf("unable to parse docker host `%s`", host);
  if (scheme == "unix") {
    ep.baseURL = "http://localhost";
    ep.socketPath = addr;
    return ep;
  }
  // Only the host (and port) part names the engine; a path is a prefix of
  // every request.
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  if (scheme == "http") {
    ep.baseURL = "http://" + addr;
    return ep;
  }
  ep.baseURL = "https://" + addr;
  ep.useTLS = true;
  if (sys) {
    ep.insecureSkipVerify = sys->DockerDaemonInsecureSkipTLSVerify;
    if (!sys->DockerDaemonCertPath.empty()) {
      ep.caFile = sys->DockerDaemonCertPath + "/ca.pem";
      ep.certFile = sys->DockerDaemonCertPath + "/cert.pem";
      ep.keyFile = sys->DockerDaemonCertPath + "/key.pem";
    }
  }
  return ep;
}

Result<std::shared_ptr<engineClient>> engineClient::New(const types::SystemContext* sys) {
  auto build = [&]() -> Result<std::shared_ptr<engineClient>> {
    ASSIGN_OR_RETURN(engineEndpoint ep, endpointFor(sys));
    http::Options opts;
    opts.BodyBufferSize = kBodyBufferSize;
    opts.UnixSocketPath = ep.socketPath;
    if (!ep.socketPath.empty()) {
      // A local socket is never reached through a proxy.
      opts.Proxy = [](const http::URL&) -> Result<std::optional<http::URL>> {
        return std::optional<http::URL>();
      };
    }
    opts.TLS.InsecureSkipVerify = ep.insecureSkipVerify;
    if (!ep.caFile.empty()) {
      // The engine's CA is trusted in addition to the system's roots.
      ASSIGN_OR_RETURN(std::string roots, tlsclientconfig::SystemRootsPEM());
      ASSIGN_OR_RETURN(std::string ca, readFile(ep.caFile));
      opts.TLS.RootCAs = roots + "\n" + ca;
      tlsclientconfig::ClientCertificate cert;
      ASSIGN_OR_RETURN(cert.CertPEM, readFile(ep.certFile));
      ASSIGN_OR_RETURN(cert.KeyPEM, readFile(ep.keyFile));
      opts.TLS.Certificates.push_back(std::move(cert));
    }
    return std::shared_ptr<engineClient>(new engineClient(ep.baseURL, std::move(opts)));
  };
  auto c = build();
  if (!c) return Errorf("initializing docker engine client: %w", c.error());
  return c;
}

Result<std::unique_ptr<io::Reader>> engineClient::call(const Context& ctx, http::Request req,
                                                       const std::string& path) {
  ASSIGN_OR_RETURN(req.Url, http::URL::Parse(baseURL_ + path));
  ASSIGN_OR_RETURN(http::Response resp, http_.Do(ctx, req));
  if (resp.StatusCode < 200 || resp.StatusCode >= 300) return responseError(resp.StatusCode, *resp.Body);
  return std::move(resp.Body);
}

std::string engineClient::apiPrefix(const Context& ctx) {
  std::lock_guard l(mu_);
  if (apiPrefix_) return *apiPrefix_;
  // Ask the engine which version it speaks; without an answer, assume ours
  // (the request that follows reports the connection problem).
  std::string version(kClientAPIVersion);
  auto url = http::URL::Parse(baseURL_ + "/_ping");
  if (url) {
    auto resp = http_.Do(ctx, http::Request{.Method = "GET", .Url = *url});
    if (resp) {
      std::string stated = resp->Headers.Get("Api-Version");
      if (stated.empty()) stated = kFallbackAPIVersion;
      if (olderVersion(stated, version)) version = stated;
      log::Debugf("docker engine API version %s, using %s", stated, version);
    }
  }
  apiPrefix_ = "/v" + version;
  return *apiPrefix_;
}

Result<std::unique_ptr<io::Reader>> engineClient::ImageSave(const Context& ctx,
                                                            const std::vector<std::string>& names) {
  std::string query;
  for (const auto& n : names) query += (query.empty() ? "?names=" : "&names=") + http::QueryEscape(n);
  return call(ctx, http::Request{.Method = "GET"}, apiPrefix(ctx) + "/images/get" + query);
}

Result<std::unique_ptr<io::Reader>> engineClient::ImageLoad(const Context& ctx, io::Reader& body,
                                                            bool quiet) {
  http::Request req{.Method = "POST", .Body = &body, .ContentLength = -1};
  req.Headers.Set("Content-Type", "application/x-tar");
  return call(ctx, std::move(req), apiPrefix(ctx) + "/images/load" + (quiet ? "?quiet=1" : "?quiet=0"));
}

}  // namespace imgferry::docker::daemon
