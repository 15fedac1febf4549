/*
 * Exercises the set with texts and with digests, covering duplicates, removal and the empty state.
 */
#include "internal/set/set.h"

#include <algorithm>

#include "internal/digest/digest.h"
#include "testutil/testutil.h"

namespace imgferry::internal::set {
namespace {

TEST(SetTest, Texts) {
  Set<std::string> s;
  EXPECT_TRUE(s.Empty());
  s.Add("a");
  // The second "a" collapses into the first, so three elements remain and not four.
  s.AddSlice({"b", "a", "c"});
  EXPECT_FALSE(s.Empty());
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_TRUE(s.Contains("b"));
  s.Delete("b");
  // Deleting an absent element changes nothing.
  s.Delete("not there");
  EXPECT_FALSE(s.Contains("b"));
  auto v = s.Values();
  // Sorted first, because the hash table yields its elements in no fixed order.
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<std::string>{"a", "c"}));
}

TEST(SetTest, Digests) {
  auto d1 = digest::Digest::FromBytes("one");
  auto d2 = digest::Digest::FromBytes("two");
  // Duplicates collapse in the constructor too, since it goes through AddSlice.
  Set<digest::Digest> s({d1, d1});
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_TRUE(s.Contains(d1));
  EXPECT_FALSE(s.Contains(d2));
  s.Delete(d1);
  EXPECT_TRUE(s.Empty());
}

}  // namespace
}  // namespace imgferry::internal::set
