// The copy engine when things go wrong part-way: a failing layer stops its
// siblings, a cancelled or expired context stops streams that never look at
// it themselves, blobs of the wrong size are refused without reading them to
// their end, and repeated layers are copied once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "copy/copy.h"
#include "copy/copy_testing.h"
#include "internal/faketransport/fake_transport.h"
#include "pkg/compression/compression.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "tests/testutil/testutil.h"

namespace imgferry::copy {
namespace {

namespace fake = internal::faketransport;
namespace io = internal::io;
using internal::digest::Digest;
using testing::BuildImage;
using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// A bound for "stopped early": far below what the streams below would take
// to finish (hours), yet generous enough for a loaded two-core machine.
constexpr auto kPromptly = std::chrono::seconds(5);

// Hands out data one byte at a time with a pause before each, and never
// looks at any context: only the engine can stop it. Counts what it gave.
class slowReader final : public io::Reader {
 public:
  slowReader(std::string data, std::shared_ptr<std::atomic<uint64_t>> given)
      : data_(std::move(data)), given_(std::move(given)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == data_.size() || buf.empty()) return size_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    buf[0] = static_cast<std::byte>(data_[pos_++]);
    ++*given_;
    return size_t{1};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> given_;
};

// Endless zeros of an unknown size, counting what it gave.
class endlessReader final : public io::Reader {
 public:
  explicit endlessReader(std::shared_ptr<std::atomic<uint64_t>> given) : given_(std::move(given)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{0});
    *given_ += buf.size();
    return buf.size();
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> given_;
};

class failingReader final : public io::Reader {
 public:
  Result<size_t> Read(std::span<std::byte>) override { return Error("injected read failure", ErrorKind::IO); }
};

class CopyUnderStress : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.BlobInfoCacheDir = (tmp.path() / "cache").string();
    destSys.BlobInfoCacheDir = sys.BlobInfoCacheDir;
    auto pc = signature::NewPolicyContext(signature::NewInsecureAcceptAnythingPolicy());
    ASSERT_OK(pc);
    policy = std::move(*pc);
    srcRef = *transport.ParseReference("src");
    destRef = *transport.ParseReference("dest");
  }
  void TearDown() override { EXPECT_OK(policy->Destroy()); }

  Options options() {
    Options o;
    o.SourceCtx = &sys;
    o.DestinationCtx = &destSys;
    o.ReportWriter = &report;
    return o;
  }
  Result<std::string> copyImage(const Context& ctx) {
    Options o = options();
    return Image(ctx, *policy, *destRef, *srcRef, &o);
  }
  // Serves the blob d through make instead of from the store.
  void serve(const Digest& d, std::function<types::BlobStream(const Context&)> make) {
    std::lock_guard lock(store->mu);
    store->BlobStreams[d] = std::move(make);
  }

  testutil::TempDir tmp;
  types::SystemContext sys, destSys;
  io::StringWriter report;
  std::unique_ptr<signature::PolicyContext> policy;
  std::shared_ptr<fake::Store> store = std::make_shared<fake::Store>();
  fake::Transport transport{"fake", store, fake::Flavour::Private};
  std::shared_ptr<const types::ImageReference> srcRef, destRef;
};

std::vector<std::string> twoLayers() {
  return {testing::TarArchive({{"a", std::string(200000, 'a')}}), testing::TarArchive({{"b", "b"}})};
}

TEST_F(CopyUnderStress, FailingLayerCancelsItsSiblings) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  auto given = std::make_shared<std::atomic<uint64_t>>(0);
  const std::string slowBlob = built.blobs.at(built.layerDigests[0]);
  serve(built.layerDigests[0], [&](const Context&) {
    return types::BlobStream{std::make_unique<slowReader>(slowBlob, given), int64_t(slowBlob.size())};
  });
  // Fails only once the slow layer is under way, so that it has something
  // to cancel.
  serve(built.layerDigests[1], [&](const Context&) {
    while (given->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return types::BlobStream{std::make_unique<failingReader>(), -1};
  });

  const auto start = Clock::now();
  auto res = copyImage(Context::Background());
  EXPECT_LT(Clock::now() - start, kPromptly);
  // The sibling's cancellation does not hide the failure that caused it,
  // although the failing layer comes later in the image.
  EXPECT_THAT(res, ErrorText(HasSubstr("injected read failure")));
  EXPECT_THAT(res, ErrorIs(ErrorKind::IO));
  EXPECT_THAT(res, Not(ErrorIs(ErrorKind::Canceled)));
  EXPECT_LT(given->load(), slowBlob.size());
  EXPECT_EQ(store->CallsOf("Commit"), 0);
}

TEST_F(CopyUnderStress, DeadlineStopsStreamsThatIgnoreIt) {
  struct Case {
    std::string name;
    types::LayerCompression destCompression;
  } cases[] = {
      {"as is", types::KeepCompression},
      // The bytes then pass a compressor task and its pipe.
      {"compressed on the way", types::CompressLayer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers()});
    testing::PutFakeImage(*store, "src", built);
    store->DestinationProperties.DesiredLayerCompression = c.destCompression;
    destSys.CompressionFormat = &pkg::compression::Zstd;
    auto given = std::make_shared<std::atomic<uint64_t>>(0);
    const std::string blob = built.blobs.at(built.layerDigests[0]);
    serve(built.layerDigests[0], [&](const Context&) {
      return types::BlobStream{std::make_unique<slowReader>(blob, given), int64_t(blob.size())};
    });

    auto [ctx, cancel] = internal::context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    const auto start = Clock::now();
    auto res = copyImage(ctx);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_THAT(res, ErrorIs(ErrorKind::DeadlineExceeded));
    EXPECT_THAT(res, ErrorText(HasSubstr("context deadline exceeded")));
    EXPECT_GT(given->load(), 0u);
    EXPECT_LT(given->load(), blob.size());
    EXPECT_EQ(store->CallsOf("Commit"), 0);
    cancel();
  }
}

TEST_F(CopyUnderStress, BlobsOfAnotherSizeAreRefusedWithoutReadingThem) {
  auto built = BuildImage({.format = testing::Format::OCI, .layers = twoLayers(), .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);
  const Digest& d = built.layerDigests[0];
  const int64_t declared = int64_t(built.blobs.at(d).size());

  // The source says how big it is: refused at once.
  {
    std::lock_guard lock(store->mu);
    store->Images["src"].Blobs[d] += "trailing bytes";
  }
  auto known = copyImage(Context::Background());
  EXPECT_THAT(known, ErrorText(HasSubstr("reading blob " + d.String() + ": the source holds " +
                                         std::to_string(declared + 14) + " bytes, the image declares " +
                                         std::to_string(declared))));
  EXPECT_THAT(known, ErrorIs(ErrorKind::SizeMismatch));

  // It does not: read up to one byte past the declared size.
  auto given = std::make_shared<std::atomic<uint64_t>>(0);
  serve(d, [&](const Context&) { return types::BlobStream{std::make_unique<endlessReader>(given), -1}; });
  auto endless = copyImage(Context::Background());
  EXPECT_THAT(endless, ErrorText(HasSubstr("happened during read: blob " + d.String() + " is larger than the expected " +
                                           std::to_string(declared) + " bytes")));
  EXPECT_THAT(endless, ErrorText(Not(HasSubstr("Digest did not match"))));
  EXPECT_THAT(endless, ErrorIs(ErrorKind::SizeMismatch));
  EXPECT_LE(given->load(), uint64_t(declared) + io::kCopyBufferSize);
  EXPECT_EQ(store->CallsOf("Commit"), 0);
}

TEST_F(CopyUnderStress, RepeatedLayersAreCopiedOnceAndReportedEachTime) {
  const std::string a = testing::TarArchive({{"a", "a"}}), b = testing::TarArchive({{"b", "b"}});
  std::vector<std::string> layers(2000, a);
  layers.insert(layers.begin() + 1000, b);
  auto built = BuildImage({.format = testing::Format::OCI, .layers = layers, .compression = &pkg::compression::Gzip});
  testing::PutFakeImage(*store, "src", built);

  const auto start = Clock::now();
  auto written = copyImage(Context::Background());
  ASSERT_OK(written);
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_EQ(*written, built.manifest);
  // Each distinct layer once, and the config.
  EXPECT_EQ(store->CallsOf("GetBlob"), 3);
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), 3);

  std::string want = "Getting image source signatures\n";
  for (const auto& d : built.layerDigests) want += "Copying blob " + d.String() + "\n";
  want += "Copying config " + built.configDigest.String() + "\nWriting manifest to image destination\n";
  EXPECT_EQ(report.str(), want);
  testing::GuessFakeMIMETypes(*store);
  EXPECT_OK(testing::ValidateImage(*destRef));
}

}  // namespace
}  // namespace imgferry::copy
