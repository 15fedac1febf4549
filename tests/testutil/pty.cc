/*
 * Runs a program with its input and output on a pseudo-terminal and its stderr on a pipe, so a
 * test can type to it and check the screen and the errors apart. Start opens both and spawns the
 * child. Output is read only in pump, which the waiting methods call between checks of their
 * condition; this also keeps the child from blocking on a full buffer. reap stores the exit status
 * once, and a stored status stops further signals to that pid. Nothing here locks, so a session
 * belongs to one thread at a time.
 */
#include "testutil/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace imgferry::testutil {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unique_ptr<TerminalSession> TerminalSession::Start(const std::vector<std::string>& argv, std::string* why) {
  std::unique_ptr<TerminalSession> s(new TerminalSession());
  // O_NOCTTY keeps this from becoming the test process's controlling terminal, and O_CLOEXEC keeps
  // the master out of the child.
  s->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  s->masterOpen_ = s->master_ >= 0;
  if (s->master_ < 0 || ::grantpt(s->master_) != 0 || ::unlockpt(s->master_) != 0) {
    *why = "no pseudo-terminals here";
    return nullptr;
  }
  const char* name = ::ptsname(s->master_);
  const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    *why = "cannot open the pseudo-terminal's slave side";
    return nullptr;
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(slave);
    *why = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps just
  // descriptors 0, 1 and 2 of these.
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // The test process may ignore SIGINT (a background job does); the program
  // must see the default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Blocked signals are inherited through exec as well, so the mask is emptied along with
  // resetting the dispositions.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The pointers borrow argv's strings, which outlive the spawn call; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A name without a slash is looked up in PATH. argv must not be empty.
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&s->pid_, args[0], &fa, &attr, args.data(), environ)
                     : ::posix_spawn(&s->pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  ::close(errPipe[1]);
  // The parent's slave and write ends are closed by now; while it held them, pump would never see
  // the end of output.
  s->errFd_ = errPipe[0];
  if (rc != 0) {
    // The pid is unspecified after a failed spawn, and -1 keeps the destructor from signalling it.
    s->pid_ = -1;
    *why = "spawn failed";
    return nullptr;
  }
  return s;
}

// A child still running is killed and then waited for, so that no zombie stays behind.
TerminalSession::~TerminalSession() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (master_ >= 0) ::close(master_);
  if (errFd_ >= 0) ::close(errFd_);
}

// True once the status is known. A child can be waited for only once, so a stored status answers
// later calls without asking the kernel again.
bool TerminalSession::reap(bool block) {
  if (status_ >= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // Death by a signal is given as a shell gives it: SIGINT, number 2, becomes 130.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

// Waits up to timeout for output and takes at most one buffer from each stream. False means both
// streams have ended; a timeout or an interrupted poll returns true, so callers need a deadline of
// their own.
bool TerminalSession::pump(std::chrono::milliseconds timeout) {
  struct pollfd p[2];
  int n = 0;
  // An ended terminal is left out, since its hang-up would make poll return at once every time.
  if (masterOpen_) p[n++] = {master_, POLLIN, 0};
  if (errFd_ >= 0) p[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  const int r = ::poll(p, n, static_cast<int>(timeout.count()));
  if (r <= 0) return true;
  char buf[4096];
  for (int i = 0; i < n; i++) {
    if (p[i].revents == 0) continue;
    const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
    if (got > 0) {
      (p[i].fd == master_ ? shown_ : err_).append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of output (EIO from a terminal nobody else holds any more).
    // The master stays open: its settings can still be read.
    if (p[i].fd == master_) {
      masterOpen_ = false;
    } else {
      ::close(errFd_);
      errFd_ = -1;
    }
  }
  return masterOpen_ || errFd_ >= 0;
}

// Searches everything shown since the start, so text that appeared before the call matches at
// once.
bool TerminalSession::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (shown_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    if (!pump(20ms) && shown_.find(text) == std::string::npos) return false;
  }
  return true;
}

// Both sides of the pair share their settings, so the master shows when the program turns echo
// off, as for a password prompt. Typing before that could put the text on the screen.
bool TerminalSession::WaitEcho(bool on, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    struct termios t;
    if (master_ < 0 || ::tcgetattr(master_, &t) != 0) return false;
    if (((t.c_lflag & ECHO) != 0) == on) return true;
    if (Clock::now() >= deadline) return false;
    pump(5ms);
  }
}

bool TerminalSession::Type(std::string_view text) {
  // A partial write counts as failure, and the rest is not sent.
  return master_ >= 0 && ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void TerminalSession::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

// Returns the exit status, or -1 on timeout; the program then keeps running and Wait may be called
// again.
int TerminalSession::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return -1;
    // With both streams ended, pump returns without waiting, and the sleep keeps this from
    // spinning.
    if (!pump(20ms)) std::this_thread::sleep_for(5ms);
  }
  // Output written just before the end: read until nothing more comes.
  for (size_t before = shown_.size() + err_.size() + 1; before != shown_.size() + err_.size();) {
    // The loop starts with a total one too high so that it runs at least once. From 100 bytes, a
    // pump that brings 20 makes 120 and another round follows; a round that adds nothing ends it.
    before = shown_.size() + err_.size();
    if (!pump(10ms)) break;
  }
  return status_;
}

}  // namespace imgferry::testutil
