/*
 * Checks argument handling that needs no registry: how blobsFromArguments reads checksums, and how
 * deleteOptions::run refuses a wrong number of images.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/imgferry/delete.h"
#include "cmd/imgferry/layers.h"
#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

using testutil::ErrorText;

TEST(Layers, BlobsFromArguments) {
  const std::string hex(64, 'a');
  // One checksum is bare hex and one carries its prefix; both come out with "sha256:".
  auto blobs = blobsFromArguments({hex, "sha256:" + std::string(64, 'b')});
  ASSERT_OK(blobs);
  ASSERT_EQ(blobs->size(), 2u);
  EXPECT_EQ((*blobs)[0].digest.String(), "sha256:" + hex);
  EXPECT_EQ((*blobs)[1].digest.String(), "sha256:" + std::string(64, 'b'));
  EXPECT_FALSE((*blobs)[0].isConfig);

  // A single bad item fails the whole call, although the first one is valid.
  EXPECT_THAT(blobsFromArguments({hex, "zz"}), ErrorText("invalid checksum digest length"));
  // Another algorithm's digest gets the prefix too, and is then no digest.
  EXPECT_THAT(blobsFromArguments({"sha512:" + std::string(128, 'c')}), ErrorText("invalid checksum digest length"));
}

TEST(Delete, NeedsExactlyOneImage) {
  // No flag groups are bound here, so run has to return before it uses their null pointers.
  deleteOptions opts;
  internal::io::StringWriter out;
  EXPECT_THAT(opts.run({}, out), ErrorText("Usage: delete imageReference"));
  EXPECT_THAT(opts.run({"docker://a/b:c", "docker://a/b:d"}, out), ErrorText("Usage: delete imageReference"));
}

}  // namespace
}  // namespace imgferry::cmd
