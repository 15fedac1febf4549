/*
 * Checks the YAML helpers on small documents written inline. The expected line numbers are counted
 * in those texts, so adding or removing a "\n" changes them.
 */
#include "internal/yamlnode/yamlnode.h"

#include "testutil/testutil.h"

namespace imgferry::internal::yamlnode {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(YAMLNode, LoadTurnsSyntaxErrorsIntoValues) {
  auto ok = Load("a: 1\nb: [x, y]\n");
  ASSERT_OK(ok);
  EXPECT_EQ(Kind((*ok)["b"]), "a sequence");
  // The flow sequence is not closed, which the parser notices only after reading on; the test
  // therefore leaves the line number open.
  auto bad = Load("a: 1\nb: [x, y\n");
  EXPECT_THAT(bad, ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(bad, ErrorText(testing::StartsWith("line ")));
}

TEST(YAMLNode, KindsForMessages) {
  auto doc = Load("s: text\nq: [1]\nm: {a: 1}\nn:\n");
  ASSERT_OK(doc);
  EXPECT_EQ(Kind((*doc)["s"]), "a scalar");
  EXPECT_EQ(Kind((*doc)["q"]), "a sequence");
  EXPECT_EQ(Kind((*doc)["m"]), "a mapping");
  EXPECT_EQ(Kind((*doc)["n"]), "null");
  EXPECT_EQ(Kind(*doc), "a mapping");
}

TEST(YAMLNode, KeysGivenTwiceAreRefusedAtTheirSecondPlace) {
  auto doc = Load("a: 1\nb:\n  x: 1\n  y: 2\n  x: 3\na: 2\n");
  ASSERT_OK(doc);
  EXPECT_THAT(UniqueKeys(*doc, ErrorKind::InvalidArgument),
              ErrorText("line 6: mapping key \"a\" already defined at line 1"));
  EXPECT_THAT(UniqueKeys((*doc)["b"], ErrorKind::Syntax),
              ErrorText("line 5: mapping key \"x\" already defined at line 3"));
  EXPECT_THAT(UniqueKeys((*doc)["b"], ErrorKind::Syntax), ErrorIs(ErrorKind::Syntax));
  auto fine = Load("a: 1\nb: 2\n");
  ASSERT_OK(fine);
  EXPECT_OK(UniqueKeys(*fine, ErrorKind::Syntax));
}

TEST(YAMLNode, OnlyPlainBooleans) {
  const struct {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"true", true},   {"True", true},   {"TRUE", true},  {"false", false}, {"False", false},
      {"FALSE", false}, {"\"true\"", {}}, {"'false'", {}}, {"yes", {}},      {"on", {}},
      {"1", {}},        {"[true]", {}},   {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty text makes v a null node, which is no scalar and so no boolean.
    auto doc = Load(std::string("v: ") + c.text + "\n");
    ASSERT_OK(doc);
    EXPECT_EQ(PlainBool((*doc)["v"]), c.want);
  }
}

}  // namespace
}  // namespace imgferry::internal::yamlnode
