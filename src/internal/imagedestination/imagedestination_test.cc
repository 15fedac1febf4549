/*
 * Tests lifting public destinations to the private interface, the opposite path where public calls
 * reach a private destination, and the building blocks for writing destinations. The fixture's two
 * fake transports share one store, which holds settings and canned reuse answers on the way in,
 * and call counts and committed images on the way out. A test therefore checks both what a call
 * returned and which call arrived underneath. Written content is looked up in the store after
 * Commit. The last two tests use neither the fixture nor the store.
 */
#include "internal/imagedestination/imagedestination.h"

#include "internal/faketransport/fake_transport.h"
#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "internal/imagedestination/wrapper.h"
#include "testutil/testutil.h"

namespace imgferry::internal::imagedestination {
namespace {

using faketransport::Flavour;
using pkg::compression::types::Algorithm;
using testutil::ErrorIs;
using testutil::ErrorText;

const Context ctx = Context::Background();

// Algorithm records for the tests; only their names matter here.
constexpr Algorithm gzipAlg("gzip", "gzip", "\x1f\x8b", nullptr, nullptr);
constexpr Algorithm zstdAlg("zstd", "zstd", "\x28\xb5\x2f\xfd", nullptr, nullptr);
constexpr Algorithm otherZstdAlg("zstd", "zstd", "", nullptr, nullptr);  // same name, other record
// Shares its second argument with zstdAlg but not its first, so the matching cases further down
// can tell a comparison of one from a comparison of the other.
constexpr Algorithm zstdChunkedAlg("zstd:chunked", "zstd", "", nullptr, nullptr);

// An extended cache that records nothing, so tests can see whether the
// adapters pass it on as it is.
class extendedCache final : public blobinfocache::BlobInfoCache2 {
 public:
  std::vector<types::BICReplacementCandidate> CandidateLocations(const types::ImageTransport&,
                                                                 const types::BICTransportScope&,
                                                                 const digest::Digest&, bool) override {
    return {};
  }
  void RecordDigestUncompressedPair(const digest::Digest&, const digest::Digest&) override {}
  void RecordKnownLocation(const types::ImageTransport&, const types::BICTransportScope&, const digest::Digest&,
                           const types::BICLocationReference&) override {}
  digest::Digest UncompressedDigest(const digest::Digest&) override { return {}; }
  void Open() override {}
  void Close() override {}
  void RecordDigestCompressorName(const digest::Digest&, std::string_view) override {}
  std::vector<blobinfocache::BICReplacementCandidate2> CandidateLocations2(const types::ImageTransport&,
                                                                           const types::BICTransportScope&,
                                                                           const digest::Digest&, bool) override {
    return {};
  }
};

// Argument for a Commit that fails before looking at its image, so a null reference and an empty
// manifest are enough.
class emptyUnparsedForWrapper final : public types::UnparsedImage {
 public:
  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  Result<types::RawManifest> Manifest(const Context&) override { return types::RawManifest{}; }
  Result<std::vector<std::string>> Signatures(const Context&) override { return std::vector<std::string>{}; }
};

// GoogleTest builds a new fixture object for each test, so the store, with its call counts and
// substitutes, starts fresh and tests do not depend on their order.
class ImageDestinationTest : public ::testing::Test {
 protected:
  // Opens a destination; for the public flavour also hands out the wrapped
  // public object, to look at what it received.
  std::unique_ptr<private_::ImageDestination> open(const faketransport::Transport& t,
                                                   faketransport::PublicDestination** inner = nullptr) {
    auto ref = t.ParseReference("img");
    EXPECT_OK(ref);
    // The static cast is unchecked; it holds because the parameter is a faketransport::Transport,
    // whose references are of this type.
    auto fref = std::static_pointer_cast<const faketransport::Reference>(*ref);
    // This branch builds a PublicDestination whatever the flavour of t, so inner should be passed
    // with publicT only. The pointer handed out does not own the object: it is valid while the
    // returned destination lives, and it has to be read before pub is moved from.
    if (inner != nullptr) {
      auto pub = std::make_unique<faketransport::PublicDestination>(fref);
      *inner = pub.get();
      return FromPublic(std::move(pub));
    }
    auto dest = (*ref)->NewImageDestination(ctx, nullptr);
    EXPECT_OK(dest);
    // The Result holds a move-only pointer, so it has to be moved out rather than copied.
    return std::move(*dest);
  }

  // Must be declared before the transports: members are initialized in declaration order, and both
  // transports take a copy of this pointer in their initializers.
  std::shared_ptr<faketransport::Store> store = std::make_shared<faketransport::Store>();
  faketransport::Transport publicT{"fake-public", store, Flavour::Public};
  faketransport::Transport privateT{"fake-private", store, Flavour::Private};
  extendedCache cache;
  // The digest of the five bytes "layer", so a test that uploads that text can expect this digest
  // and a size of 5 without writing a hash by hand.
  digest::Digest layer = digest::Digest::FromBytes("layer");
  digest::Digest other = digest::Digest::FromBytes("other compression of layer");
};

// A decorator that changes one operation and inherits the rest.
class failingCommit final : public Wrapper {
 public:
  using Wrapper::Wrapper;
  // Does not call the inner destination, which is why the test can expect a count of 0 for Commit
  // while the inherited operations are still counted.
  Result<> Commit(const Context&, types::UnparsedImage&) override { return Error("no commit", ErrorKind::IO); }
};

TEST_F(ImageDestinationTest, WrapperForwardsWhatItDoesNotOverride) {
  // The booleans are true and the compression is not KeepCompression, so a wrapper that answered
  // with plain defaults instead of asking the inner destination would fail the checks below.
  store->DestinationProperties = {.SupportedManifestMIMETypes = {"a/b"},
                                  .DesiredLayerCompression = types::CompressLayer,
                                  .AcceptsForeignLayerURLs = true,
                                  .MustMatchRuntimeOS = true,
                                  .IgnoresEmbeddedDockerReference = true,
                                  .HasThreadSafePutBlob = true};
  auto inner = open(privateT);
  // Taken before the move, because inner is null once failingCommit owns the destination.
  auto ref = inner->Reference();
  failingCommit dest(std::move(inner));
  EXPECT_EQ(dest.Reference(), ref);
  EXPECT_EQ(dest.SupportedManifestMIMETypes(), std::vector<std::string>{"a/b"});
  EXPECT_EQ(dest.DesiredLayerCompression(), types::CompressLayer);
  EXPECT_TRUE(dest.AcceptsForeignLayerURLs());
  EXPECT_TRUE(dest.MustMatchRuntimeOS());
  EXPECT_TRUE(dest.IgnoresEmbeddedDockerReference());
  EXPECT_TRUE(dest.HasThreadSafePutBlob());
  EXPECT_OK(dest.SupportsSignatures(ctx));
  EXPECT_FALSE(dest.SupportsPutBlobPartial());

  io::StringReader in("layer");
  // The BlobInfo is empty, so the digest in the result has to come from the bytes that were read.
  auto up = dest.PutBlobWithOptions(ctx, in, types::BlobInfo{}, private_::PutBlobOptions{.Cache = &cache});
  ASSERT_OK(up);
  EXPECT_EQ(up->Digest, layer);
  // This asks for the blob stored just above. CanSubstitute is left unset, so the hit has to be
  // the same blob and not a replacement.
  auto reused = dest.TryReusingBlobWithOptions(ctx, types::BlobInfo{.Digest = layer},
                                               private_::TryReusingBlobOptions{.Cache = &cache});
  ASSERT_OK(reused);
  EXPECT_TRUE(reused->has_value());
  ASSERT_OK(dest.PutManifest(ctx, "{}", std::nullopt));
  ASSERT_OK(dest.PutSignaturesWithFormat(ctx, {signature::SimpleSigningFromBlob("s")}, std::nullopt));
  // From here the public forms are called on the same wrapper. They end up in the private
  // operations of the inner destination, so they add to the same counters.
  faketransport::CountingCache publicCache;
  io::StringReader in2("other compression of layer");
  auto pub = dest.PutBlob(ctx, in2, types::BlobInfo{}, publicCache, false);
  ASSERT_OK(pub);
  EXPECT_EQ(pub->Digest, other);
  EXPECT_OK(dest.PutSignatures(ctx, {"t"}, std::nullopt));

  emptyUnparsedForWrapper unparsed;
  EXPECT_THAT(dest.Commit(ctx, unparsed), ErrorText("no commit"));
  EXPECT_OK(dest.Close());
  // One direct call plus the public PutBlob, which arrives as PutBlobWithOptions, makes 2.
  // PutSignaturesWithFormat reaches 2 in the same way, from "s" and then "t".
  EXPECT_EQ(store->CallsOf("PutBlobWithOptions"), 2);
  EXPECT_EQ(store->CallsOf("TryReusingBlobWithOptions"), 1);
  EXPECT_EQ(store->CallsOf("PutManifest"), 1);
  EXPECT_EQ(store->CallsOf("PutSignaturesWithFormat"), 2);
  EXPECT_EQ(store->CallsOf("Commit"), 0);
  // Close still gets through after the failed Commit, and exactly once.
  EXPECT_EQ(store->CallsOf("Close"), 1);
}

TEST_F(ImageDestinationTest, FromPublicKeepsPrivateDestinations) {
  auto ref = privateT.ParseReference("img");
  ASSERT_OK(ref);
  auto ptr = std::make_unique<faketransport::PrivateDestination>(
      std::static_pointer_cast<const faketransport::Reference>(*ref));
  // Saved before the move empties ptr. It is kept as the public base type so that the identity
  // check below compares two pointers of one type.
  types::ImageDestination* raw = ptr.get();
  auto lifted = FromPublic(std::move(ptr));
  // Equal addresses show that no wrapper was put around the object.
  EXPECT_EQ(static_cast<types::ImageDestination*>(lifted.get()), raw);
}

TEST_F(ImageDestinationTest, WrappedPublicDestinationForwardsProperties) {
  // Two manifest types let the comparison check their order as well. HasThreadSafePutBlob is false
  // here and true in the Wrapper test, so both answers are seen passing through an adapter.
  store->DestinationProperties = {.SupportedManifestMIMETypes = {"a/b", "c/d"},
                                  .DesiredLayerCompression = types::CompressLayer,
                                  .AcceptsForeignLayerURLs = true,
                                  .MustMatchRuntimeOS = true,
                                  .IgnoresEmbeddedDockerReference = true,
                                  .HasThreadSafePutBlob = false};
  auto dest = open(publicT);
  EXPECT_EQ(dest->SupportedManifestMIMETypes(), (std::vector<std::string>{"a/b", "c/d"}));
  EXPECT_EQ(dest->DesiredLayerCompression(), types::CompressLayer);
  EXPECT_TRUE(dest->AcceptsForeignLayerURLs());
  EXPECT_TRUE(dest->MustMatchRuntimeOS());
  EXPECT_TRUE(dest->IgnoresEmbeddedDockerReference());
  EXPECT_FALSE(dest->HasThreadSafePutBlob());
  EXPECT_OK(dest->SupportsSignatures(ctx));
  EXPECT_EQ(dest->Reference()->StringWithinTransport(), "img");
  EXPECT_FALSE(dest->SupportsPutBlobPartial());
}

TEST_F(ImageDestinationTest, WrappedPublicDestinationRefusesPutBlobPartial) {
  auto dest = open(publicT);
  // Any chunk accessor will do; it must not be used.
  auto srcRef = privateT.ParseReference("img");
  // A failed ASSERT leaves the test body at once, which protects the dereference on the next line.
  ASSERT_OK(srcRef);
  auto source = (*srcRef)->NewImageSource(ctx, nullptr);
  ASSERT_OK(source);
  auto r = dest->PutBlobPartial(ctx, **source, types::BlobInfo{.Digest = layer}, cache);
  // The name in the message is that of the destination's transport, not "fake-private", where the
  // chunk accessor comes from. The adapter picks it up from the wrapped destination's reference
  // when it is constructed.
  EXPECT_THAT(r, ErrorText("internal error: PutBlobPartial is not supported by the \"fake-public\" transport"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::Internal));
}

TEST_F(ImageDestinationTest, WrappedPutBlobWithOptions) {
  faketransport::PublicDestination* inner = nullptr;
  auto dest = open(publicT, &inner);
  io::StringReader stream("layer");
  // EmptyLayer and LayerIndex have no public counterpart. They are set here to show that the
  // upload still succeeds when they are dropped.
  auto up = dest->PutBlobWithOptions(ctx, stream, types::BlobInfo{.Digest = layer, .Size = 5},
                                     private_::PutBlobOptions{.Cache = &cache, .IsConfig = true, .EmptyLayer = true,
                                                              .LayerIndex = 3});
  ASSERT_OK(up);
  EXPECT_EQ(*up, (private_::UploadedBlob{.Digest = layer, .Size = 5}));
  // The fake counts config uploads under a name of their own, so this one count shows both that
  // PutBlob was called and that IsConfig reached it.
  EXPECT_EQ(store->CallsOf("PutBlob(config)"), 1);
  // Compares addresses: the destination has to receive the caller's cache object itself, seen
  // through its public base, and not another one around it.
  EXPECT_EQ(inner->LastPutBlobCache, static_cast<types::BlobInfoCache*>(&cache));

  // A digest mismatch reported by the destination comes back unchanged.
  io::StringReader wrong("not the layer");
  // The digest passed in belongs to "layer" while the stream holds other bytes, so the fake
  // rejects the upload. The adapter has to keep the error's kind.
  EXPECT_THAT(dest->PutBlobWithOptions(ctx, wrong, types::BlobInfo{.Digest = layer},
                                       private_::PutBlobOptions{.Cache = &cache}),
              ErrorIs(ErrorKind::DigestMismatch));
}

TEST_F(ImageDestinationTest, WrappedReuseWithRequiredCompressionDoesNotAskTheDestination) {
  faketransport::PublicDestination* inner = nullptr;
  auto dest = open(publicT, &inner);
  // With this substitute in place and CanSubstitute true, the destination would have had something
  // to offer. The empty answer therefore comes from the adapter's own check, which the count of 0
  // confirms.
  store->Substitutes[layer] = private_::ReusedBlob{.Digest = other, .Size = 7};
  auto r = dest->TryReusingBlobWithOptions(
      ctx, types::BlobInfo{.Digest = layer},
      private_::TryReusingBlobOptions{.Cache = &cache, .CanSubstitute = true, .RequiredCompression = &zstdAlg});
  ASSERT_OK(r);
  // Not reused is a successful Result holding an empty optional, so r is checked for success first
  // and for a value second.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(store->CallsOf("TryReusingBlob"), 0);
}

TEST_F(ImageDestinationTest, WrappedReuse) {
  faketransport::PublicDestination* inner = nullptr;
  auto dest = open(publicT, &inner);
  // Each of the four fields gets a value other than its default, so a field the adapter forgot to
  // copy would show up in the comparison.
  store->Substitutes[layer] = private_::ReusedBlob{
      .Digest = other, .Size = 7, .CompressionOperation = types::CompressLayer, .CompressionAlgorithm = &gzipAlg};

  auto r = dest->TryReusingBlobWithOptions(ctx, types::BlobInfo{.Digest = layer, .MediaType = "m"},
                                           private_::TryReusingBlobOptions{.Cache = &cache, .CanSubstitute = true});
  ASSERT_OK(r);
  ASSERT_TRUE(r->has_value());
  // The outer star opens the Result and the inner one the optional, hence the ASSERT on
  // has_value() before it.
  EXPECT_EQ(**r, (private_::ReusedBlob{.Digest = other,
                                       .Size = 7,
                                       .CompressionOperation = types::CompressLayer,
                                       .CompressionAlgorithm = &gzipAlg}));
  EXPECT_EQ(inner->LastTryReusingBlobCache, static_cast<types::BlobInfoCache*>(&cache));

  // Without substitution the fake has nothing to offer.
  auto none = dest->TryReusingBlobWithOptions(ctx, types::BlobInfo{.Digest = layer},
                                              private_::TryReusingBlobOptions{.Cache = &cache});
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // Both calls reached the destination, the one without a hit included. Only a required
  // compression makes the adapter answer by itself.
  EXPECT_EQ(store->CallsOf("TryReusingBlob"), 2);
}

TEST_F(ImageDestinationTest, WrappedSignaturesMustAllBeSimpleSigning) {
  auto dest = open(publicT);
  // The unsupported signature sits between two supported ones. An adapter that wrote signatures as
  // it went would already have sent "a" when it met the second entry, and the count of 0 below
  // would fail.
  private_::SignatureList mixed = {signature::SimpleSigningFromBlob("a"),
                                   signature::SigstoreFromComponents("m", "p", {}),
                                   signature::SimpleSigningFromBlob("b")};
  auto r = dest->PutSignaturesWithFormat(ctx, mixed, std::nullopt);
  EXPECT_THAT(r, ErrorText("unsupported signature format sigstore-json"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::Unsupported));
  EXPECT_EQ(store->CallsOf("PutSignatures"), 0);

  private_::SignatureList simple = {signature::SimpleSigningFromBlob("a"), signature::SimpleSigningFromBlob("b")};
  digest::Digest inst = digest::Digest::FromBytes("instance");
  ASSERT_OK(dest->PutSignaturesWithFormat(ctx, simple, inst));
  // Two signatures but one call: the list is passed on as a whole, not signature by signature.
  EXPECT_EQ(store->CallsOf("PutSignatures"), 1);
}

// A top-level image for Commit; the fake destinations do not read it.
class emptyUnparsed final : public types::UnparsedImage {
 public:
  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  Result<types::RawManifest> Manifest(const Context&) override { return types::RawManifest{}; }
  Result<std::vector<std::string>> Signatures(const Context&) override { return std::vector<std::string>{}; }
};

TEST_F(ImageDestinationTest, WrappedDestinationWritesAndCommits) {
  auto dest = open(publicT);
  io::StringReader stream("layer");
  // Writes follow the order of a real copy, blobs, then manifest, then signatures, and Commit
  // comes last because that is when the image appears in the store.
  ASSERT_OK(dest->PutBlobWithOptions(ctx, stream, types::BlobInfo{}, private_::PutBlobOptions{.Cache = &cache}));
  ASSERT_OK(dest->PutManifest(ctx, "{}", std::nullopt));
  // The hex escape ends before the s, which is not a hex digit, so the string is two bytes long.
  // The first is outside ASCII, to see that signature bytes arrive as they were given.
  ASSERT_OK(dest->PutSignaturesWithFormat(ctx, {signature::SimpleSigningFromBlob("\x88s")}, std::nullopt));
  // Nothing is visible under "img" before Commit. The same lookup with at() further down would
  // throw if Commit did not publish the image.
  EXPECT_EQ(store->Images.count("img"), 0u);
  emptyUnparsed top;
  ASSERT_OK(dest->Commit(ctx, top));
  ASSERT_OK(dest->Close());
  const auto& img = store->Images.at("img");
  EXPECT_EQ(img.Manifest.Bytes, "{}");
  EXPECT_EQ(img.Blobs.at(layer), "layer");
  // Signatures are filed by instance digest, and nullopt is the key for those written without one.
  ASSERT_EQ(img.Signatures.at(std::nullopt).size(), 1u);
  EXPECT_EQ(*signature::Blob(*img.Signatures.at(std::nullopt)[0]), "\x88s");
}

TEST_F(ImageDestinationTest, CompatPutBlob) {
  auto dest = open(privateT);
  // A borrowed pointer to the object dest owns, used to read the options it last received. The
  // cast works because privateT hands out the fake itself, with no wrapper around it.
  auto* priv = dynamic_cast<faketransport::PrivateDestination*>(dest.get());
  ASSERT_NE(priv, nullptr);

  // A public cache is lifted; an extended one is passed on as it is.
  faketransport::CountingCache publicCache;
  io::StringReader s1("layer");
  // URLs and MediaType are filled in so that the exact comparison below would notice if the
  // adapter copied the caller's BlobInfo into the result.
  auto info = dest->PutBlob(ctx, s1, types::BlobInfo{.Digest = layer, .URLs = {"u"}, .MediaType = "m"},
                            publicCache, true);
  ASSERT_OK(info);
  EXPECT_EQ(*info, (types::BlobInfo{.Digest = layer, .Size = 5}));  // nothing but Digest and Size
  ASSERT_TRUE(priv->LastPutBlobOptions.has_value());
  // A public cache arrives as some other, extended object whose address the test cannot know, so
  // non-null is as much as can be checked. The extended cache further down can be compared by
  // address.
  EXPECT_NE(priv->LastPutBlobOptions->Cache, nullptr);
  EXPECT_TRUE(priv->LastPutBlobOptions->IsConfig);
  // The public PutBlob has no parameters for these two, so the private side has to see them unset.
  EXPECT_FALSE(priv->LastPutBlobOptions->EmptyLayer);
  EXPECT_FALSE(priv->LastPutBlobOptions->LayerIndex.has_value());

  io::StringReader s2("layer");
  ASSERT_OK(dest->PutBlob(ctx, s2, types::BlobInfo{}, cache, false));
  // Each upload overwrites the recorded options, so these checks are about the second call, with
  // IsConfig now false.
  EXPECT_EQ(priv->LastPutBlobOptions->Cache, &cache);
  EXPECT_FALSE(priv->LastPutBlobOptions->IsConfig);
}

TEST_F(ImageDestinationTest, CompatTryReusingBlobMediaType) {
  auto dest = open(privateT);
  auto* priv = dynamic_cast<faketransport::PrivateDestination*>(dest.get());
  ASSERT_NE(priv, nullptr);
  digest::Digest same = digest::Digest::FromBytes("same");
  // Asking for layer yields a different blob, while the entry for same yields the very digest that
  // was asked for. The media type rule depends on that difference.
  store->Substitutes[layer] = private_::ReusedBlob{
      .Digest = other, .Size = 7, .CompressionOperation = types::CompressLayer, .CompressionAlgorithm = &zstdAlg};
  store->Substitutes[same] = private_::ReusedBlob{.Digest = same, .Size = 4};

  struct Case {
    std::string name;
    digest::Digest asked;
    bool canSubstitute;
    std::optional<types::BlobInfo> want;
  };
  // The caller's media type describes the blob it asked for. Asking for layer returns other, so
  // "m" may no longer apply and is dropped; asking for same returns same, so "m" is kept. The last
  // case repeats the first digest without substitution and gets nothing.
  const std::vector<Case> cases = {
      {"another blob: media type dropped", layer, true,
       types::BlobInfo{.Digest = other,
                       .Size = 7,
                       .CompressionOperation = types::CompressLayer,
                       .CompressionAlgorithm = &zstdAlg}},
      {"the asked blob: media type kept", same, true, types::BlobInfo{.Digest = same, .Size = 4, .MediaType = "m"}},
      {"not reused", layer, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Size 99 matches neither substitute, so the expected 7 and 4 can only come from the
    // destination's answer and not from the request.
    auto r = dest->TryReusingBlob(ctx, types::BlobInfo{.Digest = c.asked, .Size = 99, .MediaType = "m"}, cache,
                                  c.canSubstitute);
    ASSERT_OK(r);
    // Compares optionals, so the case that wants nullopt passes only when nothing was reused.
    EXPECT_EQ(*r, c.want);
    // Checked in each case, also when nothing is reused, since the destination has to be asked
    // either way. What the public call cannot express must arrive at its default.
    ASSERT_TRUE(priv->LastTryReusingBlobOptions.has_value());
    const auto& opts = *priv->LastTryReusingBlobOptions;
    EXPECT_EQ(opts.Cache, &cache);
    EXPECT_EQ(opts.CanSubstitute, c.canSubstitute);
    EXPECT_EQ(opts.RequiredCompression, nullptr);
    EXPECT_EQ(opts.OriginalCompression, nullptr);
    EXPECT_FALSE(opts.EmptyLayer);
    EXPECT_FALSE(opts.LayerIndex.has_value());
    EXPECT_EQ(opts.SrcRef, nullptr);
  }
}

TEST_F(ImageDestinationTest, CompatPutSignatures) {
  auto dest = open(privateT);
  // The length is given explicitly because building a string from the literal alone would stop at
  // the zero byte and leave just "t". It shows that signatures are handled as bytes with a length.
  ASSERT_OK(dest->PutSignatures(ctx, {"one", std::string("t\0wo", 4)}, std::nullopt));
  emptyUnparsed top;
  ASSERT_OK(dest->Commit(ctx, top));
  const auto& sigs = store->Images.at("img").Signatures.at(std::nullopt);
  ASSERT_EQ(sigs.size(), 2u);
  for (size_t i = 0; i < sigs.size(); i++) {
    auto* simple = dynamic_cast<const signature::SimpleSigning*>(sigs[i].get());
    ASSERT_NE(simple, nullptr);
    // The position decides which text is expected, so this checks that the order was kept as well
    // as the content.
    EXPECT_EQ(simple->UntrustedSignature(), i == 0 ? "one" : std::string("t\0wo", 4));
  }
}

TEST(BlobMatchesRequiredCompressionTest, Cases) {
  struct Case {
    std::string name;
    const Algorithm* required;
    const Algorithm* candidate;
    bool want;
  };
  // With no requirement an unknown candidate matches, but with gzip required it does not, so the
  // requirement has to be looked at before the candidate. Equal names in different records match,
  // so comparing addresses is not enough. For zstd:chunked even the identical record is refused,
  // so that exception has to come before the name comparison.
  const std::vector<Case> cases = {
      {"no requirement", nullptr, nullptr, true},
      {"no requirement, known candidate", nullptr, &gzipAlg, true},
      {"same algorithm", &zstdAlg, &zstdAlg, true},
      {"same name, other record", &zstdAlg, &otherZstdAlg, true},
      {"other algorithm", &zstdAlg, &gzipAlg, false},
      {"unknown candidate", &gzipAlg, nullptr, false},
      {"zstd:chunked is never reused to satisfy a requirement", &zstdChunkedAlg, &zstdChunkedAlg, false},
      {"zstd is not zstd:chunked", &zstdChunkedAlg, &zstdAlg, false},
      {"zstd:chunked is not zstd", &zstdAlg, &zstdChunkedAlg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The remaining options, the cache included, keep their defaults; the function under test
    // needs just the requirement and the candidate.
    private_::TryReusingBlobOptions opts{.RequiredCompression = c.required};
    EXPECT_EQ(impl::BlobMatchesRequiredCompression(opts, c.candidate), c.want);
  }
}

// A destination that cannot store signatures, built from the blocks.
class unsignedDestination final : public impl::Compat,
                                  public impl::PropertyMethods,
                                  public stubs::ImplementsPutBlobPartial,
                                  public stubs::NoSignatures {
 public:
  // Naming one property leaves the others at their defaults, which the test below reads back. The
  // text given to NoSignatures is the one its errors have to carry.
  unsignedDestination()
      : impl::PropertyMethods({.SupportedManifestMIMETypes = {"x/y"}}),
        stubs::NoSignatures("Pushing signatures for this transport is not supported") {}
  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  Result<> Close() override { return Ok(); }
  // This and the operations below return empty successes without touching their arguments. They
  // are here to make the class concrete; what the test looks at is mostly inherited.
  Result<private_::UploadedBlob> PutBlobPartial(const Context&, private_::BlobChunkAccessor&, const types::BlobInfo&,
                                                blobinfocache::BlobInfoCache2&) override {
    return private_::UploadedBlob{};
  }
  Result<private_::UploadedBlob> PutBlobWithOptions(const Context&, io::Reader&, const types::BlobInfo&,
                                                    const private_::PutBlobOptions&) override {
    return private_::UploadedBlob{};
  }
  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context&, const types::BlobInfo&, const private_::TryReusingBlobOptions&) override {
    return std::optional<private_::ReusedBlob>();
  }
  Result<> PutManifest(const Context&, std::string_view, const std::optional<digest::Digest>&) override { return Ok(); }
  Result<> Commit(const Context&, types::UnparsedImage&) override { return Ok(); }
};
// Checks at compile time that these bases and overrides together cover the whole private
// interface, so a block that stops supplying its part breaks the build here.
static_assert(!std::is_abstract_v<unsignedDestination>);

TEST(ImageDestinationBlocksTest, NoSignatures) {
  unsignedDestination dest;
  const std::string msg = "Pushing signatures for this transport is not supported";
  // SupportsSignatures lets a caller learn about the refusal before writing anything. The same
  // text comes back from both ways of writing signatures below.
  EXPECT_THAT(dest.SupportsSignatures(ctx), ErrorText(msg));
  EXPECT_THAT(dest.SupportsSignatures(ctx), ErrorIs(ErrorKind::Unsupported));
  // Copies without signatures must still work.
  EXPECT_OK(dest.PutSignaturesWithFormat(ctx, {}, std::nullopt));
  // PutSignatures is not defined in unsignedDestination. Its inherited form has to accept an empty
  // list just as the private call does.
  EXPECT_OK(dest.PutSignatures(ctx, {}, std::nullopt));
  EXPECT_THAT(dest.PutSignaturesWithFormat(ctx, {signature::SimpleSigningFromBlob("s")}, std::nullopt),
              ErrorText(msg));
  // One signature is enough to turn the success above into the error, through the public form too.
  EXPECT_THAT(dest.PutSignatures(ctx, {"s"}, std::nullopt), ErrorText(msg));
  // The answer comes from ImplementsPutBlobPartial, the opposite of what the wrapped public
  // destinations above report.
  EXPECT_TRUE(dest.SupportsPutBlobPartial());
  EXPECT_EQ(dest.SupportedManifestMIMETypes(), (std::vector<std::string>{"x/y"}));
  // This and the next check read properties the constructor did not name: layers are left as they
  // are, and parallel uploads are not announced.
  EXPECT_EQ(dest.DesiredLayerCompression(), types::KeepCompression);
  EXPECT_FALSE(dest.HasThreadSafePutBlob());
}

}  // namespace
}  // namespace imgferry::internal::imagedestination
