/*
 * Tests the copy command's parsing without copying an image. parseMultiArch is called directly,
 * while the flags are looked up on a command that copyCmd has built, so the tests see them as
 * registered, with default, shorthand and hidden mark. Each globalOptions is declared before its
 * command, since the command's options keep a pointer to it.
 */
#include "cmd/imgferry/copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

using testutil::ErrorText;

TEST(CmdCopy, ParseMultiArch) {
  struct Case {
    std::string text;
    copy::ImageListSelection want;
  };
  for (const Case& c : std::vector<Case>{{"system", copy::CopySystemImage},
                                         {"all", copy::CopyAllImages},
                                         {"index-only", copy::CopySpecificImages}}) {
    SCOPED_TRACE(c.text);
    auto got = parseMultiArch(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  // Near misses: nothing at all, wrong case, a shortened word and a trailing blank. They show that
  // the text is neither trimmed nor folded, and that the message quotes it unchanged.
  for (const std::string bad : {"", "System", "index", "all "}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseMultiArch(bad),
                ErrorText("unknown multi-arch option \"" + bad +
                          "\". Choose one of the supported options: 'system', 'all', or 'index-only'"));
  }
}

TEST(CmdCopy, EncryptLayerIsAListOfIntegers) {
  globalOptions global;
  auto cmd = copyCmd(&global);
  internal::cli::Flag* f = cmd->Flags().Lookup("encrypt-layer");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DefValue, "");  // no "(default [])" in help
  // The first Set replaces the default and the second appends to it.
  ASSERT_OK(f->Value->Set("0,-1"));
  ASSERT_OK(f->Value->Set("3"));
  EXPECT_EQ(f->Value->String(), "[0,-1,3]");
  // In turn: no number, an empty last item, an empty middle item, a value beyond 32 bits, and a
  // prefix that base 10 does not know. "1,,2" fails after its first item was parsed, which is what
  // makes the final check on the unchanged list meaningful.
  for (const char* bad : {"x", "1,", "1,,2", "99999999999", "0x1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f->Value->Set(bad).has_value());
  }
  EXPECT_EQ(f->Value->String(), "[0,-1,3]");  // a failed Set changes nothing
}

TEST(CmdCopy, FlagsInTheOrderOfAssembly) {
  globalOptions global;
  auto cmd = copyCmd(&global);
  std::vector<std::string> names;
  for (const auto& f : cmd->Flags().All()) names.push_back(f->Name);
  const std::vector<std::string> want = {
      "authfile", "tls-verify", "src-authfile", "src-creds", "src-username", "src-password", "screds",
      "src-registry-token", "src-cert-dir", "src-tls-verify", "src-no-creds", "src-shared-blob-dir",
      "src-daemon-host", "dest-authfile", "dest-creds", "dest-username", "dest-password", "dcreds",
      "dest-registry-token", "dest-cert-dir", "dest-tls-verify", "dest-no-creds", "dest-shared-blob-dir",
      "dest-daemon-host", "dest-compress", "dest-decompress", "dest-oci-accept-uncompressed-layers",
      "dest-compress-format", "dest-compress-level", "dest-precompute-digests", "retry-times", "additional-tag",
      "quiet", "all", "multi-arch", "preserve-digests", "remove-signatures", "sign-by", "sign-by-sigstore",
      "sign-by-sigstore-private-key", "sign-passphrase-file", "sign-identity", "digestfile", "format",
      "encryption-key", "encrypt-layer", "decryption-key"};
  // Compares names and order at once, so adding, removing or moving a flag needs a change to this
  // list.
  EXPECT_EQ(names, want);
  EXPECT_OK(cmd->Flags().Err());
  // Hidden flags are still registered and therefore appear in the list above.
  for (const char* hidden : {"tls-verify", "screds", "dcreds"}) EXPECT_TRUE(cmd->Flags().Lookup(hidden)->Hidden);
  EXPECT_EQ(cmd->Flags().Lookup("format")->Shorthand, "f");
  EXPECT_EQ(cmd->Flags().Lookup("quiet")->Shorthand, "q");
  EXPECT_EQ(cmd->Flags().Lookup("all")->Shorthand, "a");
}

}  // namespace
}  // namespace imgferry::cmd
