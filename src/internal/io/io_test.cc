/*
 * Exercises the stream helpers at their boundaries: exact limits, short and oversized streams,
 * cancellation in the middle of a copy, and files of the wrong type. In-memory readers and writers
 * stand at the ends of most chains, and an endless source that counts the bytes it hands out shows
 * how far a wrapper really read. The file tests use a temporary directory and device files, and
 * compare whole error messages as well as kinds.
 */
#include "internal/io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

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

// The limit is larger than one copy buffer, so it has to hold across reads: the first takes 131072
// bytes, the second is clipped to 68929, and the third reports the end.
TEST(Copy, LimitReaderStopsAtLimit) {
  StringReader src(std::string(300000, 'x'));
  LimitReader lim(src, 200001);
  StringWriter dst;
  auto n = Copy(Context::Background(), dst, lim);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 200001u);
  EXPECT_EQ(dst.str().size(), 200001u);
}

// The first read yields three bytes and the next yields 0 with one byte of buf still unfilled.
TEST(ReadFull, ShortStreamIsAnError) {
  StringReader src("abc");
  std::byte buf[4];
  EXPECT_THAT(ReadFull(src, buf), ErrorIs(ErrorKind::IO));
}

}  // namespace
}  // namespace imgferry::internal::io

namespace imgferry::internal::io {
namespace {

using testutil::ErrorText;
using ::testing::HasSubstr;

// A stream that never ends and never looks at any context.
class endlessReader final : public Reader {
 public:
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{'z'});
    total += buf.size();
    return buf.size();
  }
  // Counts the bytes handed out, so a test can tell how much was really requested.
  uint64_t total = 0;
};

TEST(Copy, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  endlessReader src;
  // Cancels from inside the copy, after a few buffers.
  class cancellingWriter final : public Writer {
   public:
    explicit cancellingWriter(std::function<void()> c) : cancel_(std::move(c)) {}
    Result<> Write(std::span<const std::byte>) override {
      // The third write still succeeds. Copy sees the cancellation at its check before the next
      // read, so the count stays at exactly 3.
      if (++writes_ == 3) cancel_();
      return Ok();
    }
    int writes_ = 0;
    std::function<void()> cancel_;
  } dst(cancel);
  EXPECT_THAT(Copy(ctx, dst, src), ErrorIs(ErrorKind::Canceled));
  EXPECT_EQ(dst.writes_, 3);

  endlessReader again;
  // ctx is already cancelled here, so the read must fail before it reaches the source, whose total
  // stays 0.
  ContextReader checked(ctx, again);
  std::byte b[1];
  EXPECT_THAT(checked.Read(b), ErrorIs(ErrorKind::Canceled));
  EXPECT_EQ(again.total, 0u);
}

TEST(SizeLimitedReader, ReadsAtMostOneBytePastTheExpectedSize) {
  auto endless = std::make_unique<endlessReader>();
  // Ownership moves into r below; this pointer stays valid while r lives and lets the test read
  // the counter.
  endlessReader* seen = endless.get();
  SizeLimitedReader r(std::move(endless), 300000, "blob x");
  StringWriter sink;
  auto n = Copy(Context::Background(), sink, r);
  EXPECT_THAT(n, ErrorText("blob x is larger than the expected 300000 bytes"));
  EXPECT_THAT(n, ErrorIs(ErrorKind::SizeMismatch));
  // Two full buffers give 262144 bytes, leaving 37856 expected; the last read asks for 37857, one
  // more than that.
  EXPECT_EQ(seen->total, 300001u);

  // Empty, short and exactly full streams all end normally; the error is for excess bytes alone.
  for (size_t size : {size_t{0}, size_t{5}, size_t{300000}}) {
    SCOPED_TRACE(size);
    SizeLimitedReader exact(std::make_unique<StringReader>(std::string(size, 'a')), 300000, "blob y");
    StringWriter out;
    ASSERT_OK(Copy(Context::Background(), out, exact));  // short is for the digest check to judge
    EXPECT_EQ(out.str().size(), size);
  }
}

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileAtOnce) {
  testutil::TempDir tmp;
  const std::string fifo = tmp.str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = tmp.str() + "/zero";
  // The link is followed, so the error names the link's path but describes the device behind it.
  std::filesystem::create_symlink("/dev/zero", zero);
  struct Case {
    std::string path, want;
  } cases[] = {
      {fifo, fifo + " is not a regular file (a named pipe)"},
      {zero, zero + " is not a regular file (a character device)"},
      {tmp.str(), tmp.str() + " is not a regular file (a directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = OpenRegularFile(c.path);
    EXPECT_THAT(f, ErrorText(c.want));
    EXPECT_THAT(f, ErrorIs(ErrorKind::InvalidArgument));
  }
  // The open itself fails here, before any type check, so the kind comes from the system error.
  EXPECT_THAT(OpenRegularFile(tmp.str() + "/missing"), ErrorIs(ErrorKind::NotFound));

  testutil::WriteFile(tmp.path() / "plain", "content");
  std::filesystem::create_symlink(tmp.path() / "plain", tmp.path() / "link");
  auto f = OpenRegularFile(tmp.str() + "/link");
  ASSERT_OK(f);
  EXPECT_EQ(f->Size, 7u);
  // The non-blocking flag used for opening must be gone by the time the caller gets the reader.
  EXPECT_EQ(::fcntl(f->Reader->fd(), F_GETFL) & O_NONBLOCK, 0);
  auto all = ReadAll(*f->Reader, 100);
  ASSERT_OK(all);
  EXPECT_EQ(*all, "content");
}

TEST(FdWriter, ErrorsNameTheFile) {
  // Writes to this device fail as if the disk were full, which gives a predictable error.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  // Borrowed, so the descriptor stays open for the second writer, which owns and closes it.
  FdWriter named(fd, /*owned=*/false, "/where/it/goes");
  EXPECT_THAT(named.Write(AsBytes("x")), ErrorText("write /where/it/goes: No space left on device"));
  // Without a name, the system knows which file the descriptor is.
  FdWriter unnamed(fd, /*owned=*/true);
  EXPECT_THAT(unnamed.Write(AsBytes("x")), ErrorText("write /dev/full: No space left on device"));
}

}  // namespace
}  // namespace imgferry::internal::io
