/*
 * Checks which digests are taken over and which are computed, then spools blobs of 0, 5 and 300000
 * bytes and compares size, digest and content with the source.
 */
#include "internal/streamdigest/stream_digest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace imgferry::internal::streamdigest {
namespace {

TEST(DigestIfCanonicalUnknown, TrustsOnlySHA256) {
  io::StringReader src("abc");
  types::BlobInfo info;
  info.Digest = *digest::Digest::Parse("sha256:" + std::string(64, '1'));
  auto r = DigestIfCanonicalUnknown(src, info);
  EXPECT_EQ(r.Known, info.Digest);
  EXPECT_EQ(r.Reader, &src);

  // A valid digest of another algorithm still counts as unknown. The first half never read src, so
  // all of "abc" remains for the digester, and Finish() is called after the copy has drained it.
  info.Digest = *digest::Digest::Parse("sha512:" + std::string(128, '1'));
  auto r2 = DigestIfCanonicalUnknown(src, info);
  EXPECT_TRUE(r2.Known.empty());
  io::StringWriter sink;
  ASSERT_OK(io::Copy(Context::Background(), sink, *r2.Reader));
  EXPECT_EQ(r2.Digester->Finish(), digest::Digest::FromBytes(std::string_view("abc")));
}

TEST(ComputeBlobInfo, SpoolsAndDescribesTheBlob) {
  testutil::TempDir dir;
  types::SystemContext sys;
  sys.BigFilesTemporaryDir = dir.str();
  struct Case {
    std::string name, data;
  };
  for (const Case& c : std::vector<Case>{{"empty", ""}, {"small", "hello"}, {"big", std::string(300000, 'z')}}) {
    SCOPED_TRACE(c.name);
    io::StringReader src(c.data);
    types::BlobInfo info;
    // Declared outside the block so that the path outlives spooled, whose destruction must remove
    // the file.
    std::string path;
    {
      auto spooled = ComputeBlobInfo(Context::Background(), &sys, src, &info);
      ASSERT_OK(spooled);
      path = spooled->File.path();
      EXPECT_EQ(info.Size, static_cast<int64_t>(c.data.size()));
      EXPECT_EQ(info.Digest, digest::Digest::FromBytes(c.data));
      auto back = io::ReadAll(*spooled->Stream, 1 << 20);
      ASSERT_OK(back);
      EXPECT_EQ(*back, c.data);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace
}  // namespace imgferry::internal::streamdigest
