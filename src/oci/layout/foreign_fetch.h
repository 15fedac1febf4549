// The HTTP client that fetches foreign (non-distributable) layers from the
// URLs their descriptors list. It is not a registry client: it sends no
// credentials, follows at most 10 redirects between http and https URLs
// only, and speaks TLS 1.2 or later with a fixed cipher list, trusting the
// system roots plus the certificates of SystemContext::OCICertPath.
//
// A client may be used from several threads at once; each Get has its own
// connection. A returned body stream is used by one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "types/types.h"

namespace imgferry::oci::layout {

class foreignLayerClient {
 public:
  // Loads the certificate directory of sys (when set); its errors are
  // returned.
  static Result<std::unique_ptr<foreignLayerClient>> New(const types::SystemContext* sys);
  ~foreignLayerClient();
  foreignLayerClient(const foreignLayerClient&) = delete;
  foreignLayerClient& operator=(const foreignLayerClient&) = delete;

  struct Response {
    long Status = 0;
    // The body when Status is 200 (Size from Content-Length, -1 when
    // unknown); null otherwise.
    types::BlobStream Body;
  };

  // GET url. A failure to connect or to read the response headers is an
  // error; any status is a Response. The body stream observes ctx (the
  // context of this call) and fails once more than maxSize bytes arrive
  // (maxSize < 0: no bound) or when no byte arrives for StallTimeout.
  Result<Response> Get(const Context& ctx, const std::string& url, int64_t maxSize) const;

  // How long a transfer may go without receiving anything.
  static constexpr std::chrono::seconds StallTimeout{60};

  struct tlsMaterial;

 private:
  explicit foreignLayerClient(std::shared_ptr<const tlsMaterial> tls) : tls_(std::move(tls)) {}
  std::shared_ptr<const tlsMaterial> tls_;
};

}  // namespace imgferry::oci::layout
