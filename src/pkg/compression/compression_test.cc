/*
 * Exercises the algorithm table, detection, and the compressors and decompressors behind them.
 * Inputs come from seeded generators, so a failure repeats with the same bytes. Small helper
 * readers and writers deliver data in tiny pieces or fail at a chosen point, which drives the
 * refill and error paths. Most checks compress, decompress and compare with the input; others
 * compare output across thread counts and write sizes, damage valid streams, or exchange data with
 * the system's command-line tools. Bzip2 data comes from the bzip2 program, because the table's
 * own compressor refuses to run.
 */
#include "pkg/compression/compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include <zlib.h>
#include <zstd.h>

#include "internal/log/log.h"
#include "pkg/compression/codecs.h"
#include "tests/testutil/testutil.h"

namespace imgferry::pkg::compression {
namespace {

namespace io = internal::io;
using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

// Bytes with no redundancy at all.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    // The last word may be cut: for n = 10 the loop copies 8 bytes and then 2.
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Text-like bytes with some noise: compresses, but not trivially.
std::string semiCompressible(size_t n, uint64_t seed) {
  static const char* const words[] = {"layer", "blob ", "manifest", "digest", "sha256:", "\n", "config",
                                      "registry", "/usr/lib/", "0123", "tar ", "{\"a\":1}", "  "};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    uint64_t v = rng();
    // About one draw in seven adds a noise byte from bits 8 to 15; the others add a word picked by
    // the bits from 16 up.
    if (v % 7 == 0) {
      s.push_back(static_cast<char>(v >> 8));
    } else {
      s += words[(v >> 16) % std::size(words)];
    }
  }
  // The last word can run past n, so cut back to the exact length that the boundary-size tests
  // rely on.
  s.resize(n);
  return s;
}

// Compares big byte strings without printing them.
testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // If one string is a prefix of the other, the reported offset is the length of the shorter one.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << "; first difference at offset " << i;
}

// Feeds data to the writer in pieces of the given size.
Result<std::string> compressWith(const Algorithm& a, std::string_view data, std::optional<int> level = {},
                                 size_t piece = 7777) {
  io::StringWriter out;
  ASSIGN_OR_RETURN(auto w, CompressStreamWithMetadata(out, nullptr, level, a));
  // Empty data makes no Write call at all, so that case tests a stream that is only opened and
  // closed.
  for (size_t i = 0; i < data.size(); i += piece)
    RETURN_IF_ERROR(w->Write(io::AsBytes(data.substr(i, piece))));
  // The output is taken only after Close, which finishes the stream and can itself report an
  // error.
  RETURN_IF_ERROR(w->Close());
  return out.Take();
}

// Reads everything with a buffer of the given size.
Result<std::string> readAllWith(io::Reader& r, size_t bufSize) {
  std::string out;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    // A read of 0 is the end of the stream. bufSize must therefore not be 0, or the first read
    // would look like the end.
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Covers both failure points: creating the decompressor and reading from it return their error the
// same way.
Result<std::string> decompressWith(types::DecompressorFunc f, std::string data, size_t bufSize = 64 * 1024) {
  ASSIGN_OR_RETURN(auto r, f(std::make_unique<io::StringReader>(std::move(data))));
  return readAllWith(*r, bufSize);
}

// A failure is recorded without stopping the test, and the caller then works with an empty string.
// The error text is evaluated only when the expectation fails.
std::string mustCompress(const Algorithm& a, std::string_view data, std::optional<int> level = {}) {
  auto r = compressWith(a, data, level);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

// Returns at most one byte per call, to exercise refills everywhere.
class trickleReader final : public io::Reader {
 public:
  explicit trickleReader(std::string data, size_t step = 1) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    // At the end the remaining length is 0, so the minimum becomes 0 and signals the end of the
    // stream.
    size_t n = std::min({buf.size(), data_.size() - pos_, step_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Yields its data, then fails.
class failingReader final : public io::Reader {
 public:
  explicit failingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    // The error comes in place of the 0 that would mark a normal end, so a caller must reach the
    // end of the data to see it.
    if (pos_ == data_.size()) return Error("source broke", ErrorKind::IO);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Accepts limit bytes, then fails.
class failingWriter final : public io::Writer {
 public:
  explicit failingWriter(size_t limit) : left_(limit) {}
  Result<> Write(std::span<const std::byte> data) override {
    // A write that does not fit is refused whole and leaves left_ unchanged, so a later, smaller
    // write could still succeed.
    if (data.size() > left_) return Error("destination full", ErrorKind::IO);
    left_ -= data.size();
    return Ok();
  }

 private:
  size_t left_;
};

// Level -1 asks for the gzip default explicitly, in contrast to an absent level.
std::string gzipped(std::string_view data, int level = -1) { return mustCompress(Gzip, data, level); }

// ---------------------------------------------------------------------------

TEST(CompressionTable, EntriesInOrder) {
  struct Case {
    const Algorithm* a;
    std::string_view name, mime, prefix;
  };
  const Case cases[] = {
      {&Gzip, "gzip", "gzip", std::string_view("\x1f\x8b\x08", 3)},
      {&Bzip2, "bzip2", "bzip2", "BZh"},
      {&Xz, "Xz", "Xz", std::string_view("\xfd\x37\x7a\x58\x5a\x00", 6)},
      {&Zstd, "zstd", "zstd", std::string_view("\x28\xb5\x2f\xfd", 4)},
      {&ZstdChunked, "zstd:chunked", "zstd", ""},
  };
  // Has to be fatal, since the loop below indexes Algorithms() by the positions in cases.
  ASSERT_EQ(Algorithms().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Compares addresses, because the code under test identifies algorithms by address.
    EXPECT_EQ(Algorithms()[i], c.a);
    EXPECT_EQ(c.a->Name(), c.name);
    EXPECT_EQ(c.a->InternalUnstableUndocumentedMIMEQuestionMark(), c.mime);
    EXPECT_EQ(c.a->Prefix(), c.prefix);
    auto byName = AlgorithmByName(c.name);
    ASSERT_OK(byName);
    EXPECT_EQ(*byName, c.a);
  }
  EXPECT_EQ(Zstd.Decompressor(), ZstdChunked.Decompressor());
}

TEST(CompressionTable, LookupIsExact) {
  // Covers wrong case in both directions, a mere beginning of a valid name, and the empty name.
  for (std::string_view bad : {"xz", "GZIP", "zstd:", "", "uncompressed"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(AlgorithmByName(bad), ErrorText("cannot find compressor for " + internal::gofmt::Quote(bad)));
    EXPECT_THAT(AlgorithmByName(bad), ErrorIs(ErrorKind::NotFound));
  }
  EXPECT_THAT(AlgorithmByName("xz"), ErrorText("cannot find compressor for \"xz\""));
}

TEST(CompressionTable, ZstdLevelClasses) {
  // Holds both sides of each class boundary: 2 and 3, 5 and 6, 9 and 10. The value 1 << 32 would
  // become 0 if narrowed to 32 bits and so land in class 1 instead of 11.
  const std::pair<int64_t, int> cases[] = {{-5, 1},        {0, 1},          {1, 1},   {2, 1},   {3, 3},
                                           {4, 3},         {5, 3},          {6, 7},   {9, 7},   {10, 11},
                                           {11, 11},       {19, 11},        {100, 11}, {INT64_MIN, 1},
                                           {int64_t{1} << 32, 11}, {INT64_MAX, 11}};
  for (auto [level, want] : cases) EXPECT_EQ(ZstdEncoderLevel(level), want) << "level " << level;
}

TEST(CompressionTable, Bzip2CompressionRefused) {
  io::StringWriter out;
  // The refusal comes when the compressor is requested, so no writer exists and dest must still be
  // empty.
  EXPECT_THAT(CompressStreamWithMetadata(out, nullptr, std::nullopt, Bzip2),
              ErrorText("bzip2 compression not supported"));
  EXPECT_TRUE(out.str().empty());
}

// ---------------------------------------------------------------------------

class CompressionDetect : public testing::Test {
 protected:
  // Detection reports its result at debug level, so the level is lowered and the log captured in
  // logged_.
  void SetUp() override {
    saved_ = internal::log::GetLevel();
    internal::log::SetLevel(internal::log::Level::Debug);
    internal::log::SetSinkForTesting(&logged_);
  }
  void TearDown() override {
    // The sink points into this fixture, so it must be detached before logged_ is destroyed.
    internal::log::SetSinkForTesting(nullptr);
    internal::log::SetLevel(saved_);
  }
  std::string logged_;
  internal::log::Level saved_ = internal::log::Level::Info;
};

TEST_F(CompressionDetect, EachFormatByItsMagic) {
  const std::string payload = semiCompressible(10000, 1);
  auto bz = testutil::Run({"bzip2", "-c"}, payload);
  ASSERT_EQ(bz.status, 0) << bz.err;
  struct Case {
    std::string name;
    std::string data;
    const Algorithm* want;
  };
  // Chunked output is expected to be detected as Zstd, since its own entry has no prefix. The last
  // case has the right first two bytes but 07 as the third, so the three-byte gzip prefix must not
  // match.
  const Case cases[] = {
      {"gzip", gzipped(payload), &Gzip},
      {"bzip2", bz.out, &Bzip2},
      {"xz", mustCompress(Xz, payload), &Xz},
      {"zstd", mustCompress(Zstd, payload), &Zstd},
      {"zstd:chunked is plain zstd", mustCompress(ZstdChunked, payload), &Zstd},
      {"uncompressed", payload, nullptr},
      {"gzip magic without deflate method", std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00", 8), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message left by an earlier case could satisfy the check.
    logged_.clear();
    // One byte per read: detection must keep reading until it has 8 bytes.
    auto d = DetectCompressionFormat(std::make_unique<trickleReader>(c.data));
    ASSERT_OK(d);
    EXPECT_EQ(d->Format, c.want);
    if (c.want) {
      EXPECT_EQ(d->Decompressor, c.want->Decompressor());
      EXPECT_THAT(logged_, HasSubstr("Detected compression format " + std::string(c.want->Name())));
    } else {
      EXPECT_EQ(d->Decompressor, nullptr);
      EXPECT_THAT(logged_, HasSubstr("No compression detected"));
    }
    // A 3-byte buffer does not divide the 8 replayed bytes, so the reads pass the seam between
    // prefix and source with a partly filled buffer.
    auto all = readAllWith(*d->Stream, 3);
    ASSERT_OK(all);
    EXPECT_TRUE(sameBytes(*all, c.data));
  }
}

TEST_F(CompressionDetect, ShortStreamsKeepAllTheirBytes) {
  // Every prefix of a gzip header that is shorter than the detection window,
  // and prefixes of the other magics too: none is long enough to match fully
  // except where the whole magic fits.
  const std::string gz = gzipped("hello");
  // Stops at 7 because 8 bytes would fill the window; n = 0 is the empty stream.
  for (size_t n = 0; n < 8; n++) {
    for (const std::string& src : {gz, std::string("abcdefgh")}) {
      std::string data = src.substr(0, n);
      SCOPED_TRACE(testing::Message() << n << " bytes of " << internal::gofmt::Quote(src.substr(0, 3)));
      auto d = DetectCompressionFormat(std::make_unique<io::StringReader>(data));
      ASSERT_OK(d);
      auto all = readAllWith(*d->Stream, 64);
      ASSERT_OK(all);
      EXPECT_EQ(*all, data);
      // The gzip prefix is three bytes long, so 0 to 2 bytes stay undetected and 3 to 7 are
      // recognised.
      if (src == gz && n >= 3) {
        EXPECT_EQ(d->Format, &Gzip);
      } else {
        EXPECT_EQ(d->Format, nullptr);
      }
    }
  }
  // The shortest magic that fits entirely, with nothing after it.
  auto d = DetectCompressionFormat(std::make_unique<io::StringReader>("BZh"));
  ASSERT_OK(d);
  EXPECT_EQ(d->Format, &Bzip2);
}

TEST_F(CompressionDetect, ReadErrorIsReturned) {
  // The first read gives two bytes and the second fails. The error must come through rather than
  // be taken for a short, uncompressed stream.
  auto d = DetectCompressionFormat(std::make_unique<failingReader>("\x1f\x8b"));
  EXPECT_THAT(d, ErrorText("source broke"));
  // AutoDecompress puts its own context in front of the same source error.
  EXPECT_THAT(AutoDecompress(std::make_unique<failingReader>("ab")), ErrorText("detecting compression: source broke"));
}

TEST_F(CompressionDetect, BorrowedInput) {
  // Declared before the stream that borrows it, so it is destroyed after that stream.
  io::StringReader src(gzipped("borrowed"));
  auto d = DetectCompressionFormat(src);
  ASSERT_OK(d);
  EXPECT_EQ(d->Format, &Gzip);
  // The replayed bytes matter here: the decompressor can only parse the header if detection gave
  // the magic back.
  auto plain = d->Decompressor(std::move(d->Stream));
  ASSERT_OK(plain);
  EXPECT_EQ(readAllWith(**plain, 100).value_or("?"), "borrowed");
}

TEST(CompressionAuto, DecompressesOrPassesThrough) {
  const std::string payload = semiCompressible(300000, 2);
  struct Case {
    std::string name;
    std::string data;
    bool compressed;
  };
  // Empty input counts as uncompressed here, although the decompressors themselves reject it when
  // called directly.
  const Case cases[] = {
      {"gzip", gzipped(payload), true},
      {"zstd", mustCompress(Zstd, payload), true},
      {"xz", mustCompress(Xz, payload), true},
      {"plain", payload, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = AutoDecompress(std::make_unique<io::StringReader>(c.data));
    ASSERT_OK(a);
    EXPECT_EQ(a->WasCompressed, c.compressed);
    auto all = readAllWith(*a->Stream, 10000);
    ASSERT_OK(all);
    EXPECT_TRUE(sameBytes(*all, c.name == "empty" ? "" : payload));

    // The overload for borrowed input must behave the same on the same data.
    io::StringReader borrowed(c.data);
    auto b = AutoDecompress(borrowed);
    ASSERT_OK(b);
    // On a read error value_or supplies a question mark, so the comparison fails instead of
    // dereferencing an error.
    EXPECT_TRUE(sameBytes(readAllWith(*b->Stream, 1 << 20).value_or("?"), c.name == "empty" ? "" : payload));
  }
}

// ---------------------------------------------------------------------------

TEST(CompressionRoundTrip, EveryAlgorithmEverySize) {
  constexpr size_t kBlock = 128 * 1024;
  struct Input {
    std::string name;
    std::string data;
  };
  // The sizes sit just below, at and just above 131072 bytes, and around 32768, where an
  // off-by-one in splitting the input would show. Random data covers input that cannot shrink,
  // zeros the opposite extreme.
  const std::vector<Input> inputs = {
      {"empty", ""},
      {"one byte", "x"},
      {"window-1", semiCompressible(32 * 1024 - 1, 3)},
      {"window", semiCompressible(32 * 1024, 4)},
      {"block-1", semiCompressible(kBlock - 1, 5)},
      {"block", semiCompressible(kBlock, 6)},
      {"block+1", semiCompressible(kBlock + 1, 7)},
      {"3 blocks", randomBytes(3 * kBlock, 8)},
      {"zeros", std::string(kBlock * 2 + 5, '\0')},
      {"4 MiB random", randomBytes(4 << 20, 9)},
      {"4 MiB text", semiCompressible(4 << 20, 10)},
  };
  // Bzip2 is left out because its compressor refuses to start.
  for (const Algorithm* a : {&Gzip, &Xz, &Zstd, &ZstdChunked}) {
    for (const Input& in : inputs) {
      // xz at its default preset is slow; the big inputs add nothing for it.
      if (a == &Xz && in.data.size() > (1 << 20)) continue;
      SCOPED_TRACE(std::string(a->Name()) + " " + in.name);
      auto c = compressWith(*a, in.data);
      ASSERT_OK(c);
      auto d = DetectCompressionFormat(std::make_unique<io::StringReader>(*c));
      ASSERT_OK(d);
      // Compares decompressors and not formats, since zstd:chunked output is detected as Zstd,
      // which shares its decompressor.
      EXPECT_EQ(d->Format->Decompressor(), a->Decompressor());
      auto back = decompressWith(a->Decompressor(), *c);
      ASSERT_OK(back);
      EXPECT_TRUE(sameBytes(*back, in.data));
    }
  }
}

TEST(CompressionRoundTrip, SmallReadBuffers) {
  // Output buffers far smaller than what the decoders produce per input
  // chunk: decoded bytes held inside a decoder must still come out.
  const std::string payload = semiCompressible(600000, 11);
  auto bz = testutil::Run({"bzip2", "-c"}, payload);
  ASSERT_EQ(bz.status, 0);
  struct Case {
    const char* name;
    types::DecompressorFunc f;
    std::string data;
  };
  const Case cases[] = {
      {"gzip", GzipDecompressor, gzipped(payload)},
      {"zstd", ZstdDecompressor, mustCompress(Zstd, payload)},
      {"xz", XzDecompressor, mustCompress(Xz, payload)},
      {"bzip2", Bzip2Decompressor, bz.out},
  };
  for (const Case& c : cases) {
    // 1 << 20 is larger than the whole 600000-byte payload, so one read may offer room for
    // everything, while 1 forces a call for each byte.
    for (size_t bufSize : {1, 1000, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << " reading " << bufSize);
      if (bufSize == 1 && std::string_view(c.name) != "gzip") continue;  // a byte at a time is slow
      auto back = decompressWith(c.f, c.data, bufSize);
      ASSERT_OK(back);
      EXPECT_TRUE(sameBytes(*back, payload));
    }
    // The compressed input arriving in tiny pieces.
    SCOPED_TRACE(c.name);
    // Pieces of 13 bytes make headers and trailers likely to be split between reads.
    auto r = c.f(std::make_unique<trickleReader>(c.data, 13));
    ASSERT_OK(r);
    auto back = readAllWith(**r, 4096);
    ASSERT_OK(back);
    EXPECT_TRUE(sameBytes(*back, payload));
  }
}

// ---------------------------------------------------------------------------

TEST(CompressionGzip, DeterministicWhateverTheThreadsAndWrites) {
  // 3 MiB of text followed by 1 MiB of random bytes, so both compressible and incompressible data
  // pass through the workers.
  const std::string payload = semiCompressible(3 << 20, 12) + randomBytes(1 << 20, 13);
  // Compresses the same payload with the given thread count and write size; the test expects equal
  // bytes from all runs.
  auto run = [&](unsigned threads, size_t piece) {
    io::StringWriter out;
    auto w = codecs::NewGzipWriter(out, {.Level = 6, .Threads = threads});
    EXPECT_OK(w);
    // The lambda returns a value, so the fatal ASSERT macros cannot be used in it; this guard
    // prevents the use of a missing writer.
    if (!w) return std::string();
    for (size_t i = 0; i < payload.size(); i += piece)
      EXPECT_OK((*w)->Write(io::AsBytes(std::string_view(payload).substr(i, piece))));
    EXPECT_OK((*w)->Close());
    return out.Take();
  };
  const std::string first = run(0, 1 << 20);
  // Repeats the first run unchanged, then varies the threads and the write size together. 100003
  // is odd, so its writes do not line up with power-of-two blocks, and the last run passes
  // everything in a single write.
  EXPECT_TRUE(sameBytes(run(0, 1 << 20), first));
  EXPECT_TRUE(sameBytes(run(1, 4096), first));
  EXPECT_TRUE(sameBytes(run(8, 100003), first));
  EXPECT_TRUE(sameBytes(run(64, payload.size()), first));
  EXPECT_TRUE(sameBytes(decompressWith(GzipDecompressor, first).value_or("?"), payload));
}

TEST(CompressionZstd, DeterministicWhateverTheThreadsAndWrites) {
  // Several jobs' worth, so that the workers really split the input.
  const std::string payload = semiCompressible(3 * codecs::kZstdJobSize + 12345, 31);
  auto run = [&](unsigned threads, size_t piece) {
    io::StringWriter out;
    auto w = codecs::NewZstdWriter(out, {.EncoderLevel = 3, .Threads = threads});
    EXPECT_OK(w);
    if (!w) return std::string();
    for (size_t i = 0; i < payload.size(); i += piece)
      EXPECT_OK((*w)->Write(io::AsBytes(std::string_view(payload).substr(i, piece))));
    EXPECT_OK((*w)->Close());
    return out.Take();
  };
  // The reference is the single-worker output, so a difference that comes from dividing work
  // between threads shows up against it.
  const std::string first = run(1, 1 << 20);
  EXPECT_TRUE(sameBytes(run(2, 4096), first));
  EXPECT_TRUE(sameBytes(run(8, 100003), first));
  EXPECT_TRUE(sameBytes(run(0, payload.size()), first));
  EXPECT_TRUE(sameBytes(decompressWith(ZstdDecompressor, first).value_or("?"), payload));
  // The limit given to the table's compressors changes nothing either.
  for (unsigned threads : {1u, 3u}) {
    io::StringWriter out;
    // Program level 3 maps to encoder level 3, the same as in run above, so these bytes can be
    // compared with first.
    auto w = CompressStreamWithOptions(out, nullptr, 3, Zstd, {.Threads = threads});
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(io::AsBytes(payload)));
    ASSERT_OK((*w)->Close());
    EXPECT_TRUE(sameBytes(out.str(), first)) << threads;
  }
}

TEST(CompressionZstd, TheLibraryHasWorkerThreads) {
  // A zstd built without thread support (Debian's static archive is one)
  // refuses workers: every stream would then compress on one thread, and
  // with other bytes than the worker mode writes.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ASSERT_NE(c, nullptr);
  // zstd returns errors inside the size_t result, so it has to be tested with ZSTD_isError and not
  // against zero.
  const size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 2);
  EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
  ZSTD_freeCCtx(c);
}

TEST(Compression, MemoryEstimatesGrowWithWorkersAndLevels) {
  EXPECT_LT(CompressorMemory(Zstd, 3, 1), CompressorMemory(Zstd, 3, 4));
  EXPECT_LT(CompressorMemory(Zstd, 3, 2), CompressorMemory(Zstd, 19, 2));
  // Both algorithms take the same branch in CompressorMemory, so the estimates must be equal and
  // not merely close.
  EXPECT_EQ(CompressorMemory(Zstd, 19, 2), CompressorMemory(ZstdChunked, 19, 2));
  EXPECT_LT(CompressorMemory(Gzip, std::nullopt, 1), CompressorMemory(Gzip, std::nullopt, 8));
  // The thread count does not enter the Xz estimate; only a lower bound of 10 MiB is checked.
  EXPECT_GT(CompressorMemory(Xz, std::nullopt, 1), uint64_t{10} << 20);
  // Bzip2 has no branch of its own and ends at the final return of 0.
  EXPECT_EQ(CompressorMemory(Bzip2, std::nullopt, 1), 0u);
  // What one worker at the best levels holds dwarfs the fast levels.
  EXPECT_GT(CompressorMemory(Zstd, 19, 1), uint64_t{20} << 20);
  // Together with the line above this brackets the scale: one worker needs over 20 MiB at level 19
  // but under 16 MiB at the default.
  EXPECT_LT(CompressorMemory(Zstd, std::nullopt, 1), uint64_t{16} << 20);
}

TEST(CompressionGzip, LevelsHonoured) {
  const std::string payload = semiCompressible(1 << 20, 14);
  std::map<int, std::string> out;
  // -1 and 0 are different requests: the default level and no compression.
  for (int level : {-1, 0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    out[level] = gzipped(payload, level);
    EXPECT_TRUE(sameBytes(decompressWith(GzipDecompressor, out[level]).value_or("?"), payload));
  }
  EXPECT_FALSE(out[1] == out[9]);
  EXPECT_TRUE(sameBytes(out[-1], out[6]));  // zlib's default is level 6
  // Holds for this compressible payload; random data would not show a reliable difference between
  // levels.
  EXPECT_LT(out[9].size(), out[1].size());
  EXPECT_GT(out[0].size(), payload.size());  // stored blocks
  // Without a level: the library default.
  EXPECT_TRUE(sameBytes(mustCompress(Gzip, payload, std::nullopt), out[-1]));
  // The extra-flags byte of the header marks both ends of the scale.
  EXPECT_EQ(out[9][8], 2);
  // Offset 8 follows the two magic bytes, the method, the flags and the four-byte time.
  EXPECT_EQ(out[1][8], 4);

  // -2 and 10 lie just outside the accepted range of -1 to 9. 1 << 32 and INT64_MIN would both
  // become 0, a valid level, if narrowed to 32 bits before the check.
  for (int64_t bad : {int64_t{-2}, int64_t{10}, int64_t{100}, int64_t{1} << 32, INT64_MIN}) {
    io::StringWriter sink;
    // Calls the function directly because compressWith takes an int level, which could not carry
    // the 64-bit values.
    EXPECT_THAT(CompressStreamWithMetadata(sink, nullptr, bad, Gzip),
                ErrorText(internal::gofmt::Sprintf("gzip: invalid compression level: %d", bad)))
        << bad;
    EXPECT_THAT(CompressStreamWithMetadata(sink, nullptr, bad, Gzip), ErrorIs(ErrorKind::InvalidArgument));
  }
}

TEST(CompressionZstd, LevelsHonoured) {
  const std::string payload = semiCompressible(2 << 20, 15);
  const std::string fast = mustCompress(Zstd, payload, 1);
  // Level 12 falls into the best class, encoder level 11, while level 1 gives encoder level 1.
  const std::string best = mustCompress(Zstd, payload, 12);
  EXPECT_FALSE(fast == best);
  EXPECT_LT(best.size(), fast.size());
  EXPECT_TRUE(sameBytes(decompressWith(ZstdDecompressor, fast).value_or("?"), payload));
  EXPECT_TRUE(sameBytes(decompressWith(ZstdDecompressor, best).value_or("?"), payload));
  // Levels inside one class give the same encoder level.
  io::StringWriter a, b;
  // Levels 6 and 9 are the two ends of one class and both map to encoder level 7, so the outputs
  // must be identical.
  for (auto [level, sink] : {std::pair{6, &a}, std::pair{9, &b}}) {
    auto w = codecs::NewZstdWriter(*sink, {.EncoderLevel = ZstdEncoderLevel(level), .Threads = 1});
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(io::AsBytes(payload)));
    ASSERT_OK((*w)->Close());
  }
  EXPECT_TRUE(sameBytes(a.str(), b.str()));
}

TEST(CompressionGzip, MultipleMembersDecodeAsOne) {
  const std::string a = semiCompressible(200000, 16), b = randomBytes(70000, 17);
  // One member comes from the gzip program, so the join does not depend on our own member layout
  // alone.
  auto tool = testutil::Run({"gzip", "-c", "-9"}, b);
  ASSERT_EQ(tool.status, 0);
  // The empty third member yields no bytes. A decoder that took this for the end of the stream
  // would lose the final z.
  const std::string joined = gzipped(a) + tool.out + gzipped("") + gzipped("z");
  auto back = decompressWith(GzipDecompressor, joined);
  ASSERT_OK(back);
  EXPECT_TRUE(sameBytes(*back, a + b + "z"));
  // Also with the members arriving a few bytes at a time.
  auto r = GzipDecompressor(std::make_unique<trickleReader>(joined, 5));
  ASSERT_OK(r);
  EXPECT_TRUE(sameBytes(readAllWith(**r, 777).value_or("?"), a + b + "z"));
}

TEST(CompressionGzip, HeaderWithOptionalFields) {
  const std::string payload = semiCompressible(50000, 29);
  const std::string plain = gzipped(payload);
  // FHCRC | FEXTRA | FNAME | FCOMMENT, a time stamp and operating system Unix.
  std::string h("\x1f\x8b\x08\x1e\x01\x02\x03\x04\x00\x03", 10);
  // The extra field: length 6 in little-endian order, then a subfield with identifier AB, length 2
  // and content xy, so 2 + 2 + 2 = 6. The literal is split before AB because those letters would
  // otherwise extend the hex escape.
  h += std::string("\x06\x00" "AB\x02\x00xy", 8);
  // File name and comment, each ended by a zero byte: 9 + 1 + 2 + 1 = 13. The explicit length
  // keeps the zeros in the string.
  h += std::string("layer.tar\0hi\0", 13);
  // The header checksum is the low 16 bits of the CRC-32 of all header bytes before it, stored low
  // byte first.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
  h += static_cast<char>(crc & 0xff);
  h += static_cast<char>((crc >> 8) & 0xff);
  // Replaces the 10-byte header of our own output, which must have no optional fields, and keeps
  // its compressed data and trailer.
  const std::string z = h + plain.substr(10);
  EXPECT_TRUE(sameBytes(decompressWith(GzipDecompressor, z).value_or("?"), payload));
  auto t = testutil::Run({"gzip", "-t"}, z);
  EXPECT_EQ(t.status, 0) << t.err;  // the hand-made header is a valid one
}

TEST(CompressionZstd, FramesAndSkippableFrames) {
  const std::string a = semiCompressible(100000, 18), b = semiCompressible(50000, 19);
  // A skippable frame: magic 0x184D2A50..5F, a 4-byte length, the content.
  std::string skippable("\x50\x2a\x4d\x18\x05\x00\x00\x00hello", 13);
  // Places a skippable frame and an empty frame between two with content, so neither may end the
  // stream or add bytes.
  const std::string joined = mustCompress(Zstd, a) + skippable + mustCompress(Zstd, "") + mustCompress(Zstd, b);
  auto back = decompressWith(ZstdDecompressor, joined);
  ASSERT_OK(back);
  EXPECT_TRUE(sameBytes(*back, a + b));
}

TEST(CompressionZstd, LegacyFramesAreRefusedHoweverTheInputArrives) {
  // A frame of the 0.7 format (magic 0xFD2FB527) alone and after a current
  // frame. The library decodes such frames only when their magic number
  // arrives in one read; the verdict must not depend on that.
  const std::string legacy("\x27\xb5\x2f\xfd\x04\x40\x00\x00\x00", 9);
  // The third input decodes a valid frame first, so the refusal must also work at a later frame
  // boundary.
  const std::string inputs[] = {legacy, legacy + legacy, mustCompress(Zstd, "abc") + legacy};
  for (const auto& input : inputs) {
    // Steps of 1 and 2 split the four-byte magic number, 5 delivers it with one byte more, and the
    // last step gives everything at once.
    for (size_t step : {size_t{1}, size_t{2}, size_t{5}, input.size()}) {
      SCOPED_TRACE(testing::Message() << input.size() << " bytes in pieces of " << step);
      auto r = ZstdDecompressor(std::make_unique<trickleReader>(input, step));
      // Creating the decompressor succeeds, as it does not judge the content yet; the refusal
      // appears on reading.
      ASSERT_OK(r);
      auto back = readAllWith(**r, 4096);
      EXPECT_THAT(back, ErrorIs(ErrorKind::CorruptData));
      EXPECT_THAT(back, ErrorText(HasSubstr("zstd: Unknown frame descriptor")));
    }
  }
  // Current frames split anywhere still decode, skippable ones included.
  std::string skippable("\x50\x2a\x4d\x18\x01\x00\x00\x00x", 9);
  const std::string joined = mustCompress(Zstd, "abc") + skippable + mustCompress(Zstd, "def");
  for (size_t step : {size_t{1}, size_t{3}, joined.size()}) {
    auto r = ZstdDecompressor(std::make_unique<trickleReader>(joined, step));
    ASSERT_OK(r);
    // A 2-byte buffer cuts the three bytes of each frame, so decoded data has to be held over
    // between calls.
    auto back = readAllWith(**r, 2);
    ASSERT_OK(back);
    EXPECT_EQ(*back, "abcdef");
  }
}

TEST(CompressionRoundTrip, ConcatenatedXzAndBzip2) {
  const std::string a = semiCompressible(100000, 20), b = semiCompressible(30000, 21);
  // The second stream starts directly after the first without padding, and both must be decoded.
  EXPECT_TRUE(sameBytes(decompressWith(XzDecompressor, mustCompress(Xz, a) + mustCompress(Xz, b)).value_or("?"), a + b));
  auto bza = testutil::Run({"bzip2", "-c"}, a), bzb = testutil::Run({"bzip2", "-c"}, b);
  ASSERT_EQ(bza.status, 0);
  EXPECT_TRUE(sameBytes(decompressWith(Bzip2Decompressor, bza.out + bzb.out).value_or("?"), a + b));
}

// ---------------------------------------------------------------------------

TEST(CompressionTools, OurOutputPassesTheSystemTools) {
  const std::string payload = semiCompressible(3 << 20, 22) + randomBytes(300000, 23);
  struct Case {
    const Algorithm* a;
    std::string tool;
  };
  // Both zstd entries are checked with the same tool, as chunked output has to be readable by an
  // ordinary decoder.
  for (const Case& c : {Case{&Gzip, "gzip"}, Case{&Zstd, "zstd"}, Case{&ZstdChunked, "zstd"}, Case{&Xz, "xz"}}) {
    SCOPED_TRACE(std::string(c.a->Name()));
    // GTEST_SKIP returns from the test body, so a missing tool also ends the cases after it.
    if (!testutil::HaveProgram(c.tool)) GTEST_SKIP() << c.tool << " not installed";
    // Mixing a temporary with payload makes the conditional yield a new string, and binding it to
    // the reference keeps that string alive for the loop body. Xz gets only the first 500000 bytes
    // to limit the time.
    const std::string& in = c.a == &Xz ? payload.substr(0, 500000) : payload;
    for (std::optional<int> level : {std::optional<int>(), std::optional<int>(1), std::optional<int>(9)}) {
      std::string z = mustCompress(*c.a, in, level);
      // The tool's own integrity test comes first; the decompression after it shows that the
      // content is also the right one.
      auto t = testutil::Run({c.tool, "-t"}, z);
      EXPECT_EQ(t.status, 0) << t.err;
      auto d = testutil::Run({c.tool, "-d", "-c"}, z);
      EXPECT_EQ(d.status, 0) << d.err;
      EXPECT_TRUE(sameBytes(d.out, in));
    }
    // An empty input is still a valid stream for the tools.
    auto t = testutil::Run({c.tool, "-t"}, mustCompress(*c.a, ""));
    EXPECT_EQ(t.status, 0) << t.err;
  }
}

TEST(CompressionTools, WeReadTheToolsOutput) {
  testutil::TempDir dir;
  const std::string payload = semiCompressible(400000, 24);
  testutil::WriteFile(dir.path() / "named file", payload);
  struct Case {
    std::vector<std::string> argv;  // compresses the file to standard output
    types::DecompressorFunc f;
  };
  const std::string file = (dir.path() / "named file").string();
  // The options choose output unlike ours: stored file names, parallel blocks from pigz and xz,
  // zstd without a checksum and at level 19, and the smallest bzip2 block size.
  const Case cases[] = {
      {{"gzip", "-c", "-N", file}, GzipDecompressor},  // header with a file name and time
      {{"pigz", "-c", "-p", "4", "-b", "32", file}, GzipDecompressor},
      {{"zstd", "-q", "-c", "-T2", "--no-check", file}, ZstdDecompressor},
      {{"zstd", "-q", "-c", "-19", file}, ZstdDecompressor},
      {{"xz", "-c", "-T2", file}, XzDecompressor},
      {{"bzip2", "-c", "-1", file}, Bzip2Decompressor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    // Unlike the test above, a missing tool leaves out only its own case.
    if (!testutil::HaveProgram(c.argv[0])) continue;
    auto t = testutil::Run(c.argv);
    ASSERT_EQ(t.status, 0) << t.err;
    auto back = decompressWith(c.f, t.out);
    ASSERT_OK(back);
    EXPECT_TRUE(sameBytes(*back, payload));
  }
}

// ---------------------------------------------------------------------------

TEST(CompressionCorrupt, TruncatedOrDamagedInputFails) {
  const std::string payload = semiCompressible(300000, 25);
  auto bz = testutil::Run({"bzip2", "-c"}, payload);
  ASSERT_EQ(bz.status, 0);
  struct Format {
    const char* name;
    types::DecompressorFunc f;
    std::string data;
  };
  const Format formats[] = {
      {"gzip", GzipDecompressor, gzipped(payload)},
      {"zstd", ZstdDecompressor, mustCompress(Zstd, payload)},
      {"xz", XzDecompressor, mustCompress(Xz, payload)},
      {"bzip2", Bzip2Decompressor, bz.out},
  };
  for (const Format& fm : formats) {
    const std::string& z = fm.data;
    struct Damage {
      std::string what;
      std::string data;
    };
    // Covers cuts in the header, the data and the trailer, and extra bytes after a complete
    // stream. Empty input must fail too, since a decompressor called directly expects at least one
    // stream.
    std::vector<Damage> damages = {
        {"empty", ""},
        {"one byte", z.substr(0, 1)},
        {"header only", z.substr(0, 10)},
        {"half", z.substr(0, z.size() / 2)},
        {"last byte missing", z.substr(0, z.size() - 1)},
        {"last 4 bytes missing", z.substr(0, z.size() - 4)},
        {"trailing garbage", z + "garbage!"},
        {"trailing zero", z + std::string(1, '\0')},
    };
    // One position a third of the way in, one in the middle and one in the last bytes; for gzip
    // the last falls into the stored length.
    for (size_t pos : {z.size() / 3, z.size() / 2, z.size() - 3}) {
      std::string flipped = z;
      // XOR with a nonzero value is certain to change the byte, whatever it was.
      flipped[pos] = static_cast<char>(flipped[pos] ^ 0x55);
      damages.push_back({"byte flipped at " + std::to_string(pos), flipped});
    }
    if (std::string_view(fm.name) == "gzip") {
      std::string badSize = z;
      // This is the third byte of the little-endian length. For 300000 it holds 4 and becomes 5,
      // so the stream claims 365536 bytes.
      badSize[z.size() - 2] ^= 1;  // ISIZE only; the data and CRC are intact
      damages.push_back({"wrong ISIZE", badSize});
      std::string badCrc = z;
      // The gzip trailer is 8 bytes, the CRC followed by the length, so this is the first byte of
      // the CRC.
      badCrc[z.size() - 8] ^= 1;
      damages.push_back({"wrong CRC", badCrc});
    }
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(fm.name) + ": " + d.what);
      auto back = decompressWith(fm.f, d.data);
      // Decoded bytes may have been delivered before the damage was found; what counts is that the
      // reading ends in an error.
      ASSERT_FALSE(back.has_value()) << "decoded " << back->size() << " bytes without an error";
      EXPECT_THAT(back, ErrorIs(ErrorKind::CorruptData));
      // The message must name the format, so that a user can tell which decoder gave up.
      EXPECT_THAT(back.error().Text(), HasSubstr(fm.name));
    }
  }
}

TEST(CompressionCorrupt, ErrorsAreSticky) {
  // 12 bytes are the 10-byte header and only 2 bytes of compressed data.
  auto r = GzipDecompressor(std::make_unique<io::StringReader>(gzipped("abc").substr(0, 12)));
  ASSERT_OK(r);
  std::vector<std::byte> buf(100);
  // Starts at 1 so that the loop condition lets the first Read happen.
  Result<size_t> n = size_t{1};
  // Reads until an error or the end appears; the limit of 10 keeps a decoder that makes no
  // progress from hanging the test.
  for (int i = 0; i < 10 && n && *n > 0; i++) n = (*r)->Read(buf);
  EXPECT_THAT(n, ErrorIs(ErrorKind::CorruptData));
  // Another read must give the error again, not a 0 that a caller would take for a normal end.
  EXPECT_THAT((*r)->Read(buf), ErrorIs(ErrorKind::CorruptData));
}

TEST(CompressionCorrupt, SourceErrorsPassThrough) {
  const std::string payload = semiCompressible(200000, 26);
  struct Case {
    const char* name;
    types::DecompressorFunc f;
    std::string z;
  };
  const Case cases[] = {{"gzip", GzipDecompressor, gzipped(payload)},
                        {"zstd", ZstdDecompressor, mustCompress(Zstd, payload)},
                        {"xz", XzDecompressor, mustCompress(Xz, payload)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data also stops halfway, but the source's own error must win over a report of a
    // truncated stream.
    auto r = c.f(std::make_unique<failingReader>(c.z.substr(0, c.z.size() / 2)));
    ASSERT_OK(r);
    EXPECT_THAT(readAllWith(**r, 65536), ErrorText("source broke"));
  }
}

// ---------------------------------------------------------------------------

TEST(CompressionWriters, DestroyedWithoutClose) {
  const std::string payload = randomBytes(3 << 20, 27);
  for (const Algorithm* a : {&Gzip, &Zstd, &Xz}) {
    SCOPED_TRACE(std::string(a->Name()));
    io::StringWriter out;
    auto w = CompressStreamWithMetadata(out, nullptr, std::nullopt, *a);
    ASSERT_OK(w);
    // Random data does not shrink, so there is plenty of work and output under way when the writer
    // is dropped. Xz gets less because it is slow.
    ASSERT_OK((*w)->Write(io::AsBytes(std::string_view(payload).substr(0, a == &Xz ? 100000 : payload.size()))));
    w->reset();  // no Close: threads stopped, nothing leaks, nothing hangs
  }
}

TEST(CompressionWriters, CloseTwiceAndWriteAfterClose) {
  for (const Algorithm* a : {&Gzip, &Zstd, &Xz}) {
    SCOPED_TRACE(std::string(a->Name()));
    io::StringWriter out;
    auto w = CompressStreamWithMetadata(out, nullptr, std::nullopt, *a);
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(io::AsBytes("data")));
    ASSERT_OK((*w)->Close());
    // The size after the first Close is the reference: neither the second Close nor the refused
    // Write may add anything to it.
    size_t size = out.str().size();
    EXPECT_OK((*w)->Close());
    EXPECT_FALSE((*w)->Write(io::AsBytes("more")).has_value());
    EXPECT_EQ(out.str().size(), size);
    // Shows that the finished stream was left whole by the calls after Close.
    EXPECT_EQ(decompressWith(a->Decompressor(), out.str()).value_or("?"), "data");
  }
}

TEST(CompressionWriters, DestinationErrorsAreReported) {
  const std::string payload = randomBytes(2 << 20, 28);
  for (const Algorithm* a : {&Gzip, &Zstd, &Xz}) {
    // The limits make the destination fail on the first byte, almost at once, and in mid-stream.
    // The input is random, so even the 400000 bytes given to Xz produce more than 300000.
    for (size_t limit : {size_t{0}, size_t{5}, size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << a->Name() << " failing after " << limit);
      failingWriter dest(limit);
      auto w = CompressStreamWithMetadata(dest, nullptr, std::nullopt, *a);
      // Starting must succeed even with a limit of 0, so a compressor may not write to the
      // destination before the first Write or Close.
      ASSERT_OK(w);
      Result<> r = Ok();
      std::string_view in = std::string_view(payload).substr(0, a == &Xz ? 400000 : payload.size());
      // The loop stops at the first failure. Which call reports it is left open, because a
      // compressor may buffer data and notice the error only in a later Write or in Close.
      for (size_t i = 0; i < in.size() && r; i += 65536) r = (*w)->Write(io::AsBytes(in.substr(i, 65536)));
      if (r) r = (*w)->Close();
      EXPECT_THAT(r, ErrorText("destination full"));
      // Close after a failure has to repeat the error and must not report success for an
      // incomplete stream.
      EXPECT_THAT((*w)->Close(), ErrorText("destination full"));
    }
  }
}

TEST(CompressionWriters, MetadataStaysEmptyForPlainCodecs) {
  std::map<std::string, std::string> meta;
  io::StringWriter out;
  // All four streams go into the same out, which is not decoded; only the shared metadata map
  // matters here.
  for (const Algorithm* a : {&Gzip, &Zstd, &ZstdChunked, &Xz}) {
    auto w = CompressStreamWithMetadata(out, &meta, std::nullopt, *a);
    ASSERT_OK(w);
    ASSERT_OK((*w)->Close());
  }
  EXPECT_TRUE(meta.empty());
}

}  // namespace
}  // namespace imgferry::pkg::compression
