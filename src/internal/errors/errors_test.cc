/*
 * Tests how errors keep their text, kind and detail while they are wrapped, joined and returned
 * through functions. Small functions that halve a number drive the Result macros, so that a
 * failure can be traced from its text. The kind is set where the error starts and looked for on
 * the outermost one.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

#include "internal/errors/result.h"
#include "testutil/testutil.h"

namespace imgferry::internal::errors {
namespace {

struct httpDetail final : Detail {
  explicit httpDetail(int c) : code(c) {}
  int code;
};

TEST(Error, KindsAndDetailsSurviveWraps) {
  Error base = Error("manifest unknown", ErrorKind::ImageNotFound).WithDetail(std::make_shared<httpDetail>(404));
  Error wrapped = Wrap(Errorf("reading manifest %q: %w", "latest", base), "initializing source");
  EXPECT_EQ(wrapped.Text(), "initializing source: reading manifest \"latest\": manifest unknown");
  EXPECT_TRUE(wrapped.Is(ErrorKind::ImageNotFound));
  // Kinds match exactly: ImageNotFound does not count as a sort of NotFound.
  EXPECT_FALSE(wrapped.Is(ErrorKind::NotFound));
  EXPECT_EQ(wrapped.Kind(), ErrorKind::ImageNotFound);
  ASSERT_NE(wrapped.As<httpDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<httpDetail>()->code, 404);
}

TEST(Error, VerbVKeepsOnlyText) {
  Error base("boom", ErrorKind::IO);
  Error e = Errorf("closing: %v", base);
  EXPECT_EQ(e.Text(), "closing: boom");
  EXPECT_FALSE(e.Is(ErrorKind::IO));
}

TEST(Error, JoinedErrorsMatchAnyMember) {
  Error j = Error::Join({Error("a", ErrorKind::NotFound), Error("b", ErrorKind::Unauthorized)}, "; ");
  EXPECT_EQ(j.Text(), "a; b");
  EXPECT_TRUE(j.Is(ErrorKind::NotFound));
  EXPECT_TRUE(j.Is(ErrorKind::Unauthorized));
  Error multi = Errorf("%w and %w", Error("x", ErrorKind::Canceled), Error("y", ErrorKind::IO));
  EXPECT_EQ(multi.Text(), "x and y");
  EXPECT_TRUE(multi.Is(ErrorKind::Canceled));
  EXPECT_TRUE(multi.Is(ErrorKind::IO));
}

TEST(Error, PosixErrorKinds) {
  EXPECT_TRUE(PosixError("open x", ENOENT).Is(ErrorKind::NotFound));
  EXPECT_EQ(PosixError("open x", ENOENT).Text(), "open x: No such file or directory");
  EXPECT_TRUE(PosixError("open x", EACCES).Is(ErrorKind::PermissionDenied));
  // ENOSPC has no case of its own in PosixError and takes the default kind.
  EXPECT_TRUE(PosixError("write", ENOSPC).Is(ErrorKind::IO));
}

Result<int> half(int v) {
  // Errorf leaves the kind Unknown here, so WithKind adds one.
  if (v % 2) return Errorf("%d is odd", v).WithKind(ErrorKind::InvalidArgument);
  return v / 2;
}

Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v), "first half");
  // Without a phrase the error comes back unchanged: 6 halves to 3, which gives "3 is odd". 5
  // already fails in the first call and gets "first half: " in front.
  ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Result<> check(int v) {
  // For 2 the second halving sees 1, so the text becomes "checking: 1 is odd" and the kind stays
  // reachable through the cause.
  RETURN_IF_ERROR(quarter(v), "checking");
  return Ok();
}

TEST(Result, MacrosPropagateAndWrap) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().Text(), "3 is odd");
  EXPECT_EQ(quarter(5).error().Text(), "first half: 5 is odd");
  EXPECT_OK(check(4));
  EXPECT_THAT(check(2), testutil::ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_THAT(check(2), testutil::ErrorText("checking: 1 is odd"));
}

}  // namespace
}  // namespace imgferry::internal::errors
