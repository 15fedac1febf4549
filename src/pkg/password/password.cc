#include "pkg/password/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace imgferry::pkg::password {

namespace {

// State the signal handler needs; written only while mu is held and before
// the handlers are installed. Left in place after a read: the handlers are
// gone by then, and a restore of an already restored terminal is harmless.
std::mutex mu;
int restoreFd = -1;
struct termios restoreState;
struct sigaction previousInt;
struct sigaction previousTerm;

extern "C" void restoreAndRedeliver(int sig) {
  if (restoreFd >= 0) ::tcsetattr(restoreFd, TCSANOW, &restoreState);
  ::sigaction(sig, sig == SIGINT ? &previousInt : &previousTerm, nullptr);
  ::raise(sig);
}

// Installs the handlers and puts them back on every way out.
class signalGuard {
 public:
  signalGuard() {
    struct sigaction sa {};
    sa.sa_handler = restoreAndRedeliver;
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

}  // namespace

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

Result<std::string> ReadNoEcho(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return internal::errors::PosixError("reading terminal settings", errno);

  restoreFd = fd;
  restoreState = saved;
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
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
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

}  // namespace imgferry::pkg::password
