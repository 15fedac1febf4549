/*
 * Forwards loopback TCP connections to another loopback port and can break one off after a set
 * number of bytes from the client. acceptLoop() runs on its own thread and starts a serve() thread
 * per connection, which adds a second thread for the way back. The sockets of both sides are
 * listed in fds_ under mu_; the serving threads only shut them down, and Stop() closes them once
 * those threads have ended.
 */
#include "testutil/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace imgferry::testutil {

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that could kill the test program.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Closes with a reset instead of an orderly end, as a crashed peer would.
void resetAndClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() { Stop(); }

void TcpProxy::Stop() {
  // Only the first caller does the work; later calls, such as the destructor's, return at once.
  if (stopping_.exchange(true)) return;
  // Shutting the listening socket down wakes the blocked accept4(). Once that thread is joined, no
  // new connection threads can appear.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without holding mu_: serve() takes the
    // same lock to record its upstream socket, and would otherwise deadlock with the join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  // Closing waits until the threads are gone, because a freed descriptor number could be reused
  // while one of them still reads from it.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TcpProxy::acceptLoop() {
  for (;;) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted just as Stop() begins is dropped here instead of getting a thread.
    if (stopping_) {
      ::close(c);
      return;
    }
    fds_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void TcpProxy::serve(int client) {
  int upstream = connectLoopback(upstreamPort_);
  if (upstream < 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(upstream);
  }
  // Upstream to client on its own thread; this one carries the client's
  // bytes and decides about the cut.
  std::thread back([client, upstream] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(client, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(client, SHUT_WR);
  });
  char buf[65536];
  int64_t sent = 0;
  for (;;) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    // Only the sending side towards upstream is closed, so an answer still on its way can reach
    // the client through the other thread.
    if (n <= 0) {
      ::shutdown(upstream, SHUT_WR);
      break;
    }
    int64_t limit = cutAfter_.load();
    // With a limit of 100, 60 bytes sent and 50 just read, 110 exceeds 100, so 40 more go out
    // before the cut. Reaching exactly 100 does not cut yet. The exchange to -1 lets a single
    // connection claim the cut, and later ones pass untouched.
    if (limit >= 0 && sent + n > limit && cutAfter_.compare_exchange_strong(limit, -1)) {
      const size_t part = static_cast<size_t>(limit - sent);
      sendAll(upstream, buf, part);
      cuts_++;
      resetAndClose(client);
      resetAndClose(upstream);
      break;
    }
    if (!sendAll(upstream, buf, static_cast<size_t>(n))) {
      ::shutdown(client, SHUT_RDWR);
      break;
    }
    sent += n;
  }
  // The other thread uses both sockets, and destroying a std::thread that is still joinable would
  // end the program.
  back.join();
}

}  // namespace imgferry::testutil
