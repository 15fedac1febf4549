/*
 * Checks on a six-byte string that a terminated reader fails with the given error and leaves the
 * wrapped stream's position alone.
 */
#include "internal/uploadreader/upload_reader.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::internal::uploadreader {
namespace {

TEST(UploadReader, TerminateStopsReadsEvenWithDataLeft) {
  io::StringReader src("abcdef");
  UploadReader r(src);
  std::byte buf[2];
  auto n = r.Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  r.Terminate(Error("Reading data from an already terminated upload"));
  EXPECT_THAT(r.Read(buf), testutil::ErrorText("Reading data from an already terminated upload"));
  // The wrapped stream was not touched after Terminate.
  std::byte rest[8];
  auto m = src.Read(rest);
  ASSERT_OK(m);
  // Six bytes less the two read before Terminate; fewer would mean the refused read had consumed
  // some.
  EXPECT_EQ(*m, 4u);
}

}  // namespace
}  // namespace imgferry::internal::uploadreader
