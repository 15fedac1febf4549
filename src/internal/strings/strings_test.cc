/*
 * Table-driven checks of the string helpers, centred on inputs where ASCII rules alone would give
 * a wrong answer and on empty pieces at the edges of Join and Split.
 */
#include "internal/strings/strings.h"

#include <gtest/gtest.h>

namespace imgferry::internal::strings {
namespace {

TEST(Join, GoForms) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
}

TEST(Runes, CaseAsGoMapsIt) {
  struct Case {
    char32_t in, lower, upper;
  };
  // 0x1C5 is a titlecase letter, so it differs from both its lower and its upper form. 0x212A
  // lowers to plain k, yet k does not map back to it. 0x1D400 has no mapping at all.
  for (const Case& c : {Case{'A', 'a', 'A'}, Case{'z', 'z', 'Z'}, Case{'1', '1', '1'}, Case{0xC9, 0xE9, 0xC9},
                        Case{0x212A, 'k', 0x212A}, Case{0x130, 'i', 0x130}, Case{0x1C5, 0x1C6, 0x1C4},
                        Case{0x10400, 0x10428, 0x10400}, Case{0x1D400, 0x1D400, 0x1D400}}) {
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(ToLowerRune(c.in), c.lower);
    EXPECT_EQ(ToUpperRune(c.in), c.upper);
  }
}

TEST(HasUpper, Cases) {
  struct Case {
    std::string in;
    bool want;
  };
  // The last entry holds a byte that cannot occur in UTF-8 and a lead byte cut off by the end of
  // the text.
  for (const auto& c : std::vector<Case>{{"", false},
                                         {"abc/def_1", false},
                                         {"abC", true},
                                         {"caf\xc3\xa9", false},
                                         {"\xc3\x89", true},
                                         {"\xe2\x84\xaa", true},   // Kelvin sign
                                         {"\xf0\x9d\x90\x80", false},  // mathematical bold A has no lower case
                                         {"a\xff\xc3", false}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HasUpper(c.in), c.want);
  }
}

TEST(Split, GoForms) {
  EXPECT_EQ(Split("a:b:c", ":"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Split("", ":"), (std::vector<std::string>{""}));
  // Three separators give four pieces, the leading one and the last two empty.
  EXPECT_EQ(Split(":a::", ":"), (std::vector<std::string>{"", "a", "", ""}));
  EXPECT_EQ(Split("a, b", ", "), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace imgferry::internal::strings
