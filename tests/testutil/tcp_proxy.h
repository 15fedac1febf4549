// A TCP proxy of our own in the test process, in front of a real server on
// loopback, for faults a server will not produce itself: a connection that
// drops after the client sent a given number of bytes (a push interrupted
// in mid-layer), while everything else passes through unchanged.
//
// It listens on a port of 127.0.0.1 chosen by the kernel, serves each
// connection with two threads (one per direction), and stops (closing every
// connection and joining every thread) when the object goes away.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace imgferry::testutil {

class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection whose client has sent more than n bytes is cut
  // (both ways, with a reset) at that point; once. Later connections pass.
  void CutOnceAfterClientBytes(int64_t n) { cutAfter_ = n; }
  // Connections cut so far.
  int Cuts() const { return cuts_.load(); }

  void Stop();

 private:
  void acceptLoop();
  void serve(int client);

  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> cutAfter_{-1};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::vector<int> fds_;              // Protected by mu_.
  std::vector<std::thread> threads_;  // Protected by mu_.
  std::thread acceptThread_;
};

}  // namespace imgferry::testutil
