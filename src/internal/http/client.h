// An HTTP client on libcurl for registry traffic: one Client per registry
// client, holding a pool of transfer handles that share one connection
// cache, DNS cache and TLS session cache, so that parallel blob transfers of
// one copy reuse connections. Clients made with equal connection settings
// (and no proxy function of their own) use the same caches for the life of
// the process, so that the clients of the next image of a run reuse them too.
//
// Response bodies are streams: Do() returns once the status line and the
// header fields have arrived, and the body is read through Response::Body
// while the transfer goes on; at most BodyBufferSize bytes wait between the
// network and the reader (the transfer pauses when the reader falls behind),
// so memory does not grow with the size of a blob. Destroying the body
// before its end aborts the transfer.
//
// The transfer runs on the thread that calls Do() and then Read(); it ends
// promptly when the context is cancelled or its deadline passes (a cancelled
// context wakes a waiting transfer at once).
//
// Redirects are followed by Do() itself, not by libcurl, and only for GET and
// HEAD: at most 10, only to http and https URLs, and the Authorization,
// WWW-Authenticate and Cookie fields are dropped when a redirect leaves the
// origin (scheme, host and port) of the first request, so that credentials
// never reach another server (blob storage behind a CDN, another port of the
// same host).
//
// A Client is safe for concurrent use by any number of threads. Responses may
// outlive the Client object that made them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/header.h"
#include "internal/http/proxy.h"
#include "internal/http/url.h"
#include "internal/io/io.h"
#include "pkg/tlsclientconfig/tlsclientconfig.h"

namespace imgferry::internal::http {

struct Request {
  std::string Method = "GET";
  URL Url;
  Header Headers;
  // The request body, read during Do(); borrowed, may be null.
  io::Reader* Body = nullptr;
  // The body's length, or -1 when unknown (then sent in chunks). A POST,
  // PUT or PATCH without a body sends "Content-Length: 0".
  int64_t ContentLength = -1;
};

struct Response {
  int StatusCode = 0;
  // "404 Not Found": the code and the server's reason phrase, or the
  // standard phrase when the server sent none (HTTP/2).
  std::string Status;
  std::string Proto;  // "HTTP/1.1", "HTTP/2"
  Header Headers;
  // The body's length from Content-Length, or -1 when unknown (or when the
  // body was transparently decompressed).
  int64_t ContentLength = -1;
  // The URL that gave this answer (after redirects).
  URL Url;
  // The body stream; never null. Reading observes the request's context.
  std::unique_ptr<io::Reader> Body;
};

struct Options {
  pkg::tlsclientconfig::Config TLS;
  // TCP connection set-up (name resolution included) and the TLS handshake
  // after it.
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds TLSHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::seconds KeepAlive{30};
  // Idle connections older than this are not reused.
  std::chrono::seconds IdleConnTimeout{90};
  long MaxIdleConns = 100;
  // The proxy for a URL; empty: ProxyConfig::FromEnvironment(), read when
  // the Client is made.
  std::function<Result<std::optional<URL>>(const URL&)> Proxy;
  // Bytes held between the network and a body's reader.
  size_t BodyBufferSize = 256 * 1024;
  // When set, every connection goes to this Unix-domain socket instead of
  // the URL's host (which still names the server in the request).
  std::string UnixSocketPath;
};

// Details of transport failures (in addition to the pkg/retry details they
// carry): the libcurl code, for callers and tests that tell failures apart.
struct TransportErrorDetail final : errors::Detail {
  explicit TransportErrorDetail(int code) : CurlCode(code) {}
  int CurlCode;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns the answer once its header fields arrived, with
  // redirects of GET and HEAD followed as the header says. Any status is a
  // response, not an error; errors are transport failures, texts as
  // "Get \"https://host/v2/\": <what failed>" (the URL without user
  // information), carrying pkg::retry's URLErrorDetail, SystemErrorDetail or
  // NetworkErrorDetail where they apply, and Canceled/DeadlineExceeded when
  // the context ended. Errors of the request body's reader are returned
  // wrapped the same way.
  Result<Response> Do(const Context& ctx, const Request& req);

  // One exchange, without following redirects.
  Result<Response> RoundTrip(const Context& ctx, const Request& req);

  // Releases pooled transfer handles. Connections stay in the shared cache
  // for later clients of equal settings (libcurl drops those idle longer
  // than IdleConnTimeout); a client with a proxy function of its own has its
  // connections closed once no response body is alive.
  void CloseIdleConnections();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "Get", "Head", "Post", ...: the method as transport errors name it.
std::string MethodForErrors(std::string_view method);

}  // namespace imgferry::internal::http
