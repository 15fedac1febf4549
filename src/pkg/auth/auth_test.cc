// The parts of login and logout that need no registry: keys from what the
// user typed, the choice of the credential file, and the checks that fail
// before anything is sent. The flows against a real registry are in
// tests/e2e/login_test.cc.
#include "pkg/auth/auth.h"

#include <chrono>
#include <thread>

#include "pkg/docker/config/config_testing.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::auth {
namespace {

namespace io = internal::io;
using ::testing::HasSubstr;

// Rows with a key expect both halves of a successful parse, and rows without one expect a failure.
// The two checks after the loop match only the start of a message, since the rest is the wording
// of the parser underneath.
TEST(AuthParseCredentialsKey, Keys) {
  struct Case {
    std::string arg;
    bool acceptRepositories;
    std::string key, registry;  // empty key: an error with this text in registry
  };
  const std::vector<Case> cases = {
      {"example.com", true, "example.com", "example.com"},
      {"example.com:5000", true, "example.com:5000", "example.com:5000"},
      {"https://example.com:5000", true, "example.com:5000", "example.com:5000"},
      {"http://example.com/v2/", true, "example.com", "example.com"},
      {"https://user:pw@example.com:5000/x", true, "example.com:5000", "example.com:5000"},
      {"example.com/team/app", true, "example.com/team/app", "example.com"},
      {"localhost:5000/app", true, "localhost:5000/app", "localhost:5000"},
      {"example.com/team/app", false, "example.com", "example.com"},
      {"docker.io/library/busybox", true, "docker.io/library/busybox", "docker.io"},
      {"example.com/team/app:latest", true, "", "reference \"example.com/team/app:latest\" contains tag or digest"},
      {"example.com/app@sha256:" + std::string(64, 'a'), true, "",
       "reference \"example.com/app@sha256:" + std::string(64, 'a') + "\" contains tag or digest"},
      // A first component that is no host: the name lands on the default
      // registry, which is not the one typed.
      {"team/app", true, "", "internal error: key \"team/app\" registry mismatch, \"docker.io\" vs. \"team\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto k = parseCredentialsKey(c.arg, c.acceptRepositories);
    // An error row must leave the iteration here, because k holds no value to dereference below.
    if (c.key.empty()) {
      EXPECT_THAT(k, testutil::ErrorText(c.registry));
      continue;
    }
    ASSERT_OK(k);
    EXPECT_EQ(k->key, c.key);
    EXPECT_EQ(k->registry, c.registry);
  }
  EXPECT_THAT(parseCredentialsKey("example.com/Upper", true),
              testutil::ErrorText(HasSubstr("parse reference from \"example.com/Upper\": ")));
  // "port" is not a number, so the argument fails as a URL and is not retried as a plain registry
  // name.
  EXPECT_THAT(parseCredentialsKey("https://example.com:port", true),
              testutil::ErrorText(HasSubstr("trimming http{s} prefix: ")));
}

// Pins the precedence: an option beats both variables, and REGISTRY_AUTH_FILE beats DOCKER_CONFIG.
// At most one of the two paths is set in a result, so a compat file given as an option leaves
// AuthFilePath empty even with /env.json in the environment.
TEST(AuthSystemContextWithOptions, CredentialFileChoice) {
  struct Case {
    std::string name;
    std::string authFile, compatFile, certDir;
    const char* registryAuthFile;  // null: unset
    const char* dockerConfig;
    std::string wantAuth, wantCompat, wantCert;
  };
  // DOCKER_CONFIG names a directory, not a file: "/dc" becomes "/dc/config.json", and it lands in
  // the Docker-compatible path instead of AuthFilePath.
  const std::vector<Case> cases = {
      {"nothing", "", "", "", nullptr, nullptr, "", "", ""},
      {"authfile", "/a.json", "", "/certs", nullptr, nullptr, "/a.json", "", "/certs"},
      {"authfile beats the environment", "/a.json", "", "", "/env.json", "/dc", "/a.json", "", ""},
      {"compat file", "", "/c.json", "", "/env.json", "/dc", "", "/c.json", ""},
      {"REGISTRY_AUTH_FILE", "", "", "", "/env.json", "/dc", "/env.json", "", ""},
      {"DOCKER_CONFIG", "", "", "", nullptr, "/dc", "", "/dc/config.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are fixed for every row, the null ones included, so that values from the
    // environment the tests run in cannot decide a row.
    testutil::ScopedEnv a("REGISTRY_AUTH_FILE", c.registryAuthFile);
    testutil::ScopedEnv d("DOCKER_CONFIG", c.dockerConfig);
    types::SystemContext base;
    // No option touches this field, so finding it in the result shows that the base context is
    // carried over and not replaced by a fresh one.
    base.RegistriesDirPath = "/kept";
    auto sys = systemContextWithOptions(&base, c.authFile, c.compatFile, c.certDir);
    ASSERT_OK(sys);
    EXPECT_EQ(sys->AuthFilePath, c.wantAuth);
    EXPECT_EQ(sys->DockerCompatAuthFilePath, c.wantCompat);
    EXPECT_EQ(sys->DockerCertPath, c.wantCert);
    EXPECT_EQ(sys->RegistriesDirPath, "/kept");
  }
  // Two explicit paths are a conflict, not a matter of precedence. The base context is null here,
  // so the check must not depend on having one.
  EXPECT_THAT(systemContextWithOptions(nullptr, "/a", "/b", ""),
              testutil::ErrorText("options for paths to the credential file and to the Docker-compatible "
                                  "credential file can not be set simultaneously"));
}

// The steps of Login and Logout that fail before any registry is asked.
class AuthFlow : public testing::Test {
 protected:
  // Without a reader Stdin stays null, which is the state in which login cannot prompt. Everything
  // printed goes to out_, which collects the output of all calls in one test.
  LoginOptions loginOpts(io::Reader* in = nullptr) {
    LoginOptions o;
    o.AcceptRepositories = true;
    o.Stdin = in;
    // Not a valid descriptor, so a password prompt fails at once instead of waiting on the
    // terminal the tests were started from.
    o.TerminalFd = -1;
    o.Stdout = &out_;
    return o;
  }
  LogoutOptions logoutOpts() {
    LogoutOptions o;
    o.AcceptRepositories = true;
    o.Stdout = &out_;
    return o;
  }
  // Returned by value, so a test may change its own context, as UnspecifiedRegistry does with the
  // registries configuration path.
  types::SystemContext sys() { return env_.filesOnly(); }

  pkg::docker::config::configtest::credStoreEnv env_;
  // Either variable, if set, would lead login and logout to another credential file than the one
  // env_ provides. They stay unset for the lifetime of the fixture.
  testutil::ScopedEnv noAuthFile_{"REGISTRY_AUTH_FILE", nullptr};
  testutil::ScopedEnv noDockerConfig_{"DOCKER_CONFIG", nullptr};
  io::StringWriter out_;
};

TEST_F(AuthFlow, GetLogin) {
  auto s = sys();
  // The only entry is for the registry itself. The lookup for "example.com/any/repo" below has no
  // entry of its own and still prints alice, so a repository key falls back to its registry.
  testutil::WriteFile(env_.primaryFile(),
                      "{\"auths\":{\"example.com\":{\"auth\":\"" +
                          pkg::docker::config::configtest::authOf("alice", "pw") + "\"}}}");
  auto o = loginOpts();
  o.GetLoginSet = true;
  EXPECT_OK(Login(Context::Background(), &s, o, {"example.com"}));
  EXPECT_OK(Login(Context::Background(), &s, o, {"example.com/any/repo"}));
  EXPECT_EQ(out_.str(), "alice\nalice\n");
  auto none = Login(Context::Background(), &s, o, {"other.example.com"});
  EXPECT_THAT(none, testutil::ErrorText("not logged into other.example.com"));
  // The kind is checked besides the text, so that "not logged in" stays distinguishable from other
  // failures without comparing messages.
  EXPECT_THAT(none, testutil::ErrorIs(ErrorKind::NotLoggedIn));
  // A broken file is reported, not taken for "no credentials".
  testutil::WriteFile(env_.primaryFile(), "{");
  EXPECT_THAT(Login(Context::Background(), &s, o, {"example.com"}),
              testutil::ErrorText(HasSubstr("get credentials: ")));
}

TEST_F(AuthFlow, UnspecifiedRegistry) {
  // Only when allowed: the first registry searched for short names.
  auto s = sys();
  const std::string conf = (env_.root() / "search.conf").string();
  testutil::WriteFile(conf, "unqualified-search-registries = [\"first.example.com\", \"second.example.com\"]\n");
  // Points the short-name search at the list written above, so the result does not depend on the
  // registries configured on the machine.
  s.SystemRegistriesConfPath = conf;
  auto o = loginOpts();
  // With GetLoginSet, Login stops after looking up the stored name. Nothing is stored here, so the
  // error text reveals which registry was picked, and first.example.com is never contacted.
  o.GetLoginSet = true;
  EXPECT_THAT(Login(Context::Background(), &s, o, {}), testutil::ErrorText("please provide a registry to log in to"));
  o.AcceptUnspecifiedRegistry = true;
  EXPECT_THAT(Login(Context::Background(), &s, o, {}), testutil::ErrorText("not logged into first.example.com"));
  auto lo = logoutOpts();
  EXPECT_THAT(Logout(Context::Background(), &s, lo, {}), testutil::ErrorText("please provide a registry to log out from"));
  // Logout reveals its choice in the same way: it finds nothing stored for the first registry and
  // names it in the error.
  lo.AcceptUnspecifiedRegistry = true;
  EXPECT_THAT(Logout(Context::Background(), &s, lo, {}), testutil::ErrorText("not logged into first.example.com"));
}

TEST_F(AuthFlow, PromptNeedsInput) {
  auto s = sys();
  auto o = loginOpts();
  // A password alone is not enough: the user name is still missing and Stdin is null. The empty
  // output checked below shows that this is noticed before "Username: " is printed.
  o.Password = "pw";
  EXPECT_THAT(Login(Context::Background(), &s, o, {"example.com"}),
              testutil::ErrorText("getting username and password: cannot prompt for username without stdin"));
  EXPECT_EQ(out_.str(), "");

  // The user name is read; the password prompt then needs a terminal.
  io::StringReader in("  bob  \nrest");
  // Starting from fresh options also drops the password set above, so both values have to be
  // prompted for now.
  o = loginOpts(&in);
  EXPECT_THAT(Login(Context::Background(), &s, o, {"example.com"}),
              testutil::ErrorText(
                  "getting username and password: reading password: standard input is not a terminal"));
  // The newline after "Password: " is printed even though reading failed, so the error message
  // starts on its own line. The name read from the input is not repeated in the output.
  EXPECT_EQ(out_.str(), "Username: Password: \n");
  // Storing comes after the registry's check, so a login that ends at the prompt must not even
  // create the file.
  EXPECT_FALSE(std::filesystem::exists(env_.primaryFile()));
}

TEST_F(AuthFlow, LogoutNotLoggedIn) {
  auto s = sys();
  auto r = Logout(Context::Background(), &s, logoutOpts(), {"example.com"});
  EXPECT_THAT(r, testutil::ErrorText("not logged into example.com"));
  EXPECT_THAT(r, testutil::ErrorIs(ErrorKind::NotLoggedIn));
  EXPECT_EQ(out_.str(), "");
  // A malformed key is the store's error, under the logout phrase.
  EXPECT_THAT(Logout(Context::Background(), &s, logoutOpts(), {"user@example.com"}),
              testutil::ErrorText("logging out of \"user@example.com\": key user@example.com contains a '@' "
                                  "character"));
}

TEST_F(AuthFlow, LogoutEndsWhenCancelled) {
  // A credential helper that never answers holds logout only until the
  // context is cancelled (a termination signal, from the command line);
  // nothing else bounds it, since logout has no deadline.
  auto s = env_.withHelpers({"imgferry-hang"});
  // No structured bindings here: clang 14 cannot capture them in a lambda.
  auto cancellable = internal::context::WithCancel(Context::Background());
  const Context& ctx = cancellable.first;
  // The pause is there to let Logout reach the helper before the cancellation. The thread refers
  // to cancellable, which is declared earlier and therefore destroyed later; the jthread joins in
  // its destructor, so the reference stays valid on every way out.
  std::jthread stopper([&cancellable] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellable.second();
  });
  auto r = Logout(ctx, &s, logoutOpts(), {"example.com"});
  EXPECT_THAT(r, testutil::ErrorIs(ErrorKind::Canceled));
  // A cancelled logout must not print a result, since nothing was confirmed as removed.
  EXPECT_EQ(out_.str(), "");
  stopper.join();

  // The same for --all, which lists what the helper holds first.
  auto cancellableAll = internal::context::WithCancel(Context::Background());
  const Context& ctxAll = cancellableAll.first;
  std::jthread stopperAll([&cancellableAll] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellableAll.second();
  });
  auto lo = logoutOpts();
  lo.All = true;
  EXPECT_THAT(Logout(ctxAll, &s, lo, {}), testutil::ErrorIs(ErrorKind::Canceled));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(AuthFlow, FlagsAreBound) {
  // Declared before the flag set, which writes through a pointer into it and so must be destroyed
  // first.
  LoginOptions lo;
  auto lf = GetLoginFlags(&lo);
  for (const auto& [flag, value] : std::vector<std::pair<std::string, std::string>>{
           {"authfile", "/a"}, {"compat-auth-file", "/c"}, {"cert-dir", "/d"}, {"password", "p"}, {"username", "u"},
           {"password-stdin", "true"}, {"get-login", "true"}, {"verbose", "true"}}) {
    // A flag that was not registered gives null; the assertion ends the test before the pointer is
    // used and names the flag.
    auto* f = lf->Lookup(flag);
    ASSERT_NE(f, nullptr) << flag;
    ASSERT_OK(f->Value->Set(value));
  }
  EXPECT_EQ(lo.AuthFile, "/a");
  EXPECT_EQ(lo.DockerCompatAuthFile, "/c");
  EXPECT_EQ(lo.CertDir, "/d");
  EXPECT_EQ(lo.Password, "p");
  EXPECT_EQ(lo.Username, "u");
  // These three start as false, so true can only have come through the flags.
  EXPECT_TRUE(lo.StdinPassword && lo.GetLoginSet && lo.Verbose);
  EXPECT_EQ(lf->LookupShorthand('p')->Name, "password");
  EXPECT_EQ(lf->LookupShorthand('u')->Name, "username");
  EXPECT_EQ(lf->LookupShorthand('v')->Name, "verbose");

  LogoutOptions out;
  auto of = GetLogoutFlags(&out);
  ASSERT_OK(of->LookupShorthand('a')->Value->Set("true"));
  EXPECT_TRUE(out.All);
  EXPECT_NE(of->Lookup("authfile"), nullptr);
  EXPECT_NE(of->Lookup("compat-auth-file"), nullptr);
  // Logout has no certificate option, and an absent flag must give null here.
  EXPECT_EQ(of->Lookup("cert-dir"), nullptr);
}

}  // namespace
}  // namespace imgferry::pkg::auth
