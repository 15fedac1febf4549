/*
 * Runs the password readers against real pseudo-terminals. The reader blocks in a second thread on
 * the slave side while the test types on the master side, and the join makes the result readable.
 * The tests cover line editing, the return of echo, signals that end a read, and a descriptor that
 * is no terminal. Where no pseudo-terminal can be opened, the tests that need one are skipped.
 */
#include "pkg/password/password.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "testutil/testutil.h"

namespace imgferry::pkg::password {
namespace {

using ::testing::HasSubstr;

// A pseudo-terminal pair, closed on destruction.
struct pty {
  int master = -1, slave = -1;
  pty() {
    // O_NOCTTY keeps the pair from becoming the test process's controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On failure slave stays -1, which ok() reports; the destructor still closes a master that was
    // opened.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    if (const char* name = ::ptsname(master)) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool ok() const { return slave >= 0; }
  // Types input once the reader has switched echo off.
  void typeWhenQuiet(const std::string& input) const {
    // Gives the reader 2000 rounds of at least 1 ms each, then types anyway, so a reader that
    // never switches echo off does not hang this loop.
    for (int i = 0; i < 2000; i++) {
      struct termios now;
      if (::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
};

TEST(PasswordReadNoEcho, LineEditing) {
  struct Case {
    std::string typed, want;
  };
  // In "ab\bc" the backspace takes the b away before c arrives, which leaves "ac". In "\b\bx" it
  // meets an empty line and does nothing.
  const std::vector<Case> cases = {
      {"plain\n", "plain"},
      {"ab\bc\n", "ac"},
      {"\b\bx\n", "x"},
      {"with blanks \n", "with blanks "},
      {"cr\r", "cr"},  // the terminal turns the carriage return into a line end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    pty p;
    if (!p.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    EXPECT_TRUE(IsTerminal(p.slave));
    // Starts as an error, so that a reader that stored nothing cannot pass.
    Result<std::string> got = Error("not run");
    std::thread reader([&] { got = ReadNoEcho(p.slave); });
    p.typeWhenQuiet(c.typed);
    reader.join();
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    struct termios after;
    ASSERT_EQ(::tcgetattr(p.slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
  }
}

TEST(PasswordReadNoEcho, InterruptibleReadsALine) {
  pty p;
  if (!p.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  Result<std::string> got = Error("not run");
  std::thread reader([&] { got = ReadNoEchoInterruptible(p.slave); });
  p.typeWhenQuiet("secx\bret\n");
  reader.join();
  ASSERT_OK(got);
  EXPECT_EQ(*got, "secret");
}

TEST(PasswordReadNoEcho, SignalEndsInterruptibleRead) {
  struct sigaction before;
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    pty p;
    if (!p.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    // Starts as a success here, because this test expects an error.
    Result<std::string> got = std::string("not run");
    std::thread reader([&] { got = ReadNoEchoInterruptible(p.slave); });
    // Half a line typed, then the signal: the read ends without the rest.
    p.typeWhenQuiet("half");
    // readLine installs its handlers before it switches echo off, so once the terminal has been
    // seen quiet the signal meets the handler and not the default action, which would end the test
    // process. Whichever thread takes the signal, the pipe wakes the reader.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    reader.join();
    EXPECT_THAT(got, testutil::ErrorText("interrupted"));
    EXPECT_THAT(got, testutil::ErrorIs(ErrorKind::Canceled));
    struct termios after;
    ASSERT_EQ(::tcgetattr(p.slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
  }
  // The handlers are gone again: the process's own disposition is back.
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
}

TEST(PasswordReadNoEcho, NotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  EXPECT_FALSE(IsTerminal(-1));
  // A pipe has no terminal settings, so readLine fails at its first step, before any handler is
  // installed.
  EXPECT_THAT(ReadNoEcho(fds[0]), testutil::ErrorText(HasSubstr("reading terminal settings")));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace imgferry::pkg::password
