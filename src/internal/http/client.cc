#include "internal/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/http/status.h"
#include "internal/log/log.h"
#include "pkg/retry/retry.h"

namespace imgferry::internal::http {

namespace {

using Clock = std::chrono::steady_clock;
using pkg::retry::NetworkErrorDetail;
using pkg::retry::URLErrorDetail;

// A server may send header fields without end; more than this is refused,
// as other HTTP clients refuse it.
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;
// Pooled multi handles kept for reuse; more parallel requests than this make
// fresh ones, which the connection cache still serves.
constexpr size_t kMaxIdleHandles = 16;
// How much of a redirect's body is read so that its connection can be reused.
constexpr size_t kRedirectDrainBytes = 4096;
constexpr int kMaxRedirects = 10;
// Upload bodies above the threshold are read and sent in pieces of this
// size (libcurl's default is 64 KiB).
constexpr curl_off_t kLargeUploadThreshold = 1 << 20;
constexpr long kLargeUploadBufferSize = 1 << 20;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

int64_t parseContentLength(const std::string& v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::string MethodForErrors(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

namespace {

// A libcurl share of connections, DNS answers and TLS sessions. Clients made
// with the same connection settings use one share for the life of the
// process, so that a registry client made for the next image of a run finds
// the connections the previous one left idle (libcurl closes those that
// went stale or idle for too long).
class connectionShare {
 public:
  connectionShare() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &connectionShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &connectionShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // REQUIRES: no transfer handle uses the share any more.
  ~connectionShare() {
    // Closes the connections of the shared cache.
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  connectionShare(const connectionShare&) = delete;
  connectionShare& operator=(const connectionShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<connectionShare*>(user)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<connectionShare*>(user)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

void appendField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

// Everything of the options that decides how a connection is made. Equal
// keys may share connections; libcurl checks the TLS settings again before
// it reuses one.
std::string shareKey(const Options& o, const std::string& cipherList) {
  std::string key;
  appendField(key, cipherList);
  appendField(key, o.TLS.RootCAs ? "roots:" + *o.TLS.RootCAs : std::string("system"));
  if (!o.TLS.Certificates.empty()) {
    appendField(key, o.TLS.Certificates.front().CertPEM);
    appendField(key, o.TLS.Certificates.front().KeyPEM);
  }
  appendField(key, o.TLS.InsecureSkipVerify ? "insecure" : "verify");
  appendField(key, o.UnixSocketPath);
  for (auto n : {o.DialTimeout.count(), o.TLSHandshakeTimeout.count(), static_cast<int64_t>(o.KeepAlive.count()),
                 static_cast<int64_t>(o.IdleConnTimeout.count()), static_cast<int64_t>(o.MaxIdleConns)})
    appendField(key, std::to_string(n));
  return key;
}

// The process-wide share for these options. A caller-supplied proxy
// function cannot be compared, so such a client gets a share of its own.
std::shared_ptr<connectionShare> shareFor(const Options& o, const std::string& cipherList, bool ownProxy) {
  if (ownProxy) return std::make_shared<connectionShare>();
  static std::mutex mu;
  // Never destroyed: connections stay usable until the process ends, and no
  // exit-time destructor races a transfer still running on another thread.
  static auto* shares = new std::map<std::string, std::shared_ptr<connectionShare>>();
  std::lock_guard lock(mu);
  auto& s = (*shares)[shareKey(o, cipherList)];
  if (!s) s = std::make_shared<connectionShare>();
  return s;
}

}  // namespace

struct Client::State {
  Options opts;
  std::string cipherList;
  // Declared before the handle pool, so that the pooled handles are cleaned
  // up (closeIdle in the destructor) while the share is still alive.
  std::shared_ptr<connectionShare> connections;
  CURLSH* share = nullptr;

  std::mutex poolMu;
  std::vector<CURLM*> idle;  // Protected by poolMu.

  explicit State(Options o) : opts(std::move(o)) {
    globalInit();
    cipherList = pkg::tlsclientconfig::OpenSSLCipherList(opts.TLS.CipherSuites);
    const bool ownProxy = static_cast<bool>(opts.Proxy);
    if (!opts.Proxy) {
      ProxyConfig env = ProxyConfig::FromEnvironment();
      opts.Proxy = [env](const URL& u) { return env.ProxyFor(u); };
    }
    connections = shareFor(opts, cipherList, ownProxy);
    share = connections->get();
  }

  ~State() { closeIdle(); }

  // A fresh transfer handle on a pooled multi handle. Transfer handles are
  // not reused: libcurl 7.88 keeps a pointer to the last header field of a
  // handle's previous answer through curl_easy_reset, after freeing that
  // field, and folds a continuation line at the start of the next answer
  // into it.
  Result<slot> acquire() {
    slot s;
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        s.multi = idle.back();
        idle.pop_back();
      }
    }
    if (s.multi == nullptr) s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (s.easy == nullptr || s.multi == nullptr) {
      if (s.easy) curl_easy_cleanup(s.easy);
      if (s.multi) curl_multi_cleanup(s.multi);
      return Error("creating an HTTP transfer handle failed", ErrorKind::Internal);
    }
    if (share != nullptr) curl_easy_setopt(s.easy, CURLOPT_SHARE, share);
    return s;
  }

  // REQUIRES: s.easy is not in s.multi.
  void release(slot s) {
    curl_easy_cleanup(s.easy);
    std::lock_guard lock(poolMu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(s.multi);
      return;
    }
    curl_multi_cleanup(s.multi);
  }

  void closeIdle() {
    std::vector<CURLM*> drop;
    {
      std::lock_guard lock(poolMu);
      drop.swap(idle);
    }
    for (CURLM* m : drop) curl_multi_cleanup(m);
  }
};

namespace {

// One request on one pooled handle, driven on the calling thread through a
// multi handle of its own so that a cancelled context can wake it.
class transfer {
 public:
  transfer(std::shared_ptr<Client::State> st, slot s, const Context& ctx, const Request& req)
      : st_(std::move(st)), slot_(s), ctx_(ctx), method_(req.Method), url_(req.Url), upload_(req.Body) {}

  ~transfer() {
    stopCb_.reset();
    if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
    st_->release(slot_);
  }

  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  Result<> start(const Request& req) {
    CURL* e = slot_.easy;
    const auto& o = st_->opts;
    errbuf_[0] = '\0';
    const std::string url = req.Url.String();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &transfer::onSSLContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);

    // Connections: time-outs, keep-alive, idle limits.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((o.DialTimeout + o.TLSHandshakeTimeout).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.KeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.KeepAlive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.IdleConnTimeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, o.MaxIdleConns);
    if (!o.UnixSocketPath.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.UnixSocketPath.c_str());

    // TLS. TLS 1.2 is our floor: older versions are broken and no registry
    // needs them.
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!st_->cipherList.empty()) curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, st_->cipherList.c_str());
    if (o.TLS.RootCAs) {
      curl_blob blob{const_cast<char*>(o.TLS.RootCAs->data()), o.TLS.RootCAs->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!o.TLS.Certificates.empty()) {
      const auto& c = o.TLS.Certificates.front();
      curl_blob cert{const_cast<char*>(c.CertPEM.data()), c.CertPEM.size(), CURL_BLOB_NOCOPY};
      curl_blob key{const_cast<char*>(c.KeyPEM.data()), c.KeyPEM.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    }
    const long verify = o.TLS.InsecureSkipVerify ? 0L : 1L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);

    // Proxy: always set, so that libcurl's own reading of the environment
    // (which differs from ours) never applies.
    auto proxy = o.Proxy(req.Url);
    if (!proxy) return proxy.error();
    proxied_ = proxy->has_value();
    const std::string proxyURL = proxied_ ? (*proxy)->String() : std::string();
    curl_easy_setopt(e, CURLOPT_PROXY, proxyURL.c_str());

    // Method and body.
    const bool sendsBody = req.Body != nullptr || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
    if (req.Method == "GET" && !sendsBody) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    if (sendsBody && req.Method != "HEAD") {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      const curl_off_t len = req.Body == nullptr ? 0 : static_cast<curl_off_t>(req.ContentLength);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, len);
      // Large bodies (blob uploads) go out in large pieces: fewer trips
      // through the reader stack and fewer, fuller writes to the socket.
      if (req.Body != nullptr && (len < 0 || len > kLargeUploadThreshold))
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBufferSize);
    }

    // Header fields. libcurl's default Accept and Expect are not ours.
    for (const auto& [name, value] : req.Headers.Entries()) {
      if (HeaderNameEqual(name, "Content-Length") || HeaderNameEqual(name, "Host")) continue;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!appendHeader(line)) return Error("out of memory building a request", ErrorKind::Internal);
    }
    if (!req.Headers.Has("Accept") && !appendHeader("Accept:"))
      return Error("out of memory building a request", ErrorKind::Internal);
    if (!req.Headers.Has("Expect") && !appendHeader("Expect:"))
      return Error("out of memory building a request", ErrorKind::Internal);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
    // Compressed transfer as other registry clients ask for it, decoded
    // here; never for ranges (offsets are into the stored bytes) or HEAD.
    if (req.Method != "HEAD" && !req.Headers.Has("Range") && !req.Headers.Has("Accept-Encoding")) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      askedGzip_ = true;
    }

    start_ = Clock::now();
    if (curl_multi_add_handle(slot_.multi, e) != CURLM_OK)
      return Error("starting an HTTP transfer failed", ErrorKind::Internal);
    added_ = true;
    CURLM* multi = slot_.multi;
    stopCb_.emplace(ctx_.StopToken(), std::function<void()>([multi] { curl_multi_wakeup(multi); }));
    return Ok();
  }

  // Runs the transfer until the header fields of the final answer arrived
  // or it ended.
  Result<> waitHeaders() {
    RETURN_IF_ERROR(drive([this] { return headersDone_; }));
    if (headersDone_) return Ok();
    return failure();
  }

  Result<Response> response() {
    Response res;
    res.StatusCode = status_;
    std::string_view reason = reason_;
    if (reason.empty()) reason = StatusText(status_);
    res.Status = std::to_string(status_) + (reason.empty() ? "" : " " + std::string(reason));
    res.Proto = proto_;
    res.Headers = std::move(headers_);
    res.Url = url_;
    res.ContentLength = parseContentLength(res.Headers.Get("Content-Length"));
    if (askedGzip_ && !res.Headers.Get("Content-Encoding").empty() && method_ != "HEAD") {
      // libcurl decodes the body: the stored length and encoding no longer
      // describe what the reader gets.
      res.Headers.Del("Content-Encoding");
      res.Headers.Del("Content-Length");
      res.ContentLength = -1;
    }
    return res;
  }

  Result<size_t> read(std::span<std::byte> buf) {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (const size_t avail = buffered(); avail > 0) {
        const size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), body_.data() + bodyPos_, n);
        bodyPos_ += n;
        if (bodyPos_ == body_.size()) {
          body_.clear();
          bodyPos_ = 0;
        }
        return n;
      }
      if (done_) {
        if (result_ == CURLE_OK) return size_t{0};
        return bodyFailure();
      }
      if (paused_) {
        paused_ = false;
        // May deliver the held-back data through onWrite right away.
        curl_easy_pause(slot_.easy, CURLPAUSE_CONT);
        continue;
      }
      auto r = drive([this] { return buffered() > 0; });
      if (!r) return r.error();
    }
  }

 private:
  size_t buffered() const { return body_.size() - bodyPos_; }

  bool appendHeader(const std::string& line) {
    curl_slist* n = curl_slist_append(headerList_, line.c_str());
    if (n == nullptr) return false;
    headerList_ = n;
    return true;
  }

  template <class Pred>
  Result<> drive(Pred enough) {
    while (!enough() && !done_) {
      if (auto e = ctx_.Err(); !e) return contextFailure(e.error());
      if (aborted_) return abortedFailure();
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(slot_.multi, &running); mc != CURLM_OK)
        return Errorf("%s %q: %s", MethodForErrors(method_), url_.Redacted(), curl_multi_strerror(mc));
      collect();
      if (enough() || done_) break;
      if (aborted_) return abortedFailure();
      RETURN_IF_ERROR(checkConnectPhase());
      int numfds = 0;
      curl_multi_poll(slot_.multi, nullptr, 0, pollTimeoutMs(), &numfds);
    }
    return Ok();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot_.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == slot_.easy) {
        done_ = true;
        result_ = m->data.result;
      }
    }
  }

  int pollTimeoutMs() const {
    auto limit = std::chrono::milliseconds(prereqDone_ ? 1000 : 100);
    if (auto dl = ctx_.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()) +
                  std::chrono::milliseconds(1);
      limit = std::max(std::chrono::milliseconds(0), std::min(limit, left));
    }
    return static_cast<int>(limit.count());
  }

  // The dial and TLS-handshake limits, which libcurl knows only as one sum:
  // the handshake begins when libcurl sets up the TLS context of the new
  // connection (onSSLContext), which it does once the TCP connection stands.
  Result<> checkConnectPhase() {
    if (prereqDone_) return Ok();
    const auto& o = st_->opts;
    const auto now = Clock::now();
    if (tlsStart_) {
      if (now - *tlsStart_ > o.TLSHandshakeTimeout) return timeoutFailure("net/http: TLS handshake timeout");
      return Ok();
    }
    if (now - start_ > o.DialTimeout) return timeoutFailure(gofmt::Sprintf("dial tcp %s: i/o timeout", url_.HostPort()));
    return Ok();
  }

  Error wrap(const Error& cause, bool endOfFile = false) const {
    return Errorf("%s %q: %w", MethodForErrors(method_), url_.Redacted(), cause)
        .WithDetail(std::make_shared<URLErrorDetail>(endOfFile));
  }

  Error contextFailure(const Error& ctxErr) const { return wrap(ctxErr); }

  Error timeoutFailure(const std::string& text) const {
    return wrap(Error(text, ErrorKind::IO).WithDetail(std::make_shared<NetworkErrorDetail>(true)));
  }

  Error abortedFailure() const {
    return wrap(Error(abortText_, ErrorKind::IO));
  }

  // The failure of a transfer that ended before its answer arrived.
  Error failure() const {
    if (uploadErr_) return wrap(*uploadErr_);
    if (aborted_) return abortedFailure();
    if (!done_ || result_ == CURLE_OK) return wrap(Error("malformed HTTP response", ErrorKind::IO));
    return wrap(cause(), result_ == CURLE_GOT_NOTHING);
  }

  Error cause() const {
    long osErr = 0;
    curl_easy_getinfo(slot_.easy, CURLINFO_OS_ERRNO, &osErr);
    const std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    Error err(text, ErrorKind::IO);
    switch (result_) {
      case CURLE_GOT_NOTHING:
        err = Error("EOF", ErrorKind::IO);
        break;
      case CURLE_COULDNT_CONNECT:
        if (osErr != 0) err = errors::PosixError("dial tcp " + url_.HostPort() + ": connect", static_cast<int>(osErr));
        break;
      case CURLE_OPERATION_TIMEDOUT:
        err = err.WithDetail(std::make_shared<NetworkErrorDetail>(true));
        break;
      default:
        if (osErr != 0) err = err.WithDetail(std::make_shared<errors::SystemErrorDetail>(static_cast<int>(osErr)));
        break;
    }
    return err.WithCause(Error(curl_easy_strerror(result_)).WithDetail(std::make_shared<TransportErrorDetail>(result_)));
  }

  // A failure while the body is read.
  Error bodyFailure() const {
    if (aborted_) return Error(abortText_, ErrorKind::IO);
    if (result_ == CURLE_PARTIAL_FILE)
      return Error("unexpected EOF", ErrorKind::IO).WithDetail(std::make_shared<TransportErrorDetail>(result_));
    return cause();
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<transfer*>(user);
    const size_t len = size * n;
    t->headerBytes_ += len;
    if (t->headerBytes_ > kMaxResponseHeaderBytes) {
      t->aborted_ = true;
      t->abortText_ = gofmt::Sprintf("net/http: server response headers exceeded %d bytes; aborted",
                                     kMaxResponseHeaderBytes);
      return 0;
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: an interim (1xx) answer came before, or this is
      // the first.
      t->headers_ = Header();
      t->status_ = 0;
      t->reason_.clear();
      size_t sp = line.find(' ');
      t->proto_ = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        int c = 0;
        for (char ch : code) {
          if (ch < '0' || ch > '9' || c > 999) {
            c = 0;
            break;
          }
          c = c * 10 + (ch - '0');
        }
        t->status_ = c;
        if (sp2 != std::string_view::npos) t->reason_ = std::string(trimSpace(rest.substr(sp2 + 1)));
      }
      return len;
    }
    if (line.empty()) {
      if (t->status_ >= 200) t->headersDone_ = true;
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
      // An obsolete folded continuation of the previous field.
      t->headers_.AppendToLast(" " + std::string(trimSpace(line)));
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers_.Add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<transfer*>(user);
    const size_t len = size * n;
    const size_t avail = t->buffered();
    if (avail > 0 && avail + len > t->st_->opts.BodyBufferSize) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->bodyPos_ > 0) {
      t->body_.erase(0, t->bodyPos_);
      t->bodyPos_ = 0;
    }
    t->body_.append(data, len);
    return len;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<transfer*>(user);
    if (t->upload_ == nullptr) return 0;
    if (auto e = t->ctx_.Err(); !e) {
      t->uploadErr_ = e.error();
      return CURL_READFUNC_ABORT;
    }
    auto r = t->upload_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf), size * n));
    if (!r) {
      t->uploadErr_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  static CURLcode onSSLContext(CURL*, void*, void* user) {
    static_cast<transfer*>(user)->tlsStart_ = Clock::now();
    return CURLE_OK;
  }

  static int onPrereq(void* user, char*, char*, int, int) {
    static_cast<transfer*>(user)->prereqDone_ = true;
    return CURL_PREREQFUNC_OK;
  }

  std::shared_ptr<Client::State> st_;
  slot slot_;
  Context ctx_;
  std::string method_;
  URL url_;
  io::Reader* upload_;
  std::optional<Error> uploadErr_;
  curl_slist* headerList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool added_ = false;
  bool proxied_ = false;
  bool askedGzip_ = false;
  bool prereqDone_ = false;
  Clock::time_point start_;
  std::optional<Clock::time_point> tlsStart_;
  std::optional<std::stop_callback<std::function<void()>>> stopCb_;

  // Filled by the callbacks.
  size_t headerBytes_ = 0;
  bool aborted_ = false;
  std::string abortText_;
  int status_ = 0;
  std::string reason_;
  std::string proto_;
  Header headers_;
  bool headersDone_ = false;
  std::string body_;
  size_t bodyPos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

class bodyReader final : public io::Reader {
 public:
  explicit bodyReader(std::unique_ptr<transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return t_->read(buf); }

 private:
  std::unique_ptr<transfer> t_;
};

void drain(io::Reader& r, size_t limit) {
  std::array<std::byte, 1024> buf;
  size_t total = 0;
  while (total < limit) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return;
    total += *n;
  }
}

}  // namespace

Client::Client(Options opts) : state_(std::make_shared<State>(std::move(opts))) {}

Client::~Client() = default;

void Client::CloseIdleConnections() { state_->closeIdle(); }

Result<Response> Client::RoundTrip(const Context& ctx, const Request& req) {
  if (req.Url.Scheme != "http" && req.Url.Scheme != "https")
    return Errorf("%s %q: unsupported protocol scheme %q", MethodForErrors(req.Method), req.Url.Redacted(),
                  req.Url.Scheme)
        .WithKind(ErrorKind::InvalidArgument);
  if (auto e = ctx.Err(); !e)
    return Errorf("%s %q: %w", MethodForErrors(req.Method), req.Url.Redacted(), e.error());
  if (state_->share == nullptr) return Error("creating an HTTP connection cache failed", ErrorKind::Internal);
  ASSIGN_OR_RETURN(slot s, state_->acquire());
  auto t = std::make_unique<transfer>(state_, s, ctx, req);
  RETURN_IF_ERROR(t->start(req));
  RETURN_IF_ERROR(t->waitHeaders());
  ASSIGN_OR_RETURN(Response res, t->response());
  res.Body = std::make_unique<bodyReader>(std::move(t));
  return res;
}

Result<Response> Client::Do(const Context& ctx, const Request& first) {
  Request req = first;
  const std::string origin = first.Url.Origin();
  const bool follows = first.Method == "GET" || first.Method == "HEAD";
  for (int redirects = 0;; ++redirects) {
    ASSIGN_OR_RETURN(Response res, RoundTrip(ctx, req));
    if (!follows || !isRedirect(res.StatusCode)) return res;
    const std::string location = res.Headers.Get("Location");
    if (location.empty()) return res;
    const std::string op = MethodForErrors(req.Method);
    auto next = res.Url.Resolve(location);
    if (!next)
      return Errorf("%s %q: failed to parse Location header %q: %v", op, res.Url.Redacted(), location, next.error());
    if (redirects >= kMaxRedirects)
      return Errorf("%s %q: stopped after %d redirects", op, next->Redacted(), kMaxRedirects);
    if (next->Scheme != "http" && next->Scheme != "https")
      return Errorf("%s %q: unsupported protocol scheme %q", op, next->Redacted(), next->Scheme)
          .WithKind(ErrorKind::InvalidArgument);
    drain(*res.Body, kRedirectDrainBytes);
    res.Body.reset();
    req.Url = std::move(*next);
    req.Headers = first.Headers;
    if (req.Url.Origin() != origin) {
      // Credentials and cookies belong to the first request's server.
      for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.Headers.Del(name);
    }
    log::Debugf("Following redirect to %s", req.Url.Redacted());
  }
}

}  // namespace imgferry::internal::http
