/*
 * Captures log lines in a string through SetSinkForTesting and checks level filtering, quoting and
 * field order. The sink and the level are process-wide, so each test sets both before logging.
 */
#include "internal/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace imgferry::internal::log {
namespace {

using testing::HasSubstr;

TEST(Log, LevelsAndOneLinePerMessage) {
  std::string sink;
  SetSinkForTesting(&sink);
  SetLevel(Level::Info);
  Debugf("hidden %d", 1);
  Infof("shown %s", "here");
  Warnf("multi\nline");
  // The logger holds only the pointer, so it must be detached before the local string is
  // destroyed.
  SetSinkForTesting(nullptr);
  EXPECT_EQ(sink.find("hidden"), std::string::npos);
  EXPECT_THAT(sink, HasSubstr("level=info msg=\"shown here\"\n"));
  EXPECT_THAT(sink, HasSubstr("level=warning msg=\"multi\\nline\"\n"));
  // The newline inside the second message is escaped, so only the two line ends are counted.
  EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 2);
  SetLevel(Level::Debug);
  EXPECT_TRUE(Enabled(Level::Debug));
  SetLevel(Level::Info);
}

TEST(Log, FieldsFollowTheMessageInOrder) {
  std::string sink;
  SetSinkForTesting(&sink);
  SetLevel(Level::Info);
  Logf(Level::Info, {{"from", "dir:/a b"}, {"to", "docker://r/x:1"}}, "Copying image ref %d/%d", 1, 2);
  Logf(Level::Debug, {{"hidden", "x"}}, "not shown");
  SetSinkForTesting(nullptr);
  EXPECT_THAT(sink, testing::EndsWith(
                        "level=info msg=\"Copying image ref 1/2\" from=\"dir:/a b\" to=\"docker://r/x:1\"\n"));
  EXPECT_EQ(sink.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace imgferry::internal::log
