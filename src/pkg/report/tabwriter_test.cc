/*
 * Feeds tab-separated text to the aligner and compares what comes out, first for complete inputs
 * through align() and then write by write to see when output appears. Both use a minimum width of
 * 12 and a padding of 2 with blanks, so a column is as wide as the larger of 12 and its widest
 * cell plus 2.
 */
#include "pkg/report/tabwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::pkg::report {
namespace {

namespace io = internal::io;

// Each string is a Write of its own, so a case can break a cell in the middle. The tab width of 2
// has no effect while the padding character is a blank.
std::string align(const std::vector<std::string>& writes) {
  io::StringWriter out;
  TabWriter tw(out, 12, 2, 2, ' ', TabWriter::StripEscape);
  for (const auto& w : writes) EXPECT_OK(tw.Write(io::AsBytes(w)));
  EXPECT_OK(tw.Flush());
  return out.str();
}

std::string sp(size_t n) { return std::string(n, ' '); }

TEST(TabWriter, Alignment) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  // In the second case the widest cell has 19 characters, so the column is 21 wide and NAME gets
  // 17 blanks. The escaped cell counts 3 characters, its tab included and the stripped 0xFF bytes
  // not, which leaves 9 blanks.
  const std::vector<Case> cases = {
      {"minimum width", {"a\tb\n"}, "a" + sp(11) + "b\n"},
      {"widest cell plus padding",
       {"NAME\tDIGEST\nverylongname-abcdef\tx\n"},
       "NAME" + sp(17) + "DIGEST\n" + "verylongname-abcdef" + sp(2) + "x\n"},
      {"a line without tabs ends the block",
       {"a\tb\nno tabs here\nccccccccccccccc\td\n"},
       "a" + sp(11) + "b\nno tabs here\nccccccccccccccc" + sp(2) + "d\n"},
      {"trailing tab makes a column", {"a\tb\t\n"}, "a" + sp(11) + "b" + sp(11) + "\n"},
      {"unfinished last line", {"x\ty"}, "x" + sp(11) + "y"},
      {"empty leading cell", {"\tx\n"}, sp(12) + "x\n"},
      {"characters, not bytes", {"\xc3\xbc\tx\n"}, "\xc3\xbc" + sp(11) + "x\n"},
      {"escaped tab stays in the cell", {"\xff" "a\tb\xff\tc\n"}, "a\tb" + sp(9) + "c\n"},
      {"split writes", {"ab", "c\t", "d\nlonger-cell-here\t", "e\n"},
       "abc" + sp(15) + "d\nlonger-cell-here" + sp(2) + "e\n"},
      {"three columns",
       {"a\tbb\tccc\ndddddddddddddd\te\tf\n"},
       "a" + sp(15) + "bb" + sp(10) + "ccc\ndddddddddddddd" + sp(2) + "e" + sp(11) + "f\n"},
      {"nothing", {}, ""},
      {"only newlines", {"\n\n"}, "\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(align(c.writes), c.want);
  }
}

// A line of one cell cannot change the lines before it, so they are written
// without waiting for Flush.
TEST(TabWriter, WritesCompleteBlocksEarly) {
  io::StringWriter out;
  TabWriter tw(out, 12, 2, 2, ' ', TabWriter::StripEscape);
  ASSERT_OK(tw.Write(io::AsBytes("a\tb\n")));
  // Nothing yet: a following line with a longer first cell could still widen the column.
  EXPECT_EQ(out.str(), "");
  ASSERT_OK(tw.Write(io::AsBytes("plain\n")));
  EXPECT_EQ(out.str(), "a" + sp(11) + "b\nplain\n");
  // The buffer was emptied by the early write, so this must not write the lines a second time.
  ASSERT_OK(tw.Flush());
  EXPECT_EQ(out.str(), "a" + sp(11) + "b\nplain\n");
}

}  // namespace
}  // namespace imgferry::pkg::report
