/*
 * Delivers a blob body from a registry as one continuous stream, reconnecting when the connection
 * breaks midway. Read() counts the bytes delivered; after a resumable failure
 * errorIfNotReconnecting() decides whether another attempt is worthwhile, and reconnect() asks for
 * the rest with a Range header and checks the answer with parseContentRange(). Decisions rest on
 * the offset and time of the last reconnection, so a connection that keeps breaking without
 * progress ends in an error. Separately, prefetchReader moves the reading of a source to its own
 * thread and passes the data on through a pipe.
 */
#include "docker/body_reader.h"

#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <random>

#include "docker/docker_client.h"
#include "docker/errors.h"
#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"

namespace imgferry::docker {

namespace {

namespace http = internal::http;
namespace log = internal::log;
using internal::gofmt::Sprintf;

// Reconnect when at least this much arrived since the previous reconnection,
constexpr int64_t kMinProgressBeforeReconnect = 1 << 20;
// or when the previous reconnection is at least this old.
constexpr std::chrono::milliseconds kMinTimeBetweenReconnects{60000};

// Guards the test hook returned by sleeper(), which is shared by the whole process.
std::mutex sleeperMu;
bodyReader::Sleeper& sleeper() {
  static bodyReader::Sleeper s;
  return s;
}

// The hook is copied under the lock and called after it is released, so one waiting reader does
// not hold up others. Without a hook the wait goes through ctx.
Result<> pause(const Context& ctx, std::chrono::nanoseconds d) {
  bodyReader::Sleeper s;
  {
    std::lock_guard lock(sleeperMu);
    s = sleeper();
  }
  if (s) return s(ctx, d);
  return ctx.Sleep(std::chrono::duration_cast<internal::context::Clock::duration>(d));
}

// Milliseconds since t, or NaN when t is unset.
double millisSince(const std::optional<std::chrono::steady_clock::time_point>& t) {
  if (!t) return std::nan("");
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *t).count();
}

Error invalidContentRange(std::string_view value, std::string_view what) {
  return Error(Sprintf("invalid Content-Range: %q, %s", value, what), ErrorKind::InvalidArgument);
}

// A decimal number at the front of s, which it consumes.
Result<int64_t> decimal(std::string_view& s) {
  // Counting digits first keeps signs out: "-5" has no leading digit and is refused. On failure s
  // is left as it was.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return Error("missing decimal number", ErrorKind::InvalidArgument);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, v);
  // The digits are known to be valid, so the error left is overflow, such as 9223372036854775808,
  // one above the int64_t maximum.
  if (ec != std::errc()) return Errorf("parsing number: %w", Error(Sprintf("strconv.ParseInt: parsing %q: value out of range", s.substr(0, n)), ErrorKind::InvalidArgument));
  s.remove_prefix(n);
  return v;
}

Result<> expect(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return Error(Sprintf("missing expected %q", lit), ErrorKind::InvalidArgument);
  s.remove_prefix(lit.size());
  return Ok();
}

}  // namespace

Result<contentRange> parseContentRange(const http::Header& header) {
  const std::vector<std::string> values = header.Values("Content-Range");
  if (values.empty()) return Error("missing Content-Range: header", ErrorKind::InvalidArgument);
  if (values.size() > 1)
    return Error(Sprintf("ambiguous Content-Range:, %d header values", values.size()), ErrorKind::InvalidArgument);
  const std::string& value = values.front();
  std::string_view s = value;
  constexpr std::string_view prefix = "bytes ";
  if (!s.starts_with(prefix)) return invalidContentRange(value, Sprintf("missing prefix %q", prefix));
  s.remove_prefix(prefix.size());
  contentRange r;
  auto first = decimal(s);
  if (!first) return Errorf("invalid Content-Range: %q, parsing first-pos: %w", value, first.error());
  r.first = *first;
  if (auto e = expect(s, "-"); !e) return Errorf("invalid Content-Range: %q: %w", value, e.error());
  auto last = decimal(s);
  if (!last) return Errorf("invalid Content-Range: %q, parsing last-pos: %w", value, last.error());
  r.last = *last;
  if (auto e = expect(s, "/"); !e) return Errorf("invalid Content-Range: %q: %w", value, e.error());
  if (s.starts_with("*")) {
    s.remove_prefix(1);
    r.completeLength = -1;
  } else {
    auto complete = decimal(s);
    if (!complete) return Errorf("invalid Content-Range: %q, parsing complete-length: %w", value, complete.error());
    r.completeLength = *complete;
  }
  if (!s.empty()) return invalidContentRange(value, "unexpected trailing content");
  return r;
}

// Accepts a transfer that ended before its announced length and a connection reset by the peer.
// Other errors go straight back to the caller of Read().
bool isResumableReadError(const Error& err) {
  if (auto* t = err.As<http::TransportErrorDetail>()) {
    if (t->CurlCode == CURLE_PARTIAL_FILE) return true;
  }
  if (auto* s = err.As<internal::errors::SystemErrorDetail>()) return s->Errno == ECONNRESET;
  return false;
}

// logURL_ is made from the member url_, as the parameter has been moved from by then. This needs
// url_ to be declared before logURL_ in the class.
bodyReader::bodyReader(const Context& ctx, dockerClient& c, http::URL url, std::unique_ptr<internal::io::Reader> body)
    : ctx_(ctx),
      c_(c),
      url_(std::move(url)),
      logURL_(url_.Redacted()),
      firstConnectionTime_(Clock::now()),
      body_(std::move(body)) {}

bodyReader::~bodyReader() = default;

void bodyReader::Close() { body_.reset(); }

void bodyReader::setSleeperForTesting(Sleeper s) {
  std::lock_guard lock(sleeperMu);
  sleeper() = std::move(s);
}

std::string bodyReader::decisionInputs() const {
  return Sprintf("total %d @%.3f ms, last retry %d @%.3f ms, last progress @%.3f ms", offset_,
                 millisSince(firstConnectionTime_), lastRetryOffset_, millisSince(lastRetryTime_),
                 millisSince(lastSuccessTime_));
}

// Loops so that a successful reconnection is invisible to the caller: the next round reads from
// the new body into the same buffer. If reconnecting fails, the body is already gone, and a
// further Read() reports a closed object.
Result<size_t> bodyReader::Read(std::span<std::byte> buf) {
  for (;;) {
    if (!body_)
      return Error(Sprintf("internal error: bodyReader.Read called on a closed object for %s", logURL_),
                   ErrorKind::Internal);
    auto n = body_->Read(buf);
    if (n) {
      // The count must match the bytes handed out exactly, since reconnect() uses it as the start
      // of the next range.
      offset_ += static_cast<int64_t>(*n);
      lastSuccessTime_ = Clock::now();
      return n;
    }
    const Error& err = n.error();
    if (!isResumableReadError(err)) {
      log::Debugf("Error reading blob body from %s: %#v", logURL_, err.Text());
      return err;
    }
    log::Debugf("Reading blob body from %s failed (%#v), decision inputs: %s", logURL_, err.Text(), decisionInputs());
    // The decision comes first because reconnect() drops the body and waits. When either step
    // gives up, its error wraps the read error.
    RETURN_IF_ERROR(errorIfNotReconnecting(err));
    RETURN_IF_ERROR(reconnect(err));
    // The new answer goes on where the old one stopped; read from it.
  }
}

Result<> bodyReader::errorIfNotReconnecting(const Error& err) {
  // Measured from the last reconnection, not from the start. If that was at offset 5000000, a
  // failure at 6048576 or later reconnects at once, however recent the last attempt was.
  const int64_t progress = offset_ - lastRetryOffset_;
  if (progress >= kMinProgressBeforeReconnect) {
    log::Infof("Reading blob body from %s failed (%v), reconnecting after %d bytes…", logURL_, err, progress);
    return Ok();
  }
  // With less progress, a first failure still gets one attempt. After that the last reconnection
  // must be at least 60 s old: 10 bytes after 59 s gives up, 10 bytes after 60 s tries again.
  if (lastRetryTime_) {
    const double sinceRetry = millisSince(lastRetryTime_);
    if (sinceRetry < static_cast<double>(kMinTimeBetweenReconnects.count())) {
      log::Debugf("Not reconnecting to %s: insufficient progress %d / time since last retry %.3f ms", logURL_,
                  progress, sinceRetry);
      return Errorf("(heuristic tuning data: total %d @%.3f ms, last retry %d @%.3f ms, last progress @ %.3f ms): %w",
                    offset_, millisSince(firstConnectionTime_), lastRetryOffset_, sinceRetry,
                    millisSince(lastSuccessTime_), err);
    }
    log::Infof("Reading blob body from %s failed (%v), reconnecting after %.3f ms…", logURL_, err, sinceRetry);
    return Ok();
  }
  log::Infof("Reading blob body from %s failed (%v), reconnecting (first reconnection)…", logURL_, err);
  return Ok();
}

Result<> bodyReader::reconnect(const Error& readErr) {
  // The old answer is finished either way; let go of its connection first.
  body_.reset();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Adds 0 to 99999 microseconds, so the wait runs from 1 s to just under 1.1 s and readers cut
  // off together do not all return at once. The generator is per thread and needs no lock.
  const auto jitter = std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, 99999)(rng));
  RETURN_IF_ERROR(pause(ctx_, std::chrono::seconds(1) + jitter));

  http::Header headers;
  // An open-ended range: after 1000 bytes, offsets 0 to 999, it asks for "bytes=1000-".
  headers.Set("Range", Sprintf("bytes=%d-", offset_));
  auto res = c_.makeRequestToResolvedURL(ctx_, "GET", url_, headers, nullptr, -1, sendAuth::v2Auth);
  if (!res) return Errorf("%w (while reconnecting: %v)", readErr, res.error());
  switch (res->StatusCode) {
    case 206: {
      // The answer must start at offset_, or bytes would be lost or repeated, and must reach the
      // end when the length is known. At offset 1000, "bytes 1000-4999/5000" is accepted and
      // "bytes 1000-1999/5000" refused, as it would stop early.
      auto range = parseContentRange(res->Headers);
      if (!range) return Errorf("%w (after reconnecting, invalid Content-Range header: %v)", readErr, range.error());
      // completeLength - 1, not last + 1: last may be the largest number.
      if (range->first != offset_ || (range->completeLength != -1 && range->completeLength - 1 != range->last))
        return Errorf("%w (after reconnecting at offset %d, got unexpected Content-Range %d-%d/%d)", readErr, offset_,
                      range->first, range->last, range->completeLength);
      log::Debugf("Successfully reconnected to %s", logURL_);
      body_ = std::move(res->Body);
      // Both marks move together on success, so the next failure is judged by progress and time
      // since this point.
      lastRetryOffset_ = offset_;
      lastRetryTime_ = Clock::now();
      return Ok();
    }
    case 200:
      // The whole blob again: going on would deliver its start twice.
      return Errorf("%w (after reconnecting, server did not process a Range: header, status %d)", readErr,
                    res->StatusCode);
    default:
      return Errorf("%w (after reconnecting, fetching blob: %v)", readErr, registryHTTPResponseToError(*res));
  }
}

prefetchReader::prefetchReader(const Context& ctx, std::unique_ptr<internal::io::Reader> src, size_t capacity,
                               size_t readSize, std::function<void()> cancel)
    : cancel_(std::move(cancel)) {
  auto [reader, writer] = internal::sync::NewPipe(ctx, capacity);
  pipe_ = std::move(reader);
  // The thread owns src and the writing end and does not touch the object itself. It ends on a
  // read error, which it passes to the consumer, on a read of 0 bytes, which closes the pipe
  // normally, or on a failed write.
  task_ = std::jthread([src = std::move(src), writer = std::move(writer), readSize]() mutable {
    std::vector<std::byte> buf(readSize);
    for (;;) {
      auto n = src->Read(buf);
      if (!n) {
        writer->CloseWithError(n.error());
        return;
      }
      if (*n == 0) {
        (void)writer->Close();
        return;
      }
      // Fails only when the consumer went away.
      if (!writer->Write(std::span<const std::byte>(buf.data(), *n))) return;
    }
  });
}

// The order matters: closing the pipe releases a thread waiting to write, and cancel_ lets the
// owner interrupt a read in progress. Joining before these could wait for a thread that is still
// blocked.
prefetchReader::~prefetchReader() {
  pipe_->CloseWithError(Error("read from a closed blob stream", ErrorKind::IO));
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

Result<size_t> prefetchReader::Read(std::span<std::byte> buf) { return pipe_->Read(buf); }

}  // namespace imgferry::docker
