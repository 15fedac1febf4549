#include "cmd/imgferry/proxy_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/imgferry/utils.h"
#include "internal/digest/digest.h"
#include "internal/image/image.h"
#include "internal/io/io.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/manifest/list.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/oci_spec.h"
#include "internal/private/private.h"
#include "pkg/blobinfocache/default.h"
#include "pkg/retry/retry.h"
#include "signature/policy_eval.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"

namespace imgferry::cmd {

namespace {

namespace im = internal::manifest;
namespace io = internal::io;
namespace json = internal::json;
namespace log = internal::log;
namespace ocispec = internal::manifest::ocispec;
namespace private_ = internal::private_;
using internal::context::Clock;
using internal::digest::Digest;
using internal::digest::Digester;
using internal::errors::PosixError;

// JSON numbers arrive as doubles; beyond this one they no longer hold every
// integer exactly.
constexpr double maxExactInteger = 9007199254740991.0;  // 2^53 - 1

// How many descriptors a client might attach to a request by mistake; they
// are received only to be closed again.
constexpr size_t maxStrayDescriptors = 16;

// A file descriptor that is closed when the object goes away.
class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd_(fd) {}
  uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An eventfd that becomes readable, for good, once a context is cancelled,
// so that every poll() of the server can watch for the end of the context
// beside its own descriptor.
class contextWakeup {
 public:
  static Result<std::unique_ptr<contextWakeup>> New(const Context& ctx) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return PosixError("creating an event descriptor", errno);
    auto w = std::unique_ptr<contextWakeup>(new contextWakeup(fd));
    // May run at once, when ctx is already cancelled; the descriptor exists.
    w->callback_.emplace(ctx.StopToken(), std::function<void()>([fd] {
                           const uint64_t one = 1;
                           // Only fails when the counter is already set.
                           (void)!::write(fd, &one, sizeof one);
                         }));
    return w;
  }
  int fd() const { return fd_.get(); }

 private:
  explicit contextWakeup(int fd) : fd_(fd) {}
  uniqueFd fd_;
  // Declared after fd_: unregistered before the descriptor is closed.
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Waits until fd reports one of events (or a hang-up or error, which the
// caller's next operation reports), or until ctx ends (its error).
Result<> waitReady(const Context& ctx, int wakeFd, int fd, short events) {
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
    }
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("waiting for a descriptor", errno);
    }
    if (fds[0].revents != 0) return Ok();
  }
}

// Go's names for the types of decoded JSON values, as clients of the
// protocol know them from its messages.
std::string goTypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "<nil>";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "[]interface {}";
    case json::Value::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

// A numeric argument as an unsigned integer, fractions cut off. Negative
// values are refused like too large ones: cast to an unsigned integer they
// would name some arbitrary image or pipe.
Result<uint64_t> parseUint64(const json::Value& v) {
  if (!v.is_number()) return Errorf("expecting numeric, not %s", goTypeName(v)).WithKind(ErrorKind::InvalidArgument);
  const double f = v.get<double>();
  if (!(f <= maxExactInteger) || f < 0)
    return Errorf("out of range integer for numeric %f", f).WithKind(ErrorKind::InvalidArgument);
  return uint64_t(f);
}

// Whether an open failure means only that the image does not exist.
bool imageDoesNotExist(const Error& err) {
  if (err.Is(ErrorKind::ImageNotFound)) return true;
  if (const auto* r = err.As<pkg::retry::RegistryErrorDetail>(); r && r->Code == "MANIFEST_UNKNOWN") return true;
  for (const auto& m : err.Members())
    if (imageDoesNotExist(m)) return true;
  return err.Cause() != nullptr && imageDoesNotExist(*err.Cause());
}

// One request as decoded from its message.
struct request {
  std::string method;
  std::vector<json::Value> args;
};

Result<request> parseRequest(std::string_view msg) {
  ASSIGN_OR_RETURN(json::Value j, json::Parse(msg));
  if (!j.is_object()) return Errorf("expecting a JSON object, not %s", goTypeName(j)).WithKind(ErrorKind::Syntax);
  request r;
  if (auto m = j.find("method"); m != j.end() && !m->is_null()) {
    if (!m->is_string())
      return Errorf("\"method\" must be a string, not %s", goTypeName(*m)).WithKind(ErrorKind::Syntax);
    r.method = m->get<std::string>();
  }
  if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
    if (!a->is_array()) return Errorf("\"args\" must be a list, not %s", goTypeName(*a)).WithKind(ErrorKind::Syntax);
    r.args.assign(a->begin(), a->end());
  }
  return r;
}

// An image the client opened. Shared by the open-image table and by the
// writer tasks that stream its blobs, so that a stream outlives CloseImage;
// the last owner closes the source.
struct openImage {
  uint64_t id = 0;
  std::unique_ptr<private_::ImageSource> src;
  // The top-level manifest as read (and checked by the policy).
  std::unique_ptr<private_::UnparsedImage> toplevel;
  // The chosen instance of a list; null for a single image.
  std::unique_ptr<private_::UnparsedImage> instance;
  // The parsed view of the image or chosen instance, built on first use.
  std::unique_ptr<types::Image> cachedimg;

  openImage() = default;
  openImage(const openImage&) = delete;
  openImage& operator=(const openImage&) = delete;
  ~openImage() { (void)close(); }

  // Releases the views (which borrow the source), then closes the source;
  // later calls do nothing.
  Result<> close() {
    cachedimg.reset();
    instance.reset();
    toplevel.reset();
    if (!src) return Ok();
    Result<> r = src->Close();
    src.reset();
    return r;
  }
};

// What a writer task does: write its data to out, observing ctx. The task
// object is destroyed as soon as it returns, releasing what it holds.
using writerTask = std::function<Result<>(const Context& ctx, io::Writer& out)>;

// A data transfer from the reply that announces it to the client's
// FinishPipe.
struct activePipe {
  // The server's end, non-blocking. Once the writer task is done, its number
  // holds a stand-in descriptor until FinishPipe closes it.
  uniqueFd w;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;         // Protected by mu; set when the writer task has returned.
  std::optional<Error> err;  // Protected by mu; the writer task's failure.
  // Declared last: joined before the write end is closed.
  std::jthread worker;
};

// The writer task's end of a pipe: writes all of each buffer, waiting while
// the pipe is full for as long as the context lives.
class pipeWriter final : public io::Writer {
 public:
  pipeWriter(const Context& ctx, int wakeFd, int fd) : ctx_(ctx), wakeFd_(wakeFd), fd_(fd) {}

  Result<> Write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      RETURN_IF_ERROR(ctx_.Err());
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) {
        data = data.subspan(size_t(n));
      } else if (errno == EAGAIN) {
        RETURN_IF_ERROR(waitReady(ctx_, wakeFd_, fd_, POLLOUT));
      } else if (errno != EINTR) {
        return PosixError("writing to pipe", errno);
      }
    }
    return Ok();
  }

 private:
  const Context& ctx_;
  int wakeFd_;
  int fd_;
};

// The body of a writer thread.
void runWriter(const Context& ctx, int wakeFd, activePipe& p, writerTask& task) {
  // A client that closes its end early must cost this transfer an EPIPE,
  // not the process a signal, whatever the process does with SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  Result<> r = Ok();
  try {
    pipeWriter out(ctx, wakeFd, p.w.get());
    r = task(ctx, out);
  } catch (const std::exception& e) {
    r = Error(std::string("Internal error in a data transfer: ") + e.what(), ErrorKind::Internal);
  } catch (...) {
    r = Error("Internal error in a data transfer", ErrorKind::Internal);
  }
  // Streams and images the task held are released before FinishPipe can
  // report the transfer as done.
  task = nullptr;
  // The client reads to the end of the data, so the write end must go now;
  // but its number names the pipe until FinishPipe, so a new pipe must not
  // get it. dup2 swaps the pipe for a harmless descriptor in one step.
  while (::dup2(wakeFd, p.w.get()) < 0 && (errno == EINTR || errno == EBUSY)) {
  }
  std::lock_guard lock(p.mu);
  if (!r) p.err = r.error();
  p.done = true;
  p.cv.notify_all();
}

// A reply in the making.
struct replyBuf {
  json::Value value;  // null when the method has none
  std::optional<Error> err;
  uniqueFd pipeRead;  // the client's end of the data pipe, sent with the reply
  uint32_t pipeid = 0;
};

using argList = std::vector<json::Value>;

replyBuf errorReply(Error err) {
  replyBuf rb;
  rb.err.emplace(std::move(err));
  return rb;
}

replyBuf tooLongReply() {
  return errorReply(Errorf("invalid request: the request is longer than %d bytes", proxyMaxRequestSize)
                        .WithKind(ErrorKind::TooLarge));
}

// The server state. Only the request loop calls it; writer threads touch
// nothing here but their own activePipe record.
class proxyHandler {
 public:
  proxyHandler(const Context& ctx, std::function<void()> cancel, int wakeFd, const proxyServerOptions& opts)
      : ctx_(ctx), cancel_(std::move(cancel)), wakeFd_(wakeFd), opts_(opts) {}
  proxyHandler(const proxyHandler&) = delete;
  proxyHandler& operator=(const proxyHandler&) = delete;
  ~proxyHandler() { closeAll(); }

  // The reply to one message. Sets shutdown (and replies nothing) for
  // "Shutdown".
  replyBuf processRequest(std::string_view msg, bool& shutdown);

  // Stops every writer task and waits for it, closes the pipes, closes the
  // images still open (logging failures) and the cache. Idempotent.
  void closeAll();

 private:
  using method = Result<> (proxyHandler::*)(const argList& args, replyBuf& rb);

  Result<> initialize(const argList& args, replyBuf& rb);
  Result<> openImageRequest(const argList& args, replyBuf& rb) { return openImageImpl(args, rb, false); }
  Result<> openImageOptional(const argList& args, replyBuf& rb) { return openImageImpl(args, rb, true); }
  Result<> openImageImpl(const argList& args, replyBuf& rb, bool allowNotFound);
  Result<> closeImage(const argList& args, replyBuf& rb);
  Result<> getManifest(const argList& args, replyBuf& rb);
  Result<> getConfig(const argList& args, replyBuf& rb) { return getConfigImpl(args, rb, false); }
  Result<> getFullConfig(const argList& args, replyBuf& rb) { return getConfigImpl(args, rb, true); }
  Result<> getConfigImpl(const argList& args, replyBuf& rb, bool full);
  Result<> getBlob(const argList& args, replyBuf& rb);
  Result<> getLayerInfo(const argList& args, replyBuf& rb);
  Result<> finishPipe(const argList& args, replyBuf& rb);

  Result<> requireInitialized() const;
  Result<std::shared_ptr<openImage>> parseImageID(const json::Value& v) const;
  Result<> checkPolicy(private_::UnparsedImage& toplevel);
  Result<types::Image*> cacheTargetManifest(openImage& img);
  // Starts a writer task for a new pipe and attaches the pipe to rb.
  Result<> startTransfer(replyBuf& rb, writerTask task);
  Result<> returnBytes(replyBuf& rb, std::string bytes);

  const Context ctx_;
  std::function<void()> cancel_;
  const int wakeFd_;
  const proxyServerOptions& opts_;

  std::mutex mu_;  // Protects everything below.
  std::unique_ptr<types::SystemContext> sysctx_;  // absent until Initialize
  std::shared_ptr<internal::blobinfocache::BlobInfoCache2> cache_;
  uint64_t imageSerial_ = 0;
  std::map<uint64_t, std::shared_ptr<openImage>> images_;
  std::map<uint32_t, std::unique_ptr<activePipe>> activePipes_;
};

replyBuf proxyHandler::processRequest(std::string_view msg, bool& shutdown) {
  static const std::map<std::string, method, std::less<>> methods = {
      {"Initialize", &proxyHandler::initialize},
      {"OpenImage", &proxyHandler::openImageRequest},
      {"OpenImageOptional", &proxyHandler::openImageOptional},
      {"CloseImage", &proxyHandler::closeImage},
      {"GetManifest", &proxyHandler::getManifest},
      {"GetConfig", &proxyHandler::getConfig},
      {"GetFullConfig", &proxyHandler::getFullConfig},
      {"GetBlob", &proxyHandler::getBlob},
      {"GetLayerInfo", &proxyHandler::getLayerInfo},
      {"FinishPipe", &proxyHandler::finishPipe},
  };
  auto req = parseRequest(msg);
  if (!req) return errorReply(Errorf("invalid request: %v", req.error()).WithKind(ErrorKind::InvalidArgument));
  if (req->method == "Shutdown") {
    shutdown = true;
    return replyBuf{};
  }
  auto it = methods.find(req->method);
  if (it == methods.end())
    return errorReply(Errorf("unknown method: %s", req->method).WithKind(ErrorKind::InvalidArgument));
  log::Debugf("Image proxy request %s", req->method);
  std::lock_guard lock(mu_);
  replyBuf rb;
  if (auto r = (this->*(it->second))(req->args, rb); !r) return errorReply(r.error());
  return rb;
}

void proxyHandler::closeAll() {
  cancel_();
  std::lock_guard lock(mu_);
  // Each worker sees the cancellation, returns and is joined; then its
  // write end is closed.
  activePipes_.clear();
  for (auto& [id, img] : images_) {
    const std::string name = img->src ? transports::ImageName(*img->src->Reference()) : std::string();
    if (auto r = img->close(); !r) log::Warnf("Failed to close image %s: %v", name, r.error());
  }
  images_.clear();
  if (cache_) {
    cache_->Close();
    cache_.reset();
  }
}

Result<> proxyHandler::requireInitialized() const {
  if (!sysctx_) return Error("client error: must invoke Initialize", ErrorKind::InvalidArgument);
  return Ok();
}

Result<std::shared_ptr<openImage>> proxyHandler::parseImageID(const json::Value& v) const {
  ASSIGN_OR_RETURN(uint64_t id, parseUint64(v));
  if (id == 0) return Error("Invalid imageid value of zero", ErrorKind::InvalidArgument);
  auto it = images_.find(id);
  if (it == images_.end()) return Errorf("no image %v", id).WithKind(ErrorKind::NotFound);
  return it->second;
}

Result<> proxyHandler::initialize(const argList& args, replyBuf& rb) {
  if (!args.empty()) return Error("invalid request, expecting zero arguments", ErrorKind::InvalidArgument);
  if (sysctx_) return Error("already initialized", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(types::SystemContext sys, opts_.newSystemContext());
  auto owned = std::make_unique<types::SystemContext>(std::move(sys));
  cache_ = opts_.newCache ? opts_.newCache(owned.get()) : pkg::blobinfocache::DefaultCache(owned.get());
  cache_->Open();
  sysctx_ = std::move(owned);
  rb.value = std::string(proxyProtocolVersion);
  return Ok();
}

Result<> proxyHandler::checkPolicy(private_::UnparsedImage& toplevel) {
  ASSIGN_OR_RETURN(std::shared_ptr<signature::PolicyContext> pc, opts_.getPolicyContext());
  Result<> result = Ok();
  if (auto allowed = pc->IsRunningImageAllowed(ctx_, toplevel); !allowed) {
    result = allowed.error();
  } else if (!*allowed) {
    result = Error("internal inconsistency: policy verification failed without returning an error",
                   ErrorKind::Internal);
  }
  if (auto destroyed = pc->Destroy(); !destroyed)
    return noteCloseFailure(result, "tearing down policy context", destroyed.error());
  return result;
}

Result<> proxyHandler::openImageImpl(const argList& args, replyBuf& rb, bool allowNotFound) {
  RETURN_IF_ERROR(requireInitialized());
  if (args.size() != 1) return Error("invalid request, expecting one argument", ErrorKind::InvalidArgument);
  if (!args[0].is_string())
    return Errorf("expecting string imageref, not %s", goTypeName(args[0])).WithKind(ErrorKind::InvalidArgument);
  const std::string name = args[0].get<std::string>();
  ASSIGN_OR_RETURN(auto ref, transports::alltransports::ParseImageName(name));
  auto src = ref->NewImageSource(ctx_, sysctx_.get());
  if (!src) {
    if (allowNotFound && imageDoesNotExist(src.error())) {
      rb.value = uint64_t(0);
      return Ok();
    }
    return src.error();
  }
  auto img = std::make_shared<openImage>();
  img->src = std::move(*src);
  img->toplevel = internal::image::UnparsedInstance(*img->src, std::nullopt);
  // A refused image is closed again when img goes away here.
  RETURN_IF_ERROR(checkPolicy(*img->toplevel));
  img->id = ++imageSerial_;
  images_.emplace(img->id, img);
  rb.value = img->id;
  return Ok();
}

Result<> proxyHandler::closeImage(const argList& args, replyBuf&) {
  RETURN_IF_ERROR(requireInitialized());
  if (args.size() != 1) return Error("invalid request, expecting one argument", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(std::shared_ptr<openImage> img, parseImageID(args[0]));
  // Writer tasks still streaming its blobs keep it alive; whoever lets go
  // last closes the source, and a failure to close is of no use to anyone.
  images_.erase(img->id);
  return Ok();
}

Result<types::Image*> proxyHandler::cacheTargetManifest(openImage& img) {
  if (img.cachedimg) return img.cachedimg.get();
  ASSIGN_OR_RETURN(types::RawManifest raw, img.toplevel->Manifest(ctx_));
  const std::string mime = raw.MIMEType.empty() ? im::GuessMIMEType(raw.Bytes) : raw.MIMEType;
  private_::UnparsedImage* unparsed = img.toplevel.get();
  std::unique_ptr<private_::UnparsedImage> instance;
  if (mime == im::DockerV2ListMediaType || mime == im::MediaTypeImageIndex) {
    ASSIGN_OR_RETURN(std::unique_ptr<im::List> list, im::ListFromBlob(raw.Bytes, mime));
    ASSIGN_OR_RETURN(Digest chosen, list->ChooseInstance(sysctx_.get()));
    instance = internal::image::UnparsedInstance(*img.src, chosen);
    unparsed = instance.get();
  }
  ASSIGN_OR_RETURN(std::unique_ptr<types::Image> view,
                   internal::image::FromUnparsedImage(ctx_, sysctx_.get(), *unparsed));
  img.instance = std::move(instance);
  img.cachedimg = std::move(view);
  return img.cachedimg.get();
}

Result<> proxyHandler::startTransfer(replyBuf& rb, writerTask task) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return PosixError("creating pipe", errno);
  uniqueFd r(fds[0]);
  auto p = std::make_unique<activePipe>();
  p->w = uniqueFd(fds[1]);
  const int flags = ::fcntl(p->w.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p->w.get(), F_SETFL, flags | O_NONBLOCK) != 0) return PosixError("creating pipe", errno);
  const uint32_t id = uint32_t(p->w.get());
  activePipe* raw = p.get();
  try {
    p->worker = std::jthread([ctx = ctx_, wakeFd = wakeFd_, raw, task = std::move(task)]() mutable {
      runWriter(ctx, wakeFd, *raw, task);
    });
  } catch (const std::exception& e) {
    return Error(std::string("starting a data transfer: ") + e.what(), ErrorKind::Internal);
  }
  activePipes_.emplace(id, std::move(p));
  rb.pipeRead = std::move(r);
  rb.pipeid = id;
  return Ok();
}

Result<> proxyHandler::returnBytes(replyBuf& rb, std::string bytes) {
  return startTransfer(rb, [bytes = std::move(bytes)](const Context&, io::Writer& out) -> Result<> {
    return out.Write(io::AsBytes(bytes));
  });
}

Result<> proxyHandler::getManifest(const argList& args, replyBuf& rb) {
  RETURN_IF_ERROR(requireInitialized());
  if (args.size() != 1) return Error("invalid request, expecting one argument", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(std::shared_ptr<openImage> img, parseImageID(args[0]));
  ASSIGN_OR_RETURN(types::Image * view, cacheTargetManifest(*img));
  ASSIGN_OR_RETURN(types::RawManifest m, view->Manifest(ctx_));
  const std::string mime = im::NormalizedMIMEType(m.MIMEType.empty() ? im::GuessMIMEType(m.Bytes) : m.MIMEType);
  if (mime == im::DockerV2Schema1MediaType || mime == im::DockerV2Schema1SignedMediaType)
    return Errorf("unsupported legacy manifest MIME type: %s", mime).WithKind(ErrorKind::Unsupported);
  if (mime != im::DockerV2Schema2MediaType && mime != im::MediaTypeImageManifest)
    return Errorf("unsupported manifest MIME type: %s", mime).WithKind(ErrorKind::Unsupported);
  ASSIGN_OR_RETURN(Digest digest, im::Digest(m.Bytes));
  std::string body = std::move(m.Bytes);
  if (mime == im::DockerV2Schema2MediaType) {
    // Clients understand one format; the digest stays that of the manifest
    // as stored, which is what signatures and references name.
    ASSIGN_OR_RETURN(std::unique_ptr<types::Image> converted,
                     view->UpdatedImage(ctx_, types::ManifestUpdateOptions{
                                                  .ManifestMIMEType = std::string(im::MediaTypeImageManifest)}));
    ASSIGN_OR_RETURN(types::RawManifest convertedManifest, converted->Manifest(ctx_));
    body = std::move(convertedManifest.Bytes);
  }
  RETURN_IF_ERROR(returnBytes(rb, std::move(body)));
  rb.value = digest.String();
  return Ok();
}

Result<> proxyHandler::getConfigImpl(const argList& args, replyBuf& rb, bool full) {
  RETURN_IF_ERROR(requireInitialized());
  if (args.size() != 1) return Error("invalid request, expecting: [imgid]", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(std::shared_ptr<openImage> img, parseImageID(args[0]));
  ASSIGN_OR_RETURN(types::Image * view, cacheTargetManifest(*img));
  ASSIGN_OR_RETURN(ocispec::Image config, view->OCIConfig(ctx_));
  json::Value j;
  if (full) {
    ASSIGN_OR_RETURN(j, ocispec::ToJSON(config));
  } else {
    j = ocispec::ToJSON(config.Config);
  }
  return returnBytes(rb, json::Marshal(j));
}

Result<> proxyHandler::getBlob(const argList& args, replyBuf& rb) {
  RETURN_IF_ERROR(requireInitialized());
  if (args.size() != 3)
    return Errorf("found %d args, expecting (imgid, digest, size)", args.size()).WithKind(ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(std::shared_ptr<openImage> img, parseImageID(args[0]));
  if (!args[1].is_string()) return Error("expecting string blobid", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(Digest digest, Digest::Parse(args[1].get<std::string>()));
  ASSIGN_OR_RETURN(uint64_t size, parseUint64(args[2]));
  std::unique_ptr<Digester> verifier = Digester::ForAlgorithm(digest.Algorithm());
  if (!verifier)
    return Errorf("unsupported digest algorithm %s", digest.Algorithm()).WithKind(ErrorKind::Unsupported);

  ASSIGN_OR_RETURN(types::BlobStream blob,
                   img->src->GetBlob(ctx_, types::BlobInfo{.Digest = digest, .Size = int64_t(size)}, *cache_));
  if (!blob.Stream) return Error("Internal error: image source returned no blob stream", ErrorKind::Internal);
  const int64_t reportedSize = blob.Size;

  // The task owns the stream and shares the image, so that neither goes
  // away under it when the client closes the image early.
  auto task = [img, stream = std::shared_ptr<io::Reader>(std::move(blob.Stream)), digest, size,
               verifier = std::shared_ptr<Digester>(std::move(verifier))](const Context& ctx,
                                                                          io::Writer& out) -> Result<> {
    std::vector<std::byte> buf(io::kCopyBufferSize);
    uint64_t copied = 0;
    for (;;) {
      RETURN_IF_ERROR(ctx.Err());
      ASSIGN_OR_RETURN(size_t n, stream->Read(buf));
      if (n == 0) break;
      const auto chunk = std::span<const std::byte>(buf).first(n);
      verifier->Update(chunk);
      RETURN_IF_ERROR(out.Write(chunk));
      copied += n;
    }
    std::optional<Error> err;
    if (copied != size)
      err = Errorf("expected %d bytes in blob, got %d", size, copied).WithKind(ErrorKind::SizeMismatch);
    if (verifier->Finish() != digest)
      err = Errorf("corrupted blob, expecting %s", digest).WithKind(ErrorKind::DigestMismatch);
    if (err) return *err;
    return Ok();
  };
  RETURN_IF_ERROR(startTransfer(rb, std::move(task)));
  rb.value = reportedSize;
  return Ok();
}

Result<> proxyHandler::getLayerInfo(const argList& args, replyBuf& rb) {
  RETURN_IF_ERROR(requireInitialized());
  if (args.size() != 1)
    return Errorf("found %d args, expecting (imgid)", args.size()).WithKind(ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(std::shared_ptr<openImage> img, parseImageID(args[0]));
  ASSIGN_OR_RETURN(types::Image * view, cacheTargetManifest(*img));
  ASSIGN_OR_RETURN(std::optional<std::vector<types::BlobInfo>> forCopy, view->LayerInfosForCopy(ctx_));
  const std::vector<types::BlobInfo> layers = forCopy ? std::move(*forCopy) : view->LayerInfos();
  json::Value out = json::Value::array();
  for (const auto& l : layers) {
    json::Value e = json::Value::object();
    e["digest"] = l.Digest.String();
    e["size"] = l.Size;
    e["media_type"] = l.MediaType;
    out.push_back(std::move(e));
  }
  rb.value = std::move(out);
  return Ok();
}

Result<> proxyHandler::finishPipe(const argList& args, replyBuf&) {
  if (args.size() != 1)
    return Error("invalid request, expecting one argument (the pipe id)", ErrorKind::InvalidArgument);
  ASSIGN_OR_RETURN(uint64_t value, parseUint64(args[0]));
  const uint32_t id = uint32_t(value);
  auto it = activePipes_.find(id);
  if (it == activePipes_.end()) return Errorf("finishpipe: no active pipe %d", id).WithKind(ErrorKind::NotFound);
  activePipe& p = *it->second;
  std::optional<Error> err;
  {
    std::unique_lock lock(p.mu);
    RETURN_IF_ERROR(ctx_.Wait(p.cv, lock, [&] { return p.done; }));
    err = p.err;
  }
  activePipes_.erase(it);  // joins the finished worker, closes the write end
  if (err) return *err;
  return Ok();
}

// --- the socket ---

Result<> checkSocket(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    return Errorf("socket descriptor %d: %w", fd, PosixError("getsockopt", errno));
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0)
    return Errorf("socket descriptor %d: %w", fd, PosixError("getsockopt", errno));
  if (domain != AF_UNIX)
    return Errorf("socket descriptor %d is not a Unix-domain socket", fd).WithKind(ErrorKind::InvalidArgument);
  if (type != SOCK_SEQPACKET)
    return Errorf("socket descriptor %d does not keep message boundaries (SOCK_SEQPACKET is needed)", fd)
        .WithKind(ErrorKind::InvalidArgument);
  return Ok();
}

// One message from the client.
struct incoming {
  std::string data;
  bool eof = false;        // the client is gone
  bool truncated = false;  // longer than the buffer; the rest was discarded
};

Error socketReadError(int errnum) {
  return Errorf("reading socket: %v", PosixError("recvmsg", errnum)).WithKind(ErrorKind::IO);
}

// Closes descriptors a client attached to its request: the server has no
// use for them and must not keep them.
void closeStrayDescriptors(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
    for (size_t i = 0; i < count; i++) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

Result<incoming> readRequest(const Context& ctx, int wakeFd, int sock, std::vector<char>& buf) {
  for (;;) {
    RETURN_IF_ERROR(waitReady(ctx, wakeFd, sock, POLLIN));
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * maxStrayDescriptors)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // The client closed its end before reading our last reply: it is gone
      // all the same.
      if (errno == ECONNRESET) return incoming{.eof = true};
      return socketReadError(errno);
    }
    closeStrayDescriptors(msg);
    if (n == 0) {
      // A hang-up and an empty message both read as nothing; only the
      // hang-up ends the conversation.
      pollfd p{sock, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) < 0) return socketReadError(errno);
      if ((p.revents & (POLLHUP | POLLRDHUP)) != 0) return incoming{.eof = true};
    }
    return incoming{.data = std::string(buf.data(), size_t(n)), .truncated = (msg.msg_flags & MSG_TRUNC) != 0};
  }
}

Result<> sendReply(const Context& ctx, int wakeFd, int sock, replyBuf& rb) {
  json::Value r = json::Value::object();
  r["success"] = !rb.err.has_value();
  r["value"] = rb.value;
  r["pipeid"] = rb.pipeid;
  r["error"] = rb.err ? rb.err->Text() : std::string();
  const std::string bytes = json::Marshal(r);

  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (rb.pipeRead.valid()) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = rb.pipeRead.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto w = waitReady(ctx, wakeFd, sock, POLLOUT); !w) return Errorf("writing to socket: %w", w.error());
        continue;
      }
      return Errorf("writing to socket: %w", PosixError("sendmsg", errno));
    }
    if (size_t(n) != bytes.size())
      return Errorf("writing to socket: %w", Error("short write", ErrorKind::IO));
    break;
  }
  // The client has its own copy now.
  rb.pipeRead.reset();
  return Ok();
}

}  // namespace

Result<> serveImageProxy(const Context& parent, int sockfd, const proxyServerOptions& opts) {
  RETURN_IF_ERROR(checkSocket(sockfd));
  // The server's own context: cancelled on the way out, which stops the
  // writer tasks that the client left behind.
  auto withCancel = internal::context::WithCancel(parent);
  const Context ctx = withCancel.first;
  ASSIGN_OR_RETURN(std::unique_ptr<contextWakeup> wake, contextWakeup::New(ctx));
  proxyHandler handler(ctx, withCancel.second, wake->fd(), opts);
  Result<> result = [&]() -> Result<> {
    std::vector<char> buf(proxyMaxRequestSize);
    for (;;) {
      ASSIGN_OR_RETURN(incoming in, readRequest(ctx, wake->fd(), sockfd, buf));
      if (in.eof) return Ok();
      bool shutdown = false;
      // Acting on the part of a long request that fitted could do what the
      // client never asked for.
      replyBuf rb = in.truncated ? tooLongReply() : handler.processRequest(in.data, shutdown);
      if (shutdown) return Ok();
      RETURN_IF_ERROR(sendReply(ctx, wake->fd(), sockfd, rb));
    }
  }();
  handler.closeAll();
  return result;
}

}  // namespace imgferry::cmd
