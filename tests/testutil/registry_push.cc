/*
 * Uploads blobs and manifests by running curl and reading the response headers it dumps. The
 * constructor turns the registry's certificate directory into curl options, curl() puts them at
 * the front of each command, and the push methods add the request itself. A push succeeds only if
 * curl exits with 0 and the last HTTP status is the expected one; otherwise the returned text says
 * what went wrong.
 */
#include "testutil/registry_push.h"

#include <atomic>

namespace imgferry::testutil {

namespace {

// The value of header name in a curl -D dump, or "".
std::string headerValue(const std::string& dump, const std::string& name) {
  // A dump can hold several header blocks, for instance an interim 100 answer before the final
  // one, so the scan runs to the end and the last match wins.
  size_t pos = 0;
  std::string last;
  while (pos < dump.size()) {
    size_t end = dump.find('\n', pos);
    if (end == std::string::npos) end = dump.size();
    std::string line = dump.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // The first colon must stand right after the name: for "Location: /v2/x" it is at index 8, the
    // length of "Location". This also makes the index loop below stay inside the line.
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
        same = false;
    if (!same) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    last = line.substr(v);
  }
  return last;
}

// Gives the three digits of the last status line. With "HTTP/1.1 100 Continue" followed by
// "HTTP/1.1 201 Created" the result is "201"; without a status line it is "".
std::string lastStatus(const std::string& dump) {
  std::string status;
  size_t pos = 0;
  while ((pos = dump.find("HTTP/", pos)) != std::string::npos) {
    size_t sp = dump.find(' ', pos);
    if (sp == std::string::npos) break;
    status = dump.substr(sp + 1, 3);
    pos = sp;
  }
  return status;
}

}  // namespace

RegistryPusher::RegistryPusher(const RegistryServer& r, PushCredentials creds)
    : url_(r.URL()), creds_(std::move(creds)) {
  if (r.TLS()) {
    const auto host = r.CertsDir() / r.HostPort();
    caFile_ = (host / "ca.crt").string();
    if (std::filesystem::exists(host / "client.cert")) {
      // curl reads a ":" in --cert as the start of a passphrase, and the
      // certificate directory is named host:port.
      certFile_ = (tmp_.path() / "client.cert").string();
      keyFile_ = (tmp_.path() / "client.key").string();
      std::filesystem::copy_file(host / "client.cert", certFile_);
      std::filesystem::copy_file(host / "client.key", keyFile_);
    }
  }
}

std::vector<std::string> RegistryPusher::curl() const {
  // The "*" makes curl ignore proxy settings from the environment, which could otherwise catch
  // requests meant for the loopback registry.
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--noproxy", "*"};
  if (!caFile_.empty()) argv.insert(argv.end(), {"--cacert", caFile_});
  if (!certFile_.empty()) argv.insert(argv.end(), {"--cert", certFile_, "--key", keyFile_});
  if (!creds_.User.empty()) argv.insert(argv.end(), {"--user", creds_.User + ":" + creds_.Password});
  if (!creds_.BearerToken.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + creds_.BearerToken});
  return argv;
}

std::string RegistryPusher::PushBlob(const std::string& repo, const std::string& content) {
  // Shared by all pushers, so no two calls in this process pick the same file name.
  static std::atomic<int> counter{0};
  const auto path = tmp_.path() / ("blob-" + std::to_string(counter++));
  WriteFile(path, content);
  std::string err = PushBlobFile(repo, path.string(), internal::digest::Digest::FromBytes(content));
  std::filesystem::remove(path);
  return err;
}

std::string RegistryPusher::PushBlobFile(const std::string& repo, const std::string& path,
                                         const internal::digest::Digest& d) {
  auto post = curl();
  // Headers go to standard output and the body is thrown away, so the output holds nothing but the
  // header dump that the helpers above parse.
  post.insert(post.end(), {"-X", "POST", "-D", "-", "-o", "/dev/null", url_ + "/v2/" + repo + "/blobs/uploads/"});
  RunResult started = Run(post);
  if (started.status != 0) return "curl POST: " + started.err;
  // Without --fail, curl exits with 0 even for a 401 or 500, so the status has to be checked
  // separately.
  if (lastStatus(started.out) != "202") return "POST of an upload answered: " + started.out;
  std::string location = headerValue(started.out, "Location");
  if (location.empty()) return "no Location in: " + started.out;
  // The Location may be a bare path, which needs the registry's base URL in front.
  if (location.front() == '/') location = url_ + location;
  // The upload URL may already carry a query that must be kept: "/u/1?s=x" gets "&digest=...",
  // while "/u/1" gets "?digest=...".
  location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + d.String();
  auto put = curl();
  put.insert(put.end(), {"-X", "PUT", "-D", "-", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                         "-T", path, location});
  RunResult done = Run(put);
  if (done.status != 0) return "curl PUT: " + done.err;
  if (lastStatus(done.out) != "201") return "PUT of a blob answered: " + done.out;
  return "";
}

std::string RegistryPusher::PushManifest(const std::string& repo, const std::string& ref, const std::string& mediaType,
                                         const std::string& manifest) {
  static std::atomic<int> counter{0};
  const auto path = tmp_.path() / ("manifest-" + std::to_string(counter++));
  WriteFile(path, manifest);
  auto put = curl();
  // --data-binary sends the file byte for byte. Plain --data would strip line breaks and so change
  // the manifest's digest.
  put.insert(put.end(), {"-X", "PUT", "-D", "-", "-o", "/dev/null", "-H", "Content-Type: " + mediaType,
                         "--data-binary", "@" + path.string(), url_ + "/v2/" + repo + "/manifests/" + ref});
  RunResult done = Run(put);
  std::filesystem::remove(path);
  if (done.status != 0) return "curl PUT: " + done.err;
  if (lastStatus(done.out) != "201") return "PUT of a manifest answered: " + done.out;
  return "";
}

std::string RegistryPusher::PushImage(const std::string& repo, const std::string& tag,
                                      const std::map<internal::digest::Digest, std::string>& blobs,
                                      const std::string& mediaType, const std::string& manifest) {
  // Blobs go first because a registry may refuse a manifest that names blobs it does not have. The
  // first error ends the push, leaving earlier blobs uploaded.
  for (const auto& [d, content] : blobs) {
    (void)d;
    if (auto err = PushBlob(repo, content); !err.empty()) return err;
  }
  return PushManifest(repo, tag, mediaType, manifest);
}

}  // namespace imgferry::testutil
