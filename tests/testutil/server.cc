/*
 * Starts child processes for tests and offers the socket helpers used to tell when they answer.
 * ServerProcess forks in its constructor; running() notices an exit, reaps the child and sets
 * exited_, which WaitReady() and Stop() build on. Stop() signals the whole process group and then
 * sets pid_ to -1, after which the object counts as not running.
 */
#include "testutil/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace imgferry::testutil {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then reads the choice back. If either call fails,
  // the result stays -1.
  addr.sin_port = 0;
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // timeout. The pauses grow as 2, 4, 8, 16, 32 and then 50 ms.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

bool TcpReady(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, and the caller is promised the error of the call that failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int ConnectUnixSocket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path needs room for its closing NUL. With the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused rather than cut short.
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool UnixSocketReady(const std::filesystem::path& path) {
  int fd = ConnectUnixSocket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::filesystem::path logPath,
                             const std::vector<std::string>& env)
    : argv_(std::move(argv)), logPath_(std::move(logPath)) {
  if (argv_.empty()) return;
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> args;
  // These pointers lead into argv_, which must not change before the fork.
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) {
    // An entry given by the caller replaces the inherited one: "PATH=/x" removes "PATH=..." but
    // keeps "PATHEXT=...", because the "=" is part of the comparison.
    std::string key = e.substr(0, e.find('='));
    std::erase_if(envStore, [&](const std::string& s) { return s.rfind(key + "=", 0) == 0; });
    envStore.push_back(e);
  }
  // Pointers are taken only once envStore is complete; a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = argv_[0];
  if (program.find('/') == std::string::npos) {
    // The lookup uses this process's PATH, not one passed in env. An empty element stands for the
    // current directory.
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  // Both descriptors close on exec; the copies dup2 makes in the child do not. Standard output and
  // error share one file offset, so neither overwrites the other's lines.
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test binary that crashes must not leave servers behind: the child
    // dies with the thread that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // checks that its parent is still the same.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // The signal mask and ignored signals survive exec. Without this reset, a SIGTERM blocked in
    // the test would stay blocked in the server, and Stop() would have to wait out its grace
    // period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), args.data(), envp.data());
    const char msg[] = "exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid > 0) {
    ::setpgid(pid, pid);  // also from here, so Stop() never races the child
    pid_ = pid;
  }
}

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) exited_ = true;
  return !exited_;
}

bool ServerProcess::WaitReady(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  // An exit ends the wait early as well, so the second running() tells the two outcomes apart. It
  // also rejects a ready() satisfied by something else after the child died.
  bool ok = WaitUntil([&] { return !running() || ready(); }, timeout);
  return ok && running();
}

std::string ServerProcess::Log() const {
  // The file is read afresh on each call; if it cannot be opened, the result is empty.
  std::ifstream f(logPath_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ServerProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!exited_) {
    ::kill(-pid_, SIGTERM);
    WaitUntil([&] { return !running(); }, grace);
    // The polling above reaps the child if it ends in time. Otherwise SIGKILL cannot be ignored,
    // so the blocking waitpid below is used to collect it.
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
    }
  }
  // Whatever the server left in its group goes too.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

}  // namespace imgferry::testutil
