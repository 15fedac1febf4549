// Writing an image into the engine: the archive is produced as the copy
// runs and streamed through a pipe into the engine's load operation, which
// runs on a thread of its own.
#include "docker/internal/tarfile/dest.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "docker/daemon/client.h"
#include "docker/daemon/transport.h"
#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/sync/pipe.h"

namespace imgferry::docker::daemon {

namespace {

namespace json = ::imgferry::internal::json;
namespace log = ::imgferry::internal::log;
namespace pipe = ::imgferry::internal::sync;

// Bytes in flight between the copy and the engine.
constexpr size_t kLoadPipeSize = 1 << 20;
// The most one progress message may hold.
constexpr size_t kMaxMessageSize = 1 << 20;

// Splits a stream of concatenated JSON values (the engine separates them
// with line breaks, but any white space may do) and hands each to visit.
Result<> forEachJSONMessage(io::Reader& r, const std::function<void(const json::Value&)>& visit) {
  std::string buf;
  std::vector<std::byte> chunk(16 * 1024);
  size_t start = 0;  // where the current value begins in buf
  size_t pos = 0;    // how far buf has been scanned
  int depth = 0;
  bool inString = false, escaped = false, started = false;
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, r.Read(chunk));
    if (n == 0) break;
    buf.append(reinterpret_cast<const char*>(chunk.data()), n);
    for (; pos < buf.size(); ++pos) {
      char c = buf[pos];
      if (!started) {
        if (std::isspace(static_cast<unsigned char>(c))) {
          start = pos + 1;
          continue;
        }
        if (c != '{' && c != '[')
          return Error("invalid character at the start of a message", ErrorKind::Syntax);
        started = true;
        depth = 0;
      }
      if (inString) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          inString = false;
        continue;
      }
      if (c == '"')
        inString = true;
      else if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ASSIGN_OR_RETURN(json::Value v, json::Parse(std::string_view(buf).substr(start, pos + 1 - start)));
          visit(v);
          started = false;
          start = pos + 1;
        }
      }
    }
    if (start > 0) {
      buf.erase(0, start);
      pos -= start;
      start = 0;
    }
    if (buf.size() > kMaxMessageSize)
      return Errorf("a message exceeds %d bytes", kMaxMessageSize).WithKind(ErrorKind::TooLarge);
  }
  if (started) return Error("unexpected EOF", ErrorKind::Syntax);
  return Ok();
}

// Sends the archive read from body into the engine and reads its answer to
// the end; the first reported error is the result.
Result<> runLoad(const Context& ctx, engineClient& client, io::Reader& body) {
  auto resp = client.ImageLoad(ctx, body, /*quiet=*/true);
  if (!resp) return Errorf("starting a load operation in docker engine: %w", resp.error());
  std::optional<std::string> reported;
  auto parsed = forEachJSONMessage(**resp, [&](const json::Value& m) {
    if (reported || !m.is_object()) return;
    auto d = m.find("errorDetail");
    if (d == m.end() || !d->is_object()) return;
    auto msg = d->find("message");
    reported = (msg != d->end() && msg->is_string()) ? msg->get<std::string>() : std::string();
  });
  if (!parsed) return Errorf("parsing docker load progress: %w", parsed.error());
  if (reported) return Errorf("docker engine reported: %s", *reported);
  return Ok();
}

// The background load's side of the destination.
struct loadStatus {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<>> result;  // Protected by mu; set once.
};

class daemonImageDestination final : public internal::tarfile::Destination {
 public:
  daemonImageDestination(std::shared_ptr<const daemonReference> ref, bool mustMatchRuntimeOS,
                         std::unique_ptr<pipe::PipeWriter> pipeWriter,
                         std::shared_ptr<internal::tarfile::Writer> archive,
                         std::vector<std::shared_ptr<const reference::NamedTagged>> repoTags,
                         const types::SystemContext* sys)
      // The engine takes compressed layers as they are.
      : Destination(types::KeepCompression, mustMatchRuntimeOS, "docker-daemon", std::move(archive),
                    std::move(repoTags), sys),
        ref_(std::move(ref)),
        pipeWriter_(std::move(pipeWriter)) {}

  ~daemonImageDestination() override { (void)Close(); }

  // Starts the engine's load, reading from reader.
  void start(const Context& parent, std::shared_ptr<engineClient> client,
             std::unique_ptr<pipe::PipeReader> reader) {
    // Not a structured binding: clang 14 cannot capture those in a lambda.
    auto withCancel = ::imgferry::internal::context::WithCancel(parent);
    Context ctx = withCancel.first;
    cancel_ = withCancel.second;
    status_ = std::make_shared<loadStatus>();
    loader_ = std::jthread([ctx, client = std::move(client), reader = std::move(reader), status = status_]() {
      Result<> r =
          Error("Internal error: the docker engine load ended without a result", ErrorKind::Internal);
      try {
        r = runLoad(ctx, *client, *reader);
      } catch (const std::exception& e) {
        r = Errorf("Internal error: the docker engine load failed: %s", e.what())
                .WithKind(ErrorKind::Internal);
      }
      // A copy blocked on a full pipe learns the engine's answer too.
      reader->CloseWithError(r ? Error("io: read/write on closed pipe", ErrorKind::IO) : r.error());
      if (r) {
        log::Debugf("docker-daemon: sending done, status %v", "<nil>");
      } else {
        log::Debugf("docker-daemon: sending done, status %v", r.error());
      }
      std::lock_guard l(status->mu);
      status->result = std::move(r);
      status->cv.notify_all();
    });
  }

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }

  Result<> Commit(const Context& ctx, types::UnparsedImage&) override {
    log::Debugf("docker-daemon: Closing tar stream");
    RETURN_IF_ERROR(archive()->Close());
    RETURN_IF_ERROR(pipeWriter_->Close());
    committed_ = true;
    log::Debugf("docker-daemon: Waiting for status");
    std::unique_lock l(status_->mu);
    RETURN_IF_ERROR(ctx.Wait(status_->cv, l, [&] { return status_->result.has_value(); }));
    return *status_->result;
  }

  Result<> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    if (!committed_) {
      log::Debugf("docker-daemon: Closing tar stream to abort loading");
      // The engine sees a broken stream and loads nothing.
      pipeWriter_->CloseWithError(
          Error("Aborting upload, daemonImageDestination closed without a previous .Commit()",
                ErrorKind::Canceled));
    }
    if (cancel_) cancel_();
    if (loader_.joinable()) loader_.join();
    return Ok();
  }

 private:
  std::shared_ptr<const daemonReference> ref_;
  std::unique_ptr<pipe::PipeWriter> pipeWriter_;
  std::function<void()> cancel_;
  std::shared_ptr<loadStatus> status_;
  std::jthread loader_;
  bool committed_ = false;
  bool closed_ = false;
};
static_assert(!std::is_abstract_v<daemonImageDestination>);

}  // namespace

Result<std::unique_ptr<::imgferry::internal::private_::ImageDestination>>
daemonReference::NewImageDestination(const Context& ctx, const types::SystemContext* sys) const {
  auto tagged = std::dynamic_pointer_cast<const reference::NamedTagged>(ref_);
  if (!tagged)
    return Errorf("Invalid destination docker-daemon:%s: a destination must be a name:tag",
                  StringWithinTransport())
        .WithKind(ErrorKind::InvalidArgument);
  // Only the engine known to be this machine's (no context at all, or its
  // socket named explicitly) insists on this machine's OS; the command line
  // always passes a context, so its copies take images of any OS.
  const bool mustMatchRuntimeOS = sys == nullptr || sys->DockerDaemonHost == kDefaultDaemonHost;
  ASSIGN_OR_RETURN(auto client, engineClient::New(sys));

  auto [reader, writer] = pipe::NewPipe(ctx, kLoadPipeSize);
  auto archive = std::make_shared<internal::tarfile::Writer>(*writer);
  auto self = std::static_pointer_cast<const daemonReference>(shared_from_this());
  auto dest = std::make_unique<daemonImageDestination>(
      std::move(self), mustMatchRuntimeOS, std::move(writer), std::move(archive),
      std::vector<std::shared_ptr<const reference::NamedTagged>>{tagged}, sys);
  dest->start(ctx, std::move(client), std::move(reader));
  return std::unique_ptr<::imgferry::internal::private_::ImageDestination>(std::move(dest));
}

}  // namespace imgferry::docker::daemon
