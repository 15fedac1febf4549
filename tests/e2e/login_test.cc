// login and logout run as the built binary against Debian's docker-registry
// over TLS with Basic authentication: what they print, what they store in
// the credential file (and what they leave alone), the prompts on a
// terminal, and that the password shows up nowhere it should not.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/manifest/json_codec.h"
#include "testutil/pty.h"
#include "testutil/registry.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunResult;

const std::string kUser = "alice";
// The logging tests search whole outputs for this text, so it must not be a string that could turn
// up there for another reason. PasswordFromStandardInput also cuts it after the fifth character,
// so it has to be longer than that.
const std::string kPassword = "Pw-7f3a-ferry-secret";

// Builds the "auth" value of a credential entry, the Base64 form of user, colon and password: "a"
// and "b" give "YTpi". It is an encoding anyone can reverse, which is why PasswordNeverLogged
// looks for it as well as for the plain password.
std::string authOf(const std::string& user, const std::string& password) {
  return internal::manifest::codec::Base64Encode(user + ":" + password);
}

// A credential file as the tool writes it: one entry, tab-indented.
std::string oneEntryFile(const std::string& key, const std::string& user, const std::string& password) {
  // Tests compare this with the file byte for byte, so tabs, the space after each colon and the
  // lack of a final line end all count. The key is pasted in without JSON escaping, so it must not
  // contain quotes or backslashes.
  return "{\n\t\"auths\": {\n\t\t\"" + key + "\": {\n\t\t\t\"auth\": \"" + authOf(user, password) +
         "\"\n\t\t}\n\t}\n}";
}
// What remains after the last entry is logged out: the file stays, with an empty "auths" object.
const std::string kEmptyFile = "{\n\t\"auths\": {}\n}";

// The message of the fatal line, unquoted.
std::string fatalMessage(const std::string& err) {
  // Both lookups return an empty string when nothing is found, so a run that printed no fatal line
  // fails a comparison with an expected message instead of crashing the test.
  const size_t line = err.find("level=fatal");
  if (line == std::string::npos) return "";
  const size_t at = err.find("msg=", line);
  if (at == std::string::npos) return "";
  // The value starts four characters on, after "msg=", and runs to the end of the line. Without a
  // line end, find returns npos and the length wraps to a huge number, which substr cuts down to
  // what is left. A quoted message must therefore be the last field on its line.
  std::string raw = err.substr(at + 4, err.find('\n', at) - at - 4);
  if (raw.empty() || raw[0] != '"') return raw;
  std::string out;
  // Starts after the opening quote and stops before the closing one. For the six characters "a\"b"
  // it visits positions 1 to 4 and yields a"b.
  for (size_t i = 1; i + 1 < raw.size(); i++) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    // The loop condition guarantees a character after the backslash, so this step stays in range.
    // Apart from n and t, an escaped character stands for itself, which covers quotes and
    // backslashes.
    const char c = raw[++i];
    out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
  }
  return out;
}

// Returns the permission bits without the file type, so a regular file with st_mode 0100600 gives
// 0600. A failed stat gives 0, which matches none of the modes expected here.
unsigned fileMode(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Fixture that shares one registry server among the tests of the suite but gives each test its own
// temporary directory for home, runtime directory and configuration. Tests build command lines
// through command(), run them with run() or login(), or hand them to a terminal session, and then
// inspect the credential file.
class E2ELogin : public testing::Test {
 protected:
  // Destroys the shared server when the suite ends instead of leaving it to static destruction at
  // program exit.
  static void TearDownTestSuite() { registry_.reset(); }

  void SetUp() override {
    // The first test to get here starts the server and later ones reuse it. After a failed start
    // the recorded reason stops further attempts, so the remaining tests skip at once.
    if (!registry_ && whyNot_.empty()) {
      std::string why;
      registry_ = testutil::RegistryServer::Start({.TLS = true, .BasicUsers = {{kUser, kPassword}}}, &why);
      if (!registry_) whyNot_ = why;
    }
    // Skipping in SetUp also keeps the test body from running, so the bodies may use registry_
    // without checking it.
    if (!registry_) GTEST_SKIP() << "docker-registry cannot run here: " << whyNot_;
    home_ = dir_.path() / "home";
    runtime_ = dir_.path() / "run";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    conf_ = dir_.path() / "registries.conf";
    // An empty configuration goes to each command through --registries-conf, so results do not
    // depend on the registry settings of the machine.
    testutil::WriteFile(conf_, "");
  }

  // This host and port serves as command argument, as key in the credential file and as directory
  // name below certs.d.
  std::string reg() const { return registry_->HostPort(); }
  // The directory for this one host, holding ca.crt, as --cert-dir expects; it is not the parent
  // that has one directory per host.
  std::string certDir() const { return (registry_->CertsDir() / reg()).string(); }
  // Where credentials go when no option or variable picks another file. It lies under the
  // XDG_RUNTIME_DIR that command() sets.
  std::filesystem::path authFile() const { return runtime_ / "stowbox/auth.json"; }

  // The command line of imgferry in this test's own home and runtime
  // directories, with none of the caller's credential settings.
  std::vector<std::string> command(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                   bool debug = false) const {
    // The program is started through env, which drops the three variables that could lead to the
    // caller's files and points home and runtime directory into the test's own. Other variables
    // are inherited.
    std::vector<std::string> argv = {"env",
                                     "-u", "REGISTRY_AUTH_FILE",
                                     "-u", "DOCKER_CONFIG",
                                     "-u", "XDG_CONFIG_HOME",
                                     "HOME=" + home_.string(),
                                     "XDG_RUNTIME_DIR=" + runtime_.string()};
    // Extra settings must come before the binary, because env takes the first argument without an
    // equals sign as the program to run. They are applied after the -u removals, so a test can set
    // REGISTRY_AUTH_FILE or DOCKER_CONFIG again.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(testutil::ImgferryBinary());
    // --debug and --registries-conf are options of the program itself and go before the
    // subcommand, which is the first element of args.
    if (debug) argv.push_back("--debug");
    argv.push_back("--registries-conf");
    argv.push_back(conf_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // With the default stdinData the program meets end of input at its first read, which
  // StoredCredentialsAreReused relies on for its EOF message.
  RunResult run(const std::vector<std::string>& args, const std::string& stdinData = "",
                const std::vector<std::string>& env = {}, bool debug = false) const {
    return testutil::Run(command(args, env, debug), stdinData);
  }
  // login with the right password and the registry's CA.
  RunResult login(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword};
    // Extra options go in before the registry, which stays the last argument.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(reg());
    return run(args);
  }

  // Static because googletest builds a new fixture object for each test; the server and the reason
  // it could not start have to outlive those objects.
  static std::unique_ptr<testutil::RegistryServer> registry_;
  static std::string whyNot_;
  // A member of the fixture object, so each test begins with a new directory and no credential
  // file left by an earlier one.
  testutil::TempDir dir_;
  std::filesystem::path home_, runtime_, conf_;
};

std::unique_ptr<testutil::RegistryServer> E2ELogin::registry_;
std::string E2ELogin::whyNot_;

TEST_F(E2ELogin, LoginThenLogout) {
  auto in = login();
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, "Login Succeeded!\n");
  // Checks the exact bytes, so a change in indentation or key order of the written file fails here
  // too.
  EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(reg(), kUser, kPassword));
  // The file holds a reversible password, so both it and the directory created for it must be
  // closed to group and others.
  EXPECT_EQ(fileMode(authFile()), 0600u);
  EXPECT_EQ(fileMode(authFile().parent_path()), 0700u);

  // No --cert-dir is given: the user name comes from the stored entry.
  auto who = run({"login", "--get-login", reg()});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, kUser + "\n");

  auto out = run({"logout", reg()});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Removed login credentials for " + reg() + "\n");
  EXPECT_EQ(testutil::ReadFile(authFile()), kEmptyFile);
  EXPECT_EQ(fileMode(authFile()), 0600u);

  // Gone now: neither logout nor --get-login finds anything.
  auto again = run({"logout", reg()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(fatalMessage(again.err), "not logged into " + reg());
  auto nobody = run({"login", "--get-login", reg()});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(fatalMessage(nobody.err), "not logged into " + reg());
}

TEST_F(E2ELogin, WrongPasswordStoresNothing) {
  auto r = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", "not-the-password", reg()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fatalMessage(r.err), "logging into \"" + reg() + "\": invalid username/password");
  // The password is checked with the registry before anything is written, so a refused first login
  // must not even leave an empty file.
  EXPECT_FALSE(std::filesystem::exists(authFile()));

  // An existing file stays byte for byte as it was.
  const std::string before = oneEntryFile("other.example.com", "bob", "bobs-pw");
  testutil::WriteFile(authFile(), before);
  r = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", "not-the-password", reg()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testutil::ReadFile(authFile()), before);
}

TEST_F(E2ELogin, PasswordFromStandardInput) {
  struct Case {
    std::string name, input;
  };
  // Lines are joined without their line ends.
  const std::vector<Case> cases = {
      {"one line", kPassword + "\n"},
      {"no line end", kPassword},
      {"two lines", kPassword.substr(0, 5) + "\n" + kPassword.substr(5) + "\n"},
      {"crlf", kPassword.substr(0, 5) + "\r\n" + kPassword.substr(5) + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the file from the previous case would satisfy the comparison below even if
    // this run had stored nothing.
    std::filesystem::remove(authFile());
    auto r = run({"login", "--cert-dir", certDir(), "-u", kUser, "--password-stdin", reg()}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Login Succeeded!\n");
    // The successful login shows that the registry accepted the joined password; this shows that
    // no stray line end was stored with it.
    EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(reg(), kUser, kPassword));
  }

  // Neither this run nor the next is given the CA, yet the message is about the options: they are
  // checked before the registry is contacted.
  auto both = run({"login", "-u", kUser, "-p", kPassword, "--password-stdin", reg()}, kPassword);
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(fatalMessage(both.err), "Can't specify both --password-stdin and --password");
  auto noUser = run({"login", "--password-stdin", reg()}, kPassword);
  EXPECT_EQ(noUser.status, 1);
  EXPECT_EQ(fatalMessage(noUser.err), "Must provide --username with --password-stdin");
  // One line of 70 * 1024 = 71680 characters, above the limit of 65536 bytes, so the read itself
  // fails and no login is tried.
  auto huge = run({"login", "--cert-dir", certDir(), "-u", kUser, "--password-stdin", reg()},
                  std::string(70 * 1024, 'x') + "\n");
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(fatalMessage(huge.err), "reading password from stdin: a line is longer than 65536 bytes");
}

TEST_F(E2ELogin, StoredCredentialsAreReused) {
  ASSERT_EQ(login().status, 0);
  const std::string stored = testutil::ReadFile(authFile());
  // Neither user nor password is given, so the stored entry is tried first; when it works, there
  // is no prompt and the file is left as it was.
  auto r = run({"login", "--cert-dir", certDir(), reg()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Authenticating with existing credentials for " + reg() +
                       "\nExisting credentials are valid. Already logged in to " + reg() + "\n");
  EXPECT_EQ(testutil::ReadFile(authFile()), stored);

  // Stored credentials the registry refuses: the user is asked anew, and a
  // password prompt needs a terminal.
  testutil::WriteFile(authFile(), oneEntryFile(reg(), kUser, "outdated"));
  // The single line end answers the user name prompt with a blank, which accepts the offered
  // stored name. The run then fails at the password, which is not read from a pipe.
  r = run({"login", "--cert-dir", certDir(), reg()}, "\n");
  EXPECT_EQ(r.status, 1);
  // Both prompts land on one line because piped input is not echoed; the line end after "Password:
  // " comes from the program.
  EXPECT_EQ(r.out, "Authenticating with existing credentials for " + reg() +
                       "\nExisting credentials are invalid, please enter valid username and password\n"
                       "Username (" + kUser + "): Password: \n");
  EXPECT_EQ(fatalMessage(r.err),
            "getting username and password: reading password: standard input is not a terminal");
  // A failed attempt to replace refused credentials leaves the old entry in place.
  EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(reg(), kUser, "outdated"));

  // No standard input at all for the user name.
  r = run({"login", "--cert-dir", certDir(), "-p", kPassword, reg()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err), "getting username and password: reading username: EOF");

  // An identity token is not replaced by a password login.
  testutil::WriteFile(authFile(), "{\"auths\":{\"" + reg() + "\":{\"auth\":\"" + authOf(kUser, kPassword) +
                                      "\",\"identitytoken\":\"tok\"}}}");
  // User and password are correct here, so the refusal comes from the token in the stored entry
  // and not from the registry.
  r = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, reg()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err), "currently logged in, auth file contains an Identity token");
}

TEST_F(E2ELogin, KeysFromTheArgument) {
  // A URL stands for its host and port; a repository path is kept as the key.
  auto url = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, "https://" + reg() + "/v2/"});
  ASSERT_EQ(url.status, 0) << url.err;
  EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(reg(), kUser, kPassword));
  // Otherwise the entry for the bare host would remain and the file would hold two keys, failing
  // the exact comparison that follows.
  std::filesystem::remove(authFile());

  const std::string repo = reg() + "/team/app";
  auto ns = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, repo});
  ASSERT_EQ(ns.status, 0) << ns.err;
  EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(repo, kUser, kPassword));
  // Nothing is stored under the longer path; the lookup falls back to the entry of the enclosing
  // path, reg()/team/app.
  auto who = run({"login", "--get-login", repo + "/sub"});
  EXPECT_EQ(who.out, kUser + "\n");
  auto out = run({"logout", repo});
  EXPECT_EQ(out.out, "Removed login credentials for " + repo + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Argument mistakes with the message each must give. They all have to end with status 1 and
  // nothing on standard output. The last one shows that logout does not accept a named credential
  // file that does not exist.
  const std::vector<Case> cases = {
      {{"login"}, "please provide a registry to log in to"},
      {{"login", reg(), "other.example.com"}, "login accepts only one registry to log in to"},
      {{"login", repo + ":latest"}, "reference \"" + repo + ":latest\" contains tag or digest"},
      {{"login", "--authfile", "a.json", "--compat-auth-file", "b.json", reg()},
       "options for paths to the credential file and to the Docker-compatible credential file can not be set "
       "simultaneously"},
      {{"logout"}, "please provide a registry to log out from"},
      {{"logout", reg(), "other.example.com"}, "logout accepts only one registry to log out from"},
      {{"logout", "--all", reg()}, "--all takes no arguments"},
      {{"logout", "--authfile", (dir_.path() / "missing.json").string(), reg()},
       "credential file is not accessible: stat " + (dir_.path() / "missing.json").string() +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fatalMessage(r.err), c.message);
  }
}

TEST_F(E2ELogin, LogoutAll) {
  ASSERT_EQ(login().status, 0);
  // Adds a second, namespaced key beside the host's own, so the run below has to remove more than
  // one entry.
  ASSERT_EQ(run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, reg() + "/team"}).status, 0);
  auto r = run({"logout", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed login credentials for all registries\n");
  EXPECT_EQ(testutil::ReadFile(authFile()), kEmptyFile);
}

TEST_F(E2ELogin, TLSChoices) {
  // Without the CA the registry's certificate is not trusted; --tls-verify=false
  // accepts it (the password still goes over TLS).
  auto untrusted = run({"login", "-u", kUser, "-p", kPassword, reg()});
  EXPECT_EQ(untrusted.status, 1);
  // Only the start of the message is compared, as the text after it describes the TLS failure in
  // detail.
  EXPECT_THAT(fatalMessage(untrusted.err), HasSubstr("authenticating creds for \"" + reg() + "\": "));
  EXPECT_FALSE(std::filesystem::exists(authFile()));
  auto insecure = run({"login", "--tls-verify=false", "-u", kUser, "-p", kPassword, reg()});
  EXPECT_EQ(insecure.status, 0) << insecure.err;

  // The per-user certs.d directory serves as well as --cert-dir.
  std::filesystem::create_directories(home_ / ".config/stowbox/certs.d" / reg());
  // The directory is named after host and port, like the one in certDir(). With ca.crt in it, the
  // next login verifies the certificate without any TLS option.
  std::filesystem::copy_file(std::filesystem::path(certDir()) / "ca.crt",
                             home_ / ".config/stowbox/certs.d" / reg() / "ca.crt");
  auto viaHome = run({"login", "-u", kUser, "-p", kPassword, reg()});
  EXPECT_EQ(viaHome.status, 0) << viaHome.err;
}

TEST_F(E2ELogin, CredentialFileChoices) {
  // --authfile, with --verbose naming it.
  const std::string chosen = (dir_.path() / "chosen/auth.json").string();
  auto r = login({"--authfile", chosen, "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Used: " + chosen + "\nLogin Succeeded!\n");
  EXPECT_EQ(testutil::ReadFile(chosen), oneEntryFile(reg(), kUser, kPassword));
  // A chosen file replaces the default one; the credentials are not written to both.
  EXPECT_FALSE(std::filesystem::exists(authFile()));

  // REGISTRY_AUTH_FILE.
  const std::string fromEnv = (dir_.path() / "env-auth.json").string();
  r = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, reg()}, "",
          {"REGISTRY_AUTH_FILE=" + fromEnv});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(fromEnv), oneEntryFile(reg(), kUser, kPassword));
  // Logout must follow the same variable, or it would look in the default file and find no entry.
  r = run({"logout", reg()}, "", {"REGISTRY_AUTH_FILE=" + fromEnv});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(fromEnv), kEmptyFile);

  // A Docker-compatible file keeps what other tools put there; DOCKER_CONFIG
  // chooses one too.
  const auto compat = dir_.path() / "docker/config.json";
  // "psFormat" stands for a setting that belongs to another program. It must survive both login
  // and logout, although the file is rewritten with tab indentation.
  testutil::WriteFile(compat, "{\"auths\":{},\"psFormat\":\"table\"}");
  r = login({"--compat-auth-file", compat.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(compat), "{\n\t\"auths\": {\n\t\t\"" + reg() + "\": {\n\t\t\t\"auth\": \"" +
                                            authOf(kUser, kPassword) + "\"\n\t\t}\n\t},\n\t\"psFormat\": \"table\"\n}");
  EXPECT_EQ(fileMode(compat), 0600u);
  // DOCKER_CONFIG names the directory that contains config.json, not the file, hence
  // parent_path().
  r = run({"logout", reg()}, "", {"DOCKER_CONFIG=" + compat.parent_path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(compat), "{\n\t\"auths\": {},\n\t\"psFormat\": \"table\"\n}");
  // Namespaced keys have no place in that format.
  r = login({"--compat-auth-file", compat.string()});
  // The Docker-compatible format takes whole hosts as keys, so the login is refused although user
  // and password are right.
  r = run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, "--compat-auth-file", compat.string(),
           reg() + "/team"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(fatalMessage(r.err),
              HasSubstr("Credentials cannot be recorded in Docker-compatible format with namespaced key \"" + reg() +
                        "/team\""));

  // --authfile naming the Docker client's own file warns about the format.
  const auto dockerFile = home_ / ".docker/config.json";
  // HOME points at home_, so this path is what the program sees as ~/.docker/config.json. The
  // login still succeeds; the message is only a warning.
  r = login({"--authfile", dockerFile.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("saving credentials to ~/.docker/config.json, but not using Docker-compatible file "
                               "format"));
}

TEST_F(E2ELogin, LogoutOfCredentialsFromTheDockerClient) {
  // Only ~/.docker/config.json knows the registry: this tool does not edit
  // that file, and says so when the credentials there still work.
  testutil::WriteFile(home_ / ".docker/config.json",
                      "{\"auths\":{\"" + reg() + "\":{\"auth\":\"" + authOf(kUser, kPassword) + "\"}}}");
  // Logout has to try the credentials against the registry to tell working ones from stale ones,
  // and takes no --cert-dir here, so the CA must be found under the home directory.
  std::filesystem::create_directories(home_ / ".config/stowbox/certs.d" / reg());
  std::filesystem::copy_file(std::filesystem::path(certDir()) / "ca.crt",
                             home_ / ".config/stowbox/certs.d" / reg() / "ca.crt");
  auto r = run({"logout", reg()});
  // Status 0 although nothing was removed: the run only points the user to the other tool.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Not logged into " + reg() +
                       " with current tool. Existing credentials were established via docker login. Please use "
                       "docker logout instead.\n");
  EXPECT_TRUE(std::filesystem::exists(home_ / ".docker/config.json"));

  // Credentials the registry refuses are just "not logged into".
  testutil::WriteFile(home_ / ".docker/config.json",
                      "{\"auths\":{\"" + reg() + "\":{\"auth\":\"" + authOf(kUser, "stale") + "\"}}}");
  r = run({"logout", reg()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fatalMessage(r.err), "not logged into " + reg());
}

TEST_F(E2ELogin, PasswordNeverLogged) {
  const std::string encoded = authOf(kUser, kPassword);
  std::vector<RunResult> runs;
  // The order of these runs matters: the third needs what the first two stored, and the fourth
  // removes it. Together they cover a password from an option, from standard input and from the
  // file, a logout and a refused login.
  runs.push_back(run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword, reg()}, "", {}, true));
  runs.push_back(run({"login", "--cert-dir", certDir(), "-u", kUser, "--password-stdin", reg()}, kPassword, {}, true));
  runs.push_back(run({"login", "--cert-dir", certDir(), reg()}, "", {}, true));  // reuses the stored ones
  runs.push_back(run({"logout", reg()}, "", {}, true));
  // The wrong password is the right one plus a letter, so the search for kPassword below would
  // catch it in the log as well.
  runs.push_back(run({"login", "--cert-dir", certDir(), "-u", kUser, "-p", kPassword + "x", reg()}, "", {}, true));
  for (size_t i = 0; i < runs.size(); i++) {
    SCOPED_TRACE(i);
    // Proves that debug logging was on; without it the checks for absent text would pass on an
    // empty log.
    EXPECT_THAT(runs[i].err, HasSubstr("level=debug"));
    EXPECT_THAT(runs[i].err, Not(HasSubstr(kPassword)));
    EXPECT_THAT(runs[i].err, Not(HasSubstr(encoded)));
    EXPECT_THAT(runs[i].out, Not(HasSubstr(kPassword)));
  }
  // Confirms that the last run really was refused and so went through the failure path.
  EXPECT_EQ(runs.back().status, 1);
}

TEST_F(E2ELogin, PromptsOnATerminal) {
  std::string why;
  // Runs with --debug so that the check of Err() further down covers the detailed log of a
  // prompted login too.
  auto t = testutil::TerminalSession::Start(command({"login", "--cert-dir", certDir(), reg()}, {}, true), &why);
  if (!t) GTEST_SKIP() << why;
  ASSERT_TRUE(t->WaitFor("Username: ")) << t->Shown() << t->Err();
  ASSERT_TRUE(t->Type(kUser + "\n"));
  ASSERT_TRUE(t->WaitFor("Password: ")) << t->Shown();
  // The prompt may appear before echo is switched off. Typing earlier could let the terminal
  // itself show the password and fail the check below.
  ASSERT_TRUE(t->WaitEcho(false));
  ASSERT_TRUE(t->Type(kPassword + "\n"));
  EXPECT_EQ(t->Wait(), 0) << t->Err();
  EXPECT_THAT(t->Shown(), HasSubstr("Login Succeeded!"));
  // The user name was echoed; the password was not.
  EXPECT_THAT(t->Shown(), HasSubstr(kUser));
  EXPECT_THAT(t->Shown(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(t->Err(), Not(HasSubstr(kPassword)));
  EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(reg(), kUser, kPassword));

  // With stored credentials the registry refuses, the stored user name is
  // offered and a blank answer takes it.
  testutil::WriteFile(authFile(), oneEntryFile(reg(), kUser, "outdated"));
  t = testutil::TerminalSession::Start(command({"login", "--cert-dir", certDir(), reg()}), &why);
  // An assertion and not a skip: a terminal was available a moment ago, so failing to get one now
  // is an error.
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitFor("Username (" + kUser + "): ")) << t->Shown() << t->Err();
  ASSERT_TRUE(t->Type("\n"));
  ASSERT_TRUE(t->WaitFor("Password: "));
  ASSERT_TRUE(t->WaitEcho(false));
  ASSERT_TRUE(t->Type(kPassword + "\n"));
  EXPECT_EQ(t->Wait(), 0) << t->Err();
  EXPECT_THAT(t->Shown(), Not(HasSubstr(kPassword)));
  // The new password has replaced the outdated one under the same key, without a second entry.
  EXPECT_EQ(testutil::ReadFile(authFile()), oneEntryFile(reg(), kUser, kPassword));
}

TEST_F(E2ELogin, InterruptedPasswordPrompt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string why;
    // With -u given and nothing stored, the program goes straight to the password prompt. No CA is
    // needed because the run ends before any login is tried.
    auto t = testutil::TerminalSession::Start(command({"login", "-u", kUser, reg()}), &why);
    if (!t) GTEST_SKIP() << why;
    ASSERT_TRUE(t->WaitFor("Password: ")) << t->Shown() << t->Err();
    ASSERT_TRUE(t->WaitEcho(false));
    // No line end follows, so the program is still waiting for input when the signal arrives.
    ASSERT_TRUE(t->Type("half"));
    t->Signal(sig);
    // The echo comes back before the program ends.
    EXPECT_TRUE(t->WaitEcho(true));
    // An ordinary exit with status 1 and a fatal message means the signal was handled; its default
    // action would have killed the process before either.
    EXPECT_EQ(t->Wait(), 1);
    EXPECT_EQ(fatalMessage(t->Err()), "getting username and password: reading password: interrupted");
    EXPECT_FALSE(std::filesystem::exists(authFile()));
  }
}

}  // namespace
}  // namespace imgferry
