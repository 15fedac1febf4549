// The server helper itself: a started group is stopped whole, a server that
// dies during start-up is noticed at once rather than at the deadline.
#include "testutil/server.h"

#include <signal.h>

#include "testutil/testutil.h"

namespace imgferry::testutil {
namespace {

TEST(ServerProcess, StopEndsTheWholeGroup) {
  TempDir tmp;
  const auto pidFile = tmp.path() / "child.pid";
  pid_t child = -1;
  {
    // The shell starts a grandchild and records its id; stopping the server
    // must end that one too.
    ServerProcess p({"sh", "-c", "sleep 300 & echo $! > " + pidFile.string() + "; wait"}, tmp.path() / "log");
    ASSERT_GT(p.pid(), 0);
    ASSERT_TRUE(p.WaitReady([&] { return std::filesystem::exists(pidFile) && !ReadFile(pidFile).empty(); }));
    child = std::stoi(ReadFile(pidFile));
    ASSERT_EQ(::kill(child, 0), 0);
  }
  EXPECT_TRUE(WaitUntil([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(5)));
}

TEST(ServerProcess, EarlyExitEndsTheWait) {
  TempDir tmp;
  ServerProcess p({"sh", "-c", "echo cannot bind >&2; exit 3"}, tmp.path() / "log");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.WaitReady([] { return false; }, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(p.Log(), testing::HasSubstr("cannot bind"));
}

TEST(ServerProcess, FreePortIsBindableAndReadinessSeesAListener) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(TcpReady(port));
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir tmp;
  ServerProcess p({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)}, tmp.path() / "log");
  ASSERT_TRUE(p.WaitReady([&] { return TcpReady(port); })) << p.Log();
}

}  // namespace
}  // namespace imgferry::testutil
