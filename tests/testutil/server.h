// Starting real servers for tests: a child process in its own process group,
// its output captured in a log file, stopped (the whole group) when the
// object goes away, whether the test passed or failed. Readiness is waited
// for by polling a condition with a deadline, never by a fixed sleep.
//
// Every server of the test suite (registries, token servers, proxies,
// engines) is started through ServerProcess; the helpers for a particular
// server live next to this file and build on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace imgferry::testutil {

// A port on the loopback interface that was free a moment ago. The kernel
// picks it; it is released before returning, so a server started right after
// can bind it.
int FreePort();

// Polls ready() (every few milliseconds, backing off to 50 ms) until it is
// true or timeout passes. Returns whether it became true.
bool WaitUntil(const std::function<bool()>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// True when a TCP connection to 127.0.0.1:port succeeds.
bool TcpReady(int port);

// A TCP socket listening on a port of the loopback interface that the kernel
// picks (set in *port), or -1 with errno set. The caller closes it.
int ListenLoopback(int* port);

// True when a Unix-domain stream socket at path accepts a connection.
bool UnixSocketReady(const std::filesystem::path& path);
// A connected Unix-domain stream socket (the caller closes it), or -1.
int ConnectUnixSocket(const std::filesystem::path& path);

class ServerProcess {
 public:
  // Starts argv (argv[0] is looked up on PATH when it has no "/") with extra
  // environment entries "K=V". Standard output and standard error go to
  // logPath (created or truncated); standard input is /dev/null. Check
  // running() afterwards: a failed start leaves pid() at -1 and says why in
  // the log.
  ServerProcess(std::vector<std::string> argv, std::filesystem::path logPath,
                const std::vector<std::string>& env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the child has not exited (reaps it if it has).
  bool running();
  // Waits until ready() holds, failing early when the process exits.
  bool WaitReady(const std::function<bool()>& ready,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The log so far, for failure messages.
  std::string Log() const;
  const std::filesystem::path& logPath() const { return logPath_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // Sends SIGTERM to the process group, waits up to grace, then SIGKILL.
  // Safe to call more than once; the destructor calls it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::vector<std::string> argv_;
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace imgferry::testutil
