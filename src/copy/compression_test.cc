/*
 * Checks the layer compression code at three levels. The decision is checked as a pure function
 * against a table that pairs each kind of source with each request. The pipeline tests push real
 * bytes through detection and the compression step, read the result as a destination would, and
 * compare the bytes, the step's findings and what a fresh in-memory cache has learnt. The budget
 * and record tests call their methods directly, one of them with a thread that waits for memory.
 * runPipeline collects the findings in one struct, so that a pipeline test mostly states what it
 * expects.
 */
#include "copy/compression.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/digest/digest.h"
#include "internal/log/log.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "pkg/compression/compression.h"
#include "testutil/testutil.h"

namespace imgferry::copy {
namespace {

namespace compression = ::imgferry::pkg::compression;
using ::imgferry::internal::digest::Digest;
using ::imgferry::internal::io::Reader;
using ::imgferry::internal::io::StringReader;
using testutil::ErrorText;

// EXPECT_STREQ reads the result as a C string, so this relies on the algorithms' names being
// null-terminated.
const char* nameOf(const CompressionAlgorithm* a) { return a ? a->Name().data() : "none"; }

const char* actionName(compressionAction a) {
  switch (a) {
    case compressionAction::KeepEncrypted: return "keep-encrypted";
    case compressionAction::Compress: return "compress";
    case compressionAction::Recompress: return "recompress";
    case compressionAction::Decompress: return "decompress";
    case compressionAction::Keep: return "keep";
  }
  return "?";
}

// What detection reports for a source. A chunked zstd layer starts like any
// zstd stream, so it is detected as zstd.
struct source {
  const char* name;
  const CompressionAlgorithm* detected;
};
const source kSources[] = {
    {"none", nullptr},
    {"gzip", &compression::Gzip},
    {"zstd", &compression::Zstd},
    {"zstd:chunked", &compression::Zstd},
    {"bzip2", &compression::Bzip2},
    {"Xz", &compression::Xz},
};

struct request {
  const char* name;
  types::LayerCompression desired;
  const CompressionAlgorithm* format;
};
// The expected table repeats these eight requests, in this order, for each source, so a new or
// moved entry needs the same change in each group of rows.
const request kRequests[] = {
    {"keep", types::KeepCompression, nullptr},
    {"compress (no format)", types::CompressLayer, nullptr},
    {"compress gzip", types::CompressLayer, &compression::Gzip},
    {"compress zstd", types::CompressLayer, &compression::Zstd},
    {"compress zstd:chunked", types::CompressLayer, &compression::ZstdChunked},
    {"compress bzip2", types::CompressLayer, &compression::Bzip2},
    {"compress Xz", types::CompressLayer, &compression::Xz},
    {"decompress", types::DecompressLayer, nullptr},
};

// Both permissions are granted, so that the outcome depends on the source and the request alone.
// The media type is a plain tar even for compressed sources, which does not matter because the
// decision looks at it just for the "+encrypted" suffix.
compressionDecisionInput inputFor(const source& s, const request& r) {
  return {.canModifyBlob = true,
          .canChangeLayerCompression = true,
          .mediaType = "application/vnd.oci.image.layer.v1.tar",
          .desired = r.desired,
          .isCompressed = s.detected != nullptr,
          .detectedFormat = s.detected,
          .srcCompressorName = s.detected ? s.detected->Name() : "uncompressed",
          .compressionFormat = r.format};
}

// Six sources times eight requests give 48 rows, each spelling out the whole decision. A changed
// rule then shows up as the named pairs that fail.
TEST(CopyCompressionDecision, EverySourceAndRequest) {
  struct want {
    const char* source;
    const char* request;
    const char* action;
    types::LayerCompression operation;
    const char* uploadedAlgorithm;
    const char* srcName;
    const char* uploadedName;
  };
  const auto K = types::KeepCompression, C = types::CompressLayer, D = types::DecompressLayer;
  // clang-format off
  const std::vector<want> table = {
      {"none", "keep",                  "keep",       K, "none",         "uncompressed", "uncompressed"},
      {"none", "compress (no format)",  "compress",   C, "gzip",         "uncompressed", "gzip"},
      {"none", "compress gzip",         "compress",   C, "gzip",         "uncompressed", "gzip"},
      {"none", "compress zstd",         "compress",   C, "zstd",         "uncompressed", "zstd"},
      {"none", "compress zstd:chunked", "compress",   C, "zstd:chunked", "uncompressed", "zstd:chunked"},
      {"none", "compress bzip2",        "compress",   C, "bzip2",        "uncompressed", "bzip2"},
      {"none", "compress Xz",           "compress",   C, "Xz",           "uncompressed", "Xz"},
      {"none", "decompress",            "keep",       K, "none",         "uncompressed", "uncompressed"},

      {"gzip", "keep",                  "keep",       K, "gzip",         "gzip", "gzip"},
      {"gzip", "compress (no format)",  "keep",       K, "gzip",         "gzip", "gzip"},
      {"gzip", "compress gzip",         "keep",       K, "gzip",         "gzip", "gzip"},
      {"gzip", "compress zstd",         "recompress", K, "zstd",         "gzip", "zstd"},
      {"gzip", "compress zstd:chunked", "recompress", K, "zstd:chunked", "gzip", "zstd:chunked"},
      {"gzip", "compress bzip2",        "recompress", K, "bzip2",        "gzip", "bzip2"},
      {"gzip", "compress Xz",           "recompress", K, "Xz",           "gzip", "Xz"},
      {"gzip", "decompress",            "decompress", D, "none",         "gzip", "uncompressed"},

      {"zstd", "keep",                  "keep",       K, "zstd",         "zstd", "zstd"},
      {"zstd", "compress (no format)",  "keep",       K, "zstd",         "zstd", "zstd"},
      {"zstd", "compress gzip",         "recompress", K, "gzip",         "zstd", "gzip"},
      {"zstd", "compress zstd",         "keep",       K, "zstd",         "zstd", "zstd"},
      {"zstd", "compress zstd:chunked", "recompress", K, "zstd:chunked", "zstd", "zstd:chunked"},
      {"zstd", "compress bzip2",        "recompress", K, "bzip2",        "zstd", "bzip2"},
      {"zstd", "compress Xz",           "recompress", K, "Xz",           "zstd", "Xz"},
      {"zstd", "decompress",            "decompress", D, "none",         "zstd", "uncompressed"},

      // Detected as zstd: the same answers as plain zstd.
      {"zstd:chunked", "keep",                  "keep",       K, "zstd",         "zstd", "zstd"},
      {"zstd:chunked", "compress (no format)",  "keep",       K, "zstd",         "zstd", "zstd"},
      {"zstd:chunked", "compress gzip",         "recompress", K, "gzip",         "zstd", "gzip"},
      {"zstd:chunked", "compress zstd",         "keep",       K, "zstd",         "zstd", "zstd"},
      {"zstd:chunked", "compress zstd:chunked", "recompress", K, "zstd:chunked", "zstd", "zstd:chunked"},
      {"zstd:chunked", "compress bzip2",        "recompress", K, "bzip2",        "zstd", "bzip2"},
      {"zstd:chunked", "compress Xz",           "recompress", K, "Xz",           "zstd", "Xz"},
      {"zstd:chunked", "decompress",            "decompress", D, "none",         "zstd", "uncompressed"},

      {"bzip2", "keep",                  "keep",       K, "bzip2",        "bzip2", "bzip2"},
      {"bzip2", "compress (no format)",  "keep",       K, "bzip2",        "bzip2", "bzip2"},
      {"bzip2", "compress gzip",         "recompress", K, "gzip",         "bzip2", "gzip"},
      {"bzip2", "compress zstd",         "recompress", K, "zstd",         "bzip2", "zstd"},
      {"bzip2", "compress zstd:chunked", "recompress", K, "zstd:chunked", "bzip2", "zstd:chunked"},
      {"bzip2", "compress bzip2",        "keep",       K, "bzip2",        "bzip2", "bzip2"},
      {"bzip2", "compress Xz",           "recompress", K, "Xz",           "bzip2", "Xz"},
      {"bzip2", "decompress",            "decompress", D, "none",         "bzip2", "uncompressed"},

      {"Xz", "keep",                  "keep",       K, "Xz",           "Xz", "Xz"},
      {"Xz", "compress (no format)",  "keep",       K, "Xz",           "Xz", "Xz"},
      {"Xz", "compress gzip",         "recompress", K, "gzip",         "Xz", "gzip"},
      {"Xz", "compress zstd",         "recompress", K, "zstd",         "Xz", "zstd"},
      {"Xz", "compress zstd:chunked", "recompress", K, "zstd:chunked", "Xz", "zstd:chunked"},
      {"Xz", "compress bzip2",        "recompress", K, "bzip2",        "Xz", "bzip2"},
      {"Xz", "compress Xz",           "keep",       K, "Xz",           "Xz", "Xz"},
      {"Xz", "decompress",            "decompress", D, "none",         "Xz", "uncompressed"},
  };
  // clang-format on
  const std::map<std::string, std::string> messages = {
      {"keep", "Using original blob without modification"},
      {"compress", "Compressing blob on the fly"},
      {"recompress", "Blob will be converted"},
      {"decompress", "Blob will be decompressed"},
  };
  // Must hold before the loops, since table[i++] below is not bounds checked. It also catches a
  // source or request added without its rows.
  ASSERT_EQ(table.size(), std::size(kSources) * std::size(kRequests));
  size_t i = 0;
  for (const source& s : kSources) {
    for (const request& r : kRequests) {
      const want& w = table[i++];
      SCOPED_TRACE(std::string(s.name) + " / " + r.name);
      // A row out of place stops the test here, before its values are compared with another pair's
      // decision.
      ASSERT_EQ(std::string(w.source), s.name);
      ASSERT_EQ(std::string(w.request), r.name);
      compressionDecision d = decideLayerCompression(inputFor(s, r));
      EXPECT_STREQ(actionName(d.action), w.action);
      // The message follows from the action, so it is looked up rather than repeated in the rows.
      // at() throws for an action without an entry, such as "keep-encrypted", which the table does
      // not use.
      EXPECT_EQ(d.message, messages.at(w.action));
      EXPECT_EQ(d.operation, w.operation);
      EXPECT_STREQ(nameOf(d.uploadedAlgorithm), w.uploadedAlgorithm);
      EXPECT_EQ(d.srcCompressorName, w.srcName);
      EXPECT_EQ(d.uploadedCompressorName, w.uploadedName);
      // Recompress counts as a change although its operation is KeepCompression, so the expected
      // value is derived from the action and not from the operation.
      EXPECT_EQ(d.changesBytes(), std::string(w.action) != "keep");
    }
  }
}

// Runs each pair through three restrictions in turn. The input is built afresh for each one, so
// that a flag switched off in one case does not carry over to the next.
TEST(CopyCompressionDecision, WhenCompressionMayNotChange) {
  for (const source& s : kSources) {
    for (const request& r : kRequests) {
      SCOPED_TRACE(std::string(s.name) + " / " + r.name);
      // An encrypted layer is never touched, and its compression is unknown.
      auto in = inputFor(s, r);
      // The suffix must win over what detection and the request say: a gzip source with a request
      // for zstd would otherwise be recompressed.
      in.mediaType = "application/vnd.oci.image.layer.v1.tar+gzip+encrypted";
      auto d = decideLayerCompression(in);
      EXPECT_EQ(d.action, compressionAction::KeepEncrypted);
      EXPECT_EQ(d.message, "Using original blob without modification for encrypted blob");
      EXPECT_EQ(d.operation, types::KeepCompression);
      EXPECT_EQ(d.uploadedAlgorithm, nullptr);
      EXPECT_EQ(d.srcCompressorName, "unknown");
      EXPECT_EQ(d.uploadedCompressorName, "unknown");
      EXPECT_FALSE(d.changesBytes());

      // A blob that may not be modified (a config, or a manifest that must
      // stay) is kept, with the detected algorithm.
      in = inputFor(s, r);
      in.canModifyBlob = false;
      d = decideLayerCompression(in);
      EXPECT_EQ(d.action, compressionAction::Keep);
      EXPECT_EQ(d.uploadedAlgorithm, s.detected);
      EXPECT_EQ(d.uploadedCompressorName, in.srcCompressorName);

      // A manifest that cannot describe another compression: kept, and the
      // algorithm is not claimed either.
      in = inputFor(s, r);
      in.canChangeLayerCompression = false;
      d = decideLayerCompression(in);
      EXPECT_EQ(d.action, compressionAction::Keep);
      // The action is Keep as in the case before, yet the algorithm is null, because it is
      // reported just when canChangeLayerCompression is true. The compressor name for the cache is
      // kept either way.
      EXPECT_EQ(d.uploadedAlgorithm, nullptr);
      EXPECT_EQ(d.srcCompressorName, in.srcCompressorName);
    }
  }
}

// --- The pipeline steps over real streams -------------------------------

std::string compressWith(const CompressionAlgorithm& a, const std::string& data) {
  // Goes to the compression library directly and not through the code under test. The checks are
  // non-fatal because a fatal assertion returns without a value, which a function returning a
  // string does not allow. Close has to come before Take, or the end of the stream would be
  // missing.
  internal::io::StringWriter out;
  auto w = compression::CompressStreamWithMetadata(out, nullptr, std::nullopt, a);
  EXPECT_OK(w);
  EXPECT_OK((*w)->Write(internal::io::AsBytes(data)));
  EXPECT_OK((*w)->Close());
  return out.Take();
}

// Numbered lines that come to 428,890 bytes, less than the 1 MiB block of the compression loop.
// The result is the same on each call, so tests call it again to get the expected bytes.
std::string layerData() {
  std::string s;
  for (int i = 0; i < 20000; i++) s += "line " + std::to_string(i) + " of a layer\n";
  return s;
}

// The cache calls below take a transport, and this supplies just enough of one for them.
// ParseReference is not needed and fails if it is called.
class namedTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view) const override {
    return Error("not a real transport", ErrorKind::Unsupported);
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }
};

// One layer through detection and the compression step, read to its end as
// a destination would, then recorded in a fresh cache.
struct piped {
  // Holds the bytes a destination would have got, or else the error of the step or of the read.
  // When it is an error, writtenDigest stays empty and nothing was recorded in the cache.
  Result<std::string> written = std::string();
  bpDetectCompressionStepData detected;
  bpCompressionStepData step;
  types::BlobInfo streamInfo;
  std::shared_ptr<internal::blobinfocache::BlobInfoCache2> cache = pkg::blobinfocache::memory::New();
  Digest srcDigest, writtenDigest;

  // The compressor names the cache knows, as "src,written" ("-" for none).
  std::string knownCompressors() {
    namedTransport t;
    auto name = [&](const Digest& d) -> std::string {
      // Candidates are looked up by location, so one is recorded for the digest first. A blob
      // whose compressor was not recorded is expected to yield no candidate and thus "-". The call
      // changes the cache, so it belongs at the end of a test.
      cache->RecordKnownLocation(t, {"s"}, d, {"l"});
      auto c = cache->CandidateLocations2(t, {"s"}, d, false);
      return c.empty() ? "-" : c.front().CompressorName;
    };
    return name(srcDigest) + "," + name(writtenDigest);
  }
};

// Detects, applies the step, reads to the end and records, in that order. A failed step or read
// skips the recording, as the cache may learn just from a complete transfer.
piped runPipeline(const std::string& data, const std::string& mediaType, const compressionStepOptions& opts) {
  piped p;
  p.srcDigest = Digest::FromBytes(data);
  types::BlobInfo srcInfo{.Digest = p.srcDigest, .Size = static_cast<int64_t>(data.size()), .MediaType = mediaType};
  std::unique_ptr<Reader> stream = std::make_unique<StringReader>(data);
  auto det = blobPipelineDetectCompressionStep(stream, srcInfo);
  EXPECT_OK(det);
  p.detected = *det;
  // A copy, because the step clears the digest and size in it when the bytes change; srcInfo keeps
  // the source's digest for the recording below.
  p.streamInfo = srcInfo;
  auto step = blobPipelineCompressionStep(Context::Background(), stream, p.streamInfo, p.detected, opts);
  if (!step) {
    p.written = step.error();
    return p;
  }
  p.step = *step;
  // A failure inside the compression task comes out here, as an error of the read. The read is
  // limited to 64 MiB.
  p.written = internal::io::ReadAll(*stream, 64 << 20);
  if (p.written) {
    p.writtenDigest = Digest::FromBytes(*p.written);
    types::BlobInfo uploaded{.Digest = p.writtenDigest, .Size = static_cast<int64_t>(p.written->size())};
    EXPECT_OK(p.step.recordValidatedDigestData(*p.cache, uploaded, srcInfo, false, false));
  }
  return p;
}

compressionStepOptions modifiable(types::LayerCompression desired, const CompressionAlgorithm* format = nullptr) {
  return {.canModifyBlob = true, .canChangeLayerCompression = true, .desired = desired, .compressionFormat = format};
}

// Checks data with a real tool (gzip -t, zstd -t, ...).
void expectToolAccepts(const std::string& tool, const std::string& data) {
  // Without the program on the machine the check is skipped silently, so a pass does not prove
  // that the tool has seen the data.
  if (!testutil::HaveProgram(tool)) return;
  testutil::TempDir dir;
  auto f = dir.path() / "blob";
  testutil::WriteFile(f, data);
  auto r = testutil::Run({tool, "-t", f.string()});
  EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
}

// Detects the format from the bytes alone, independently of what the step claimed to have written,
// and returns an empty string if the read fails.
std::string decompressed(const std::string& data) {
  auto r = compression::AutoDecompress(std::make_unique<StringReader>(data));
  EXPECT_OK(r);
  auto all = internal::io::ReadAll(*r->Stream, 64 << 20);
  EXPECT_OK(all);
  return all ? *all : "";
}

// No format is given, so gzip is chosen. The step leaves digest and size open, and the digest
// computed over the written bytes is what the cache links to the source's.
TEST(CopyCompressionPipeline, UncompressedLayerIsGzippedByDefault) {
  const std::string data = layerData();
  auto p = runPipeline(data, "application/vnd.oci.image.layer.v1.tar", modifiable(types::CompressLayer));
  ASSERT_OK(p.written);
  EXPECT_EQ(p.streamInfo.Digest, Digest());
  EXPECT_EQ(p.streamInfo.Size, -1);
  EXPECT_EQ(p.step.operation, types::CompressLayer);
  EXPECT_EQ(p.step.uploadedAlgorithm, &compression::Gzip);
  expectToolAccepts("gzip", *p.written);
  // EXPECT_TRUE with == keeps several hundred kilobytes of data out of the output if the
  // comparison fails.
  EXPECT_TRUE(decompressed(*p.written) == data);
  // The cache learns the uncompressed relation and the written compressor.
  EXPECT_EQ(p.cache->UncompressedDigest(p.writtenDigest), p.srcDigest);
  EXPECT_EQ(p.knownCompressors(), "uncompressed,gzip");
}

// A conversion reports KeepCompression, since neither blob is the uncompressed form of the other.
// Both lookups must come back empty, while the two compressor names are still learnt.
TEST(CopyCompressionPipeline, GzipToZstdIsConvertedWithoutUncompressedRelation) {
  const std::string data = compressWith(compression::Gzip, layerData());
  auto p = runPipeline(data, "application/vnd.oci.image.layer.v1.tar+gzip",
                       modifiable(types::CompressLayer, &compression::Zstd));
  ASSERT_OK(p.written);
  EXPECT_EQ(p.step.operation, types::KeepCompression);
  EXPECT_EQ(p.step.uploadedAlgorithm, &compression::Zstd);
  ASSERT_TRUE(p.step.uploadedAnnotations);
  expectToolAccepts("zstd", *p.written);
  EXPECT_TRUE(decompressed(*p.written) == layerData());
  EXPECT_EQ(p.cache->UncompressedDigest(p.writtenDigest), Digest());
  EXPECT_EQ(p.cache->UncompressedDigest(p.srcDigest), Digest());
  EXPECT_EQ(p.knownCompressors(), "gzip,zstd");
}

TEST(CopyCompressionPipeline, MatchingOrUnsetFormatCopiesByteForByte) {
  const std::string gz = compressWith(compression::Gzip, layerData());
  // The cast gives both elements one type; without it the type of the list could not be deduced
  // from nullptr and a pointer.
  for (const CompressionAlgorithm* format : {static_cast<const CompressionAlgorithm*>(nullptr), &compression::Gzip}) {
    SCOPED_TRACE(nameOf(format));
    auto p = runPipeline(gz, "application/vnd.oci.image.layer.v1.tar+gzip", modifiable(types::CompressLayer, format));
    ASSERT_OK(p.written);
    EXPECT_TRUE(*p.written == gz);
    EXPECT_EQ(p.streamInfo.Digest, p.srcDigest);  // unchanged bytes keep their digest
    EXPECT_EQ(p.step.operation, types::KeepCompression);
    EXPECT_EQ(p.step.uploadedAlgorithm, &compression::Gzip);
    EXPECT_FALSE(p.step.uploadedAnnotations);
    EXPECT_EQ(p.knownCompressors(), "gzip,gzip");
  }
}

// The data is really plain gzip, so detection finds gzip and the request for zstd would convert
// it. Unchanged bytes and two "unknown" names show that the media type decided.
TEST(CopyCompressionPipeline, EncryptedLayerIsNeverTouched) {
  const std::string data = compressWith(compression::Gzip, layerData());
  auto p = runPipeline(data, "application/vnd.oci.image.layer.v1.tar+gzip+encrypted",
                       modifiable(types::CompressLayer, &compression::Zstd));
  ASSERT_OK(p.written);
  EXPECT_TRUE(*p.written == data);
  EXPECT_EQ(p.step.srcCompressorName, "unknown");
  EXPECT_EQ(p.step.uploadedCompressorName, "unknown");
  EXPECT_EQ(p.knownCompressors(), "-,-");
}

TEST(CopyCompressionPipeline, MediaTypeThatDisagreesOnlyLogs) {
  const std::string data = compressWith(compression::Zstd, layerData());
  std::string logs;
  internal::log::SetLevel(internal::log::Level::Debug);
  internal::log::SetSinkForTesting(&logs);
  auto p = runPipeline(data, "application/vnd.oci.image.layer.v1.tar+gzip", modifiable(types::DecompressLayer));
  // Sink and level are global. They are put back before the first ASSERT, which may leave the test
  // early and would otherwise let later messages go to a string that no longer exists.
  internal::log::SetSinkForTesting(nullptr);
  internal::log::SetLevel(internal::log::Level::Info);
  ASSERT_OK(p.written);
  EXPECT_TRUE(*p.written == layerData());  // decompressed as the zstd it is
  EXPECT_EQ(p.detected.srcCompressorName, "zstd");
  EXPECT_THAT(logs, ::testing::HasSubstr("blob " + p.srcDigest.String() +
                                         " with type application/vnd.oci.image.layer.v1.tar+gzip should be "
                                         "compressed with gzip, but compressor appears to be zstd"));
  EXPECT_THAT(logs, ::testing::HasSubstr("Blob will be decompressed"));
  EXPECT_EQ(p.cache->UncompressedDigest(p.srcDigest), p.writtenDigest);
  EXPECT_EQ(p.knownCompressors(), "zstd,uncompressed");
}

// Starting the bzip2 compressor fails inside the compression task, so the step itself succeeds and
// the error comes out of the read. Both ways to that compressor are tried, directly and behind a
// gzip decompressor.
TEST(CopyCompressionPipeline, Bzip2FormatFailsTheReader) {
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "recompress" : "compress");
    const std::string data = compressed ? compressWith(compression::Gzip, layerData()) : layerData();
    auto p = runPipeline(data, "application/vnd.oci.image.layer.v1.tar",
                         modifiable(types::CompressLayer, &compression::Bzip2));
    EXPECT_THAT(p.written, ErrorText("bzip2 compression not supported"));
  }
}

// The written bytes may equal the source's. Both digests are then the same, and recording the
// source as zstd would name the chunked blob too, so "-,-" is expected in that case.
TEST(CopyCompressionPipeline, ChunkedZstdIsNeverRecorded) {
  const std::string data = compressWith(compression::Zstd, layerData());
  auto p = runPipeline(data, "application/vnd.oci.image.layer.v1.tar+zstd",
                       modifiable(types::CompressLayer, &compression::ZstdChunked));
  ASSERT_OK(p.written);
  // Recompressed, because the names differ (the chunked writer may still
  // produce the same bytes as the source's plain zstd).
  EXPECT_EQ(p.streamInfo.Digest, Digest());
  EXPECT_EQ(p.step.uploadedCompressorName, "zstd:chunked");
  EXPECT_EQ(p.step.uploadedAlgorithm, &compression::ZstdChunked);
  ASSERT_TRUE(p.step.uploadedAnnotations);
  EXPECT_TRUE(decompressed(*p.written) == layerData());
  // The written blob's compressor stays unknown; the source keeps "zstd"
  // when it is another blob.
  EXPECT_EQ(p.knownCompressors(), p.writtenDigest == p.srcDigest ? "-,-" : "zstd,-");
}

// The reader is dropped after at most 16 bytes, while the task may still be compressing or blocked
// in a write. A destructor that failed to stop it would show as a hang, not as a failed
// expectation.
TEST(CopyCompressionPipeline, AbandonedCompressedStreamDoesNotHang) {
  std::unique_ptr<Reader> src = std::make_unique<StringReader>(std::string(8 << 20, 'z'));
  auto s = compressStream(Context::Background(), std::move(src), compression::Gzip, std::nullopt, nullptr);
  std::array<std::byte, 16> buf;
  ASSERT_OK(s->Read(buf));
  s.reset();  // the compression task notices and ends
}

TEST(CopyCompressionBudget, ThreadsShareTheCpus) {
  struct tc {
    unsigned cpus, streams, want;
  };
  // The wanted counts are CPUs / streams, held between 1 and 6: 15 / 6 gives 2, 15 / 1 is cut to
  // 6, 2 / 6 gives 0 and is raised to 1, and 12 / 4 gives 3.
  for (const auto& c : std::vector<tc>{{15, 6, 2}, {15, 1, compressionBudget::kMaxStreamThreads}, {2, 6, 1},
                                       {2, 1, 2}, {1, 1, 1}, {12, 4, 3}}) {
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, " << c.streams << " streams");
    compressionBudget budget(c.cpus, kCompressionMemoryBudget);
    budget.setParallelStreams(c.streams);
    auto g = budget.reserve(Context::Background(), compression::Zstd, std::nullopt);
    ASSERT_OK(g);
    EXPECT_EQ(g->threads, c.want);
  }
}

TEST(CopyCompressionBudget, MemoryBoundsTheCompressorsRunningAtOnce) {
  // Room for one best-level worker and a half.
  const uint64_t one = compression::CompressorMemory(compression::Zstd, 19, 1);
  // At 1.5 times the cost of one worker, one reservation fits and two do not. With 16 CPUs for one
  // stream the count starts at 6 and drops to 1 to fit.
  compressionBudget budget(16, one + one / 2);
  budget.setParallelStreams(1);
  auto first = budget.reserve(Context::Background(), compression::Zstd, 19);
  ASSERT_OK(first);
  EXPECT_EQ(first->threads, 1u);  // more workers would not fit

  // A second one waits until the first is done with its memory ...
  std::atomic<bool> granted = false;
  std::thread waiter([&] {
    // This grant is released when the lambda returns, which leaves the budget free again for the
    // reservation made after the join.
    auto second = budget.reserve(Context::Background(), compression::Zstd, 19);
    EXPECT_OK(second);
    granted = true;
  });
  // The pause gives the waiter time to reach the reservation. On a slow machine it may not get
  // there, but the check still holds, as first keeps its memory until the reset below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(granted);
  first->memory.reset();
  waiter.join();
  EXPECT_TRUE(granted);

  // ... or stops waiting when its copy ends.
  auto held = budget.reserve(Context::Background(), compression::Zstd, 19);
  ASSERT_OK(held);
  auto [ctx, cancel] = internal::context::WithCancel(Context::Background());
  // cancel is captured under an explicit name because it is a structured binding, which some
  // compilers do not capture through a plain [&].
  std::thread canceller([&, &cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // held still has the memory, so it is the cancellation, about 20 ms after the thread starts,
  // that ends this wait.
  EXPECT_THAT(budget.reserve(ctx, compression::Zstd, 19), testutil::ErrorIs(ErrorKind::Canceled));
  canceller.join();
  // Cheap compressors fit beside it.
  EXPECT_OK(budget.reserve(Context::Background(), compression::Gzip, std::nullopt));
}

TEST(CopyCompressionRecord, UnexpectedOperation) {
  // 7 is none of the three operations handled. The compressor names are left empty, so this object
  // adds none to the cache and the test is about the relation alone.
  bpCompressionStepData d{.operation = static_cast<types::LayerCompression>(7)};
  auto cache = pkg::blobinfocache::memory::New();
  types::BlobInfo a{.Digest = Digest::FromBytes("a")}, b{.Digest = Digest::FromBytes("b")};
  EXPECT_THAT(d.recordValidatedDigestData(*cache, a, b, false, false),
              ErrorText("Internal error: Unexpected d.operation value 7"));
  // After encryption or decryption no uncompressed relation is recorded.
  d.operation = types::CompressLayer;
  // Without encryption or decryption, CompressLayer would record b as the uncompressed form of a.
  // The empty answer for a below shows that either flag alone prevents it.
  EXPECT_OK(d.recordValidatedDigestData(*cache, a, b, true, false));
  EXPECT_OK(d.recordValidatedDigestData(*cache, a, b, false, true));
  EXPECT_EQ(cache->UncompressedDigest(a.Digest), Digest());
}

}  // namespace
}  // namespace imgferry::copy
