/*
 * Finds a program, runs it as a child process and collects its output and exit status. Run
 * resolves the name with LookPath, sets up pipes, starts the child with posix_spawn and then moves
 * all data in a single poll loop until both outputs are closed and the child is reaped. Feeding
 * input and draining output in the same loop keeps parent and child from blocking on each other's
 * full pipes. runState owns the parent's descriptors and the child, so an early return cleans up
 * through its destructor. A stop request reaches the loop as a byte in the wake pipe.
 */
#include "internal/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stop_token>

#include "internal/gofmt/gofmt.h"

extern char** environ;

namespace imgferry::internal::exec {

namespace {

using internal::context::Clock;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // The regular-file test matters because directories usually carry execute permission too. stat
  // follows symbolic links, so a link to a program counts.
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error notFound(std::string_view name) {
  return Error(gofmt::Sprintf("exec: %q: executable file not found in $PATH", name), ErrorKind::NotFound)
      .WithDetail(std::make_shared<ProgramNotFound>(std::string(name)));
}

std::string searchPath() {
  // A PATH that is set but empty is returned as it is, and LookPath then finds nothing in it.
  if (const char* p = ::getenv("PATH")) return p;
  // What the C library's exec functions use when PATH is unset.
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string def(n, '\0');
  ::confstr(_CS_PATH, def.data(), n);
  // confstr counts the terminating NUL: for "/bin:/usr/bin" n is 14, and 13 characters remain.
  def.resize(n - 1);
  return def;
}

// "NAME=value" entries of this process with extra's entries replacing those
// of the same name.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      // An entry without "=" is compared whole, since find then gives npos.
      if (std::string_view(x).substr(0, x.find('=')) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as closed, so a second call does nothing instead of closing a number that
  // may have been reused meanwhile.
  fd = -1;
}

// Owns the descriptors of one run and the child itself: whatever way Run
// leaves, the descriptors are closed and a child that was not reaped yet is
// killed and reaped, so no run leaves a process behind.
struct runState {
  pid_t pid = -1;
  bool reaped = false;
  // When set, kill signals -pid, the whole group the child leads, and so reaches the processes it
  // started there as well.
  bool ownGroup = false;
  int status = 0;
  int pidfd = -1;
  int stdinW = -1, stdoutR = -1, stderrR = -1;
  std::array<int, 2> wake{-1, -1};

  ~runState() {
    kill();
    closeFd(pidfd);
    closeFd(stdinW);
    closeFd(stdoutR);
    closeFd(stderrR);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }

  void kill() {
    // A pid of 0 or -1 would make the system call signal a whole group or nearly every process,
    // and the pid of a reaped child may already belong to another.
    if (pid <= 0 || reaped) return;
    ::kill(ownGroup ? -pid : pid, SIGKILL);
    reap(0);
  }

  // Reaps the child; with WNOHANG only when it has exited. Returns whether
  // it is reaped now.
  bool reap(int flags) {
    // Another waitpid would fail with ECHILD and overwrite the real status with 0.
    if (reaped) return true;
    while (true) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r == pid) {
        reaped = true;
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // ECHILD: somebody else reaped it (a SIGCHLD handler set to ignore).
      reaped = true;
      status = 0;
      return true;
    }
  }
};

// Keeps SIGPIPE from killing the process while this thread writes to a
// child that may have gone away: the signal is blocked in this thread and a
// SIGPIPE raised meanwhile is consumed before the old mask comes back.
class sigpipeBlocker {
 public:
  sigpipeBlocker() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was pending beforehand belongs to somebody else, so the destructor leaves it
    // in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~sigpipeBlocker() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        // The zero timeout takes a pending signal without waiting. This has to come before the old
        // mask returns, or the signal would be delivered then.
        while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeBlocker(const sigpipeBlocker&) = delete;
  sigpipeBlocker& operator=(const sigpipeBlocker&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
  bool wasPending_ = false;
};

int pollTimeoutMs(const Context& ctx) {
  auto dl = ctx.Deadline();
  if (!dl) return -1;
  auto left = *dl - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up turns 0.4 ms into 1; rounding down would give 0 and make the loop spin until the
  // deadline. The cap keeps the value within an int, and Run simply polls again after it.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

std::string Output::StatusText() const {
  if (Signal != 0) {
    std::string name = ::strsignal(Signal);
    // tolower needs a value in the range of unsigned char, hence the inner cast. Signal 9,
    // "Killed", becomes "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return gofmt::Sprintf("exit status %d", ExitCode);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return notFound(name);
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return notFound(name);
  }
  std::string path = searchPath();
  size_t start = 0;
  // With "/bin:" the size is 5: start goes 0, 5, 6, so the empty last entry is visited once and
  // the loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    // Empty and relative entries are skipped, so a bare name is not looked up in the working
    // directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return notFound(name);
}

Result<Output> Run(const Context& ctx, const Command& cmd) {
  // Argv must hold at least the program; at() throws std::out_of_range when it is empty.
  const std::string& program = cmd.Argv.at(0);
  ASSIGN_OR_RETURN(std::string path, LookPath(program));
  RETURN_IF_ERROR(ctx.Err(), "running " + program);

  runState st;
  st.ownGroup = cmd.OwnProcessGroup;
  // Opened for reading and writing because it can stand in for any of the three streams: input
  // ends at once and output is dropped.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return errors::PosixError("opening /dev/null", errno);
  // Ends that the child gets; closed here once it has started.
  int childIn = devNull, childOut = devNull, childErr = devNull;
  std::array<int, 2> inPipe{-1, -1}, outPipe{-1, -1}, errPipe{-1, -1};
  auto closeChildEnds = [&] {
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(devNull);
  };
  // Until st takes over the parent's ends below, they have to be closed by hand. err is passed by
  // value, so the closes cannot change the error reported.
  auto pipeFailed = [&](int err) {
    closeChildEnds();
    closeFd(inPipe[1]);
    closeFd(outPipe[0]);
    closeFd(errPipe[0]);
    return errors::PosixError("creating a pipe for " + program, err);
  };
  if (cmd.Stdin) {
    if (::pipe2(inPipe.data(), O_CLOEXEC) != 0) return pipeFailed(errno);
    childIn = inPipe[0];
  }
  if (cmd.Stdout == Stream::Capture) {
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) return pipeFailed(errno);
    childOut = outPipe[1];
  } else if (cmd.Stdout == Stream::Inherit) {
    childOut = 1;
  }
  if (cmd.Stderr == Stream::Capture) {
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) return pipeFailed(errno);
    childErr = errPipe[1];
  } else if (cmd.Stderr == Stream::Inherit) {
    childErr = 2;
  }
  st.stdinW = inPipe[1];
  st.stdoutR = outPipe[0];
  st.stderrR = errPipe[0];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lack the close-on-exec flag and survive into the program, while the
  // O_CLOEXEC originals vanish there.
  posix_spawn_file_actions_adddup2(&fa, childIn, 0);
  posix_spawn_file_actions_adddup2(&fa, childOut, 1);
  posix_spawn_file_actions_adddup2(&fa, childErr, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.OwnProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose ID is the child's own pid, which is what lets runState::kill
    // address it as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  // An empty mask keeps the child from starting with signals that the calling thread has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  // An ignored SIGPIPE would be inherited; helpers expect the default.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(cmd.Argv.size() + 1);
  for (const auto& a : cmd.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnvironment(cmd.ExtraEnv);
  std::vector<char*> envp;
  envp.reserve(envStore.size() + 1);
  // Pointers are taken once envStore is complete, as growing it could move the strings. It must
  // live until posix_spawn returns.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&st.pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // As long as the parent held the write ends too, reading the outputs would never reach end of
  // file.
  closeChildEnds();
  if (rc != 0) {
    // posix_spawn returns the error number directly and leaves the pid unspecified on failure; -1
    // stops the destructor from signalling it.
    st.pid = -1;
    return errors::PosixError("starting " + program, rc);
  }

  // Without pidfds (old kernels) the child is reaped once its outputs close.
  st.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, st.pid, 0));
  // Non-blocking, so the stop callback cannot hang on a full pipe. The pipe must exist before the
  // callback is registered, because an earlier stop request runs it at once.
  if (::pipe2(st.wake.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    return errors::PosixError("creating a pipe", errno);
  // Declared after st and so destroyed before it: its destructor waits for a callback running on
  // another thread, which therefore never writes to a closed wake descriptor.
  std::stop_callback onStop(ctx.StopToken(), [&st] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(st.wake[1], &b, 1);
  });

  sigpipeBlocker noSigpipe;
  const std::string& input = cmd.Stdin ? *cmd.Stdin : std::string();
  size_t written = 0;
  if (st.stdinW >= 0) {
    // Empty input is closed here, because the loop closes the pipe only after a write. Otherwise
    // the pipe becomes non-blocking: POLLOUT promises some room, not enough for the whole input.
    if (input.empty()) {
      closeFd(st.stdinW);
    } else {
      ::fcntl(st.stdinW, F_SETFL, O_NONBLOCK);
    }
  }

  Output out;
  auto tooLarge = [&](size_t limit) {
    st.kill();
    return Error(gofmt::Sprintf("output of %s exceeded maximum allowed size of %d bytes", program, limit),
                 ErrorKind::TooLarge);
  };
  std::string buf(64 * 1024, '\0');
  // A descendant that still holds an output open keeps this going after the child itself has
  // exited, until the context ends.
  while (st.stdoutR >= 0 || st.stderrR >= 0 || !st.reaped) {
    if (auto e = ctx.Err(); !e) {
      st.kill();
      return Wrap(e.error(), "running " + program);
    }
    if (st.stdoutR < 0 && st.stderrR < 0 && st.stdinW < 0 && st.pidfd < 0) {
      // Nothing left to watch but the exit, and no pidfd to watch it with.
      st.reap(0);
      break;
    }
    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(st.wake[0], POLLIN);
    add(st.stdoutR, POLLIN);
    add(st.stderrR, POLLIN);
    add(st.stdinW, POLLOUT);
    // The pidfd has to stay last. Handling it closes stdinW, and a stdin entry coming after it
    // would match no branch below and be read as if it were stderr.
    if (!st.reaped) add(st.pidfd, POLLIN);
    int pr = ::poll(fds.data(), n, pollTimeoutMs(ctx));
    if (pr < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the calls inside kill may change errno.
      int err = errno;
      st.kill();
      return errors::PosixError("waiting for " + program, err);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == st.wake[0]) continue;  // the context check above handles it
      if (fd == st.pidfd) {
        if (st.reap(WNOHANG)) {
          // Nobody will read the rest of the input now.
          closeFd(st.stdinW);
        }
        continue;
      }
      if (fd == st.stdinW) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A partial write keeps the pipe open: if 65536 of 100000 bytes go out, 34464 wait for the
        // next round. Other errors, such as EPIPE from a child that closed its input, end the
        // feeding without failing the run.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) closeFd(st.stdinW);
        continue;
      }
      bool isOut = fd == st.stdoutR;
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // 0 is end of file; a read error other than the two above ends the stream in the same way.
      if (r <= 0) {
        closeFd(isOut ? st.stdoutR : st.stderrR);
        continue;
      }
      std::string& dst = isOut ? out.Stdout : out.Stderr;
      size_t limit = isOut ? cmd.StdoutLimit : cmd.StderrLimit;
      // Tested before appending, so the stored output stays within the limit. Exactly the limit is
      // allowed: with a limit of 10 and 8 bytes held, 2 more pass and 3 fail.
      if (dst.size() + static_cast<size_t>(r) > limit) return tooLarge(limit);
      dst.append(buf.data(), static_cast<size_t>(r));
    }
  }
  closeFd(st.stdinW);
  if (WIFSIGNALED(st.status)) {
    out.Signal = WTERMSIG(st.status);
    // No exit code exists after death by a signal; StatusText looks at Signal first.
    out.ExitCode = -1;
  } else {
    out.ExitCode = WEXITSTATUS(st.status);
  }
  return out;
}

}  // namespace imgferry::internal::exec
