// Signatures during a copy: kept, dropped, refused by the destination, and
// made by signers (fakes here, and the simple-signing signer with real
// GnuPG keys).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "copy/copy.h"
#include "copy/copy_testing.h"
#include "directory/directory_transport.h"
#include "internal/faketransport/fake_transport.h"
#include "internal/manifest/manifest.h"
#include "manifest/manifest.h"
#include "signature/docker.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "signature/signer.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::copy {
namespace {

namespace fs = std::filesystem;
namespace fake = internal::faketransport;
namespace im = internal::manifest;
namespace private_ = internal::private_;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::BuildImage;
using testutil::ErrorIs;
using testutil::ErrorText;

// A name without a tag stays that way, which the Identity test relies on.
std::shared_ptr<const docker::reference::Named> named(std::string_view s) {
  return docker::reference::ParseNormalizedNamed(s).value();
}

// What a fake signer saw and did; outlives the signer.
struct signerLog {
  // Both lists grow by one entry per signing call, failed calls included, so their order shows the
  // order of calls.
  std::vector<std::string> manifests;
  std::vector<std::string> references;
  int closed = 0;
};

// Returns a signature that contains its own name, so a test can tell from the stored bytes which
// signer made it and in what order. Several signers may share one log.
class fakeSigner final : public signature::SignerImplementation {
 public:
  fakeSigner(std::string name, std::shared_ptr<signerLog> log, bool fail = false)
      : name_(std::move(name)), log_(std::move(log)), fail_(fail) {}
  // The copy puts this text into its report, after "Creating signature: " or the numbered form.
  std::string ProgressMessage() const override { return "fake " + name_; }
  Result<std::shared_ptr<const internal::signature::Signature>> SignImageManifest(
      const Context&, std::string_view manifest, const docker::reference::Named& ref) override {
    log_->manifests.emplace_back(manifest);
    log_->references.push_back(ref.String());
    // Fails after recording, so the log also shows attempts that went wrong.
    if (fail_) return Error("boom " + name_);
    return internal::signature::SimpleSigningFromBlob("\xa3" + name_);
  }
  Result<> Close() override {
    log_->closed++;
    return Ok();
  }

 private:
  std::string name_;
  std::shared_ptr<signerLog> log_;
  bool fail_;
};

// Gives "?" for another kind of signature, so a comparison fails with readable output instead of
// dereferencing null.
std::string sigText(const std::shared_ptr<const internal::signature::Signature>& s) {
  auto* simple = dynamic_cast<const internal::signature::SimpleSigning*>(s.get());
  return simple ? simple->UntrustedSignature() : "?";
}

// Holds a fake store with the references "src" and "dest" and a one-layer OCI image. The image is
// built in SetUp but enters the store through putSource, so each test chooses its signatures and
// the state of the destination.
class SignCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache lives in the test's own temporary directory, so tests don't see each other's
    // entries.
    sys.BlobInfoCacheDir = (tmp.path() / "cache").string();
    // This policy accepts any image, so made-up source signatures such as "\xa3kept" don't stop a
    // copy.
    auto policy = signature::NewPolicyFromBytes(R"({"default":[{"type":"insecureAcceptAnything"}]})");
    ASSERT_OK(policy);
    auto pc = signature::NewPolicyContext(*policy);
    ASSERT_OK(pc);
    policyContext = std::move(*pc);
    srcRef = *transport.ParseReference("src");
    destRef = *transport.ParseReference("dest");
    built = BuildImage({.format = testing::Format::OCI, .layers = {testing::TarArchive({{"a", "b"}})}});
  }
  void TearDown() override { EXPECT_OK(policyContext->Destroy()); }

  // The result points into the fixture (sys and report) and must not outlive it. It has no signer
  // and no identity; tests add those.
  Options options() {
    Options o;
    o.SourceCtx = &sys;
    o.DestinationCtx = &sys;
    o.ReportWriter = &report;
    o.MaxParallelDownloads = 1;
    return o;
  }
  Result<std::string> copyImage(const Options& o) { return copyImage(*destRef, *srcRef, o); }
  Result<std::string> copyImage(const types::ImageReference& dest, const types::ImageReference& src,
                                const Options& o) {
    return Image(Context::Background(), *policyContext, dest, src, &o);
  }
  // Replaces the signatures of the image itself, stored under nullopt; an instance of a list has
  // its digest as the key.
  void putSource(private_::SignatureList sigs = {}) {
    testing::PutFakeImage(*store, "src", built);
    std::lock_guard lock(store->mu);
    store->Images["src"].Signatures[std::nullopt] = std::move(sigs);
  }
  // Locks store->mu itself, so call it without holding that lock. A missing image or instance is
  // created empty by the lookup and gives an empty list, the same as one stored without
  // signatures.
  std::vector<std::string> destSignatures(const std::optional<internal::digest::Digest>& instance = std::nullopt) {
    std::lock_guard lock(store->mu);
    std::vector<std::string> out;
    for (const auto& s : store->Images["dest"].Signatures[instance]) out.push_back(sigText(s));
    return out;
  }

  testutil::TempDir tmp;
  types::SystemContext sys;
  internal::io::StringWriter report;
  std::unique_ptr<signature::PolicyContext> policyContext;
  // Declared before transport, whose initializer uses it; members are initialized in the order of
  // declaration.
  std::shared_ptr<fake::Store> store = std::make_shared<fake::Store>();
  fake::Transport transport{"fake", store, fake::Flavour::Private};
  std::shared_ptr<const types::ImageReference> srcRef, destRef;
  testing::BuiltImage built;
};

TEST_F(SignCopyTest, KeptSignaturesThenNewOnesInSignerOrder) {
  // The escape ends before the k, which is not a hexadecimal digit. A name starting with a digit
  // or a letter from a to f would be read as part of it.
  putSource({internal::signature::SimpleSigningFromBlob("\xa3kept")});
  auto log = std::make_shared<signerLog>();
  Options o = options();
  o.Signers = {std::make_shared<signature::Signer>(std::make_unique<fakeSigner>("one", log)),
               std::make_shared<signature::Signer>(std::make_unique<fakeSigner>("two", log))};
  // Needed because the fake destination has no Docker reference to fall back on.
  o.SignIdentity = named("example.com/app:1");
  auto written = copyImage(o);
  ASSERT_OK(written);
  // Signatures from the source come first, followed by the new ones in the order of Signers.
  EXPECT_EQ(destSignatures(), (std::vector<std::string>{"\xa3kept", "\xa3one", "\xa3two"}));
  EXPECT_THAT(report.str(), HasSubstr("Writing manifest to image destination\n"
                                      "Creating signature 1: fake one\n"
                                      "Creating signature 2: fake two\n"
                                      "Storing signatures\n"));
  // Both signers got the same bytes that the copy returned as the written manifest.
  EXPECT_EQ(log->manifests, (std::vector<std::string>{*written, *written}));
  EXPECT_EQ(log->references, (std::vector<std::string>{"example.com/app:1", "example.com/app:1"}));
  EXPECT_EQ(log->closed, 0);  // the caller's signers stay open
  EXPECT_EQ(store->CallsOf("Commit"), 1);
}

TEST_F(SignCopyTest, SigningFailures) {
  putSource();
  struct Case {
    std::string name;
    // One signer is made per element, named s0, s1 and so on; true makes that one fail.
    std::vector<bool> fails;
    std::string err;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"one signer", {true}, "creating signature: boom s0", "Creating signature: fake s0\n"},
      // The error counts from 0, the progress lines from 1.
      {"second of two", {false, true}, "creating signature 1: boom s1",
       "Creating signature 1: fake s0\nCreating signature 2: fake s1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)report.Take();
    // A new log and new signers for each case, while the store is shared by all of them.
    auto log = std::make_shared<signerLog>();
    Options o = options();
    for (size_t i = 0; i < c.fails.size(); i++)
      o.Signers.push_back(
          std::make_shared<signature::Signer>(std::make_unique<fakeSigner>("s" + std::to_string(i), log, c.fails[i])));
    o.SignIdentity = named("example.com/app:1");
    EXPECT_THAT(copyImage(o), ErrorText(c.err));
    EXPECT_THAT(report.str(), HasSubstr(c.lines));
    // In the second case s0 has already signed, yet its signature is not stored either.
    EXPECT_THAT(report.str(), Not(HasSubstr("Storing signatures")));
  }
  // Counted over both cases: a signing failure ends the copy before the destination is committed.
  EXPECT_EQ(store->CallsOf("Commit"), 0);
}

// Tries three identities in turn: none, a name alone, and a name with a digest. Only the last one
// reaches the signer.
TEST_F(SignCopyTest, Identity) {
  putSource();
  auto log = std::make_shared<signerLog>();
  Options o = options();
  o.Signers = {std::make_shared<signature::Signer>(std::make_unique<fakeSigner>("one", log))};
  EXPECT_THAT(copyImage(o), ErrorText("Cannot determine canonical Docker reference for destination fake:dest"));
  o.SignIdentity = named("example.com/app");
  EXPECT_THAT(copyImage(o), ErrorText("Sign identity must be a fully specified reference example.com/app"));
  // Both refusals came before the signer was called.
  EXPECT_TRUE(log->references.empty());
  EXPECT_EQ(store->CallsOf("Commit"), 0);
  // A digest is enough to make the reference fully specified; no tag is needed.
  o.SignIdentity = named("example.com/app@" + built.manifestDigest.String());
  ASSERT_OK(copyImage(o));
  EXPECT_EQ(log->references, (std::vector<std::string>{"example.com/app@" + built.manifestDigest.String()}));
}

// Runs the same copy twice onto a destination that already has the image. Without a signer it is
// skipped; with one it has to run, or the new signature would never be stored.
TEST_F(SignCopyTest, SignersDisableTheAlreadyPresentShortcut) {
  putSource();
  // The same image as the source, so the shortcut applies.
  testing::PutFakeImage(*store, "dest", built);
  Options o = options();
  o.OptimizeDestinationImageAlreadyExists = true;
  ASSERT_OK(copyImage(o));
  EXPECT_THAT(report.str(), HasSubstr("Skipping: image already present at destination"));

  (void)report.Take();
  auto log = std::make_shared<signerLog>();
  o.Signers = {std::make_shared<signature::Signer>(std::make_unique<fakeSigner>("one", log))};
  o.SignIdentity = named("example.com/app:1");
  ASSERT_OK(copyImage(o));
  EXPECT_THAT(report.str(), Not(HasSubstr("Skipping")));
  EXPECT_EQ(destSignatures(), (std::vector<std::string>{"\xa3one"}));
}

// Goes through three copies to a destination that refuses signatures: an unsigned source, a signed
// one, and a signed one whose signatures are removed.
TEST_F(SignCopyTest, DestinationWithoutSignatures) {
  {
    std::lock_guard lock(store->mu);
    // This text comes back as the end of the error expected below.
    store->SignaturesUnsupported = "no signatures here";
  }
  // Unsigned: the destination is not even asked.
  putSource();
  ASSERT_OK(copyImage(options()));
  EXPECT_THAT(report.str(), Not(HasSubstr("Checking if image destination supports signatures")));

  // Signed: refused before any blob is read.
  putSource({internal::signature::SimpleSigningFromBlob("\xa3kept")});
  // The first copy has already read blobs, so the check compares with this count and not with
  // zero.
  const int readsBefore = store->CallsOf("GetBlob");
  auto refused = copyImage(options());
  EXPECT_THAT(refused, ErrorText("Can not copy signatures to fake:dest: no signatures here"));
  EXPECT_THAT(refused, ErrorIs(ErrorKind::Unsupported));
  EXPECT_EQ(store->CallsOf("GetBlob"), readsBefore);

  // Dropped: the copy works, may convert, and stores none.
  {
    std::lock_guard lock(store->mu);
    // Removes the result of the first copy, so the checks below see what this copy wrote.
    store->Images.erase("dest");
  }
  Options o = options();
  o.RemoveSignatures = true;
  // The source is an OCI image, so this type forces a conversion of the manifest.
  o.ForceManifestMIMEType = std::string(im::DockerV2Schema2MediaType);
  ASSERT_OK(copyImage(o));
  // Called before the lock below is taken, because destSignatures locks the same mutex.
  EXPECT_TRUE(destSignatures().empty());
  std::lock_guard lock(store->mu);
  // The store may hold no type for the manifest; it is then worked out from the bytes.
  EXPECT_EQ(store->Images["dest"].Manifest.MIMEType.empty() ? im::GuessMIMEType(store->Images["dest"].Manifest.Bytes)
                                                            : store->Images["dest"].Manifest.MIMEType,
            im::DockerV2Schema2MediaType);
}

// A list with one instance gives two signing calls, first for the instance's manifest and then for
// the list's. Each signature must be stored under its own key.
TEST_F(SignCopyTest, ListAndInstancesAreSigned) {
  testing::PutFakeList(*store, "src",
                       testing::BuildList(im::MediaTypeImageIndex,
                                          {{.format = testing::Format::OCI, .layers = {testing::TarArchive({{"a", "b"}})}}}));
  auto log = std::make_shared<signerLog>();
  Options o = options();
  o.ImageListSelection = CopyAllImages;
  o.Signers = {std::make_shared<signature::Signer>(std::make_unique<fakeSigner>("one", log))};
  o.SignIdentity = named("example.com/app:1");
  auto written = copyImage(o);
  ASSERT_OK(written);
  ASSERT_EQ(log->manifests.size(), 2u);
  EXPECT_EQ(log->manifests[1], *written);  // the list, last
  // The instance's signatures are stored under the digest of its manifest, so the digest is
  // computed from the bytes the signer saw.
  auto instance = manifest::Digest(log->manifests[0]);
  ASSERT_OK(instance);
  EXPECT_EQ(destSignatures(*instance), (std::vector<std::string>{"\xa3one"}));
  // With no instance given, this reads the signatures of the list itself.
  EXPECT_EQ(destSignatures(), (std::vector<std::string>{"\xa3one"}));
  EXPECT_THAT(report.str(), HasSubstr("Storing signatures\n"));
  EXPECT_THAT(report.str(), HasSubstr("Storing list signatures\n"));
}

// The simple-signing signer the copy creates from SignBy, with real keys.
class SignByCopyTest : public SignCopyTest {
 protected:
  void SetUp() override {
    // Runs before the possible skip, since TearDown is called for skipped tests too and uses
    // policyContext.
    SignCopyTest::SetUp();
    home = testutil::GPGHome::Shared();
    if (home == nullptr) GTEST_SKIP() << "no GnuPG home";
    // The variable stays set for as long as the fixture lives, so the signer made during the copy
    // finds the test keys.
    gnupgHome.emplace("GNUPGHOME", home->dir().c_str());
    // Just the source directory is filled; b is where the copies write.
    testing::WriteDirImage(tmp.path() / "a", built);
    a = directory::NewReference((tmp.path() / "a").string()).value();
    b = directory::NewReference((tmp.path() / "b").string()).value();
  }
  const testutil::GPGHome* home = nullptr;
  // Optional because the directory is not known until SetUp has found the home.
  std::optional<testutil::ScopedEnv> gnupgHome;
  std::shared_ptr<const types::ImageReference> a, b;
};

// Signs with a passphrase-protected key, then verifies the stored file independently of the copy.
TEST_F(SignByCopyTest, SignsWithTheKey) {
  const auto& key = home->protectedKey();
  Options o = options();
  o.SignBy = key.fingerprint;
  o.SignPassphrase = key.passphrase;
  o.SignIdentity = named("example.com/app:1");
  auto written = copyImage(*b, *a, o);
  ASSERT_OK(written);
  // With a single signer the line has no number.
  EXPECT_THAT(report.str(), HasSubstr("Creating signature: Signing image using simple signing\nStoring signatures\n"));
  const std::string sig = testutil::ReadFile(tmp.path() / "b" / "signature-1");
  // Built from the public key alone, so the verification doesn't depend on the secret key.
  auto e = signature::newEphemeralGPGSigningMechanism({key.publicKey});
  ASSERT_OK(e);
  // Checks the signature against the manifest as written, the identity and the key's fingerprint
  // together.
  auto v = signature::VerifyImageManifestSignatureUsingKeyIdentityList(sig, *written, "example.com/app:1",
                                                                       *e->mechanism, {key.fingerprint});
  ASSERT_OK(v);
  // The signed digest is that of the source image, so the copy left the manifest unchanged.
  EXPECT_EQ(v->signature.DockerManifestDigest, built.manifestDigest);
}

// The failures arise at two stages. A malformed passphrase is refused while the signer is set up,
// so its error has no "creating signature: " prefix; a wrong passphrase or an absent key shows up
// when signing.
TEST_F(SignByCopyTest, SignerFailures) {
  Options o = options();
  o.SignIdentity = named("example.com/app:1");
  o.SignBy = home->protectedKey().fingerprint;
  o.SignPassphrase = "line\nbreak";
  EXPECT_THAT(copyImage(*b, *a, o), ErrorText("invalid passphrase: must not contain a line break"));
  o.SignPassphrase = "wrong";
  auto wrong = copyImage(*b, *a, o);
  EXPECT_THAT(wrong, ErrorText(::testing::StartsWith("creating signature: ")));
  // Wrapping with %w keeps the kind of the signer's error.
  EXPECT_THAT(wrong, ErrorIs(ErrorKind::PermissionDenied));
  EXPECT_FALSE(fs::exists(tmp.path() / "b" / "signature-1"));
  o.SignBy = "0123456789ABCDEF0123456789ABCDEF01234567";
  // An empty passphrase is not passed on to the signer, so this case fails on the key alone.
  o.SignPassphrase = "";
  EXPECT_THAT(copyImage(*b, *a, o), ErrorText("creating signature: No secret key"));
}

}  // namespace
}  // namespace imgferry::copy
