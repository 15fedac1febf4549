/*
 * Checks ReadPassphraseFile against real files in a temporary directory: which part of the content
 * is returned, the empty path, and the two kinds of failure.
 */
#include "pkg/cli/passphrase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::pkg::cli {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;

TEST(ReadPassphraseFile, Contents) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // The long cases cross the 4096-byte read buffer: 5000 bytes need at least two reads and 9000 at
  // least three, so a lost or repeated piece would change the result.
  const std::vector<Case> cases = {
      {"one line", "secret\n", "secret"},
      {"several lines", "first\nsecond\nthird\n", "first"},
      {"no newline", "whole content", "whole content"},
      {"carriage return kept", "pass\r\n", "pass\r"},
      {"blanks kept", "  pass  \n", "  pass  "},
      {"empty file", "", ""},
      {"empty first line", "\nsecond\n", ""},
      // Longer than one read buffer, newline beyond the first 4096 bytes.
      {"long line", std::string(5000, 'x') + "\nrest", std::string(5000, 'x')},
      {"long without newline", std::string(9000, 'y'), std::string(9000, 'y')},
  };
  // All cases write to the same path, so each write has to replace the content of the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "pass";
    testutil::WriteFile(path, c.content);
    auto r = ReadPassphraseFile(path.string());
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ReadPassphraseFile, EmptyPathMeansNoFile) {
  auto r = ReadPassphraseFile("");
  ASSERT_OK(r);
  EXPECT_EQ(*r, "");
}

TEST(ReadPassphraseFile, Errors) {
  testutil::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  // The open error comes through unchanged, so its kind can still be tested and its text names the
  // path.
  EXPECT_THAT(ReadPassphraseFile(missing), ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT(ReadPassphraseFile(missing), ErrorText(HasSubstr(missing)));
  // A directory opens but cannot be read.
  EXPECT_THAT(ReadPassphraseFile(dir.str()), ErrorText(HasSubstr("reading passphrase file: ")));
}

}  // namespace
}  // namespace imgferry::pkg::cli
