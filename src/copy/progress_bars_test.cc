/*
 * Checks the exact text of bars and the frames an area writes. The bar tests call Render directly
 * with a fixed time, so no thread or terminal is involved; the area tests capture the output in a
 * string.
 */
#include "copy/progress_bars.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/io/io.h"

namespace imgferry::copy {
namespace {

using ::testing::HasSubstr;

TEST(ProgressBarsTest, BinarySizes) {
  struct Case {
    double bytes;
    bool space;
    std::string want;
  };
  // 1023 and 1024 sit on either side of the first change of unit.
  for (const auto& c : std::vector<Case>{{0, false, "0.0B"},
                                         {1023, false, "1023.0B"},
                                         {1024, false, "1.0KiB"},
                                         {1536 * 1024, false, "1.5MiB"},
                                         {3.0 * 1024 * 1024 * 1024, true, "3.0 GiB"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatBinarySize(c.bytes, c.space), c.want);
  }
}

TEST(ProgressBarsTest, Labels) {
  EXPECT_EQ(blobBarLabel("blob", "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            "Copying blob 0123456789abcdef012345678");
  EXPECT_EQ(blobBarLabel("config", "sha256:abc"), "Copying config abc");
}

TEST(ProgressBarsTest, Lines) {
  // All renders share this time, so no time passes between samples and the speed stays 0.
  auto now = std::chrono::steady_clock::now();
  Bar normal("Copying blob aaa", "done", 2048, BarStyle::Normal);
  normal.IncrBy(1024);
  std::string running = normal.Render(now);
  // Half of the 38 inner columns is 19, and the arrow takes one of the other 19.
  EXPECT_THAT(running, HasSubstr("Copying blob aaa [" + std::string(19, '=') + ">" + std::string(18, '-') + "]"));
  EXPECT_THAT(running, HasSubstr("1.0KiB / 2.0KiB | "));
  normal.SetTotal(2048, true);
  // Once complete, the sizes and the speed are gone and just the separator remains.
  EXPECT_EQ(normal.Render(now), "Copying blob aaa done |");

  Bar partial("Copying blob bbb", "done", 4096, BarStyle::Partial);
  partial.SetCurrent(4096);
  partial.SetRefill(1024);
  partial.SetTotal(4096, true);
  // A partial bar keeps its sizes after completion; 1024 * 100 / 4096 is the 25.00%.
  EXPECT_EQ(partial.Render(now), "Copying blob bbb done 4.0KiB / 4.0KiB (skipped: 1.0KiB = 25.00%)");

  Bar skipped("Copying blob ccc", "skipped: already exists", 0, BarStyle::Spinner);
  skipped.SetTotal(0, true);
  EXPECT_EQ(skipped.Render(now), "Copying blob ccc skipped: already exists");

  // Aborting a completed bar changes nothing; a dropped one disappears.
  skipped.Abort(true);
  EXPECT_FALSE(skipped.Dropped());
  Bar failed("Copying blob ddd", "done", 10, BarStyle::Normal);
  failed.Abort(true);
  EXPECT_TRUE(failed.Dropped());
}

TEST(ProgressBarsTest, AreaDrawsFinalFrame) {
  internal::io::StringWriter out;
  {
    // With fd -1 the width is unknown, so lines are not cut.
    ProgressArea area(&out, -1);
    auto a = area.AddBar("Copying blob aaa", "done", 10, BarStyle::Normal);
    auto b = area.AddBar("Copying blob bbb", "done", 10, BarStyle::Normal);
    a->IncrBy(10);
    a->SetTotal(10, true);
    // The drawing thread may already have shown this bar, so the check below looks at the last
    // frame alone.
    b->Abort(true);
    area.Wait();
  }
  EXPECT_THAT(out.str(), HasSubstr("Copying blob aaa done"));
  // The dropped bar is not in the final frame.
  const std::string& all = out.str();
  // Each frame ends with this sequence, so the last frame lies between its last two occurrences,
  // or starts the output if there is one.
  size_t end = all.rfind("\x1b[J");
  ASSERT_NE(end, std::string::npos);
  size_t prev = end == 0 ? std::string::npos : all.rfind("\x1b[J", end - 1);
  // The 3 skips the bytes of the sequence itself.
  std::string last = all.substr(prev == std::string::npos ? 0 : prev + 3, end - (prev == std::string::npos ? 0 : prev + 3));
  EXPECT_THAT(last, HasSubstr("Copying blob aaa done"));
  EXPECT_THAT(last, ::testing::Not(HasSubstr("bbb")));
}

TEST(ProgressBarsTest, AreaWithoutOutputDrawsNothing) {
  ProgressArea area(nullptr, -1);
  auto bar = area.AddBar("Copying blob aaa", "done", 10, BarStyle::Normal);
  bar->IncrBy(5);
  area.Wait();
  // The bar counts even though the area never stored it.
  EXPECT_EQ(bar->Current(), 5);
}

}  // namespace
}  // namespace imgferry::copy
