/*
 * Checks the forwarding wrapper, the lifting of public sources and the source building blocks
 * against a fake transport. One store backs both a public and a private transport, so the same
 * image can be read through either kind of source, and its call counts show what reached the
 * wrapped source. The last test uses a source built from the blocks without any store.
 */
#include "internal/imagesource/imagesource.h"

#include "internal/faketransport/fake_transport.h"
#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/stubs/stubs.h"
#include "internal/imagesource/wrapper.h"
#include "testutil/testutil.h"

namespace imgferry::internal::imagesource {
namespace {

using faketransport::Flavour;
using testutil::ErrorIs;
using testutil::ErrorText;

const Context ctx = Context::Background();

// Reads at most 1 MiB. A read error becomes part of the returned text, so a failing comparison
// shows its cause.
std::string readAll(types::BlobStream& b) {
  auto data = io::ReadAll(*b.Stream, 1 << 20);
  return data ? *data : "<error: " + data.error().Text() + ">";
}

// Provides one image named "img" with a top-level manifest, one instance manifest, one blob and
// signatures in mixed formats.
class ImageSourceTest : public ::testing::Test {
 protected:
  // The digests and the store used here have default initialisers, which run before this body.
  ImageSourceTest() {
    faketransport::Image img;
    img.Manifest = {"{\"top\":1}", "application/vnd.oci.image.manifest.v1+json"};
    img.Instances[instance] = {"{\"instance\":1}", ""};
    img.Blobs[blobDigest] = "blob bytes";
    // A sigstore signature sits between two simple-signing ones, so private reads give three
    // signatures and public reads two, in order. The explicit length 7 covers the five characters
    // of "sig-2", the zero byte and 0xff; without it the string would end at the zero byte.
    img.Signatures[std::nullopt] = {signature::SimpleSigningFromBlob("sig-1"),
                                    signature::SigstoreFromComponents("m", "payload", {}),
                                    signature::SimpleSigningFromBlob(std::string("sig-2\0\xff", 7))};
    // The instance has no simple-signing signature at all, which makes its public list empty.
    img.Signatures[instance] = {signature::SigstoreFromComponents("m", "only sigstore", {{"a", "b"}})};
    store->Images["img"] = img;
  }

  // Uses EXPECT because ASSERT needs a function that returns void. A name missing from the store
  // can be opened too; the error shows up on a later read.
  std::unique_ptr<private_::ImageSource> open(const faketransport::Transport& t, std::string_view name = "img") {
    auto ref = t.ParseReference(name);
    EXPECT_OK(ref);
    auto src = (*ref)->NewImageSource(ctx, nullptr);
    EXPECT_OK(src);
    return std::move(*src);
  }

  digest::Digest instance = digest::Digest::FromBytes("{\"instance\":1}");
  digest::Digest blobDigest = digest::Digest::FromBytes("blob bytes");
  // Has to stay above the transports, whose initialisers copy this pointer.
  std::shared_ptr<faketransport::Store> store = std::make_shared<faketransport::Store>();
  faketransport::Transport publicT{"fake-public", store, Flavour::Public};
  faketransport::Transport privateT{"fake-private", store, Flavour::Private};
  faketransport::CountingCache cache;
};

// A decorator that changes one operation and inherits the rest.
class manifestRewriting final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  Result<types::RawManifest> GetManifest(const Context& c, const std::optional<digest::Digest>& d) override {
    ASSIGN_OR_RETURN(types::RawManifest m, inner().GetManifest(c, d));
    m.Bytes += " (rewritten)";
    return m;
  }
};

TEST_F(ImageSourceTest, WrapperForwardsWhatItDoesNotOverride) {
  auto inner = open(privateT);
  // Taken before the move, which leaves inner null.
  const private_::ImageSource* innerPtr = inner.get();
  manifestRewriting src(std::move(inner));
  EXPECT_EQ(src.Reference(), innerPtr->Reference());
  EXPECT_TRUE(src.HasThreadSafeGetBlob());
  EXPECT_FALSE(src.SupportsGetBlobAt());
  // The message names the transport of the wrapped source, so the refusal comes from there and not
  // from the decorator.
  EXPECT_THAT(src.GetBlobAt(ctx, types::BlobInfo{.Digest = blobDigest}, {{0, 1}}),
              ErrorText("internal error: GetBlobAt is not supported by the \"fake-private\" transport"));

  auto top = src.GetManifest(ctx, std::nullopt);
  ASSERT_OK(top);
  EXPECT_EQ(top->Bytes, "{\"top\":1} (rewritten)");
  auto blob = src.GetBlob(ctx, types::BlobInfo{.Digest = blobDigest}, cache);
  ASSERT_OK(blob);
  EXPECT_EQ(readAll(*blob), "blob bytes");
  auto sigs = src.GetSignaturesWithFormat(ctx, std::nullopt);
  ASSERT_OK(sigs);
  // The private list still holds the sigstore signature, which the public list below lacks.
  EXPECT_EQ(sigs->size(), 3u);
  auto simple = src.GetSignatures(ctx, std::nullopt);
  ASSERT_OK(simple);
  EXPECT_EQ(*simple, (std::vector<std::string>{"sig-1", std::string("sig-2\0\xff", 7)}));
  auto layers = src.LayerInfosForCopy(ctx, std::nullopt);
  ASSERT_OK(layers);
  EXPECT_FALSE(layers->has_value());
  EXPECT_OK(src.Close());
  // One call on the decorator leads to exactly one call on the store, even for the overridden
  // GetManifest.
  EXPECT_EQ(store->CallsOf("GetManifest"), 1);
  EXPECT_EQ(store->CallsOf("GetBlob"), 1);
  EXPECT_EQ(store->CallsOf("Close"), 1);
}

TEST_F(ImageSourceTest, FromPublicKeepsPrivateSources) {
  auto ref = privateT.ParseReference("img");
  ASSERT_OK(ref);
  auto ptr = std::make_unique<faketransport::PrivateSource>(
      std::static_pointer_cast<const faketransport::Reference>(*ref));
  types::ImageSource* raw = ptr.get();
  auto lifted = FromPublic(std::move(ptr));
  // Both sides are compared as types::ImageSource pointers, since the base parts of one object may
  // have different addresses.
  EXPECT_EQ(static_cast<types::ImageSource*>(lifted.get()), raw);
}

TEST_F(ImageSourceTest, WrappedPublicSourceForwardsPublicOperations) {
  auto src = open(publicT);
  EXPECT_EQ(src->Reference()->StringWithinTransport(), "img");
  // Comparing addresses shows that the reference leads back to this very transport, not to a copy.
  EXPECT_EQ(&src->Reference()->Transport(), &publicT);
  EXPECT_TRUE(src->HasThreadSafeGetBlob());

  auto top = src->GetManifest(ctx, std::nullopt);
  ASSERT_OK(top);
  EXPECT_EQ(*top, (types::RawManifest{"{\"top\":1}", "application/vnd.oci.image.manifest.v1+json"}));
  auto inst = src->GetManifest(ctx, instance);
  ASSERT_OK(inst);
  EXPECT_EQ(inst->Bytes, "{\"instance\":1}");

  auto blob = src->GetBlob(ctx, types::BlobInfo{.Digest = blobDigest}, cache);
  ASSERT_OK(blob);
  // "blob bytes" is 4 + 1 + 5 = 10 bytes long.
  EXPECT_EQ(blob->Size, 10);
  EXPECT_EQ(readAll(*blob), "blob bytes");
  // This digest belongs to the instance manifest, which is not stored among the blobs.
  EXPECT_THAT(src->GetBlob(ctx, types::BlobInfo{.Digest = instance}, cache), ErrorIs(ErrorKind::NotFound));

  auto layers = src->LayerInfosForCopy(ctx, std::nullopt);
  ASSERT_OK(layers);
  EXPECT_FALSE(layers->has_value());
  EXPECT_OK(src->Close());
  EXPECT_EQ(store->CallsOf("Close"), 1);
}

// The blob exists and the chunk lies inside it, so the error can only come from the missing
// capability.
TEST_F(ImageSourceTest, WrappedPublicSourceRefusesGetBlobAt) {
  auto src = open(publicT);
  EXPECT_FALSE(src->SupportsGetBlobAt());
  auto r = src->GetBlobAt(ctx, types::BlobInfo{.Digest = blobDigest}, {{0, 4}});
  EXPECT_THAT(r, ErrorText("internal error: GetBlobAt is not supported by the \"fake-public\" transport"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::Internal));
}

TEST_F(ImageSourceTest, WrappedPublicSourceTypesItsSignatures) {
  auto src = open(publicT);
  auto sigs = src->GetSignaturesWithFormat(ctx, std::nullopt);
  ASSERT_OK(sigs);
  // The public source hands out the simple-signing ones; order is kept and
  // the bytes are copied exactly.
  ASSERT_EQ(sigs->size(), 2u);
  std::vector<std::string> got;
  for (const auto& s : *sigs) {
    auto* simple = dynamic_cast<const signature::SimpleSigning*>(s.get());
    ASSERT_NE(simple, nullptr);
    got.push_back(simple->UntrustedSignature());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"sig-1", std::string("sig-2\0\xff", 7)}));
  // The typed list was made from a single public call.
  EXPECT_EQ(store->CallsOf("GetSignatures"), 1);

  // Errors come back as they are.
  auto missing = open(publicT, "missing");
  EXPECT_THAT(missing->GetSignaturesWithFormat(ctx, std::nullopt), ErrorText("fake image missing not found"));
}

TEST_F(ImageSourceTest, CompatLeavesOutSignaturesWithoutPublicForm) {
  auto src = open(privateT);
  auto top = src->GetSignatures(ctx, std::nullopt);
  ASSERT_OK(top);
  EXPECT_EQ(*top, (std::vector<std::string>{"sig-1", std::string("sig-2\0\xff", 7)}));
  // Only sigstore signatures: the public answer is an empty list, not an error.
  auto inst = src->GetSignatures(ctx, instance);
  ASSERT_OK(inst);
  EXPECT_TRUE(inst->empty());
  EXPECT_THAT(open(privateT, "missing")->GetSignatures(ctx, std::nullopt), ErrorIs(ErrorKind::ImageNotFound));
}

TEST_F(ImageSourceTest, BuildingBlocks) {
  auto src = open(privateT);
  // PropertyMethods, DoesNotAffectLayerInfosForCopy and NoGetBlobAt, as the
  // fake's private source uses them.
  EXPECT_TRUE(src->HasThreadSafeGetBlob());
  auto layers = src->LayerInfosForCopy(ctx, instance);
  ASSERT_OK(layers);
  EXPECT_FALSE(layers->has_value());
  // Even an empty chunk list is refused, as the arguments are not looked at.
  EXPECT_THAT(src->GetBlobAt(ctx, types::BlobInfo{.Digest = blobDigest}, {}),
              ErrorText("internal error: GetBlobAt is not supported by the \"fake-private\" transport"));
}

// A source without signatures, built from the blocks alone.
class unsignedSource final : public impl::Compat,
                             public impl::NoSignatures,
                             public impl::PropertyMethods,
                             public impl::DoesNotAffectLayerInfosForCopy,
                             public stubs::ImplementsGetBlobAt {
 public:
  // Set explicitly to false, the opposite of what the fake sources report.
  unsignedSource() : impl::PropertyMethods({.HasThreadSafeGetBlob = false}) {}
  // A null reference is acceptable only because this source is never wrapped; the adapter behind
  // FromPublic would dereference it.
  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  Result<> Close() override { return Ok(); }
  Result<types::RawManifest> GetManifest(const Context&, const std::optional<digest::Digest>&) override {
    return types::RawManifest{};
  }
  Result<types::BlobStream> GetBlob(const Context&, const types::BlobInfo&, types::BlobInfoCache&) override {
    return Error("no blobs", ErrorKind::NotFound);
  }
  Result<std::unique_ptr<private_::BlobChunkStreams>> GetBlobAt(const Context&, const types::BlobInfo&,
                                                                const std::vector<private_::ImageSourceChunk>&) override {
    return Error("no chunks", ErrorKind::NotFound);
  }
};
// Fails to compile if the blocks and the overrides above leave any operation without an
// implementation.
static_assert(!std::is_abstract_v<unsignedSource>);

TEST(ImageSourceBlocksTest, NoSignaturesAndImplementsGetBlobAt) {
  unsignedSource src;
  EXPECT_FALSE(src.HasThreadSafeGetBlob());
  EXPECT_TRUE(src.SupportsGetBlobAt());
  auto sigs = src.GetSignaturesWithFormat(ctx, std::nullopt);
  ASSERT_OK(sigs);
  EXPECT_TRUE(sigs->empty());
  // Compat calls GetSignaturesWithFormat through the shared virtual base and so reaches the empty
  // list from NoSignatures.
  auto pub = src.GetSignatures(ctx, std::nullopt);
  ASSERT_OK(pub);
  EXPECT_TRUE(pub->empty());
  // FromPublic recognises it as private already.
  auto owned = std::make_unique<unsignedSource>();
  auto* raw = owned.get();
  // The returned temporary keeps the object alive until the comparison is done.
  EXPECT_EQ(FromPublic(std::move(owned)).get(), raw);
}

}  // namespace
}  // namespace imgferry::internal::imagesource
