/*
 * Tests the credential store at two levels. The CredentialFilesTest cases mostly hand a made-up
 * authEnvironment straight to the internal path and key functions, while the CredentialStoreTest
 * cases put file contents into a credStoreEnv and then call the public lookup, store and removal
 * functions on it. Those calls start from the context that filesOnly() returns, and a test sets
 * further fields on it to choose another file. Writes are judged by the exact bytes left on disk,
 * so a change in key order, indentation or escaping fails here even if lookups still work. Most
 * failures are compared by full error text, since callers see that text.
 */
#include "pkg/docker/config/config.h"

#include <functional>

#include "pkg/docker/config/config_internal.h"
#include "pkg/docker/config/config_testing.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::docker::config {
namespace {

using configtest::authOf;
using configtest::credStoreEnv;
using configtest::fileMode;
using testing::HasSubstr;
using testing::Not;
using testutil::ErrorIs;
using testutil::ErrorText;

// One context for all calls in these tests; nothing here cancels it.
const Context bg = Context::Background();

// The third member, the identity token, stays empty, so a case that expects a token has to spell
// out all three values.
types::DockerAuthConfig userPass(std::string u, std::string p) { return {std::move(u), std::move(p), ""}; }

// Checks which single file writes would go to. The cases cover the precedence between the
// SystemContext fields, $XDG_RUNTIME_DIR and the default under /run, and whether the result counts
// as chosen by the user.
TEST(CredentialFilesTest, PrimaryFileChoice) {
  testutil::TempDir dir;
  authEnvironment env{.home = "/home/u", .xdgRuntimeDir = "", .uid = 1000};
  struct Case {
    std::string name;
    types::SystemContext sys;
    std::string xdgRuntimeDir;
    std::string wantPath;
    bool wantLegacy = false;
    bool wantUser = false;
    // Empty means the call must succeed; otherwise the other want fields are not looked at.
    std::string wantError;
  };
  // Several cases set two competing inputs on purpose. AuthFilePath "/a" beats
  // LegacyFormatAuthFilePath "/l", and the result is then not marked as legacy. In the "root" case
  // the runtime directory exists, yet the root wins: "/root/dir" is put in front of
  // "/run/stowbox/1000/auth.json", where 1000 is the uid from env. AuthFilePath with
  // DockerCompatAuthFilePath is the one pair that is an error rather than a matter of precedence.
  std::vector<Case> cases = {
      {"both files",
       {.AuthFilePath = "/a", .DockerCompatAuthFilePath = "/b"},
       "",
       "",
       false,
       false,
       "AuthFilePath and DockerCompatAuthFilePath can not be set simultaneously"},
      {"auth file", {.AuthFilePath = "/a", .LegacyFormatAuthFilePath = "/l"}, "", "/a", false, true, ""},
      {"docker-compatible file", {.DockerCompatAuthFilePath = "/b"}, "", "/b", false, true, ""},
      {"legacy file", {.LegacyFormatAuthFilePath = "/l"}, "", "/l", true, true, ""},
      {"root",
       {.RootForImplicitAbsolutePaths = "/root/dir"},
       dir.str(),
       "/root/dir/run/stowbox/1000/auth.json"},
      {"runtime directory", {}, dir.str(), dir.str() + "/stowbox/auth.json"},
      {"missing runtime directory",
       {},
       dir.str() + "/gone",
       "",
       false,
       false,
       "\"" + dir.str() +
           "/gone\" directory set by $XDG_RUNTIME_DIR does not exist. Either create the directory "
           "or unset $XDG_RUNTIME_DIR.: stat " +
           dir.str() + "/gone: No such file or directory"},
      {"default", {}, "", "/run/stowbox/1000/auth.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment object is shared by the cases, so this must be set for each one, also when
    // it is empty; otherwise the previous case's directory would still apply.
    env.xdgRuntimeDir = c.xdgRuntimeDir;
    auto r = getPathToAuthWithOS(&c.sys, env);
    if (!c.wantError.empty()) {
      EXPECT_THAT(r, ErrorText(c.wantError));
      continue;
    }
    ASSERT_OK(r);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r->path, (authPath{c.wantPath, c.wantLegacy}));
    EXPECT_EQ(r->userSpecified, c.wantUser);
  }
}

// Checks the full order of files for a lookup, which decides whose credentials win when several
// files name the same registry.
TEST(CredentialFilesTest, SearchList) {
  authEnvironment env{.home = "/home/u", .xdgRuntimeDir = "", .uid = 7};
  EXPECT_EQ(getAuthFilePaths(nullptr, env), (std::vector<authPath>{
                                                {"/run/stowbox/7/auth.json", false},
                                                {"/home/u/.config/stowbox/auth.json", false},
                                                {"/home/u/.docker/config.json", false},
                                                {"/home/u/.dockercfg", true},
                                            }));
  // The two variables name different levels of the tree: "/xdg" still gets "stowbox/auth.json"
  // appended, but "/dc" is the directory that holds config.json itself. The legacy file follows
  // neither and stays in the home directory.
  env.xdgConfigHome = "/xdg";
  env.dockerConfig = "/dc";
  EXPECT_EQ(getAuthFilePaths(nullptr, env), (std::vector<authPath>{
                                                {"/run/stowbox/7/auth.json", false},
                                                {"/xdg/stowbox/auth.json", false},
                                                {"/dc/config.json", false},
                                                {"/home/u/.dockercfg", true},
                                            }));
  // env still holds the overrides from above, so a single result shows that a chosen file shuts
  // out all the implicit ones, not just the default primary file.
  types::SystemContext chosen{.AuthFilePath = "/mine.json"};
  EXPECT_EQ(getAuthFilePaths(&chosen, env), (std::vector<authPath>{{"/mine.json", false}}));

  // A primary file that cannot be found is skipped with a warning.
  env.xdgRuntimeDir = "/nonexistent/runtime";
  testutil::LogCapture log;
  auto paths = getAuthFilePaths(nullptr, env);
  // Of the four usual files only the primary drops out. A lookup can therefore still succeed where
  // getPathToAuthWithOS, and so a write, reports an error.
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_THAT(log.lines(), HasSubstr("level=warning"));
  EXPECT_THAT(log.lines(), HasSubstr("Trying to pull image in the event that it is a public image."));
}

TEST(CredentialFilesTest, KeyHelpers) {
  // The full key comes first and the registry last, which is what makes the most specific entry
  // win: "a/b/c" is tried before "a/b", and that before "a".
  EXPECT_EQ(authKeysForKey("a/b/c"), (std::vector<std::string>{"a/b/c", "a/b", "a"}));
  EXPECT_EQ(authKeysForKey("a"), (std::vector<std::string>{"a"}));
  // A key with a scheme loses both the scheme and everything from the first slash, but keeps its
  // port. A current-format key without a scheme keeps its path, because there the path is a
  // namespace; in the legacy format the same "example.com/ns" is cut to "example.com".
  EXPECT_EQ(normalizeAuthFileKey("https://example.com/v1/", false), "example.com");
  EXPECT_EQ(normalizeAuthFileKey("http://example.com:5000/x", false), "example.com:5000");
  EXPECT_EQ(normalizeAuthFileKey("example.com/ns", false), "example.com/ns");
  EXPECT_EQ(normalizeAuthFileKey("example.com/ns", true), "example.com");
  EXPECT_EQ(normalizeAuthFileKey("https://index.docker.io/v1/", false), "index.docker.io");
  // Both names of the default registry end up as "index.docker.io", and normalizeRegistry maps
  // "docker.io" to the same string. The two sides have to agree, or a stored entry would never
  // match the registry being looked up.
  EXPECT_EQ(normalizeAuthFileKey("registry-1.docker.io", false), "index.docker.io");
  EXPECT_EQ(normalizeRegistry("docker.io"), "index.docker.io");
  EXPECT_EQ(normalizeRegistry("example.com"), "example.com");

  struct Case {
    std::string key;
    std::string wantError;
    bool namespaced = false;
  };
  // The colon rule depends on position: in "example.com:5000/ns/repo" the colon belongs to the
  // port and is accepted, while in "example.com/repo:tag" it comes after the first slash and is
  // refused. The failing cases leave out the last member, which then defaults to false and is not
  // read.
  for (const auto& c : std::vector<Case>{
           {"example.com", "", false},
           {"example.com:5000/ns/repo", "", true},
           {"https://example.com", "key https://example.com contains http[s]:// prefix"},
           {"http://example.com", "key http://example.com contains http[s]:// prefix"},
           {"example.com/repo@sha256", "key example.com/repo@sha256 contains a '@' character"},
           {"example.com/repo:tag", "key example.com/repo:tag contains a ':' character after host[:port]"},
       }) {
    SCOPED_TRACE(c.key);
    auto r = validateKey(c.key);
    if (c.wantError.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.namespaced);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
      // The public function must pass the validation error on unchanged, with no text added around
      // it.
      EXPECT_THAT(GetCredentials(bg, nullptr, c.key), ErrorText(c.wantError));
    }
  }
}

// Checks which entry a lookup settles on, across key forms, files and helpers. All these lookups
// succeed: finding nothing is an empty record, not an error.
TEST(CredentialStoreTest, Lookups) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>>
        files;  // relative to the home directory; "RUN" = primary
    std::string key;
    types::DockerAuthConfig want;
    // Runs before the files are written and may change the environment or the context, for example
    // to point the lookup at another file.
    std::function<void(authEnvironment&, types::SystemContext&)> setup = nullptr;
  };
  // Builds a current-format file. Keys are quoted for JSON here, but each value is inserted as it
  // is, so it must already be a JSON object.
  auto authsWith = [](std::vector<std::pair<std::string, std::string>> entries) {
    std::string out = "{\"auths\": {";
    for (size_t i = 0; i < entries.size(); ++i)
      out += (i ? ", " : "") + internal::json::QuoteString(entries[i].first) + ": " + entries[i].second;
    return out + "}}";
  };
  auto entry = [](std::string_view u, std::string_view p) { return "{\"auth\": \"" + authOf(u, p) + "\"}"; };
  // Where two sources hold credentials for the same key, their user names differ, so a wrong
  // choice shows in the result. The entry without a colon is skipped and the search goes on to the
  // next file. The password written as "\0pw\0\0" needs its explicit length of 5 to keep the NUL
  // bytes, and comes back as "pw" because they are trimmed from both ends. With explicit
  // credentials the primary file is not even JSON, so success shows that it was not parsed.
  std::vector<Case> cases = {
      {"a namespaced key finds its registry's entry",
       {{"RUN", authsWith({{"example.com", entry("reg", "r")}})}},
       "example.com/a/b",
       userPass("reg", "r")},
      {"the longest namespace wins",
       {{"RUN", authsWith({{"example.com", entry("reg", "r")}, {"example.com/a", entry("ns", "n")}})}},
       "example.com/a/b",
       userPass("ns", "n")},
      {"a URL key matches its registry",
       {{"RUN", authsWith({{"https://example.com/v1/", entry("url", "u")}})}},
       "example.com/app",
       userPass("url", "u")},
      {"a plain key with a path does not match the bare registry",
       {{"RUN", authsWith({{"example.com/ns", entry("ns", "n")}})}},
       "example.com",
       {}},
      {"the default registry under its legacy URL",
       {{"RUN", authsWith({{"https://index.docker.io/v1/", entry("hub", "h")}})}},
       "docker.io/library/busybox",
       userPass("hub", "h")},
      {"the primary file wins",
       {{"RUN", authsWith({{"example.com", entry("primary", "p")}})},
        {".config/stowbox/auth.json", authsWith({{"example.com", entry("config", "c")}})}},
       "example.com",
       userPass("primary", "p")},
      {"later files are searched in order",
       {{".docker/config.json", authsWith({{"example.com", entry("docker", "d")}})},
        {".dockercfg", R"({"example.com": {"auth": ")" + authOf("legacy", "l") + "\"}}"}},
       "example.com",
       userPass("docker", "d")},
      {"DOCKER_CONFIG names the directory of the Docker client's file",
       {{"dc/config.json", authsWith({{"example.com", entry("dc", "d")}})},
        {".docker/config.json", authsWith({{"example.com", entry("docker", "d")}})}},
       "example.com",
       userPass("dc", "d"),
       [](authEnvironment& env, types::SystemContext&) { env.dockerConfig = env.home + "/dc"; }},
      {"the legacy file is keyed by registry URL",
       {{".dockercfg", R"({"https://example.com/v1/": {"auth": ")" + authOf("legacy", "l") + "\"}}"}},
       "example.com/ns/app",
       userPass("legacy", "l")},
      {"a chosen file is the only one",
       {{"mine.json", authsWith({})},
        {".config/stowbox/auth.json", authsWith({{"example.com", entry("c", "c")}})}},
       "example.com",
       {},
       [](authEnvironment& env, types::SystemContext& sys) { sys.AuthFilePath = env.home + "/mine.json"; }},
      {"an entry without a colon",
       {{"RUN", authsWith({{"example.com",
                            "{\"auth\": \"" + internal::manifest::codec::Base64Encode("nocolon") + "\"}"}})},
        {".config/stowbox/auth.json", authsWith({{"example.com", entry("next", "n")}})}},
       "example.com",
       userPass("next", "n")},
      {"an identity token alone gives nothing",
       {{"RUN", authsWith({{"example.com", R"({"identitytoken": "tok"})"}})}},
       "example.com",
       {}},
      {"user, password and identity token",
       {{"RUN", authsWith({{"example.com", "{\"auth\": \"" + authOf("u", std::string("\0pw\0\0", 5)) +
                                               "\", \"identitytoken\": \"tok\"}"}})}},
       "example.com",
       {"u", "pw", "tok"}},
      {"a credHelpers entry sends the lookup to that helper",
       {{"RUN", R"({"auths": {"example.com": {"auth": ")" + authOf("file", "f") +
                    R"("}}, "credHelpers": {"example.com": "imgferry-token"}})"}},
       "example.com/app",
       {"", "", "tok-secret"}},
      {"explicit credentials skip everything",
       {{"RUN", "not even JSON"}},
       "example.com",
       userPass("given", "g"),
       [](authEnvironment&, types::SystemContext& sys) { sys.DockerAuthConfig = userPass("given", "g"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, because setup may alter the environment and the files differ.
    credStoreEnv store;
    types::SystemContext sys = store.filesOnly();
    if (c.setup) c.setup(store.env(), sys);
    // "RUN" cannot be a path under the home directory: the primary file's location comes from the
    // store.
    for (const auto& [rel, content] : c.files)
      testutil::WriteFile(rel == "RUN" ? store.primaryFile() : store.home(rel), content);
    auto r = GetCredentials(bg, &sys, c.key);
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(CredentialStoreTest, LookupForAReference) {
  credStoreEnv store;
  auto sys = store.filesOnly();
  testutil::WriteFile(store.primaryFile(), "{\"auths\": {\"example.com/team\": {\"auth\": \"" + authOf("t", "1") +
                                               "\"}, \"docker.io\": {\"auth\": \"" + authOf("hub", "2") + "\"}}}");
  // The tag must not reach the lookup, since a key with ":v1" after the path would be refused.
  // What is searched is "example.com/team/app", then "example.com/team", which matches.
  auto ref = ::imgferry::docker::reference::ParseNormalizedNamed("example.com/team/app:v1");
  ASSERT_OK(ref);
  auto team = GetCredentialsForRef(bg, &sys, **ref);
  ASSERT_OK(team);
  EXPECT_EQ(*team, userPass("t", "1"));
  // A short name is looked up by its full name in the default registry.
  auto shortName = ::imgferry::docker::reference::ParseNormalizedNamed("busybox");
  ASSERT_OK(shortName);
  auto hub = GetCredentialsForRef(bg, &sys, **shortName);
  ASSERT_OK(hub);
  EXPECT_EQ(*hub, userPass("hub", "2"));
}

// Separates entries that are only logged and passed over from one that ends the lookup with an
// error.
TEST(CredentialStoreTest, EntryWithoutColonOrEmptyIsReported) {
  credStoreEnv store;
  auto sys = store.filesOnly();
  testutil::WriteFile(store.primaryFile(), "{\"auths\": {\"a.example.com\": {\"auth\": \"" +
                                               internal::manifest::codec::Base64Encode("nocolon") +
                                               "\"}, \"b.example.com\": {\"auth\": \"\"}}}");
  testutil::LogCapture log;
  auto a = GetCredentials(bg, &sys, "a.example.com");
  ASSERT_OK(a);
  EXPECT_EQ(*a, types::DockerAuthConfig{});
  EXPECT_THAT(log.lines(), HasSubstr("level=warning"));
  // The backslashes are really in the log line, which quotes the message and so escapes the quotes
  // inside it; the raw string keeps them.
  EXPECT_THAT(log.lines(),
              HasSubstr(R"(Error parsing the \"auth\" field of a credential entry \"a.example.com\" in \")" +
                        store.primaryFile() + R"(\", missing semicolon)"));
  auto b = GetCredentials(bg, &sys, "b.example.com");
  ASSERT_OK(b);
  EXPECT_THAT(log.lines(),
              HasSubstr(R"(Found an empty credential entry \"b.example.com\" in \")" + store.primaryFile() +
                        R"(\" (an unhandled credential helper marker?), moving on)"));
  // Text that is not Base64 at all is treated more strictly than a decoded value without a colon:
  // the lookup fails instead of moving on.
  testutil::WriteFile(store.primaryFile(), R"({"auths": {"c.example.com": {"auth": "%%%"}}})");
  EXPECT_THAT(GetCredentials(bg, &sys, "c.example.com"), ErrorText("illegal base64 data at input byte 0"));
}

// A file that cannot be decoded ends the search with an error naming it, no
// part of its content is quoted, and nothing is written.
TEST(CredentialStoreTest, BadFiles) {
  // Planted in the contents below, so that an error message which quotes its input would reveal
  // it.
  const std::string secretAuth = authOf("user", "hunter2-secret");
  struct Case {
    std::string name;
    std::string content;
    std::string wantTail;  // after "reading JSON file %q: unmarshaling JSON at %q: "
  };
  // In the truncated case the text before the planted value is 36 characters long, so column 37
  // plus its size is one past the last byte, where the closing quote is missed. The binary case
  // gives its length of 10 because the data contains NUL bytes, and splits the literal after
  // "\x7f" because the "E" would otherwise be read as another hex digit.
  std::vector<Case> cases = {
      {"truncated JSON", "{\"auths\": {\"example.com\": {\"auth\": \"" + secretAuth,
       "invalid JSON: parse error at line 1, column " + std::to_string(37 + secretAuth.size()) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\xff",
                   10) +
           secretAuth,
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"not an object", "[\"" + secretAuth + "\"]", "the document must be an object, not an array"},
      {"auths of the wrong type", "{\"auths\": [\"" + secretAuth + "\"]}",
       "the credentials must be an object, not an array"},
      {"an entry of the wrong type", "{\"auths\": {\"example.com\": {\"auth\": 12}}}",
       "the entry \"example.com\" \"auth\" must be a string, not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credStoreEnv store;
    auto sys = store.filesOnly();
    testutil::WriteFile(store.primaryFile(), c.content);
    // A usable entry for the same registry in a later file. The lookup must still fail: falling
    // through to it would hide the broken file and might use credentials the user did not mean.
    testutil::WriteFile(store.home(".config/stowbox/auth.json"),
                        "{\"auths\": {\"example.com\": {\"auth\": \"" + authOf("later", "l") + "\"}}}");
    // The path appears twice because the reading step and the decoding step each add it.
    std::string prefix = "reading JSON file \"" + store.primaryFile() + "\": unmarshaling JSON at \"" +
                         store.primaryFile() + "\": ";
    auto r = GetCredentials(bg, &sys, "example.com");
    EXPECT_THAT(r, ErrorText(prefix + c.wantTail));
    // Looks for the leak in both forms: the decoded password, and eight characters from the middle
    // of the Base64 text, which would also catch a partial quote.
    EXPECT_THAT(r, ErrorText(Not(HasSubstr("hunter2"))));
    EXPECT_THAT(r, ErrorText(Not(HasSubstr(secretAuth.substr(4, 8)))));

    // Writing and removing have to read the file first, so they meet the same error and must stop
    // there. A substring is enough, as these calls may put more text around it.
    EXPECT_THAT(SetCredentials(bg, &sys, "example.com", "u", "p"), ErrorText(HasSubstr(prefix)));
    EXPECT_THAT(RemoveAuthentication(bg, &sys, "example.com"), ErrorText(HasSubstr(prefix)));
    EXPECT_THAT(RemoveAllAuthentication(bg, &sys), ErrorText(HasSubstr(prefix)));
    EXPECT_EQ(testutil::ReadFile(store.primaryFile()), c.content);
  }
}

TEST(CredentialStoreTest, WritesTheFileInOneStep) {
  credStoreEnv store;
  auto sys = store.filesOnly();
  auto where = SetCredentials(bg, &sys, "example.com", "alice", "pw1");
  ASSERT_OK(where);
  EXPECT_EQ(*where, store.primaryFile());
  // An empty identity token is left out of the entry rather than written as an empty string, and
  // there is no newline after the last brace.
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()),
            "{\n\t\"auths\": {\n\t\t\"example.com\": {\n\t\t\t\"auth\": \"" + authOf("alice", "pw1") +
                "\"\n\t\t}\n\t}\n}");
  EXPECT_EQ(fileMode(store.primaryFile()), 0600u);
  // The directory it made is private too.
  EXPECT_EQ(fileMode(store.env().xdgRuntimeDir + "/stowbox"), 0700u);

  // Each store reads the file, changes one entry and writes everything back. The second call must
  // keep alice's entry, and the third must replace it rather than add another. The entries come
  // out sorted by key because they are held in a std::map, whatever the order of the calls.
  ASSERT_OK(SetCredentials(bg, &sys, "example.com/team/app", "bob", "pw2"));
  ASSERT_OK(SetCredentials(bg, &sys, "example.com", "alice", "pw3"));
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()),
            "{\n\t\"auths\": {\n\t\t\"example.com\": {\n\t\t\t\"auth\": \"" + authOf("alice", "pw3") +
                "\"\n\t\t},\n\t\t\"example.com/team/app\": {\n\t\t\t\"auth\": \"" + authOf("bob", "pw2") +
                "\"\n\t\t}\n\t}\n}");
  auto team = GetCredentials(bg, &sys, "example.com/team/app");
  ASSERT_OK(team);
  EXPECT_EQ(*team, userPass("bob", "pw2"));
  // "example.com/other" has no entry of its own and falls back to the registry's, while the team
  // key above stops at its own entry.
  auto other = GetCredentials(bg, &sys, "example.com/other");
  ASSERT_OK(other);
  EXPECT_EQ(*other, userPass("alice", "pw3"));
  // No temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(store.env().xdgRuntimeDir + "/stowbox"))
    EXPECT_EQ(e.path().filename(), "auth.json");

  // A credHelpers entry of the file takes the credentials instead; the file
  // stays as it is.
  std::string withHelper =
      "{\"auths\": {}, \"credHelpers\": {\"helped.example.com\": \"imgferry-fail\", "
      "\"helped.example.com/ns\": "
      "\"imgferry-fail\"}}";
  testutil::WriteFile(store.primaryFile(), withHelper);
  // The helper's failure is final for this call. Falling back to the file would report success and
  // leave the password in a place the file's own configuration directs it away from.
  EXPECT_THAT(SetCredentials(bg, &sys, "helped.example.com", "u", "p"),
              ErrorText("updating \"" + store.primaryFile() +
                        "\": error storing credentials - err: exit status 1, out: `something broke`"));
  // The expected text is the refusal of the key, not the helper's own failure message, so the key
  // is turned down even though the file maps exactly this key to a helper.
  EXPECT_THAT(SetCredentials(bg, &sys, "helped.example.com/ns", "u", "p"),
              ErrorText(HasSubstr("namespaced key is not supported for credential helper imgferry-fail")));
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()), withHelper);

  // The legacy format is never written.
  types::SystemContext legacy = sys;
  legacy.LegacyFormatAuthFilePath = store.home(".dockercfg");
  EXPECT_THAT(SetCredentials(bg, &legacy, "example.com", "u", "p"),
              ErrorText("writes to " + store.home(".dockercfg") + " using legacy format are not supported"));
  // The refusal must also leave no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(store.home(".dockercfg")));
}

// Follows one Docker-compatible file through storing, lookup, removal and bad contents, where
// settings that belong to another program have to survive.
TEST(CredentialStoreTest, DockerCompatibleFileKeepsItsOtherKeys) {
  credStoreEnv store;
  types::SystemContext sys = store.filesOnly();
  sys.DockerCompatAuthFilePath = store.home(".docker/config.json");
  testutil::WriteFile(sys.DockerCompatAuthFilePath, R"({
  "auths": {"old.example.com": {"auth": ")" + authOf("old", "o") +
                                                        R"(", "email": "x@example.com"}},
  "credsStore": "desktop",
  "proxies": {"default": {"httpProxy": "http://proxy:3128"}},
  "detachKeys": "ctrl-p,q",
  "psFormat": "<b>{{.ID}}</b>",
  "retries": 3
})");
  auto where = SetCredentials(bg, &sys, "docker.io", "hub", "h");
  ASSERT_OK(where);
  EXPECT_EQ(*where, sys.DockerCompatAuthFilePath);
  EXPECT_EQ(
      testutil::ReadFile(sys.DockerCompatAuthFilePath),
      "{\n\t\"auths\": {\n\t\t\"https://index.docker.io/v1/\": {\n\t\t\t\"auth\": \"" + authOf("hub", "h") +
          "\"\n\t\t},\n\t\t\"old.example.com\": {\n\t\t\t\"auth\": \"" + authOf("old", "o") +
          "\"\n\t\t}\n\t},\n\t\"credsStore\": \"desktop\",\n\t\"detachKeys\": \"ctrl-p,q\",\n\t"
          "\"proxies\": {\n\t\t\"default\": {\n\t\t\t\"httpProxy\": \"http://proxy:3128\"\n\t\t}\n\t},\n\t"
          "\"psFormat\": \"\\u003cb\\u003e{{.ID}}\\u003c/b\\u003e\",\n\t\"retries\": 3\n}");
  EXPECT_EQ(fileMode(sys.DockerCompatAuthFilePath), 0600u);
  auto hub = GetCredentials(bg, &sys, "docker.io");
  ASSERT_OK(hub);
  EXPECT_EQ(*hub, userPass("hub", "h"));

  EXPECT_THAT(SetCredentials(bg, &sys, "example.com/ns", "u", "p"),
              ErrorText("Credentials cannot be recorded in Docker-compatible format with namespaced key "
                        "\"example.com/ns\""));
  // The conflict is found on the write path too, before either file is chosen.
  types::SystemContext both = sys;
  both.AuthFilePath = store.home("auth.json");
  EXPECT_THAT(SetCredentials(bg, &both, "example.com", "u", "p"),
              ErrorText("AuthFilePath and DockerCompatAuthFilePath can not be set simultaneously"));

  ASSERT_OK(RemoveAuthentication(bg, &sys, "old.example.com"));
  // The hub entry is still there after the single removal, so this call has something to remove.
  // "auths" then stays as an empty object instead of disappearing.
  ASSERT_OK(RemoveAllAuthentication(bg, &sys));
  std::string after = testutil::ReadFile(sys.DockerCompatAuthFilePath);
  EXPECT_THAT(after, HasSubstr("\"auths\": {}"));
  EXPECT_THAT(after, HasSubstr("\"credsStore\": \"desktop\""));
  EXPECT_THAT(after, HasSubstr("\"retries\": 3"));

  // A bad "auths" in a Docker-compatible file names the member.
  testutil::WriteFile(sys.DockerCompatAuthFilePath, R"({"auths": "nope", "credsStore": "x"})");
  EXPECT_THAT(SetCredentials(bg, &sys, "example.com", "u", "p"),
              ErrorText("unmarshaling \"auths\" in JSON at \"" + sys.DockerCompatAuthFilePath +
                        "\": the credentials must be an object, not a string"));
  testutil::WriteFile(sys.DockerCompatAuthFilePath, "{\"auths\": {");
  EXPECT_THAT(
      SetCredentials(bg, &sys, "example.com", "u", "p"),
      ErrorText(HasSubstr("unmarshaling JSON at \"" + sys.DockerCompatAuthFilePath + "\": invalid JSON: ")));
  // A file that could not be decoded must be left byte for byte as it was, or the user's other
  // settings would be lost.
  EXPECT_EQ(testutil::ReadFile(sys.DockerCompatAuthFilePath), "{\"auths\": {");
}

// Covers removing one entry, removing everything, and what is left of the file when a helper
// refuses.
TEST(CredentialStoreTest, Removal) {
  credStoreEnv store;
  auto sys = store.filesOnly();
  // No file exists yet. It reads as empty, so the result is the "not logged in" error and not a
  // complaint about a missing file. Both the text and the kind are checked, since callers can tell
  // this case apart by kind.
  EXPECT_THAT(RemoveAuthentication(bg, &sys, "example.com"), ErrorText("not logged in"));
  EXPECT_THAT(RemoveAuthentication(bg, &sys, "example.com"), ErrorIs(ErrorKind::NotLoggedIn));
  ASSERT_OK(SetCredentials(bg, &sys, "a.example.com", "a", "1"));
  ASSERT_OK(SetCredentials(bg, &sys, "b.example.com/ns", "b", "2"));
  ASSERT_OK(RemoveAuthentication(bg, &sys, "a.example.com"));
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()),
            "{\n\t\"auths\": {\n\t\t\"b.example.com/ns\": {\n\t\t\t\"auth\": \"" + authOf("b", "2") +
                "\"\n\t\t}\n\t}\n}");
  // Removing the same key twice is an error the second time, even though the file still holds
  // another entry.
  EXPECT_THAT(RemoveAuthentication(bg, &sys, "a.example.com"), ErrorIs(ErrorKind::NotLoggedIn));
  EXPECT_THAT(RemoveAuthentication(bg, &sys, "https://b.example.com"),
              ErrorText("key https://b.example.com contains http[s]:// prefix"));

  ASSERT_OK(RemoveAllAuthentication(bg, &sys));
  // The file itself is kept, with an empty "auths", rather than deleted.
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()), "{\n\t\"auths\": {}\n}");

  // A credHelpers entry whose helper holds nothing does not stop the
  // removal of everything; one whose helper fails does, and keeps the file.
  testutil::WriteFile(store.primaryFile(), "{\"auths\": {\"x.example.com\": {\"auth\": \"" + authOf("x", "1") +
                                               "\"}}, \"credHelpers\": {\"y.example.com\": \"imgferry-notfound\"}}");
  ASSERT_OK(RemoveAllAuthentication(bg, &sys));
  // The "credHelpers" section is cleared together with the entries, so later calls no longer go to
  // that helper.
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()), "{\n\t\"auths\": {}\n}");
  std::string failing = "{\"auths\": {\"x.example.com\": {\"auth\": \"" + authOf("x", "1") +
                        "\"}}, \"credHelpers\": {\"y.example.com\": \"imgferry-fail\"}}";
  testutil::WriteFile(store.primaryFile(), failing);
  EXPECT_THAT(RemoveAllAuthentication(bg, &sys),
              ErrorText("updating \"" + store.primaryFile() +
                        "\": error erasing credentials - err: exit status 1, out: `something broke`"));
  // The entry for x.example.com could have been removed, but the error from the helper prevents
  // the write, so the edit takes effect as a whole or not at all.
  EXPECT_EQ(testutil::ReadFile(store.primaryFile()), failing);
  // The file still names the failing helper, but only for y.example.com, so this lookup does not
  // involve it. Unlike a removal, a lookup that finds nothing succeeds with an empty record.
  auto none = GetCredentials(bg, &sys, "b.example.com/ns");
  ASSERT_OK(none);
  EXPECT_EQ(*none, types::DockerAuthConfig{});
}

}  // namespace
}  // namespace imgferry::pkg::docker::config
