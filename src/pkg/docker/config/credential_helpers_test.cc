// The credential store with external helper programs: stand-in scripts for
// the failure modes, and Debian's docker-credential-pass (over pass and gpg
// with a throw-away key) for the real protocol.
#include <chrono>

#include "pkg/docker/config/config.h"
#include "pkg/docker/config/config_internal.h"
#include "pkg/docker/config/config_testing.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::docker::config {
namespace {

using configtest::authOf;
using configtest::credStoreEnv;
using testing::HasSubstr;
using testing::Not;
using testutil::ErrorIs;
using testutil::ErrorText;
using namespace std::chrono_literals;

const Context bg = Context::Background();

TEST(CredentialHelperTest, FailureModes) {
  credStoreEnv store;
  struct Case {
    std::string helper;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"imgferry-fail", "error getting credentials - err: exit status 1, out: `something broke`"},
      {"imgferry-garbage",
       "error getting credentials - credential helper imgferry-garbage did not answer with a JSON object of "
       "ServerURL, Username and Secret"},
      {"imgferry-huge",
       "error getting credentials - err: output of docker-credential-imgferry-huge exceeded maximum allowed "
       "size of "
       "1048576 bytes, out: ``"},
      {"imgferry-leak",
       "error getting credentials - err: exit status 1, out: `(output withheld: it may hold a secret)`"},
      {"imgferry-missing",
       "error getting credentials - err: exec: \"docker-credential-imgferry-missing\": executable file not "
       "found in "
       "$PATH, out: ``"},
      {"../../bin/sh", "invalid credential helper name \"../../bin/sh\": it must not contain \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    auto r = getCredsFromCredHelper(bg, c.helper, "example.com");
    EXPECT_THAT(r, ErrorText(c.wantError));
  }
  auto missing = getCredsFromCredHelper(bg, "imgferry-missing", "example.com");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isHelperProgramMissing(missing.error()));

  auto notFound = getCredsFromCredHelper(bg, "imgferry-notfound", "example.com");
  ASSERT_FALSE(notFound.has_value());
  EXPECT_TRUE(isCredentialsNotFound(notFound.error()));

  // The helper gets exactly one argument, the action, and the registry on
  // standard input.
  auto args = getCredsFromCredHelper(bg, "imgferry-args", "example.com:5000");
  ASSERT_OK(args);
  EXPECT_EQ(*args, (types::DockerAuthConfig{"get", "argc-1", ""}));

  auto token = getCredsFromCredHelper(bg, "imgferry-token", "example.com");
  ASSERT_OK(token);
  EXPECT_EQ(*token, (types::DockerAuthConfig{"", "", "tok-secret"}));

  // A helper that repeats the secret it was given does not get it into the
  // error.
  auto echoed = setCredsInCredHelper(bg, "imgferry-echo", "example.com", "user", "echoed-secret");
  EXPECT_THAT(echoed,
              ErrorText("error storing credentials - err: exit status 1, out: `(output withheld: it may hold "
                        "a secret)`"));
}

TEST(CredentialHelperTest, AHangingHelperIsBoundedByTheContext) {
  credStoreEnv store;
  auto sys = store.withHelpers({"imgferry-hang", "stowbox-auth.json"});
  testutil::WriteFile(store.primaryFile(),
                      "{\"auths\": {\"example.com\": {\"auth\": \"" + authOf("u", "p") + "\"}}}");
  auto [ctx, cancel] = internal::context::WithTimeout(bg, 300ms);
  auto start = std::chrono::steady_clock::now();
  // The hanging helper is killed at the deadline; the lookup goes on with
  // the next helper.
  auto r = GetCredentials(ctx, &sys, "example.com");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  cancel();
  ASSERT_OK(r);
  EXPECT_EQ(r->Username, "u");

  auto [ctx2, cancel2] = internal::context::WithTimeout(bg, 200ms);
  auto only = getCredsFromCredHelper(ctx2, "imgferry-hang", "example.com");
  cancel2();
  EXPECT_THAT(only, ErrorIs(ErrorKind::DeadlineExceeded));
}

TEST(CredentialHelperTest, HelperOrderAndMissingHelpers) {
  credStoreEnv store;
  testutil::WriteFile(store.primaryFile(),
                      "{\"auths\": {\"example.com\": {\"auth\": \"" + authOf("file", "f") + "\"}}}");
  {
    // A failing or missing helper is passed over; the errors of earlier
    // helpers are dropped once something is found.
    auto sys =
        store.withHelpers({"imgferry-missing", "imgferry-fail", "imgferry-notfound", "stowbox-auth.json"});
    testutil::LogCapture log;
    auto r = GetCredentials(bg, &sys, "example.com/app");
    ASSERT_OK(r);
    EXPECT_EQ(r->Username, "file");
    EXPECT_THAT(log.lines(), HasSubstr("Error looking up credentials for example.com in credential helper "
                                       "imgferry-fail: error getting credentials - err: exit status 1, out: "
                                       "`something broke`"));
    EXPECT_THAT(log.lines(),
                HasSubstr("Not logged in to example.com with credential helper imgferry-notfound"));
    EXPECT_THAT(log.lines(),
                HasSubstr("Found credentials for example.com/app in credential helper stowbox-auth.json "
                          "in file " +
                          store.primaryFile()));
  }
  {
    // The first helper with credentials wins.
    auto sys = store.withHelpers({"imgferry-token", "stowbox-auth.json"});
    auto r = GetCredentials(bg, &sys, "example.com");
    ASSERT_OK(r);
    EXPECT_EQ(r->IdentityToken, "tok-secret");
  }
  {
    // Nothing found and a helper failed: the lookup fails with all errors.
    auto sys = store.withHelpers({"imgferry-fail", "imgferry-missing"});
    auto r = GetCredentials(bg, &sys, "other.example.com");
    EXPECT_THAT(r, ErrorText("error getting credentials - err: exit status 1, out: `something broke`\n"
                             "error getting credentials - err: exec: \"docker-credential-imgferry-missing\": "
                             "executable file not found in $PATH, out: ``"));
    // Nothing found and nobody failed: no credentials, no error.
    auto quiet = store.withHelpers({"imgferry-notfound", "stowbox-auth.json"});
    auto none = GetCredentials(bg, &quiet, "other.example.com");
    ASSERT_OK(none);
    EXPECT_EQ(*none, types::DockerAuthConfig{});
  }
  {
    // The only helper is missing: lookup and store fail, and no file is
    // written.
    auto sys = store.withHelpers({"imgferry-missing"});
    std::string before = testutil::ReadFile(store.primaryFile());
    EXPECT_THAT(GetCredentials(bg, &sys, "example.com"), ErrorIs(ErrorKind::NotFound));
    EXPECT_THAT(
        SetCredentials(bg, &sys, "new.example.com", "u", "p"),
        ErrorText("error storing credentials - err: exec: \"docker-credential-imgferry-missing\": executable "
                  "file not found in $PATH, out: ``"));
    EXPECT_EQ(testutil::ReadFile(store.primaryFile()), before);
    // Removing everything skips a helper that is not installed.
    EXPECT_OK(RemoveAllAuthentication(bg, &sys));
    // Removing one key reports the helper's failure.
    EXPECT_THAT(RemoveAuthentication(bg, &sys, "example.com"),
                ErrorText(HasSubstr(
                    "removing credentials for example.com from credential helper imgferry-missing: ")));
  }
  {
    // The next helper takes what a missing one could not store.
    auto sys = store.withHelpers({"imgferry-missing", "stowbox-auth.json"});
    auto where = SetCredentials(bg, &sys, "new.example.com", "u", "p");
    ASSERT_OK(where);
    EXPECT_EQ(*where, store.primaryFile());
    // An external helper cannot hold a namespaced key.
    auto helperOnly = store.withHelpers({"imgferry-token"});
    EXPECT_THAT(SetCredentials(bg, &helperOnly, "new.example.com/ns", "u", "p"),
                ErrorText("namespaced key is not supported for credential helper imgferry-token"));
  }
  {
    // A helper name with "/" in the registries configuration is refused
    // before anything runs.
    auto sys = store.withHelpers({"../../tmp/x"});
    EXPECT_THAT(GetCredentials(bg, &sys, "example.com"),
                ErrorText("invalid credential helper name \"../../tmp/x\": it must not contain \"/\""));
  }
}

// docker-credential-pass keeps credentials in a password store encrypted
// with gpg; the suite makes one with a throw-away key.
class PassHelperTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"docker-credential-pass", "pass", "gpg", "gpgconf"}) {
      if (!testutil::HaveProgram(p)) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    dir_ = new testutil::TempDir();
    gnupgHome_ = dir_->str() + "/gnupg";
    std::filesystem::create_directory(gnupgHome_);
    std::filesystem::permissions(gnupgHome_, std::filesystem::perms::owner_all);
    std::vector<std::string> env = {"GNUPGHOME=" + gnupgHome_,
                                    "PASSWORD_STORE_DIR=" + dir_->str() + "/store"};
    auto gen =
        testutil::Run({"gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                       "imgferry test <test@example.invalid>", "default", "default", "never"},
                      "", env);
    auto list = testutil::Run({"gpg", "--batch", "--list-keys", "--with-colons"}, "", env);
    std::string fpr;
    for (size_t at = list.out.find("\nfpr:"); at != std::string::npos;) {
      size_t end = list.out.find('\n', at + 1);
      std::string line = list.out.substr(at + 1, end - at - 1);
      fpr = line.substr(0, line.size() - 1);
      fpr = fpr.substr(fpr.rfind(':') + 1);
      break;
    }
    auto init = testutil::Run({"pass", "init", fpr}, "", env);
    if (gen.status != 0 || fpr.empty() || init.status != 0) {
      skip_ = "could not set up a password store: " + gen.err + list.err + init.err;
      return;
    }
    gnupgEnv_ = new testutil::ScopedEnv("GNUPGHOME", gnupgHome_.c_str());
    storeEnv_ = new testutil::ScopedEnv("PASSWORD_STORE_DIR", (dir_->str() + "/store").c_str());
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) {
      // gpg started an agent for the throw-away home; it must not outlive
      // the suite.
      testutil::Run({"gpgconf", "--homedir", gnupgHome_, "--kill", "all"});
    }
    delete storeEnv_;
    delete gnupgEnv_;
    delete dir_;
    storeEnv_ = nullptr;
    gnupgEnv_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string gnupgHome_;
  static inline testutil::ScopedEnv* gnupgEnv_ = nullptr;
  static inline testutil::ScopedEnv* storeEnv_ = nullptr;
};

TEST_F(PassHelperTest, Protocol) {
  auto unknown = getCredsFromCredHelper(bg, "pass", "unknown.example.com");
  ASSERT_OK(unknown);
  EXPECT_EQ(*unknown, types::DockerAuthConfig{});

  ASSERT_OK(setCredsInCredHelper(bg, "pass", "reg.example.com", "alice", "pass-secret-1"));
  ASSERT_OK(setCredsInCredHelper(bg, "pass", "other.example.com:5000", "bob", "pass-secret-2"));
  auto alice = getCredsFromCredHelper(bg, "pass", "reg.example.com");
  ASSERT_OK(alice);
  EXPECT_EQ(*alice, (types::DockerAuthConfig{"alice", "pass-secret-1", ""}));
  auto listed = listCredsInCredHelper(bg, "pass");
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, (std::map<std::string, std::string>{{"other.example.com:5000", "bob"},
                                                         {"reg.example.com", "alice"}}));

  ASSERT_OK(deleteCredsFromCredHelper(bg, "pass", "reg.example.com"));
  auto gone = getCredsFromCredHelper(bg, "pass", "reg.example.com");
  ASSERT_OK(gone);
  EXPECT_EQ(*gone, types::DockerAuthConfig{});
  auto missing = deleteCredsFromCredHelper(bg, "pass", "reg.example.com");
  EXPECT_THAT(missing, ErrorText(HasSubstr("is not in the password store.")));
  EXPECT_THAT(missing,
              ErrorText(testing::StartsWith("error erasing credentials - err: exit status 1, out: `")));
  ASSERT_OK(deleteCredsFromCredHelper(bg, "pass", "other.example.com:5000"));
}

TEST_F(PassHelperTest, StoreLookupAndRemoveThroughTheStore) {
  credStoreEnv store;
  auto sys = store.withHelpers({"pass", "stowbox-auth.json"});
  testutil::LogCapture log;
  auto where = SetCredentials(bg, &sys, "reg.example.com", "carol", "store-secret-3");
  ASSERT_OK(where);
  EXPECT_EQ(*where, "credential helper: pass");
  EXPECT_FALSE(std::filesystem::exists(store.primaryFile()));
  // A namespaced key goes past the helper into the file.
  auto ns = SetCredentials(bg, &sys, "reg.example.com/team", "dave", "store-secret-4");
  ASSERT_OK(ns);
  EXPECT_EQ(*ns, store.primaryFile());

  auto carol = GetCredentials(bg, &sys, "reg.example.com/app");
  ASSERT_OK(carol);
  EXPECT_EQ(*carol, (types::DockerAuthConfig{"carol", "store-secret-3", ""}));
  // The helper is asked for the registry, so it answers for every
  // repository of it before the file is consulted.
  auto team = GetCredentials(bg, &sys, "reg.example.com/team/app");
  ASSERT_OK(team);
  EXPECT_EQ(team->Username, "carol");
  auto fileOnly = store.filesOnly();
  auto dave = GetCredentials(bg, &fileOnly, "reg.example.com/team/app");
  ASSERT_OK(dave);
  EXPECT_EQ(dave->Username, "dave");

  // A credHelpers entry of the file sends the registry to the helper.
  testutil::WriteFile(store.home("mine.json"),
                      R"({"auths": {}, "credHelpers": {"reg.example.com": "pass"}})");
  types::SystemContext chosen = fileOnly;
  chosen.AuthFilePath = store.home("mine.json");
  auto viaFile = GetCredentials(bg, &chosen, "reg.example.com");
  ASSERT_OK(viaFile);
  EXPECT_EQ(viaFile->Password, "store-secret-3");

  ASSERT_OK(RemoveAuthentication(bg, &sys, "reg.example.com/team"));
  ASSERT_OK(RemoveAuthentication(bg, &sys, "reg.example.com"));
  // The helper now reports the missing entry as a failure of its own.
  EXPECT_THAT(RemoveAuthentication(bg, &sys, "reg.example.com"),
              ErrorText(HasSubstr("is not in the password store.")));

  ASSERT_OK(SetCredentials(bg, &sys, "a.example.com", "erin", "store-secret-5"));
  ASSERT_OK(SetCredentials(bg, &sys, "b.example.com", "frank", "store-secret-6"));
  ASSERT_OK(RemoveAllAuthentication(bg, &sys));
  auto listed = listCredsInCredHelper(bg, "pass");
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());

  // Nothing of this reached the log, at debug level, in any form.
  for (const char* secret : {"store-secret-3", "store-secret-4", "store-secret-5", "store-secret-6"}) {
    EXPECT_THAT(log.lines(), Not(HasSubstr(secret)));
    EXPECT_THAT(log.lines(), Not(HasSubstr(authOf("dave", secret))));
  }
  EXPECT_THAT(log.lines(), HasSubstr("Stored credentials for reg.example.com in credential helper pass"));
}

TEST(CredentialSecretsTest, DebugLogNeverShowsASecret) {
  credStoreEnv store;
  const std::string secret = "debug-log-secret-7";
  testutil::LogCapture log;
  auto sys = store.withHelpers({"imgferry-leak", "imgferry-echo", "stowbox-auth.json"});
  // The echoing helper fails to store (and repeats its input); the file
  // takes the credentials.
  ASSERT_OK(SetCredentials(bg, &sys, "example.com", "user", secret));
  auto r = GetCredentials(bg, &sys, "example.com");
  ASSERT_OK(r);
  EXPECT_EQ(r->Password, secret);
  // The stand-ins cannot erase: the removal fails and says why.
  auto removed = RemoveAuthentication(bg, &sys, "example.com");
  ASSERT_FALSE(removed.has_value());
  EXPECT_THAT(removed.error().Text(),
              HasSubstr("removing credentials for example.com from credential helper"));
  EXPECT_THAT(removed.error().Text(), Not(HasSubstr(secret)));
  // A malformed file holding the secret, and explicit credentials.
  testutil::WriteFile(store.primaryFile(),
                      "{\"auths\": {\"example.com\": {\"auth\": \"" + authOf("user", secret));
  auto bad = GetCredentials(bg, &sys, "example.com");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr(secret)));
  types::SystemContext given = sys;
  given.DockerAuthConfig = types::DockerAuthConfig{"user", secret, ""};
  ASSERT_OK(GetCredentials(bg, &given, "example.com"));

  EXPECT_THAT(log.lines(), HasSubstr("level=debug"));
  EXPECT_THAT(log.lines(),
              HasSubstr("Error storing credentials for example.com in credential helper imgferry-echo"));
  EXPECT_THAT(log.lines(), Not(HasSubstr(secret)));
  EXPECT_THAT(log.lines(), Not(HasSubstr("leaked-secret")));
  EXPECT_THAT(log.lines(), Not(HasSubstr(authOf("user", secret))));
}

}  // namespace
}  // namespace imgferry::pkg::docker::config
