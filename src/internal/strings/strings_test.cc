#include "internal/strings/strings.h"

#include <gtest/gtest.h>

namespace imgferry::internal::strings {
namespace {

TEST(Join, GoForms) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

TEST(Split, GoForms) {
  EXPECT_EQ(Split("a:b:c", ":"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("", ":"), (std::vector<std::string>{""}));
  EXPECT_EQ(Split(":a::", ":"), (std::vector<std::string>{"", "a", "", ""}));
  EXPECT_EQ(Split("a, b", ", "), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace imgferry::internal::strings
