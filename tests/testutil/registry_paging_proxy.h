// A proxy in front of a registry that forwards every request but the tag
// list, which it serves in pages of PageSize tags (sorted) linked by "Link"
// headers, as a registry that pages its answers would. Debian's
// docker-registry 2.8.2 answers tags/list in one piece, so clients' paging
// is tested through this. With Loop, every page after the first links back
// to the first one, as a broken registry might.
//
// Whole answers are held in memory: meant for test images, not big blobs.
// Thread-safe; stopped when the object goes away.
#pragma once

#include <atomic>
#include <string>

#include "internal/errors/result.h"
#include "internal/http/client.h"
#include "testutil/http_server.h"

namespace imgferry::testutil {

class RegistryPagingProxy {
 public:
  struct Options {
    size_t PageSize = 2;
    bool Loop = false;
  };
  // upstream: the registry's base URL ("http://127.0.0.1:5000").
  RegistryPagingProxy(std::string upstream, Options opts);
  explicit RegistryPagingProxy(std::string upstream) : RegistryPagingProxy(std::move(upstream), Options{}) {}

  TestHTTPServer& server() { return server_; }
  std::string HostPort() const { return server_.HostPort(); }
  // Tag-list pages answered so far.
  int TagPagesServed() const { return pages_.load(); }

 private:
  Result<internal::http::Response> upstream(const HTTPRequest& req, std::string* body);
  HTTPResponse handle(const HTTPRequest& req);

  std::string upstream_;
  Options opts_;
  internal::http::Client client_;
  std::atomic<int> pages_{0};
  TestHTTPServer server_;  // last: stopped before what its handler uses
};

}  // namespace imgferry::testutil
