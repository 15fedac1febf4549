// A client of the Docker engine's HTTP API, as this transport uses it:
// image save and image load, both streamed. libcurl does the HTTP, over the
// engine's Unix socket, plain TCP or TLS as the address says.
//
// Each request runs on a thread of its own, joined when its stream goes
// away; bodies move through bounded pipes, so memory does not grow with the
// image. A client may be used from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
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
  // "initializing docker engine client: %w" on failure.
  static Result<std::shared_ptr<engineClient>> New(const types::SystemContext* sys);
  explicit engineClient(engineEndpoint ep) : ep_(std::move(ep)) {}

  // The image archive that the engine saves for names.
  Result<std::unique_ptr<io::Reader>> ImageSave(const Context& ctx, const std::vector<std::string>& names);
  // Sends body (borrowed, read until its end; it must stay alive until the
  // returned stream is gone) to the engine's load; returns the response:
  // JSON progress messages.
  Result<std::unique_ptr<io::Reader>> ImageLoad(const Context& ctx, io::Reader& body, bool quiet);

 private:
  // "/v" and the API version both sides speak, asked once.
  std::string apiPrefix(const Context& ctx);

  engineEndpoint ep_;
  std::mutex mu_;
  std::optional<std::string> apiPrefix_;  // Protected by mu_.
};

}  // namespace imgferry::docker::daemon
