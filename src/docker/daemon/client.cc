#include "docker/daemon/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <thread>

#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/sync/pipe.h"

namespace imgferry::docker::daemon {

namespace {

namespace errors = ::imgferry::internal::errors;
namespace json = ::imgferry::internal::json;
namespace log = ::imgferry::internal::log;
namespace pipe = ::imgferry::internal::sync;
using ::imgferry::internal::gofmt::Sprintf;

// The newest API version this client speaks; an older engine's own version
// is used instead.
constexpr std::string_view kClientAPIVersion = "1.41";
// The version assumed when an engine does not state one.
constexpr std::string_view kFallbackAPIVersion = "1.24";
// Error bodies are read up to this size; the rest is dropped.
constexpr size_t kMaxErrorBody = 64 * 1024;
// Bytes buffered between a request's thread and its consumer.
constexpr size_t kResponsePipeSize = 1 << 20;
// libcurl's buffer for each direction.
constexpr size_t kTransferBlockSize = 512 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one easy handle and its header list.
class curlHandle {
 public:
  curlHandle() : h_(curl_easy_init()) {}
  ~curlHandle() {
    if (headers_) curl_slist_free_all(headers_);
    if (h_) curl_easy_cleanup(h_);
  }
  curlHandle(const curlHandle&) = delete;
  curlHandle& operator=(const curlHandle&) = delete;
  CURL* get() const { return h_; }
  void addHeader(const std::string& h) { headers_ = curl_slist_append(headers_, h.c_str()); }
  curl_slist* headers() const { return headers_; }

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
};

// What a request's thread and its waiter share.
struct requestState {
  std::mutex mu;
  std::condition_variable_any cv;
  // Protected by mu:
  bool headersDone = false;
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool finished = false;
  std::optional<Error> err;
  std::string errorBody;

  std::atomic<bool> stop{false};
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The error of a response with a failure status: the engine's own message
// when the body carries one.
Error responseError(long status, const std::string& body) {
  std::string message = trim(body);
  if (auto j = json::ParseUnordered(body); j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) message = Sprintf("status code %d", status);
  Error e(Sprintf("Error response from daemon: %s", message));
  if (status == 404) e = e.WithKind(ErrorKind::NotFound);
  return e;
}

// Runs one request on its own thread; the response body is read through
// this object. Dropping it stops the transfer and joins the thread.
class responseStream final : public io::Reader {
 public:
  responseStream(std::shared_ptr<requestState> st, std::unique_ptr<pipe::PipeReader> body)
      : st_(std::move(st)), body_(std::move(body)) {}
  ~responseStream() override {
    st_->stop = true;
    body_.reset();  // a blocked write on the thread fails now
    if (thread_.joinable()) thread_.join();
  }
  Result<size_t> Read(std::span<std::byte> buf) override { return body_->Read(buf); }
  // A response header (name in lower case), empty when absent.
  std::string header(const std::string& name) const {
    std::lock_guard l(st_->mu);
    auto it = st_->headers.find(name);
    return it == st_->headers.end() ? std::string() : it->second;
  }

  std::jthread thread_;

 private:
  std::shared_ptr<requestState> st_;
  std::unique_ptr<pipe::PipeReader> body_;
};

struct requestSpec {
  std::string method;  // "GET" or "POST"
  std::string path;    // with the query
  io::Reader* body = nullptr;
  std::string contentType;
};

// Sets up and performs the transfer; runs on the request's thread.
void performRequest(const engineEndpoint& ep, const Context& ctx, const requestSpec& spec,
                    std::shared_ptr<requestState> st, std::shared_ptr<pipe::PipeWriter> out) {
  struct callbacks {
    requestState* st;
    pipe::PipeWriter* out;
    io::Reader* body;
    const Context* ctx;
    std::optional<Error> bodyErr;  // a failed read of the request body
    std::optional<Error> outErr;   // the consumer went away or failed
  } cb{st.get(), out.get(), spec.body, &ctx, std::nullopt, std::nullopt};

  curlHandle h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string url = ep.baseURL + spec.path;
  Result<> outcome = Ok();
  if (!h.get()) {
    outcome = Error("creating an HTTP handle", ErrorKind::Internal);
  } else {
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Images move in large blocks; small ones cost a callback each.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kTransferBlockSize));
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kTransferBlockSize));
    if (!ep.socketPath.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, ep.socketPath.c_str());
    if (ep.useTLS) {
      curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      if (ep.insecureSkipVerify) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      }
      if (!ep.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ep.caFile.c_str());
      if (!ep.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, ep.certFile.c_str());
      if (!ep.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, ep.keyFile.c_str());
    }
    // The engine never answers "100 Continue" before reading; do not wait.
    h.addHeader("Expect:");
    if (spec.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      if (spec.body) {
        h.addHeader("Transfer-Encoding: chunked");
        curl_easy_setopt(c, CURLOPT_READDATA, &cb);
        curl_easy_setopt(
            c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
              auto* cb = static_cast<callbacks*>(p);
              auto r = cb->body->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf), size * n));
              if (!r) {
                cb->bodyErr = r.error();
                return CURL_READFUNC_ABORT;
              }
              return *r;
            });
      } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
      }
      if (!spec.contentType.empty()) h.addHeader("Content-Type: " + spec.contentType);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers());
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &cb);
    curl_easy_setopt(
        c, CURLOPT_HEADERFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
          auto* cb = static_cast<callbacks*>(p);
          std::string_view line(buf, size * n);
          std::lock_guard l(cb->st->mu);
          if (line == "\r\n" || line == "\n") {
            // Interim answers (1xx) are followed by the real one.
            if (cb->st->status >= 200) {
              cb->st->headersDone = true;
              cb->st->cv.notify_all();
            }
          } else if (line.starts_with("HTTP/")) {
            size_t sp = line.find(' ');
            cb->st->status =
                sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
            cb->st->headers.clear();
          } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            cb->st->headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
          }
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &cb);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
          auto* cb = static_cast<callbacks*>(p);
          const size_t len = size * n;
          long status;
          {
            std::lock_guard l(cb->st->mu);
            status = cb->st->status;
            if (status >= 300) {
              size_t room = kMaxErrorBody - std::min(kMaxErrorBody, cb->st->errorBody.size());
              cb->st->errorBody.append(buf, std::min(room, len));
              return len;
            }
          }
          auto r = cb->out->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(buf), len));
          if (!r) {
            cb->outErr = r.error();
            return 0;
          }
          return len;
        });
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cb);
    curl_easy_setopt(
        c, CURLOPT_XFERINFOFUNCTION, +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          auto* cb = static_cast<callbacks*>(p);
          return (cb->st->stop || cb->ctx->Done()) ? 1 : 0;
        });

    CURLcode res = curl_easy_perform(c);
    if (res != CURLE_OK) {
      if (cb.bodyErr) {
        outcome = *cb.bodyErr;
      } else if (cb.outErr) {
        outcome = *cb.outErr;
      } else if (auto ce = ctx.Err(); !ce) {
        outcome = ce.error();
      } else {
        long osErrno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(res));
        std::string where = ep.socketPath.empty() ? url : ep.socketPath;
        Error e(Sprintf("%s %s: %s", spec.method, where, detail), ErrorKind::IO);
        if (osErrno != 0)
          e = e.WithDetail(std::make_shared<errors::SystemErrorDetail>(static_cast<int>(osErrno)));
        outcome = e;
      }
    }
  }

  std::lock_guard l(st->mu);
  if (outcome && st->status >= 300) outcome = responseError(st->status, st->errorBody);
  if (outcome && st->status < 200) outcome = Error("the engine sent no answer", ErrorKind::IO);
  if (!outcome) {
    st->err = outcome.error();
    out->CloseWithError(outcome.error());
  } else {
    (void)out->Close();
  }
  st->finished = true;
  st->cv.notify_all();
}

// Starts a request and waits until its answer has begun (status and
// headers known); a failure status, or a transfer that fails before that,
// is returned as the error.
Result<std::unique_ptr<responseStream>> startRequest(const engineEndpoint& ep, const Context& ctx,
                                                     requestSpec spec) {
  globalInit();
  auto st = std::make_shared<requestState>();
  auto [reader, writer] = pipe::NewPipe(kResponsePipeSize);
  std::shared_ptr<pipe::PipeWriter> out(std::move(writer));
  auto resp = std::make_unique<responseStream>(st, std::move(reader));
  resp->thread_ = std::jthread([ep, ctx, spec = std::move(spec), st, out]() {
    try {
      performRequest(ep, ctx, spec, st, out);
    } catch (const std::exception& e) {
      Error err(Sprintf("internal error in an engine request: %s", e.what()), ErrorKind::Internal);
      std::lock_guard l(st->mu);
      st->err = err;
      out->CloseWithError(err);
      st->finished = true;
      st->cv.notify_all();
    }
  });
  std::unique_lock l(st->mu);
  auto waited = ctx.Wait(st->cv, l, [&] { return (st->headersDone && st->status < 300) || st->finished; });
  if (!waited) return waited.error();  // resp's destructor stops the thread
  if (st->finished && st->err) return *st->err;
  return resp;
}

std::string escape(const std::string& s) {
  globalInit();
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  if (!e) return s;
  std::string out(e);
  curl_free(e);
  return out;
}

// Whether version a (like "1.41") is older than b.
bool olderVersion(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    size_t start = 0;
    while (start <= v.size()) {
      size_t dot = v.find('.', start);
      if (dot == std::string_view::npos) dot = v.size();
      out.push_back(std::atol(std::string(v.substr(start, dot - start)).c_str()));
      start = dot + 1;
    }
    return out;
  };
  return parts(a) < parts(b);
}

}  // namespace

Result<engineEndpoint> endpointFor(const types::SystemContext* sys) {
  std::string host =
      (sys && !sys->DockerDaemonHost.empty()) ? sys->DockerDaemonHost : std::string(kDefaultDaemonHost);
  size_t sep = host.find("://");
  if (sep == std::string::npos || sep == 0) return Errorf("unable to parse docker host `%s`", host);
  std::string scheme = host.substr(0, sep);
  std::string addr = host.substr(sep + 3);
  engineEndpoint ep;
  if (scheme == "unix") {
    if (addr.empty()) return Errorf("unable to parse docker host `%s`", host);
    ep.baseURL = "http://localhost";
    ep.socketPath = addr;
    return ep;
  }
  // Only the host (and port) part names the engine; a path is a prefix of
  // every request.
  if (addr.empty()) return Errorf("unable to parse docker host `%s`", host);
  while (!addr.empty() && addr.back() == '/') addr.pop_back();
  if (scheme == "http") {
    ep.baseURL = "http://" + addr;
    return ep;
  }
  ep.baseURL = "https://" + addr;
  ep.useTLS = true;
  if (sys) {
    ep.insecureSkipVerify = sys->DockerDaemonInsecureSkipTLSVerify;
    if (!sys->DockerDaemonCertPath.empty()) {
      ep.caFile = sys->DockerDaemonCertPath + "/ca.pem";
      ep.certFile = sys->DockerDaemonCertPath + "/cert.pem";
      ep.keyFile = sys->DockerDaemonCertPath + "/key.pem";
    }
  }
  return ep;
}

Result<std::shared_ptr<engineClient>> engineClient::New(const types::SystemContext* sys) {
  auto ep = endpointFor(sys);
  if (!ep) return Errorf("initializing docker engine client: %w", ep.error());
  return std::make_shared<engineClient>(std::move(*ep));
}

std::string engineClient::apiPrefix(const Context& ctx) {
  std::lock_guard l(mu_);
  if (apiPrefix_) return *apiPrefix_;
  // Ask the engine which version it speaks; without an answer, assume ours
  // (the request that follows reports the connection problem).
  std::string version(kClientAPIVersion);
  auto resp = startRequest(ep_, ctx, requestSpec{.method = "GET", .path = "/_ping"});
  if (resp) {
    std::string stated = (*resp)->header("api-version");
    if (stated.empty()) stated = kFallbackAPIVersion;
    if (olderVersion(stated, version)) version = stated;
    log::Debugf("docker engine API version %s, using %s", stated, version);
  }
  apiPrefix_ = "/v" + version;
  return *apiPrefix_;
}

Result<std::unique_ptr<io::Reader>> engineClient::ImageSave(const Context& ctx,
                                                            const std::vector<std::string>& names) {
  std::string query;
  for (const auto& n : names) query += (query.empty() ? "?names=" : "&names=") + escape(n);
  ASSIGN_OR_RETURN(
      auto resp,
      startRequest(ep_, ctx, requestSpec{.method = "GET", .path = apiPrefix(ctx) + "/images/get" + query}));
  return std::unique_ptr<io::Reader>(std::move(resp));
}

Result<std::unique_ptr<io::Reader>> engineClient::ImageLoad(const Context& ctx, io::Reader& body,
                                                            bool quiet) {
  std::string path = apiPrefix(ctx) + "/images/load" + (quiet ? "?quiet=1" : "?quiet=0");
  ASSIGN_OR_RETURN(auto resp, startRequest(ep_, ctx,
                                           requestSpec{.method = "POST",
                                                       .path = std::move(path),
                                                       .body = &body,
                                                       .contentType = "application/x-tar"}));
  return std::unique_ptr<io::Reader>(std::move(resp));
}

}  // namespace imgferry::docker::daemon
