/*
 * Runs policies against fake images and checks both the verdict and the exact error text. A test
 * builds a Policy, wraps it in a PolicyContext, evaluates an image and then destroys the context,
 * which also proves that the evaluation left it Ready. The first tests cover the choice of
 * requirement list, logging and the context's state machine, including use from several threads.
 * The later ones share a fixture with a key file, a manifest and fake verifiers, and cover
 * signedBy and sigstoreSigned. Verifier registration and the log sink are global, so tests must
 * put them back before they end.
 */
#include "signature/policy_eval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/digest/digest.h"
#include "internal/log/log.h"
#include "signature/policy_config.h"
#include "signature/policy_testing.h"
#include "testutil/testutil.h"

namespace imgferry::signature {
namespace {

using policytest::fakeImage;
using policytest::fakeReference;
using policytest::fakeTransport;
using policytest::FakeSimpleSignature;
using testutil::ErrorIs;
using testutil::ErrorText;

// The transport is a function-local static, so references made in different tests share one object
// that outlives them. Its name must equal the "docker" key in the policies below for their
// sections to apply.
const fakeTransport& registryLike() {
  static const fakeTransport t("docker");
  return t;
}
const fakeTransport& otherTransport() {
  static const fakeTransport t("policytest-other");
  return t;
}

// A parse error is recorded with its text and turned into null, so tests that go on to dereference
// the policy assert on it first.
std::shared_ptr<const Policy> parse(const std::string& text) {
  auto p = NewPolicyFromBytes(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
  return p.value_or(nullptr);
}

// Hands the context a share of the policy, so callers may pass a temporary.
std::unique_ptr<PolicyContext> contextFor(std::shared_ptr<const Policy> policy) {
  auto pc = NewPolicyContext(std::move(policy));
  EXPECT_TRUE(pc.has_value());
  return pc ? std::move(*pc) : nullptr;
}

// A policy whose only requirement is req.
std::shared_ptr<const Policy> single(std::shared_ptr<const PolicyRequirement> req) {
  auto p = std::make_shared<Policy>();
  p->Default = {std::move(req)};
  return p;
}

TEST(PolicyEval, RequirementListChoice) {
  // The lists all have the same content, a single reject, so a verdict could not tell which one
  // was chosen. The test therefore compares the addresses of the lists inside the policy.
  auto policy = parse(R"({
    "default": [{"type": "reject"}],
    "transports": {
      "docker": {
        "r.s.t:5000/team/app:1": [{"type": "reject"}],
        "r.s.t:5000/team": [{"type": "reject"}],
        "r.s.t:5000": [{"type": "reject"}],
        "*.s.t": [{"type": "reject"}],
        "": [{"type": "reject"}]
      },
      "policytest-nodefault": {"x": [{"type": "reject"}]}
    }
  })");
  ASSERT_NE(policy, nullptr);
  auto pc = contextFor(policy);
  const auto& docker = policy->Transports.at("docker");
  static const fakeTransport noDefault("policytest-nodefault");
  struct Case {
    std::string name;
    std::shared_ptr<const types::ImageReference> ref;
    const PolicyRequirements* want;
  };
  // The cases go from the most specific scope to the least. For "r.s.t:5000/team/app:2" there is
  // no entry with that tag, so the search widens to "r.s.t:5000/team"; "q.s.t/app" fits no host
  // entry and ends at "*.s.t"; "example.com/app" is left with the section's "" entry. Only when a
  // section offers nothing at all, or there is none, does the policy-wide default apply.
  std::vector<Case> cases = {
      {"identity", fakeReference::Docker(registryLike(), "r.s.t:5000/team/app:1"), &docker.at("r.s.t:5000/team/app:1")},
      {"repository below a namespace", fakeReference::Docker(registryLike(), "r.s.t:5000/team/app:2"),
       &docker.at("r.s.t:5000/team")},
      {"deeper repository", fakeReference::Docker(registryLike(), "r.s.t:5000/team/sub/app"),
       &docker.at("r.s.t:5000/team")},
      {"other repository on the host", fakeReference::Docker(registryLike(), "r.s.t:5000/other"),
       &docker.at("r.s.t:5000")},
      {"other port: wildcard host", fakeReference::Docker(registryLike(), "q.s.t/app"), &docker.at("*.s.t")},
      {"unrelated host: the transport default", fakeReference::Docker(registryLike(), "example.com/app"),
       &docker.at("")},
      {"transport without a section", fakeReference::Docker(otherTransport(), "r.s.t:5000/team/app:1"),
       &policy->Default},
      {"section without a matching scope nor \"\"", fakeReference::Docker(noDefault, "y"), &policy->Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(&pc->requirementsForImageRef(*c.ref), c.want);
  }
  EXPECT_OK(pc->Destroy());
}

TEST(PolicyEval, ChoiceIsLoggedAtDebugLevel) {
  auto policy = parse(R"({"default": [{"type": "insecureAcceptAnything"}],
                         "transports": {"docker": {"example.com/app": [{"type": "insecureAcceptAnything"}]}}})");
  auto pc = contextFor(policy);
  // The level and the sink are process-wide, so the old level is saved here to be restored after
  // the evaluation.
  auto level = internal::log::GetLevel();
  std::string sink;
  internal::log::SetSinkForTesting(&sink);
  internal::log::SetLevel(internal::log::Level::Debug);
  fakeImage img(fakeReference::Docker(registryLike(), "example.com/app:3"));
  auto r = pc->IsRunningImageAllowed(Context::Background(), img);
  // Restoring comes before the first assertion: ASSERT_OK returns from the test on failure and
  // would leave the logger pointing at the destroyed sink string.
  internal::log::SetSinkForTesting(nullptr);
  internal::log::SetLevel(level);
  ASSERT_OK(r);
  EXPECT_THAT(sink, ::testing::HasSubstr("IsRunningImageAllowed for image docker:example.com/app:3"));
  // The image has tag 3 while the policy names only the repository, so the logged scope is the
  // shorter one. The backslashes are part of the expected output, because the message is itself
  // printed inside quotes.
  EXPECT_THAT(sink, ::testing::HasSubstr(" Using transport \\\"docker\\\" specific policy section example.com/app"));
  EXPECT_THAT(sink, ::testing::HasSubstr(" Requirement 0: allowed"));
  EXPECT_THAT(sink, ::testing::HasSubstr("Overall: allowed"));
  EXPECT_OK(pc->Destroy());
}

TEST(PolicyEval, AcceptAndReject) {
  auto ref = fakeReference::Docker(registryLike(), "busybox");
  {
    auto pc = contextFor(NewInsecureAcceptAnythingPolicy());
    fakeImage img(ref);
    auto r = pc->IsRunningImageAllowed(Context::Background(), img);
    ASSERT_OK(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(img.signatureFetches, 0);  // no signature access at all
    EXPECT_OK(pc->Destroy());
  }
  {
    auto pc = contextFor(single(NewPRReject()));
    fakeImage img(ref);
    auto r = pc->IsRunningImageAllowed(Context::Background(), img);
    // The reference was given as plain "busybox", and the message shows it with the default tag
    // "latest".
    EXPECT_THAT(r, ErrorText("Running image docker://busybox:latest is rejected by policy."));
    EXPECT_THAT(r, ErrorIs(ErrorKind::PolicyRejected));
    // A refusal leaves the context usable.
    EXPECT_THAT(pc->IsRunningImageAllowed(Context::Background(), img), ErrorIs(ErrorKind::PolicyRejected));
    EXPECT_OK(pc->Destroy());
  }
}

TEST(PolicyEval, AllRequirementsMustAllow) {
  auto p = std::make_shared<Policy>();
  // The reject sits between two accepting requirements, so the test would fail if either the first
  // or the last one alone decided the result.
  p->Default = {NewPRInsecureAcceptAnything(), NewPRReject(), NewPRInsecureAcceptAnything()};
  auto pc = contextFor(p);
  fakeImage img(fakeReference::Docker(registryLike(), "busybox:1"));
  EXPECT_THAT(pc->IsRunningImageAllowed(Context::Background(), img),
              ErrorText("Running image docker://busybox:1 is rejected by policy."));

  // With no requirements at all, "every requirement allows" would hold trivially; the evaluation
  // must refuse instead.
  auto empty = std::make_shared<Policy>();
  auto pc2 = contextFor(empty);
  auto r = pc2->IsRunningImageAllowed(Context::Background(), img);
  EXPECT_THAT(r, ErrorText("List of verification policy requirements must not be empty"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::PolicyRejected));
  EXPECT_OK(pc->Destroy());
  EXPECT_OK(pc2->Destroy());
}

TEST(PolicyEval, SignedBaseLayerAlwaysRejects) {
  auto base = NewPRSignedBaseLayer(NewPRMMatchRepository());
  // Creating the requirement succeeds; only its evaluation refuses. The assertion has to precede
  // the dereference of base below.
  ASSERT_OK(base);
  auto pc = contextFor(single(*base));
  fakeImage img(fakeReference::Docker(registryLike(), "busybox:1"));
  std::string sink;
  internal::log::SetSinkForTesting(&sink);
  auto r = pc->IsRunningImageAllowed(Context::Background(), img);
  internal::log::SetSinkForTesting(nullptr);
  // The refusal is reported twice, once as an error-level log line and once as the returned error,
  // and both are checked.
  EXPECT_THAT(sink, ::testing::HasSubstr("level=error msg=\"signedBaseLayer not implemented yet!\""));
  EXPECT_THAT(r, ErrorText("signedBaseLayer not implemented yet!"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::PolicyRejected));
  EXPECT_OK(pc->Destroy());
}

// --- State machine -----------------------------------------------------------

TEST(PolicyEval, UseAfterDestroy) {
  auto pc = contextFor(NewInsecureAcceptAnythingPolicy());
  EXPECT_OK(pc->Destroy());
  fakeImage img(fakeReference::Docker(registryLike(), "busybox"));
  auto r = pc->IsRunningImageAllowed(Context::Background(), img);
  EXPECT_THAT(r, ErrorText("Invalid PolicyContext state, expected \"Ready\", found \"Destroyed\""));
  // The state check comes before any work on the image, so a destroyed context does not fetch
  // signatures.
  EXPECT_EQ(img.signatureFetches, 0);
  // Destroying twice is an error too, not a silent no-op.
  EXPECT_THAT(pc->Destroy(), ErrorText("Invalid PolicyContext state, expected \"Ready\", found \"Destroyed\""));
}

// A requirement that calls back into its own context while it is being
// evaluated, as a second concurrent user would.
class reentrantRequirement final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return "test-reentrant"; }
  // Runs on the thread of the outer evaluation, while the context is InUse. Both results are
  // stored instead of returned, and the Ok lets the outer evaluation succeed, so the test can show
  // that the refused calls did not disturb it.
  Result<> isRunningImageAllowed(const Context& ctx, internal::private_::UnparsedImage& image) const override {
    nested = pc->IsRunningImageAllowed(ctx, image);
    destroy = pc->Destroy();
    return Ok();
  }
  // Not owned. It is set after construction because the context needs the requirement first, and
  // an owning pointer would form a cycle.
  PolicyContext* pc = nullptr;
  // Mutable because the evaluation method is const. It starts as a success, so the test's
  // expectation of an error fails if the nested call never ran.
  mutable Result<bool> nested = true;
  mutable Result<> destroy;
};

TEST(PolicyEval, SecondEvaluationWhileInUseIsRefused) {
  auto req = std::make_shared<reentrantRequirement>();
  auto pc = contextFor(single(req));
  req->pc = pc.get();
  fakeImage img(fakeReference::Docker(registryLike(), "busybox"));
  auto r = pc->IsRunningImageAllowed(Context::Background(), img);
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_THAT(req->nested, ErrorText("Invalid PolicyContext state, expected \"Ready\", found \"InUse\""));
  EXPECT_THAT(req->destroy, ErrorText("Invalid PolicyContext state, expected \"Ready\", found \"InUse\""));
  // Back to Ready afterwards.
  EXPECT_OK(pc->Destroy());
}

// A requirement that holds the evaluation open until released.
class blockingRequirement final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return "test-blocking"; }
  // Signals its entry, then sleeps until release becomes true. Both waits compare the stored
  // value, so a store made before the other side starts waiting is not lost.
  Result<> isRunningImageAllowed(const Context&, internal::private_::UnparsedImage&) const override {
    entered = true;
    entered.notify_all();
    release.wait(false);
    return Ok();
  }
  mutable std::atomic<bool> entered{false};
  mutable std::atomic<bool> release{false};
};

TEST(PolicyEval, ConcurrentEvaluationsAreRefusedNotRaced) {
  auto req = std::make_shared<blockingRequirement>();
  auto pc = contextFor(single(req));
  fakeImage img1(fakeReference::Docker(registryLike(), "busybox"));
  // Written by thread t and read only after t.join(), which is what makes the plain variable free
  // of a data race.
  Result<bool> first = false;
  std::thread t([&] { first = pc->IsRunningImageAllowed(Context::Background(), img1); });
  // Returns once the first evaluation is inside the requirement, so the context is certain to be
  // InUse before any other thread starts. Without this wait one of the others could get in first
  // and block.
  req->entered.wait(false);

  std::vector<std::thread> others;
  // The vector has its full size before the threads start and does not grow, so each thread can
  // write its own element without locking. The initial true makes a slot that was never written
  // fail the check below.
  std::vector<Result<bool>> results(4, Result<bool>(true));
  for (size_t i = 0; i < results.size(); i++) {
    // The index is captured by value because the loop variable changes while the threads run.
    others.emplace_back([&, i] {
      fakeImage img(fakeReference::Docker(registryLike(), "busybox"));
      results[i] = pc->IsRunningImageAllowed(Context::Background(), img);
    });
  }
  // All four must finish before the release below; otherwise a late one could find the context
  // Ready again and succeed.
  for (auto& o : others) o.join();
  for (const auto& r : results)
    EXPECT_THAT(r, ErrorText("Invalid PolicyContext state, expected \"Ready\", found \"InUse\""));

  // The first evaluation ends only after this store, so it has to come before t.join() or the join
  // would hang.
  req->release = true;
  req->release.notify_all();
  t.join();
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  EXPECT_OK(pc->Destroy());
}

// --- signedBy ------------------------------------------------------------------

class SignedByTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both keys go into one file, which lets tests check that a signature by the second key is
    // accepted too.
    keyFile_ = dir_.str() + "/keys.txt";
    testutil::WriteFile(keyFile_, "KEY-A\nKEY-B\n");
  }

  // A null matcher stands for the repository-digest-or-exact one, so most callers give no
  // arguments.
  std::shared_ptr<const PolicyRequirement> byKeyFile(std::string keyType = "GPGKeys",
                                                     std::shared_ptr<const PolicyReferenceMatch> m = nullptr) {
    auto pr = NewPRSignedByKeyPath(std::move(keyType), keyFile_, m ? m : NewPRMMatchRepoDigestOrExact());
    EXPECT_TRUE(pr.has_value());
    return pr.value_or(nullptr);
  }

  // Wraps each blob as a simple signing signature of the fixture's image. An empty vector gives an
  // unsigned image.
  fakeImage imageWith(std::vector<std::string> sigs) {
    internal::private_::SignatureList list;
    for (auto& s : sigs) list.push_back(internal::signature::SimpleSigningFromBlob(std::move(s)));
    return fakeImage(ref_, manifest_, std::move(list));
  }

  // Uses a new context for every evaluation. The Destroy check passes only if the context is Ready
  // again, so each rejecting case also confirms that a refusal does not leave it InUse.
  Result<bool> evaluate(std::shared_ptr<const PolicyRequirement> req, fakeImage& img) {
    auto pc = contextFor(single(std::move(req)));
    auto r = pc->IsRunningImageAllowed(Context::Background(), img);
    EXPECT_OK(pc->Destroy());
    return r;
  }

  testutil::TempDir dir_;
  std::string keyFile_;
  std::string manifest_ = R"({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json"})";
  // Computed from manifest_, which must stay declared above it, since members are initialized in
  // order of declaration.
  std::string digest_ = internal::digest::Digest::FromBytes(manifest_).String();
  std::shared_ptr<const fakeReference> ref_ = fakeReference::Docker(registryLike(), "example.com/app:1");
  // Tests pass the addresses of the two verifiers to a scopedVerifiers local, which is destroyed
  // before these members are.
  policytest::fakeSimpleSigningVerifier simple_;
  policytest::fakeSigstoreVerifier sigstore_;
};

TEST_F(SignedByTest, UnsignedImageIsRejected) {
  // With and without a verifier: no signature can never mean "allowed".
  for (bool withVerifier : {false, true}) {
    SCOPED_TRACE(withVerifier);
    policytest::scopedVerifiers v(withVerifier ? &simple_ : nullptr, withVerifier ? &sigstore_ : nullptr);
    auto img = imageWith({});
    auto r = evaluate(byKeyFile(), img);
    EXPECT_THAT(r, ErrorText("A signature was required, but no signature exists"));
    EXPECT_THAT(r, ErrorIs(ErrorKind::PolicyRejected));
  }
}

TEST_F(SignedByTest, SignaturesWithoutAVerifierAreRejected) {
  policytest::scopedVerifiers none(nullptr, nullptr);
  auto img = imageWith({FakeSimpleSignature("KEY-A", digest_, "example.com/app:1")});
  // The signature matches the key, digest and identity, so the absent verifier is the only reason
  // left for the rejection.
  auto r = evaluate(byKeyFile(), img);
  EXPECT_THAT(r, ErrorText("Simple signing signature verification is not supported in this build"));
}

TEST_F(SignedByTest, SignatureOutcomes) {
  policytest::scopedVerifiers v(&simple_, &sigstore_);
  const std::string good = FakeSimpleSignature("KEY-B", digest_, "example.com/app:1");
  const std::string otherKey = FakeSimpleSignature("KEY-X", digest_, "example.com/app:1");
  // Sixty-four zeros form a well-formed digest that parses and then fails to match. The "nonsense"
  // case below fails to parse instead, yet both must end in the same kind of message.
  const std::string otherDigest = FakeSimpleSignature("KEY-A", "sha256:" + std::string(64, '0'), "example.com/app:1");
  const std::string otherIdentity = FakeSimpleSignature("KEY-A", digest_, "example.com/app:2");
  struct Case {
    std::string name;
    std::vector<std::string> sigs;
    std::string err;  // empty: allowed
  };
  // Each bad signature differs from the good one in one respect, so its message names the rule
  // that refused it. In "two bad" the reasons follow the order of the signatures: KEY-X first,
  // then the identity with tag 2.
  std::vector<Case> cases = {
      {"accepted", {good}, ""},
      {"bad then good", {otherKey, good}, ""},
      {"key not accepted", {otherKey}, "Signature by key KEY-X is not accepted"},
      {"digest mismatch", {otherDigest}, "Signature for digest sha256:" + std::string(64, '0') + " does not match"},
      {"unparsable digest", {FakeSimpleSignature("KEY-A", "nonsense", "example.com/app:1")},
       "Signature for digest nonsense does not match"},
      {"identity not accepted", {otherIdentity}, "Signature for identity example.com/app:2 is not accepted"},
      {"two bad", {otherKey, otherIdentity},
       "None of the signatures were accepted, reasons: Signature by key KEY-X is not accepted; "
       "Signature for identity example.com/app:2 is not accepted"},
      {"malformed", {"garbage"}, "not a fake signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = imageWith(c.sigs);
    auto r = evaluate(byKeyFile(), img);
    if (c.err.empty()) {
      ASSERT_OK(r);
      EXPECT_TRUE(*r);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
    }
  }
  // The counter is static and covers all the cases above, so one keyring leaked on any success or
  // error path would show here.
  EXPECT_EQ(policytest::fakeSimpleSigningVerifier::liveKeyrings, 0);  // every keyring closed
}

TEST_F(SignedByTest, KeySources) {
  policytest::scopedVerifiers v(&simple_, &sigstore_);
  const std::string byB = FakeSimpleSignature("KEY-B", digest_, "example.com/app:1");
  {
    SCOPED_TRACE("keyPaths: all files are read");
    std::string second = dir_.str() + "/second.txt";
    testutil::WriteFile(second, "KEY-C\n");
    // KEY-C is only in the second file, so acceptance proves that reading did not stop after the
    // first.
    auto pr = NewPRSignedByKeyPaths("GPGKeys", {keyFile_, second}, NewPRMMatchRepoDigestOrExact());
    ASSERT_OK(pr);
    auto img = imageWith({FakeSimpleSignature("KEY-C", digest_, "example.com/app:1")});
    EXPECT_OK(evaluate(*pr, img));
  }
  {
    SCOPED_TRACE("keyData");
    auto pr = NewPRSignedByKeyData("GPGKeys", "KEY-B\n", NewPRMMatchRepoDigestOrExact());
    ASSERT_OK(pr);
    auto img = imageWith({byB});
    EXPECT_OK(evaluate(*pr, img));
  }
  {
    SCOPED_TRACE("no keys imported");
    auto pr = NewPRSignedByKeyData("GPGKeys", "", NewPRMMatchRepoDigestOrExact());
    ASSERT_OK(pr);
    auto img = imageWith({byB});
    EXPECT_THAT(evaluate(*pr, img), ErrorText("No public keys imported"));
  }
  {
    SCOPED_TRACE("keyPaths empty");
    // An empty list is accepted when the requirement is built and refused at evaluation, once no
    // key has been imported.
    auto pr = NewPRSignedByKeyPaths("GPGKeys", {}, NewPRMMatchRepoDigestOrExact());
    ASSERT_OK(pr);
    auto img = imageWith({byB});
    EXPECT_THAT(evaluate(*pr, img), ErrorText("No public keys imported"));
  }
  {
    SCOPED_TRACE("missing key file rejects each signature, at evaluation time");
    std::string missing = dir_.str() + "/missing.txt";
    auto pr = NewPRSignedByKeyPath("GPGKeys", missing, NewPRMMatchRepoDigestOrExact());
    ASSERT_OK(pr);
    auto img = imageWith({byB, byB});
    // The file is opened once per signature, so two signatures produce the same error twice in the
    // joined message.
    std::string readErr = "open " + missing + ": No such file or directory";
    EXPECT_THAT(evaluate(*pr, img),
                ErrorText("None of the signatures were accepted, reasons: " + readErr + "; " + readErr));
  }
  {
    SCOPED_TRACE("key file replaced between evaluations");
    auto pr = byKeyFile();
    auto img = imageWith({byB});
    EXPECT_OK(evaluate(pr, img));
    // The same requirement object is evaluated again after the file loses KEY-B. Had the keys been
    // cached by the first evaluation, the signature would still be accepted.
    testutil::WriteFile(keyFile_, "KEY-A\n");
    auto img2 = imageWith({byB});
    EXPECT_THAT(evaluate(pr, img2), ErrorText("Signature by key KEY-B is not accepted"));
  }
  EXPECT_EQ(policytest::fakeSimpleSigningVerifier::liveKeyrings, 0);
}

TEST_F(SignedByTest, UnimplementedKeyTypesRejectEveryImage) {
  policytest::scopedVerifiers v(&simple_, &sigstore_);
  // The policy loads despite the key type, which is turned down only during evaluation, before the
  // key file is read or the keyring created.
  auto policy = parse(R"({"default": [{"type": "signedBy", "keyType": "X509Certificates", "keyPath": ")" + keyFile_ +
                      R"("}]})");
  ASSERT_NE(policy, nullptr);
  auto pc = contextFor(policy);
  auto img = imageWith({FakeSimpleSignature("KEY-A", digest_, "example.com/app:1")});
  EXPECT_THAT(pc->IsRunningImageAllowed(Context::Background(), img), ErrorText("Unimplemented \"keyType\" value \"X509Certificates\""));
  EXPECT_OK(pc->Destroy());
}

TEST_F(SignedByTest, SignatureFetchErrorPassesThrough) {
  policytest::scopedVerifiers v(&simple_, &sigstore_);
  auto img = imageWith({});
  // The image has no signatures either, so the expected text also shows that a failed fetch is not
  // mistaken for an unsigned image.
  img.fetchError = Error("registry unavailable", ErrorKind::IO);
  auto r = evaluate(byKeyFile(), img);
  EXPECT_THAT(r, ErrorText("registry unavailable"));
  // The kind stays IO, which lets callers tell an unreachable registry from a policy refusal.
  EXPECT_THAT(r, ErrorIs(ErrorKind::IO));
}

// --- sigstoreSigned ------------------------------------------------------------

TEST_F(SignedByTest, SigstoreSignedOutcomes) {
  // The test writes no file at this path: building the requirement succeeds without it, and the
  // evaluation passes the requirement on to the fake verifier.
  auto pr = NewPRSigstoreSigned({PRSigstoreSignedWithKeyPath("/key.pub"),
                                 PRSigstoreSignedWithSignedIdentity(NewPRMMatchRepoDigestOrExact())});
  ASSERT_OK(pr);
  const std::string mime = "application/vnd.dev.cosign.simplesigning.v1+json";
  // Takes the payload first, whereas the factory takes the MIME type first.
  auto sigstoreSig = [&](std::string payload, std::string type) {
    return internal::signature::SigstoreFromComponents(std::move(type), std::move(payload), {});
  };
  auto simpleSig = internal::signature::SimpleSigningFromBlob("pgp");
  struct Case {
    std::string name;
    internal::private_::SignatureList sigs;
    bool withVerifier;
    std::string err;  // empty: allowed
  };
  // In "only other kinds" the simple signature adds to the first counter and the foreign MIME type
  // to the second. In "accepted" the simple signature is skipped and does not spoil the verdict.
  // Without any signature, the message is the same with and without a verifier.
  std::vector<Case> cases = {
      {"no signatures", {}, true, "A signature was required, but no signature exists"},
      {"no signatures, no verifier", {}, false, "A signature was required, but no signature exists"},
      {"only other kinds", {simpleSig, sigstoreSig("x", "application/vnd.other")}, true,
       "A signature was required, but no signature exists (1 non-sigstore signatures, 1 sigstore non-signature "
       "attachments)"},
      {"accepted", {simpleSig, sigstoreSig("accept", mime)}, true, ""},
      {"rejected", {sigstoreSig("bad", mime)}, true, "fake rejection of bad"},
      {"two rejected", {sigstoreSig("bad1", mime), sigstoreSig("bad2", mime)}, true,
       "None of the signatures were accepted, reasons: fake rejection of bad1; fake rejection of bad2"},
      {"no verifier", {sigstoreSig("accept", mime)}, false,
       "Sigstore signature verification is not supported in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional limits the registration to one pass of the loop, so a case without a verifier
    // is not affected by the case before it.
    std::optional<policytest::scopedVerifiers> v;
    if (c.withVerifier) v.emplace(&simple_, &sigstore_);
    fakeImage img(ref_, manifest_, c.sigs);
    auto r = evaluate(*pr, img);
    if (c.err.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
    }
  }
}

// An image that offers only the public operations.
class publicOnlyImage final : public types::UnparsedImage {
 public:
  explicit publicOnlyImage(std::shared_ptr<const types::ImageReference> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  Result<types::RawManifest> Manifest(const Context&) override { return types::RawManifest{"{}", ""}; }
  // Returns raw blobs with no format attached, unlike the internal interface, whose signatures are
  // typed objects.
  Result<std::vector<std::string>> Signatures(const Context&) override { return std::vector<std::string>{"pgp"}; }

 private:
  std::shared_ptr<const types::ImageReference> ref_;
};

TEST_F(SignedByTest, PublicImagesAreLifted) {
  policytest::scopedVerifiers v(&simple_, &sigstore_);
  auto pr = NewPRSigstoreSigned({PRSigstoreSignedWithKeyPath("/key.pub"),
                                 PRSigstoreSignedWithSignedIdentity(NewPRMMatchRepoDigestOrExact())});
  ASSERT_OK(pr);
  auto pc = contextFor(single(*pr));
  publicOnlyImage img(ref_);
  // The sigstore evaluation needs typed signatures, which this class does not provide, so the
  // context has to adapt the image first. The one blob then counts as a simple signature, hence "1
  // non-sigstore signatures" and no attachments.
  EXPECT_THAT(pc->IsRunningImageAllowed(Context::Background(), img),
              ErrorText("A signature was required, but no signature exists (1 non-sigstore signatures, 0 sigstore "
                        "non-signature attachments)"));
  EXPECT_OK(pc->Destroy());
}

}  // namespace
}  // namespace imgferry::signature
