#include "internal/io/io.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::internal::io {
namespace {

using testutil::ErrorIs;

TEST(ReadAll, EnforcesLimitExactly) {
  StringReader ok(std::string(10, 'a'));
  auto r = ReadAll(ok, 10);
  ASSERT_OK(r);
  EXPECT_EQ(r->size(), 10u);
  StringReader big(std::string(11, 'a'));
  EXPECT_THAT(ReadAll(big, 10), ErrorIs(ErrorKind::TooLarge));
}

TEST(Copy, LimitReaderStopsAtLimit) {
  StringReader src(std::string(300000, 'x'));
  LimitReader lim(src, 200001);
  StringWriter dst;
  auto n = Copy(Context::Background(), dst, lim);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 200001u);
  EXPECT_EQ(dst.str().size(), 200001u);
}

TEST(ReadFull, ShortStreamIsAnError) {
  StringReader src("abc");
  std::byte buf[4];
  EXPECT_THAT(ReadFull(src, buf), ErrorIs(ErrorKind::IO));
}

}  // namespace
}  // namespace imgferry::internal::io
