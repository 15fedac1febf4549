/*
 * Relays requests to the upstream registry, but rebuilds a successful tag list as one sorted page.
 * The full list is fetched again for each page and the client's "last" parameter alone sets the
 * position, so no paging state is kept between requests. handle runs on the server's connection
 * threads, which share client_ and the atomic page counter.
 */
#include "testutil/paging_proxy.h"

#include <algorithm>
#include <vector>

#include "internal/io/io.h"
#include "internal/json/json.h"

namespace imgferry::testutil {

namespace http = internal::http;

// server_ is the last member: what handle uses is built before a request can arrive, and outlives
// the server on destruction.
PagingProxy::PagingProxy(std::string upstream, size_t pageSize, bool loop)
    : upstream_(std::move(upstream)),
      pageSize_(pageSize),
      loop_(loop),
      client_(http::Options{}),
      server_([this](const HTTPRequest& req) { return handle(req); }) {}

Result<http::Response> PagingProxy::upstream(const HTTPRequest& req, std::string* body) {
  http::Request r;
  r.Method = req.Method;
  ASSIGN_OR_RETURN(r.Url, http::URL::Parse(upstream_ + req.Target));
  // Host and Connection describe the client's connection to this proxy, not the one to the
  // registry.
  for (const auto& [k, v] : req.Headers.Entries())
    if (!http::HeaderNameEqual(k, "Host") && !http::HeaderNameEqual(k, "Connection")) r.Headers.Add(k, v);
  ASSIGN_OR_RETURN(http::Response res, client_.Do(Context::Background(), r));
  ASSIGN_OR_RETURN(*body, internal::io::ReadAll(*res.Body, 64 << 20));
  return res;
}

HTTPResponse PagingProxy::handle(const HTTPRequest& req) {
  std::string body;
  auto res = upstream(req, &body);
  // A bad URL, a failed request and a failed body read all reach the client as a 502 with the
  // error text.
  if (!res) return HTTPResponse{.Status = 502, .Body = res.error().Text()};
  HTTPResponse out{.Status = res->StatusCode};
  if (req.Path.ends_with("/tags/list") && res->StatusCode == 200) {
    auto doc = internal::json::Parse(body);
    std::vector<std::string> tags;
    if (doc)
      for (const auto& t : (*doc)["tags"]) tags.push_back(t.get<std::string>());
    std::sort(tags.begin(), tags.end());
    std::string last;
    for (const auto& [k, v] : http::ParseQuery(req.Query))
      if (k == "last") last = v;
    // The first tag strictly after "last", which needs the sorted order. With tags a to e and
    // pageSize 2, no "last" gives a, b; last=b gives c, d; last=d gives e and no Link. A "last"
    // past the final tag gives an empty page.
    auto it = std::upper_bound(tags.begin(), tags.end(), last);
    std::vector<std::string> page(it, it + static_cast<std::ptrdiff_t>(std::min<size_t>(
                                          pageSize_, static_cast<size_t>(tags.end() - it))));
    internal::json::Value pageDoc = internal::json::Value::object();
    pageDoc["name"] = doc ? (*doc)["name"] : internal::json::Value();
    pageDoc["tags"] = page;
    out.Body = pageDoc.dump();
    out.Header("Content-Type", "application/json");
    // A first request has no "last" and gets a normal link, so the loop starts on the second page.
    if (loop_ && !last.empty()) {
      out.Header("Link", "<" + req.Path + ">; rel=\"next\"");
    } else if (!page.empty() && page.back() != tags.back()) {
      // The n in the link has no effect here: pages have pageSize_ tags whatever the client asks
      // for.
      out.Header("Link", "<" + req.Path + "?n=" + std::to_string(pageSize_) + "&last=" + page.back() +
                             ">; rel=\"next\"");
    }
    pages_++;
    return out;
  }
  // The body was read whole, so the upstream's length and transfer coding no longer describe how
  // it is sent.
  for (const auto& [k, v] : res->Headers.Entries())
    if (!http::HeaderNameEqual(k, "Content-Length") && !http::HeaderNameEqual(k, "Transfer-Encoding") &&
        !http::HeaderNameEqual(k, "Connection"))
      out.Header(k, v);
  out.Body = std::move(body);
  return out;
}

}  // namespace imgferry::testutil
