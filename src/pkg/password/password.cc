#include "pkg/password/password.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace imgferry::pkg::password {

namespace {

// State the signal handler needs; written only while mu is held and before
// the handlers are installed. Left in place after a read: the handlers are
// gone by then, and a restore of an already restored terminal is harmless.
// The handler may run on any thread, so the descriptors are atomics, and
// restoreState is published by the store to restoreFd that follows it.
std::mutex mu;
std::atomic<int> restoreFd{-1};
struct termios restoreState;
struct sigaction previousInt;
struct sigaction previousTerm;
// The write end of the interruptible read's wake-up pipe; -1 when the
// signal is to be redelivered instead.
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

extern "C" void onSignal(int sig) {
  if (const int fd = restoreFd.load(std::memory_order_acquire); fd >= 0) ::tcsetattr(fd, TCSANOW, &restoreState);
  if (const int fd = wakeFd.load(); fd >= 0) {
    const int saved = errno;
    const char b = 1;
    (void)!::write(fd, &b, 1);
    errno = saved;
    return;
  }
  ::sigaction(sig, sig == SIGINT ? &previousInt : &previousTerm, nullptr);
  ::raise(sig);
}

// Installs the handlers and puts them back on every way out.
class signalGuard {
 public:
  signalGuard() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &previousInt);
    ::sigaction(SIGTERM, &sa, &previousTerm);
  }
  ~signalGuard() {
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
  }
  signalGuard(const signalGuard&) = delete;
  signalGuard& operator=(const signalGuard&) = delete;
};

// Switches echo off and restores the saved settings when it goes away.
class echoOff {
 public:
  echoOff(int fd, const struct termios& saved) : fd_(fd), saved_(saved) {}
  ~echoOff() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  echoOff(const echoOff&) = delete;
  echoOff& operator=(const echoOff&) = delete;

 private:
  int fd_;
  struct termios saved_;
};

// A pipe whose read end wakes the reader when a signal arrived.
class wakePipe {
 public:
  wakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~wakePipe() {
    wakeFd = -1;
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  wakePipe(const wakePipe&) = delete;
  wakePipe& operator=(const wakePipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2];
};

// Waits until fd has input (true) or the wake-up pipe was written to
// (false).
Result<bool> waitForInput(int fd, int wake) {
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return internal::errors::PosixError("poll", errno);
    }
    if (p[1].revents != 0) {
      // Taken out of the pipe, so that the handler's write is seen to end
      // before the pipe is closed.
      char b;
      (void)!::read(wake, &b, 1);
      return false;
    }
    if (p[0].revents != 0) return true;
  }
}

// The line typed on fd with echo off. wake >= 0 is the read end of a
// wake-up pipe that ends the read with "interrupted".
Result<std::string> readLine(int fd, int wake) {
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return internal::errors::PosixError("reading terminal settings", errno);

  restoreFd.store(-1);
  restoreState = saved;
  restoreFd.store(fd, std::memory_order_release);
  signalGuard signals;

  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Keep line editing by the terminal, and show the newline the user types.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return internal::errors::PosixError("disabling echo", errno);
  echoOff restore(fd, saved);

  std::string line;
  for (;;) {
    if (wake >= 0) {
      Result<bool> ready = waitForInput(fd, wake);
      if (!ready) return ready.error();
      if (!*ready) return Error("interrupted", ErrorKind::Canceled);
    }
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return internal::errors::PosixError("read", errno);
    }
    if (n == 0 || c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  return line;
}

}  // namespace

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Result<std::string> ReadNoEcho(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  wakeFd = -1;
  return readLine(fd, -1);
}

Result<std::string> ReadNoEchoInterruptible(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  wakePipe wake;
  if (!wake.ok()) return internal::errors::PosixError("creating a pipe", errno);
  wakeFd = wake.writeEnd();
  return readLine(fd, wake.readEnd());
}

}  // namespace imgferry::pkg::password
