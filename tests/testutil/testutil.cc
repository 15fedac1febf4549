/*
 * Helpers that let tests run programs and work on files in surroundings they can undo. TempDir,
 * ScopedEnv and LogCapture change something in their constructor and put it back in their
 * destructor, so they rely on scope and not on cleanup calls. Run is the core of process handling:
 * it spawns a child, feeds and drains its pipes in one poll loop and reaps it, and RunImgferry and
 * HaveProgram go through it. SpawnImgferry stands apart, since it returns while the child is still
 * running and leaves the waiting to the caller. The environment and the log sink are process-wide,
 * so ScopedEnv and LogCapture objects must be nested, not overlapped.
 */
#include "testutil/testutil.h"

#include "internal/log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace imgferry::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "imgferry-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer. When it fails the constructor throws, and the destructor does not run for a directory
  // that was never made.
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  // The error_code overloads are used because an exception leaving a destructor would end the test
  // process.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added before increment descends into the directory, which it could not read
    // otherwise. Symlinks are left out because permissions follows them and would change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  // A missing file and an empty one both give an empty string, as no characters are inserted in
  // either case.
  ss << f.rdbuf();
  return ss.str();
}

pid_t SpawnImgferry(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ImgferryBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer to the strings inside argv, so argv must not change between here and the
  // spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so they are reset explicitly; the set takes effect
  // only with the POSIX_SPAWN_SETSIGDEF flag below.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, and pid has no defined value when it fails.
  return rc == 0 ? pid : -1;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& stdinData,
              const std::vector<std::string>& env) {
  // A child that exits before reading its input must not kill the test.
  static const bool ignoreSigpipe = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)ignoreSigpipe;
  RunResult res;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec leaves the child with only the dup2 copies on 0, 1 and 2. If it inherited the
  // write end of its own input pipe, it would never see end of file there.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : env) {
    std::string key = e.substr(0, e.find('='));
    // An inherited entry with the same key is dropped so that the new one is the only match. The
    // "=" is part of the comparison: setting "PATH=/x" removes "PATH=/bin" but keeps "PATHS=1".
    std::erase_if(envStore, [&](const std::string& s) { return s.rfind(key + "=", 0) == 0; });
    envStore.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data())
               : ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  // The parent gives up its copies of the child's ends right after the spawn; while it held a
  // write end, the reads below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    res.err = "spawn failed";
    return res;
  }
  size_t written = 0;
  // With no input, closing the pipe at once shows the child end of file. Otherwise writes must not
  // block: a child stuck on a full output pipe would wait for this process while it waited for the
  // child to read.
  if (stdinData.empty()) {
    ::close(inPipe[1]);
    inPipe[1] = -1;
  } else {
    ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Only the two outputs keep the loop going; input the child has not read by then is dropped.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) break;
    for (int k = 0; k < n; ++k) {
      // A hang-up or error also sets revents, and the read or write that follows turns it into end
      // of file or a failure.
      if (!fds[k].revents) continue;
      if (fds[k].fd == inPipe[1]) {
        ssize_t w = ::write(inPipe[1], stdinData.data() + written, stdinData.size() - written);
        if (w > 0) written += w;
        // A negative result is typically EPIPE from a child that stopped reading; the rest of the
        // input is given up while its output is still collected.
        if (w < 0 || written == stdinData.size()) {
          ::close(inPipe[1]);
          inPipe[1] = -1;
        }
        continue;
      }
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r <= 0) {
        if (fds[k].fd == outPipe[0]) outOpen = false; else errOpen = false;
        continue;
      }
      (fds[k].fd == outPipe[0] ? res.out : res.err).append(buf, r);
    }
  }
  if (inPipe[1] >= 0) ::close(inPipe[1]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 3 gives 3, and death by SIGKILL (9) gives 137.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

std::string ImgferryBinary() { return IMGFERRY_BINARY; }
std::filesystem::path SourceDir() { return IMGFERRY_SOURCE_DIR; }

RunResult RunImgferry(const std::vector<std::string>& args, const std::string& stdinData,
                      const std::vector<std::string>& env) {
  std::vector<std::string> argv{ImgferryBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, stdinData, env);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv can invalidate the pointer. An empty old_ means the
  // variable was unset, which differs from one set to an empty string.
  if (const char* old = ::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The old level is read in the initializer, before the body changes it.
LogCapture::LogCapture() : oldLevel_(static_cast<int>(internal::log::GetLevel())) {
  internal::log::SetLevel(internal::log::Level::Debug);
  internal::log::SetSinkForTesting(&lines_);
}

LogCapture::~LogCapture() {
  // The sink is detached first because it points at lines_, which is destroyed once this body
  // ends.
  internal::log::SetSinkForTesting(nullptr);
  internal::log::SetLevel(static_cast<internal::log::Level>(oldLevel_));
}

bool HaveProgram(const std::string& program) {
  // The shell's exit status is the answer: command -v returns 0 only when it can resolve the name.
  return Run({"sh", "-c", "command -v " + program + " >/dev/null"}).status == 0;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Each byte keeps the low 8 bits of one draw, so for one seed a shorter result is a prefix of a
  // longer one. The standard fixes the mt19937 sequence, which makes the bytes equal on every
  // platform.
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace imgferry::testutil
