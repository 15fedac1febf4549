#include "cmd/imgferry/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace imgferry::cmd {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// The state the handler reaches: only what is safe in a signal handler.
std::atomic<bool> active{false};
std::atomic<int> received{0};
// The self-pipe: the handler writes the signal number, the watcher reads it.
// A 0 byte tells the watcher to stop.
int pipeFds[2] = {-1, -1};
struct sigaction previous[kSignals.size()];

void restoreDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

void onSignal(int sig) {
  const int savedErrno = errno;
  int none = 0;
  if (!received.compare_exchange_strong(none, sig)) {
    // Someone insists: end now. The signal is blocked while this handler
    // runs, so it arrives with its default action as soon as we return.
    restoreDefault(sig);
    ::raise(sig);
  } else {
    const unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(pipeFds[1], &b, 1);
  }
  errno = savedErrno;
}

}  // namespace

Result<std::unique_ptr<signalCancellation>> signalCancellation::Start() {
  bool expected = false;
  if (!active.compare_exchange_strong(expected, true))
    return Error("signal handling is already set up", ErrorKind::Internal);
  received = 0;
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    active = false;
    return internal::errors::PosixError("creating the signal pipe", errno);
  }
  // The handler must never block on a full pipe.
  ::fcntl(pipeFds[1], F_SETFL, ::fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);

  auto [ctx, cancel] = internal::context::WithCancel(Context::Background());
  std::unique_ptr<signalCancellation> self(new signalCancellation(ctx, cancel));
  try {
    self->watcher_ = std::jthread([s = self.get()] { s->watch(); });
  } catch (const std::system_error& e) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
    active = false;
    return Error(std::string("starting the signal watcher: ") + e.what(), ErrorKind::Internal);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls resume: the rest of the program need not know.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], nullptr, &previous[i]);
    // A signal ignored by whoever started us (nohup, say) stays ignored.
    if (previous[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kSignals[i], &sa, nullptr);
  }
  return self;
}

signalCancellation::~signalCancellation() {
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  const unsigned char stop = 0;
  while (::write(pipeFds[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  pipeFds[0] = pipeFds[1] = -1;
  active = false;
}

int signalCancellation::Received() const { return received.load(); }

void signalCancellation::watch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(pipeFds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;
    cancel_();
  }
}

void TerminateBySignal(int sig) {
  restoreDefault(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only reached when the default action does not end the process.
  std::_Exit(128 + sig);
}

}  // namespace imgferry::cmd
