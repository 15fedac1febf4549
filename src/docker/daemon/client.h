// A client of the Docker engine's HTTP API, as this transport uses it:
// image save and image load, both streamed through the program's HTTP
// client, over the engine's Unix socket, plain TCP or TLS as the address
// says.
//
// Bodies are streams: memory does not grow with the image. A client may be
// used from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/client.h"
#include "internal/io/io.h"
#include "types/system_context.h"

namespace imgferry::docker::daemon {

namespace io = ::imgferry::internal::io;

// The engine's local socket, in its address form.
inline constexpr std::string_view kDefaultDaemonHost = "unix:///var/run/docker.sock";

// How to reach the engine, from an address such as "unix:///path",
// "tcp://host:port", "http://host:port" or "https://host:port".
struct engineEndpoint {
  std::string baseURL;     // "http://localhost" for a socket, else the host's URL
  std::string socketPath;  // set for "unix"
  bool useTLS = false;
  bool insecureSkipVerify = false;
  std::string caFile, certFile, keyFile;  // set when a certificate directory is given
};

// The endpoint for sys's address (the default socket when sys is null or
// names none). An address without a scheme fails with "unable to parse
// docker host `%s`".
Result<engineEndpoint> endpointFor(const types::SystemContext* sys);

class engineClient {
 public:
  // "initializing docker engine client: %w" on failure (an address that
  // does not parse, certificate files that do not load).
  static Result<std::shared_ptr<engineClient>> New(const types::SystemContext* sys);

  // The image archive that the engine saves for names.
  Result<std::unique_ptr<io::Reader>> ImageSave(const Context& ctx, const std::vector<std::string>& names);
  // Sends body (borrowed, read until its end) to the engine's load; returns
  // the response once the engine answers: JSON progress messages.
  Result<std::unique_ptr<io::Reader>> ImageLoad(const Context& ctx, io::Reader& body, bool quiet);

 private:
  engineClient(std::string baseURL, ::imgferry::internal::http::Options opts)
      : baseURL_(std::move(baseURL)), http_(std::move(opts)) {}
  // "/v" and the API version both sides speak, asked once.
  std::string apiPrefix(const Context& ctx);
  // Sends req to baseURL_ + path; a failure status is an error carrying the
  // engine's message.
  Result<std::unique_ptr<io::Reader>> call(const Context& ctx, ::imgferry::internal::http::Request req,
                                           const std::string& path);

  std::string baseURL_;
  ::imgferry::internal::http::Client http_;
  std::mutex mu_;
  std::optional<std::string> apiPrefix_;  // Protected by mu_.
};

}  // namespace imgferry::docker::daemon
