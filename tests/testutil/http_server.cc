/*
 * A scriptable HTTP/1.1 server on the loopback interface for tests. The accept thread gives each
 * connection its own thread, which parses a request through conn, records it, calls the handler
 * and sends the answer, then loops for the next request. The response can also ask for faults such
 * as a delay, a stall or a reset. One mutex guards the handler, the recorded requests, the open
 * descriptors and the thread list. Stop ends accepting first, then wakes and joins the connection
 * threads.
 */
#include "testutil/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/http/status.h"

namespace imgferry::testutil {

namespace {

// Reads from a socket with a buffer, line by line or by count.
class conn {
 public:
  explicit conn(int fd) : fd_(fd) {}

  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // A line without its CRLF; false at the end of the stream.
  bool line(std::string& out) {
    // Bytes after the newline stay buffered for the next call. For "GET / HTTP/1.1\r\n" the
    // newline is at offset 15, the line keeps 14 characters and pos_ moves on by 16. More than 1
    // MiB without a newline counts as failure.
    for (;;) {
      size_t nl = data_.find('\n', pos_);
      if (nl != std::string::npos) {
        out = data_.substr(pos_, nl - pos_);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        pos_ = nl + 1;
        compact();
        return true;
      }
      if (data_.size() - pos_ > (1 << 20)) return false;
      if (!fill()) return false;
    }
  }

  // Reads n bytes, keeping at most keep of them in out.
  bool bytes(int64_t n, std::string& out, size_t keep) {
    while (n > 0) {
      if (pos_ == data_.size() && !fill()) return false;
      size_t take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(data_.size() - pos_)));
      // keep limits the total size of out, not what this call adds, so the chunks of one body
      // share the limit. Bytes beyond it are still consumed, which leaves the stream at the right
      // place for what follows.
      if (out.size() < keep) out.append(data_, pos_, std::min(take, keep - out.size()));
      pos_ += take;
      n -= static_cast<int64_t>(take);
      compact();
    }
    return true;
  }

  bool send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the test program. The loop handles partial sends.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // Drops consumed bytes only once more than 64 KiB have piled up, so that short lines do not each
  // shift the buffer.
  void compact() {
    if (pos_ > 65536) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
  }
  int fd_;
  std::string data_;
  size_t pos_ = 0;
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

TestHTTPServer::TestHTTPServer(Handler handler) : handler_(std::move(handler)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    error_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread reads listenFd_ at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHTTPServer::~TestHTTPServer() { Stop(); }

void TestHTTPServer::Stop() {
  // The first call does the work and later ones return at once, so an explicit Stop followed by
  // the destructor is fine.
  if (stopping_.exchange(true)) return;
  // Wakes the blocked accept. The descriptor is closed only at the end, after the thread that uses
  // it has been joined.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutting down unblocks threads waiting in recv or send, while the close is left to each
    // thread's finish. The list is swapped out because joining under mu_ would deadlock with
    // finish, which takes the same mutex.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // No waiter can miss this: stopping_ was set before mu_ was taken above, so a thread either sees
  // it in its predicate or is already waiting.
  stopCv_.notify_all();
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void TestHTTPServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

TestHTTPServer::Handler TestHTTPServer::handler() const {
  std::lock_guard lock(mu_);
  return handler_;
}

std::vector<HTTPRequest> TestHTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHTTPServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void TestHTTPServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int id = ++connections_;
    // Listed before the thread starts, so that finish finds the descriptor to erase.
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void TestHTTPServer::serve(int fd, int id) {
  conn c(fd);
  auto finish = [&] {
    // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that
    // has since been reused for something else.
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  };
  // A TLS client hello on this plain-HTTP server: close at once, as a
  // plain server that fails the handshake would.
  {
    unsigned char first = 0;
    // MSG_PEEK leaves the byte in the socket, so an ordinary request is still read whole by conn.
    if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16) return finish();
  }
  for (;;) {
    HTTPRequest req;
    req.Connection = id;
    std::string line;
    do {
      if (!c.line(line)) return finish();
    } while (line.empty());
    {
      // Splits at the first and last space. "GET /a?x=1 HTTP/1.1" gives a = 3 and b = 10, hence
      // the target "/a?x=1", the path "/a" and the query "x=1". A line with fewer than two spaces
      // ends the connection.
      size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string::npos || b == a) return finish();
      req.Method = line.substr(0, a);
      req.Target = line.substr(a + 1, b - a - 1);
      size_t q = req.Target.find('?');
      req.Path = req.Target.substr(0, q);
      if (q != std::string::npos) req.Query = req.Target.substr(q + 1);
    }
    for (;;) {
      if (!c.line(line)) return finish();
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.Headers.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    if (lower(req.Headers.Get("Transfer-Encoding")) == "chunked") {
      for (;;) {
        if (!c.line(line)) return finish();
        // The size is hexadecimal and may carry an extension after ';': "1a;x=1" means 26 bytes.
        int64_t n = std::stoll(line.substr(0, line.find(';')), nullptr, 16);
        if (n == 0) {
          // Trailer lines are read and dropped up to the blank line, or they would be taken for
          // the next request.
          while (c.line(line) && !line.empty()) {
          }
          break;
        }
        if (!c.bytes(n, req.Body, MaxRecordedBody)) return finish();
        req.BodySize += n;
        if (!c.line(line)) return finish();
      }
    } else if (auto cl = req.Headers.Get("Content-Length"); !cl.empty()) {
      req.BodySize = std::stoll(cl);
      if (!c.bytes(req.BodySize, req.Body, MaxRecordedBody)) return finish();
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its answer can rely on finding the
      // request in Requests.
      requests_.push_back(req);
    }
    // handler() copies the function under the lock and the call runs without it, so a handler may
    // itself call SetHandler or Requests. Connections can run it concurrently, so any state it
    // shares needs its own protection.
    HTTPResponse res = handler()(req);
    if (res.Delay.count() > 0 || res.Hang) {
      std::unique_lock lock(mu_);
      if (res.Hang) {
        stopCv_.wait(lock, [&] { return stopping_.load(); });
      } else {
        stopCv_.wait_for(lock, res.Delay, [&] { return stopping_.load(); });
      }
      if (stopping_.load()) {
        // finish locks mu_ too, and the mutex is not recursive.
        lock.unlock();
        return finish();
      }
    }
    if (res.NoAnswer) return finish();
    std::string reason = res.Reason.empty() ? std::string(internal::http::StatusText(res.Status)) : res.Reason;
    std::string head = "HTTP/1.1 " + std::to_string(res.Status) + " " + reason + "\r\n";
    bool haveLength = false;
    for (const auto& [k, v] : res.Headers) {
      head += k + ": " + v + "\r\n";
      if (lower(k) == "content-length") haveLength = true;
    }
    const bool chunked = res.BodyStream && res.BodySize < 0;
    if (!haveLength) {
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else {
        // The length is sent for HEAD as well, although the body is then left out.
        int64_t size = res.BodyStream ? res.BodySize : static_cast<int64_t>(res.Body.size());
        head += "Content-Length: " + std::to_string(size) + "\r\n";
      }
    }
    if (res.CloseConnection) head += "Connection: close\r\n";
    head += "\r\n";
    if (!c.send(head)) return finish();
    if (req.Method != "HEAD") {
      if (res.BodyStream) {
        std::string chunk;
        for (;;) {
          chunk.clear();
          if (!res.BodyStream(chunk)) break;
          // An empty chunk would be framed with size 0, which marks the end of a chunked body.
          if (chunk.empty()) continue;
          // With chunked framing "hello" goes out as "5\r\nhello\r\n"; bytesSent_ counts just the
          // 5 bytes of payload.
          std::string framed = chunked ? ([&] {
            char sz[32];
            std::snprintf(sz, sizeof sz, "%zx\r\n", chunk.size());
            return std::string(sz) + chunk + "\r\n";
          })()
                                       : chunk;
          if (!c.send(framed)) return finish();
          bytesSent_ += static_cast<int64_t>(chunk.size());
        }
        if (chunked && !c.send("0\r\n\r\n")) return finish();
      } else {
        if (!c.send(res.Body)) return finish();
        bytesSent_ += static_cast<int64_t>(res.Body.size());
      }
    }
    if (res.ResetConnection) {
      // Lingering with a timeout of zero makes the close in finish send a reset instead of an
      // orderly end of stream.
      struct linger l = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return finish();
    }
    if (res.StallAfterBody) {
      std::unique_lock lock(mu_);
      // Holds the connection open and silent until Stop, so the client sees neither more data nor
      // an end.
      stopCv_.wait(lock, [&] { return stopping_.load(); });
      lock.unlock();
      return finish();
    }
    // Otherwise the loop reuses the same conn, whose buffer may already hold the start of a
    // pipelined request.
    if (res.CloseConnection || lower(req.Headers.Get("Connection")) == "close") return finish();
  }
}

}  // namespace imgferry::testutil
