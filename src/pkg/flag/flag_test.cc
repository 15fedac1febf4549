/*
 * Checks the optional flag values by calling Set directly and comparing the record with the text
 * form, and checks one registration through a real flag set. No command line is parsed here. The
 * value tables use a fresh record for each case, so that a present left over from an earlier case
 * cannot hide a failure.
 */
#include "pkg/flag/flag.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::pkg::flag {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(FlagOptionalBool, ValuesAndTextForm) {
  struct Case {
    std::string in;
    bool ok;
    bool value;
  };
  // Words must match exactly: "True" passes, but "TRUE " fails because of its trailing blank.
  const std::vector<Case> cases = {
      {"true", true, true},  {"True", true, true},   {"1", true, true},  {"T", true, true},
      {"False", true, false}, {"0", true, false},    {"f", true, false}, {"yes", false, false},
      {"", false, false},    {"TRUE ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    OptionalBool b;
    auto v = NewOptionalBoolValue(&b);
    EXPECT_EQ(v->String(), "");
    auto r = v->Set(c.in);
    if (!c.ok) {
      EXPECT_THAT(r, ErrorIs(ErrorKind::Syntax));
      EXPECT_FALSE(b.present);
      EXPECT_EQ(v->String(), "");
      continue;
    }
    ASSERT_OK(r);
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(v->String(), c.value ? "true" : "false");
    EXPECT_EQ(v->Type(), "bool");
  }
  OptionalBool b;
  EXPECT_THAT(NewOptionalBoolValue(&b)->Set("yes"),
              ErrorText("strconv.ParseBool: parsing \"yes\": invalid syntax"));
}

TEST(FlagOptionalBoolFlag, RegistersABareFlagShownAsFalse) {
  internal::cli::FlagSet fs;
  // Starts out present, because a default record would pass the check below even if registration
  // cleared nothing.
  OptionalBool b{.present = true, .value = true};
  auto* f = OptionalBoolFlag(fs, &b, "tls-verify", "require HTTPS");
  EXPECT_FALSE(b.present) << "registration clears present";
  EXPECT_EQ(f->Name, "tls-verify");
  EXPECT_EQ(f->DefValue, "false");
  EXPECT_EQ(f->NoOptDefVal, "true");
  EXPECT_EQ(f->Value->Type(), "bool");
  EXPECT_FALSE(f->Hidden);
  f->Hidden = true;
  // Looking the flag up again shows that the returned pointer is the set's own entry, so hiding it
  // takes effect there.
  EXPECT_TRUE(fs.Lookup("tls-verify")->Hidden);
}

TEST(FlagOptionalString, EmptyTextIsAValue) {
  OptionalString s;
  auto v = NewOptionalStringValue(&s);
  EXPECT_EQ(v->Type(), "string");
  ASSERT_OK(v->Set(""));
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.value, "");
  // The same value is set twice; the later text replaces the earlier one.
  ASSERT_OK(v->Set("user:pass:word"));
  EXPECT_EQ(v->String(), "user:pass:word");
}

TEST(FlagOptionalInt, BasePrefixesAndErrors) {
  struct Case {
    std::string in;
    bool ok;
    int64_t value;
  };
  // "017" is octal, 1*8+7 = 15. One underscore between digits is accepted, two in a row are not.
  // The last number is 2^63, one more than int64_t can hold.
  const std::vector<Case> cases = {
      {"9", true, 9},         {"-3", true, -3},       {"0x1f", true, 31},  {"0o17", true, 15},
      {"017", true, 15},      {"0b11", true, 3},      {"1_000", true, 1000}, {"1__0", false, 0},
      {"nine", false, 0},     {"", false, 0},         {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    OptionalInt n;
    auto v = NewOptionalIntValue(&n);
    auto r = v->Set(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(n.present, c.ok);
    if (c.ok) {
      EXPECT_EQ(n.value, c.value);
      EXPECT_EQ(v->String(), std::to_string(c.value));
    }
  }
  OptionalInt n;
  EXPECT_THAT(NewOptionalIntValue(&n)->Set("9223372036854775808"),
              ErrorText("strconv.ParseInt: parsing \"9223372036854775808\": value out of range"));
  EXPECT_EQ(NewOptionalIntValue(&n)->Type(), "int");
}

}  // namespace
}  // namespace imgferry::pkg::flag
