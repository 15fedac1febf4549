// The image proxy's protocol engine: serves one client process over a
// Unix-domain SOCK_SEQPACKET socket. Each message is one JSON request
// ({"method": ..., "args": [...]}) of at most 32768 bytes; each reply is one
// JSON message ({"success", "value", "pipeid", "error"}), and bulk data
// (manifests, configurations, blobs) travels through a pipe whose read end
// is passed with the reply (SCM_RIGHTS). The client reads the pipe to its end
// and then sends "FinishPipe" to learn whether the transfer was sound.
//
// Requests are handled one at a time on the calling thread; each data
// transfer runs on its own writer thread, owned by the server and joined
// before serveImageProxy returns. Nothing here changes process-wide state:
// writer threads block SIGPIPE for themselves and socket sends use
// MSG_NOSIGNAL, so a client that vanishes costs an error, never the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/blobinfocache/blobinfocache.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "types/types.h"

namespace imgferry::signature {
class PolicyContext;
}

namespace imgferry::cmd {

// The protocol version "Initialize" answers; clients check it.
inline constexpr std::string_view proxyProtocolVersion = "0.2.6";
// The largest request accepted; a longer message is refused, not cut.
inline constexpr size_t proxyMaxRequestSize = 32768;

// What the server needs from the command. Every member must be set except
// newCache.
struct proxyServerOptions {
  // Builds the SystemContext at "Initialize"; its error is that request's.
  std::function<Result<types::SystemContext>()> newSystemContext;
  // The trust policy every opened image is checked against; the server
  // destroys each context it gets once the check is done.
  std::function<Result<std::shared_ptr<signature::PolicyContext>>()> getPolicyContext;
  // The blob info cache for the system context; null means
  // pkg::blobinfocache::DefaultCache. The server opens and closes it.
  std::function<std::shared_ptr<internal::blobinfocache::BlobInfoCache2>(const types::SystemContext*)> newCache;
};

// Serves the client on sockfd (borrowed; left open) until the client closes
// its end (success), sends "Shutdown" (success, no reply) or the socket
// fails ("reading socket: %v", "writing to socket: %w"), or until ctx ends
// (its error). A descriptor that is not a Unix-domain SOCK_SEQPACKET socket
// is refused before anything is read. Request failures are replies, never
// the result. On every way out the writer threads are stopped and joined,
// their pipes closed, and every image still open is closed (a failure is
// logged as a warning).
Result<> serveImageProxy(const Context& ctx, int sockfd, const proxyServerOptions& opts);

}  // namespace imgferry::cmd
