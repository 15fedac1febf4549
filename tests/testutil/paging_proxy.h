// A proxy of our own in front of a registry that forwards every request but
// the tag list, which it serves itself in pages of pageSize tags (sorted)
// linked by "Link" headers, as registries that page do: docker-registry
// 2.8 answers every tag at once. With loop set, every later page links back
// to the first, for clients that must not follow a Link forever.
//
// Bodies pass through whole (test images are small). Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "internal/errors/result.h"
#include "internal/http/client.h"
#include "testutil/http_server.h"

namespace imgferry::testutil {

class PagingProxy {
 public:
  // upstream: "http://127.0.0.1:<port>" of the registry.
  PagingProxy(std::string upstream, size_t pageSize, bool loop = false);

  TestHTTPServer& server() { return server_; }
  // Tag-list pages served so far.
  int tagPagesServed() const { return pages_.load(); }

 private:
  Result<internal::http::Response> upstream(const HTTPRequest& req, std::string* body);
  HTTPResponse handle(const HTTPRequest& req);

  std::string upstream_;
  size_t pageSize_;
  bool loop_;
  internal::http::Client client_;
  std::atomic<int> pages_{0};
  TestHTTPServer server_;
};

}  // namespace imgferry::testutil
