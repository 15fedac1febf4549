/*
 * Compares the version texts with literals, so a new version number must be entered here as well.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace imgferry::version {
namespace {

TEST(Version, Texts) {
  EXPECT_EQ(ProgramVersion(), "1.14.3");
  EXPECT_EQ(Version(), "5.29.2");
  EXPECT_EQ(ProgramUserAgent(), "imgferry/1.14.3");
  EXPECT_EQ(DefaultUserAgent().rfind("stowbox/5.29.2 (", 0), 0u);
}

}  // namespace
}  // namespace imgferry::version
