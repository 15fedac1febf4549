/*
 * Runs real programs such as sh, cat, yes and sleep through Run, and looks up temporary files
 * through LookPath. The first test feeds a table of commands through one loop, and each later test
 * sets up one harder situation: an inherited variable, streams of several megabytes, a limit, a
 * missing program, or a context that ends. Tests check that a result holds a value before they
 * read its Output, and that it holds an error before they look for the detail. The timing tests
 * use programs that would run far longer than the allowed bound, so an early return shows that Run
 * stopped them.
 */
#include "internal/exec/exec.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::internal::exec {
namespace {

using testutil::ErrorIs;
using namespace std::chrono_literals;

TEST(ExecTest, InputOutputAndStatus) {
  struct Case {
    std::string name;
    Command cmd;
    int exitCode;
    int signal;
    std::string out;
    std::string err;
    std::string status;
  };
  std::vector<Case> cases = {
      {"stdin to stdout",
       {.Argv = {"cat"}, .Stdin = "hello\nworld"},
       0,
       0,
       "hello\nworld",
       "",
       "exit status 0"},
      {"no stdin", {.Argv = {"cat"}}, 0, 0, "", "", "exit status 0"},
      {"exit code",
       {.Argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}},
       3,
       0,
       "out\n",
       "err\n",
       "exit status 3"},
      {"signal", {.Argv = {"sh", "-c", "kill -TERM $$"}}, -1, SIGTERM, "", "", "signal: terminated"},
      // Shell syntax in an argument is passed on as text, never interpreted.
      {"argv is literal",
       {.Argv = {"printf", "%s|", "$(echo x); rm -rf /nonexistent", "a b"}},
       0,
       0,
       "$(echo x); rm -rf /nonexistent|a b|",
       "",
       "exit status 0"},
      {"extra environment",
       {.Argv = {"sh", "-c", "printf %s \"$IMGFERRY_EXEC_TEST\""}, .ExtraEnv = {"IMGFERRY_EXEC_TEST=v=1"}},
       0,
       0,
       "v=1",
       "",
       "exit status 0"},
      {"discarded streams",
       {.Argv = {"sh", "-c", "echo out; echo err >&2"}, .Stdout = Stream::Discard, .Stderr = Stream::Discard},
       0,
       0,
       "",
       "",
       "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exec::Run(Context::Background(), c.cmd);
    // A non-zero exit or a signal still yields a value, so this holds for every case. On failure
    // it leaves the whole test, skipping the remaining cases, because r must not be dereferenced
    // then.
    ASSERT_OK(r);
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Signal, c.signal);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
    EXPECT_EQ(r->StatusText(), c.status);
    EXPECT_EQ(r->Success(), c.exitCode == 0);
  }
}

TEST(ExecTest, ExtraEnvironmentReplacesInherited) {
  // Sets the variable in this process, so the child would inherit "old" if ExtraEnv did not
  // replace it.
  testutil::ScopedEnv env("IMGFERRY_EXEC_TEST", "old");
  auto r = exec::Run(
      Context::Background(),
      {.Argv = {"sh", "-c", "env | grep -c '^IMGFERRY_EXEC_TEST='; printf %s \"$IMGFERRY_EXEC_TEST\""},
       .ExtraEnv = {"IMGFERRY_EXEC_TEST=new"}});
  ASSERT_OK(r);
  // The 1 is grep's count of entries with that name; appending instead of replacing would make it
  // 2.
  EXPECT_EQ(r->Stdout, "1\nnew");
}

TEST(ExecTest, LargeInputAndOutputStream) {
  // 3 MiB exceeds the default 1 MiB StdoutLimit, hence the raised limit below. It also exceeds a
  // default pipe buffer, so writing all input before reading any output would deadlock with cat.
  std::string big(3 << 20, 'x');
  // Marks every 4096th byte with a changing letter (offset 0 is 'a', 4096 is 'b', 106496 is 'a'
  // again), so a lost or reordered block shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto r = exec::Run(Context::Background(), {.Argv = {"cat"}, .Stdin = big, .StdoutLimit = 4 << 20});
  ASSERT_OK(r);
  EXPECT_EQ(r->Stdout, big);
}

TEST(ExecTest, ChildThatIgnoresItsInput) {
  // The child exits without reading; the write side must neither fail the run
  // nor kill this process with SIGPIPE.
  auto r = exec::Run(Context::Background(), {.Argv = {"true"}, .Stdin = std::string(4 << 20, 'x')});
  ASSERT_OK(r);
  EXPECT_TRUE(r->Success());
}

TEST(ExecTest, OutputOverTheLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = exec::Run(Context::Background(), {.Argv = {"yes"}, .StdoutLimit = 1000});
  EXPECT_THAT(r, testutil::ErrorText("output of yes exceeded maximum allowed size of 1000 bytes"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::TooLarge));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The redirection leaves standard output empty, so only StderrLimit can be exceeded here.
  auto e = exec::Run(Context::Background(), {.Argv = {"sh", "-c", "yes >&2"}, .StderrLimit = 10});
  EXPECT_THAT(e, ErrorIs(ErrorKind::TooLarge));
}

TEST(ExecTest, MissingProgram) {
  auto r = exec::Run(Context::Background(), {.Argv = {"imgferry-no-such-program"}});
  EXPECT_THAT(r,
              testutil::ErrorText("exec: \"imgferry-no-such-program\": executable file not found in $PATH"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::NotFound));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<ProgramNotFound>(), nullptr);
  EXPECT_EQ(r.error().As<ProgramNotFound>()->Program, "imgferry-no-such-program");

  // The name contains a slash, so it is checked as a path and PATH is not searched.
  auto p = exec::Run(Context::Background(), {.Argv = {"/nonexistent/dir/prog"}});
  EXPECT_THAT(p, ErrorIs(ErrorKind::NotFound));
}

TEST(ExecTest, LookPathSkipsRelativeAndNonExecutableEntries) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "bin" / "tool", "#!/bin/sh\necho hi\n");
  testutil::WriteFile(dir.path() / "plain" / "tool", "not executable\n");
  ::chmod((dir.path() / "bin" / "tool").c_str(), 0755);
  ::chmod((dir.path() / "plain" / "tool").c_str(), 0644);
  std::string bin = (dir.path() / "bin").string(), plain = (dir.path() / "plain").string();
  {
    // Two empty entries, a relative one and a directory whose tool has mode 0644 all come before
    // bin, so only skipping every one of them gives bin's tool.
    testutil::ScopedEnv path("PATH", ("::relative/dir:" + plain + ":" + bin).c_str());
    auto r = LookPath("tool");
    ASSERT_OK(r);
    EXPECT_EQ(*r, bin + "/tool");
  }
  {
    testutil::ScopedEnv path("PATH", ("." + std::string(":") + plain).c_str());
    EXPECT_THAT(LookPath("tool"), ErrorIs(ErrorKind::NotFound));
  }
}

TEST(ExecTest, DeadlineKillsAHangingChild) {
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = exec::Run(ctx, {.Argv = {"sleep", "60"}, .Stdin = "input"});
  EXPECT_THAT(r, ErrorIs(ErrorKind::DeadlineExceeded));
  EXPECT_THAT(r, testutil::ErrorText("running sleep: context deadline exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  cancel();
}

TEST(ExecTest, CancelKillsAHangingChild) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // The lambda holds its own copy of cancel, and the jthread joins when the test ends.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = exec::Run(ctx, {.Argv = {"sleep", "60"}});
  EXPECT_THAT(r, ErrorIs(ErrorKind::Canceled));

  // An already cancelled context starts nothing.
  auto again = exec::Run(ctx, {.Argv = {"true"}});
  EXPECT_THAT(again, ErrorIs(ErrorKind::Canceled));
}

TEST(ExecTest, OwnProcessGroupTakesGrandchildrenAlong) {
  testutil::TempDir dir;
  std::string pidFile = (dir.path() / "pid").string();
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 300ms);
  // With sh -c, the first argument after the script becomes $0, so the script writes the
  // background sleep's pid to pidFile.
  auto r = exec::Run(
      ctx, {.Argv = {"sh", "-c", "sleep 60 & echo $! > \"$0\"; wait", pidFile}, .OwnProcessGroup = true});
  EXPECT_THAT(r, ErrorIs(ErrorKind::DeadlineExceeded));
  cancel();
  std::string text = testutil::ReadFile(pidFile);
  // Must come before std::stoi, which throws on empty text.
  ASSERT_FALSE(text.empty());
  pid_t grandchild = std::stoi(text);
  // Gone, or a zombie waiting for whoever adopted it.
  auto dead = [&] {
    std::string stat = testutil::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    // The state letter follows the parenthesised command name, which may itself contain ")", so
    // the last one counts. In "1234 (sleep) Z", paren is 11 and the state is at 13.
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
  };
  // Polls because Run reaps only its direct child, so the grandchild may vanish slightly later.
  EXPECT_TRUE(testutil::WaitUntil(dead, 10s)) << "the grandchild survived";
}

}  // namespace
}  // namespace imgferry::internal::exec
