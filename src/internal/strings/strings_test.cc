#include "internal/strings/strings.h"

#include <gtest/gtest.h>

namespace imgferry::internal::strings {
namespace {

TEST(Join, GoForms) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
}  // namespace imgferry::internal::strings
