// A small HTTP/1.1 server of our own, in the test process, for what a real
// server will not do on demand: answers chosen per request (fault
// injection: wrong statuses, broken or endless bodies, redirects, rate
// limits, answers that never come) and a record of every request as it
// arrived on the wire (to check which headers a client sent where).
//
// It listens on a port of 127.0.0.1 chosen by the kernel when it binds
// (no window in which another process could take it), serves each
// connection on its own thread with keep-alive, and stops (closing every
// connection and joining every thread) when the object goes away, whether
// the test passed or not.
//
// Handlers run on the connection threads; the server's own methods are
// thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/http/header.h"

namespace imgferry::testutil {

struct HTTPRequest {
  std::string Method;
  std::string Target;  // as sent: "/v2/x?y=z", or an absolute URL through a proxy
  std::string Path;    // Target up to "?"
  std::string Query;   // after "?"
  internal::http::Header Headers;
  std::string Body;       // the first MaxRecordedBody bytes
  int64_t BodySize = 0;   // all bytes received
  int Connection = 0;     // 1 for the first connection, 2 for the next, ...
};

struct HTTPResponse {
  int Status = 200;
  std::string Reason;  // empty: a standard phrase
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // A body produced in pieces (for bodies too large to build): called until
  // it returns false. BodySize, when not -1, is sent as Content-Length;
  // otherwise the body is chunked.
  std::function<bool(std::string& chunk)> BodyStream;
  int64_t BodySize = -1;
  // Wait this long before answering.
  std::chrono::milliseconds Delay{0};
  // Never answer; the connection stays open until the client or the
  // server closes it.
  bool Hang = false;
  // Close the connection after this answer; with NoAnswer, close it
  // without answering at all.
  bool CloseConnection = false;
  bool NoAnswer = false;
  // After the body (or what BodyStream gave of it), reset the connection
  // (a TCP RST, as from a peer that crashed), or keep it open without
  // sending anything more until the server stops (a stalled peer).
  bool ResetConnection = false;
  bool StallAfterBody = false;

  HTTPResponse& Header(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class TestHTTPServer {
 public:
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;
  static constexpr size_t MaxRecordedBody = 1 << 20;

  explicit TestHTTPServer(Handler handler);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  // False when the server could not listen (the reason is in Error()).
  bool ok() const { return listenFd_ >= 0; }
  const std::string& Error() const { return error_; }

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string URL() const { return "http://" + HostPort(); }

  void SetHandler(Handler handler);
  // Every request received so far, in arrival order.
  std::vector<HTTPRequest> Requests() const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Body bytes sent so far, over all answers.
  int64_t BytesSent() const { return bytesSent_.load(); }

  // Closes the listener and every connection, and joins the threads.
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd, int id);
  Handler handler() const;

  int listenFd_ = -1;
  int port_ = 0;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> bytesSent_{0};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  Handler handler_;                   // Protected by mu_.
  std::vector<HTTPRequest> requests_;  // Protected by mu_.
  std::vector<int> fds_;               // Protected by mu_.
  std::vector<std::thread> threads_;   // Protected by mu_.
  std::thread acceptThread_;
};

}  // namespace imgferry::testutil
