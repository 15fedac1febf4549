#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry {
namespace {

using testutil::RunImgferry;

TEST(ManifestDigestCommand, PrintsTheDigestOfTheFile) {
  testutil::TempDir tmp;
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":2},"layers":[]})";
  testutil::WriteFile(tmp.path() / "manifest.json", manifest);
  auto r = RunImgferry({"manifest-digest", (tmp.path() / "manifest.json").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // sha256 of the bytes above, computed with sha256sum.
  auto want = testutil::Run({"sh", "-c", "sha256sum " + (tmp.path() / "manifest.json").string() + " | cut -d' ' -f1"});
  EXPECT_EQ(r.out, "sha256:" + want.out);
}

TEST(ManifestDigestCommand, Errors) {
  auto none = RunImgferry({"manifest-digest"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Usage: imgferry manifest-digest manifest"), std::string::npos) << none.err;
  // An endless file fails at the manifest size limit instead of filling memory.
  auto endless = RunImgferry({"manifest-digest", "/dev/zero"});
  EXPECT_EQ(endless.status, 1);
  EXPECT_NE(endless.err.find("Error reading manifest from /dev/zero: exceeded maximum allowed size of 4194304 bytes"),
            std::string::npos)
      << endless.err;
  auto missing = RunImgferry({"manifest-digest", "/nonexistent/manifest.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error reading manifest from /nonexistent/manifest.json: "), std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace imgferry

namespace imgferry {
namespace {

// A signed schema 1 manifest is digested over its payload, without the
// signatures: the result equals the SHA-256 of the unsigned document.
TEST(ManifestDigestCommand, SignedSchema1IgnoresSignatures) {
  const auto dir = testutil::SourceDir() / "src/manifest/testdata/schema1-signed";
  auto r = testutil::RunImgferry({"manifest-digest", (dir / "manifest.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto payload = testutil::Run({"sh", "-c", "sha256sum " + (dir / "payload.json").string() + " | cut -d' ' -f1"});
  EXPECT_EQ(r.out, "sha256:" + payload.out);
  auto whole = testutil::Run({"sh", "-c", "sha256sum " + (dir / "manifest.json").string() + " | cut -d' ' -f1"});
  EXPECT_NE(r.out, "sha256:" + whole.out);
}

}  // namespace
}  // namespace imgferry
