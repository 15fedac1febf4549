// Helpers shared by the tests: matchers for Result, temporary directories,
// and running the built imgferry binary.
#pragma once

#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::testutil {

// EXPECT_OK(result) / ASSERT_OK(result): the result holds no error; on failure
// the error text is shown.
#define EXPECT_OK(expr)                                                              \
  do {                                                                               \
    const auto& imgferry_t_ = (expr);                                                \
    EXPECT_TRUE(imgferry_t_.has_value()) << (imgferry_t_.has_value() ? std::string() \
                                                 : imgferry_t_.error().Text());      \
  } while (0)
#define ASSERT_OK(expr)                                                              \
  do {                                                                               \
    const auto& imgferry_t_ = (expr);                                                \
    ASSERT_TRUE(imgferry_t_.has_value()) << (imgferry_t_.has_value() ? std::string() \
                                                 : imgferry_t_.error().Text());      \
  } while (0)

// Matches a Result that holds an error of the given kind (anywhere in its chain).
MATCHER_P(ErrorIs, kind, "holds an error of kind " + std::string(internal::errors::KindName(kind))) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return arg.error().Is(kind);
}

// Matches a Result that holds an error whose whole text matches the matcher.
MATCHER_P(ErrorText, m, "holds an error whose text " + testing::DescribeMatcher<std::string>(m)) {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "error: " << arg.error().Text();
  return testing::ExplainMatchResult(m, arg.error().Text(), result_listener);
}

// A fresh directory under the system temporary directory, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& p, std::string_view content);
std::string ReadFile(const std::filesystem::path& p);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the program, looked up on PATH when it has no "/")
// with optional standard input and extra environment entries "K=V".
RunResult Run(const std::vector<std::string>& argv, const std::string& stdinData = "",
              const std::vector<std::string>& env = {});

// Starts the built imgferry binary with args in the background, its output
// thrown away and the termination signals at their default actions (whatever
// the test runner left them at), for tests that signal or kill it. Returns
// the process id (-1 on failure); the caller waits for it.
pid_t SpawnImgferry(const std::vector<std::string>& args);

// Runs the built imgferry binary with args.
RunResult RunImgferry(const std::vector<std::string>& args, const std::string& stdinData = "",
                      const std::vector<std::string>& env = {});

// The path of the built imgferry binary and of the source tree.
std::string ImgferryBinary();
std::filesystem::path SourceDir();

// Sets (value non-null) or unsets an environment variable for the life of
// the object, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects the process-wide log at debug level for the life of the object,
// then restores the level and standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::string& lines() const { return lines_; }

 private:
  int oldLevel_;
  std::string lines_;
};

// True when program is found on PATH.
bool HaveProgram(const std::string& program);

// n pseudo-random bytes, the same for the same seed: data that does not
// compress, for blobs that must really fill buffers and pipes.
std::string RandomBytes(size_t n, unsigned seed);

}  // namespace imgferry::testutil
