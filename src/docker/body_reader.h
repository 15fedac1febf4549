// Blob bodies from a registry: a reader that resumes a download the network
// interrupted (with a Range request from the last byte received), a reader
// that moves the network reads to a thread of their own so that they overlap
// with whatever the consumer does with the bytes, and the parsing of
// Content-Range values.
//
// Each reader is used by one consumer thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/client.h"
#include "internal/io/io.h"
#include "internal/sync/pipe.h"

namespace imgferry::docker {

class dockerClient;

// A Content-Range value "bytes first-last/complete"; completeLength is -1
// for "*".
struct contentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t completeLength = -1;
  friend bool operator==(const contentRange&, const contentRange&) = default;
};

// The single Content-Range of header. Errors: "missing Content-Range:
// header", "ambiguous Content-Range:, %d header values", "invalid
// Content-Range: %q, ..." (InvalidArgument).
Result<contentRange> parseContentRange(const ::imgferry::internal::http::Header& header);

// A blob body that survives connection resets and truncated answers: on
// such a failure it asks the registry again for the rest ("Range:
// bytes=<offset>-") and goes on with the new answer, as long as each
// reconnection follows at least 1 MiB of progress or comes a minute after
// the previous one. The consumer sees one uninterrupted stream; its digest
// is checked by whoever reads it, over the whole blob.
class bodyReader final : public ::imgferry::internal::io::Reader {
 public:
  // Replaces the pause before a reconnection (tests).
  using Sleeper = std::function<Result<>(const Context&, std::chrono::nanoseconds)>;

  // c must outlive the reader; url is the blob's registry URL, body the
  // first answer's body.
  bodyReader(const Context& ctx, dockerClient& c, ::imgferry::internal::http::URL url, std::unique_ptr<::imgferry::internal::io::Reader> body);
  ~bodyReader() override;

  Result<size_t> Read(std::span<std::byte> buf) override;
  // Releases the current body; reading afterwards is an internal error.
  void Close();

  // Bytes delivered so far.
  int64_t offset() const { return offset_; }

  static void setSleeperForTesting(Sleeper s);

 private:
  using Clock = std::chrono::steady_clock;

  // Whether to reconnect after err: Ok to go on, else the error to return.
  Result<> errorIfNotReconnecting(const Error& err);
  // A new answer for the rest of the blob, or the error to return.
  Result<> reconnect(const Error& readErr);
  std::string decisionInputs() const;

  Context ctx_;
  dockerClient& c_;
  ::imgferry::internal::http::URL url_;
  std::string logURL_;
  Clock::time_point firstConnectionTime_;
  std::unique_ptr<::imgferry::internal::io::Reader> body_;
  int64_t lastRetryOffset_ = -1;
  std::optional<Clock::time_point> lastRetryTime_;
  int64_t offset_ = 0;
  std::optional<Clock::time_point> lastSuccessTime_;
};

// Whether err is the kind of read failure a reconnection may cure: an
// unexpected end of the body or a connection reset by the peer.
bool isResumableReadError(const Error& err);

// Reads src on a thread of its own into a bounded buffer of at most
// capacity bytes, in reads of at most readSize bytes, and hands the bytes to
// the consumer in order. An end of src is delivered after the bytes before
// it; a read error of src after them, once. Both sides observe ctx.
// Destroying the reader stops the thread: cancel (if given) is run first, so
// that a read blocked on the network ends.
class prefetchReader final : public ::imgferry::internal::io::Reader {
 public:
  prefetchReader(const Context& ctx, std::unique_ptr<::imgferry::internal::io::Reader> src, size_t capacity,
                 size_t readSize, std::function<void()> cancel = {});
  ~prefetchReader() override;

  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  std::unique_ptr<::imgferry::internal::sync::PipeReader> pipe_;
  std::function<void()> cancel_;
  std::jthread task_;
};

}  // namespace imgferry::docker
