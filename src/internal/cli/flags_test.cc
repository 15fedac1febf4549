/*
 * Registers flags on a fresh FlagSet, feeds text straight to their values with Set, and compares
 * the bound variable, DefValue or String with what is expected. No command line is parsed, so
 * parsing and rejection are seen at the value itself. Other checks cover the error kept for Err
 * and the value name taken from the usage text.
 */
#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::internal::cli {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(CliFlags, ListValues) {
  struct Case {
    std::vector<std::string> sets;
    // True registers through StringSliceVar, which splits at commas; false through StringArrayVar,
    // which keeps each text whole.
    bool split;
    std::vector<std::string> want;
  };
  // Empty text tells the two kinds apart: split, it gives no items yet still replaces the default;
  // unsplit, it is one empty item. A trailing comma counts, so "a," gives "a" and an empty item.
  const std::vector<Case> cases = {
      {{}, true, {"default"}},
      {{"a"}, true, {"a"}},  // the first use replaces the default
      {{"a,b", "c"}, true, {"a", "b", "c"}},
      {{"\"a,b\",c"}, true, {"a,b", "c"}},
      {{"\"say \"\"hi\"\"\""}, true, {"say \"hi\""}},
      {{""}, true, {}},
      {{"a,"}, true, {"a", ""}},
      {{"a,b", "c"}, false, {"a,b", "c"}},
      {{""}, false, {""}},
  };
  for (const auto& c : cases) {
    FlagSet fs;
    std::vector<std::string> v;
    Flag* f = c.split ? fs.StringSliceVar(&v, "tag", "", {"default"}, "")
                      : fs.StringArrayVar(&v, "tag", "", {"default"}, "");
    EXPECT_EQ(f->DefValue, "[default]");
    for (const auto& s : c.sets) ASSERT_OK(f->Value->Set(s));
    EXPECT_EQ(v, c.want);
  }
  FlagSet fs;
  std::vector<std::string> v;
  Flag* f = fs.StringSliceVar(&v, "tag", "", {}, "");
  EXPECT_THAT(f->Value->Set("\"open"), ErrorIs(ErrorKind::Syntax));
  EXPECT_THAT(f->Value->Set("a\"b"), ErrorIs(ErrorKind::Syntax));
  // The two rejected texts left nothing behind: the list now holds just these two items, and
  // String puts the quotes back around the one with a comma.
  ASSERT_OK(f->Value->Set("x,\"y,z\""));
  EXPECT_EQ(f->Value->String(), "[x,\"y,z\"]");
}

TEST(CliFlags, TypedValuesKeepTheirDefaultsAndTypes) {
  FlagSet fs;
  // Starts unlike its default, as b does, so the checks below prove that registration itself
  // writes the target.
  int i = 7;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  strconv::Duration d{};
  std::string s;
  bool b = true;
  EXPECT_EQ(fs.IntVar(&i, "i", "", 3, "")->DefValue, "3");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(fs.Int64Var(&i64, "i64", "", -5, "")->DefValue, "-5");
  EXPECT_EQ(fs.Uint64Var(&u64, "u64", "", 5, "")->DefValue, "5");
  EXPECT_EQ(fs.DurationVar(&d, "d", "", std::chrono::seconds(0), "")->DefValue, "0s");
  EXPECT_EQ(fs.StringVar(&s, "s", "", "x", "")->DefValue, "x");
  EXPECT_EQ(fs.BoolVar(&b, "b", "", false, "")->DefValue, "false");
  EXPECT_FALSE(b);
  EXPECT_EQ(fs.Lookup("b")->NoOptDefVal, "true");
  EXPECT_EQ(fs.Lookup("s")->NoOptDefVal, "");

  // An int is 32 bits wide here; a larger value is out of range, not cut.
  EXPECT_THAT(fs.Lookup("i")->Value->Set("4294967296"),
              ErrorText("strconv.ParseInt: parsing \"4294967296\": value out of range"));
  EXPECT_EQ(i, 3);
  // A base prefix may follow the sign: binary 11 is 3, hence -3.
  ASSERT_OK(fs.Lookup("i64")->Value->Set("-0b11"));
  EXPECT_EQ(i64, -3);
  EXPECT_THAT(fs.Lookup("u64")->Value->Set("-1"), ErrorIs(ErrorKind::Syntax));
  ASSERT_OK(fs.Lookup("d")->Value->Set("-1.5h"));
  EXPECT_EQ(d, -std::chrono::minutes(90));
  EXPECT_EQ(fs.Lookup("d")->Value->String(), "-1h30m0s");
}

TEST(CliFlags, ShorthandClashIsReported) {
  FlagSet fs;
  fs.BoolVar(nullptr, "quiet", "q", false, "");
  // Only the shorthand clashes, so this flag is registered without one and the error is kept for
  // Err().
  Flag* f = fs.BoolVar(nullptr, "query", "q", false, "");
  EXPECT_EQ(f->Shorthand, "");
  EXPECT_THAT(fs.Err(), ErrorIs(ErrorKind::Internal));
}

TEST(CliFlags, UnquoteUsage) {
  FlagSet fs;
  auto* dir = fs.StringVar(nullptr, "registries.d", "", "",
                           "use registry configuration files in `DIR` (e.g. for container signature storage)");
  auto [name, usage] = UnquoteUsage(*dir);
  EXPECT_EQ(name, "DIR");
  EXPECT_EQ(usage, "use registry configuration files in DIR (e.g. for container signature storage)");
  auto* flagB = fs.BoolVar(nullptr, "debug", "", false, "enable `debug` output");
  EXPECT_EQ(UnquoteUsage(*flagB).first, "debug");
  auto* plain = fs.Int64Var(nullptr, "n", "", 0, "a count");
  // An int64_t value is shown as "int"; the width is not part of the name.
  EXPECT_EQ(UnquoteUsage(*plain).first, "int");
}

}  // namespace
}  // namespace imgferry::internal::cli
