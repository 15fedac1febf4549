/*
 * Checks that the error for refused ranges keeps its text, its kind and its status detail.
 */
#include "internal/private/private.h"

#include "testutil/testutil.h"

namespace imgferry::internal::private_ {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(BadPartialRequestErrorTest, TextKindAndStatus) {
  Result<> r = BadPartialRequestError("416 Range Not Satisfiable");
  EXPECT_THAT(r, ErrorText("416 Range Not Satisfiable"));
  // The partial-transfer paths recognise it through any wrapping.
  Error wrapped = Wrap(r.error(), "reading blob chunks");
  EXPECT_TRUE(wrapped.Is(ErrorKind::BadPartialRequest));
  // The typed detail must stay reachable through the wrapper, so the bare status can be read
  // without parsing the longer text.
  auto* detail = wrapped.As<BadPartialRequestDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Status, "416 Range Not Satisfiable");
}

}  // namespace
}  // namespace imgferry::internal::private_
