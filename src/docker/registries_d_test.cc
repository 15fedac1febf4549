#include "docker/registries_d.h"

#include "internal/homedir/homedir.h"
#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

using testing::HasSubstr;
using testutil::ErrorIs;
using testutil::ErrorText;

std::shared_ptr<const reference::Named> named(std::string_view s) {
  auto r = reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(r.has_value()) << s;
  return *r;
}

using fileList = std::vector<std::pair<std::string, std::string>>;

// A configuration directory with the given files.
struct configDir {
  testutil::TempDir dir;
  types::SystemContext sys;
  explicit configDir(const fileList& files) {
    sys.RegistriesDirPath = dir.str();
    for (const auto& [name, content] : files) testutil::WriteFile(dir.path() / name, content);
  }
  Result<std::shared_ptr<const registryConfiguration>> load() const {
    return loadRegistryConfiguration(&sys);
  }
};

std::string builtinDefault() {
  // The tests may run as root or not; the built-in default follows the user.
  const char* env = ::getenv("_STOWBOX_ROOTLESS_UID");
  uid_t uid = env && *env ? static_cast<uid_t>(std::stoul(env)) : ::geteuid();
  if (uid == 0) return "file:///var/lib/stowbox/sigstore";
  return "file://" + internal::homedir::Get() + "/.local/share/stowbox/sigstore";
}

std::string baseURL(const registryConfiguration& c, std::string_view ref, bool write,
                    bool unknownDigest = false) {
  auto r = c.lookasideStorageBaseURL(*named(ref), unknownDigest, write);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? r->String() : "";
}

TEST(RegistriesDirTest, NoDirectoryUsesTheBuiltInDefault) {
  testutil::TempDir dir;
  types::SystemContext sys{.RegistriesDirPath = dir.str() + "/missing"};
  auto c = loadRegistryConfiguration(&sys);
  ASSERT_OK(c);
  EXPECT_EQ(baseURL(**c, "example.com/ns/app:v1", false), builtinDefault() + "/ns/app");
  EXPECT_EQ(baseURL(**c, "example.com/ns/app:v1", true), builtinDefault() + "/ns/app");
  EXPECT_FALSE((*c)->useSigstoreAttachments(*named("example.com/ns/app:v1"), false));

  {
    testutil::ScopedEnv uid("_STOWBOX_ROOTLESS_UID", "1000");
    EXPECT_EQ(baseURL(**c, "example.com/app:v1", false),
              "file://" + internal::homedir::Get() + "/.local/share/stowbox/sigstore/app");
  }
  {
    testutil::ScopedEnv uid("_STOWBOX_ROOTLESS_UID", "0");
    EXPECT_EQ(baseURL(**c, "example.com/app:v1", false), "file:///var/lib/stowbox/sigstore/app");
  }
}

TEST(RegistriesDirTest, LookupOrder) {
  configDir d(fileList{{"a.yaml", R"(
default-docker:
  lookaside: https://default.example.com/sigs
  use-sigstore-attachments: false
docker:
  example.com:
    lookaside: https://host.example.com/sigs
  example.com/team/app:
    lookaside: file:///srv/app
    lookaside-staging: file:///staging/app
  example.com/team/app:tagged:
    use-sigstore-attachments: true
  "*.wild.example.com":
    sigstore: https://wild.example.com/old
    sigstore-staging: file:///wild-staging
    mystery-key: ignored
)"},
                       {"b.yaml", R"(
docker:
  other.example.com:5000/x:
    lookaside: https://other.example.com/x
    sigstore: https://ignored.example.com/
)"},
                       {"notes.txt", "not: [yaml"},
                       {"sub.yaml/c.yaml", "default-docker: {lookaside: https://nested.example.com}"}});
  auto loaded = d.load();
  ASSERT_OK(loaded);
  const auto& c = **loaded;
  // The repository's entry wins for that repository; others use the host's.
  EXPECT_EQ(baseURL(c, "example.com/team/app:v1", false), "file:///srv/app/team/app");
  EXPECT_EQ(baseURL(c, "example.com/team/other:v1", false), "https://host.example.com/sigs/team/other");
  // Writing prefers the staging location.
  EXPECT_EQ(baseURL(c, "example.com/team/app:v1", true), "file:///staging/app/team/app");
  EXPECT_EQ(baseURL(c, "example.com/team/other:v1", true), "https://host.example.com/sigs/team/other");
  // An exact tag entry without a URL: the URL search goes on, the
  // attachments are decided by it.
  EXPECT_EQ(baseURL(c, "example.com/team/app:tagged", false), "file:///srv/app/team/app");
  EXPECT_TRUE(c.useSigstoreAttachments(*named("example.com/team/app:tagged"), false));
  EXPECT_FALSE(c.useSigstoreAttachments(*named("example.com/team/app:v1"), false));
  // Wildcards cover subdomains, not the domain itself; older key names work.
  EXPECT_EQ(baseURL(c, "a.wild.example.com/img:v1", false), "https://wild.example.com/old/img");
  EXPECT_EQ(baseURL(c, "a.b.wild.example.com/img:v1", true), "file:///wild-staging/img");
  EXPECT_EQ(baseURL(c, "wild.example.com/img:v1", false), "https://default.example.com/sigs/img");
  // "lookaside" before "sigstore"; ports stay part of the scope.
  EXPECT_EQ(baseURL(c, "other.example.com:5000/x/y:1", false), "https://other.example.com/x/x/y");
  EXPECT_EQ(baseURL(c, "other.example.com/x/y:1", false), "https://default.example.com/sigs/x/y");
  // Unrelated registries fall back to "default-docker".
  EXPECT_EQ(baseURL(c, "elsewhere.com/img@sha256:" + std::string(64, 'a'), false),
            "https://default.example.com/sigs/img");
  EXPECT_FALSE(c.useSigstoreAttachments(*named("elsewhere.com/img:v1"), false));
}

TEST(RegistriesDirTest, UnknownDigestReferences) {
  configDir d(fileList{{"a.yaml", R"(
docker:
  example.com/app:
    use-sigstore-attachments: true
    lookaside: file:///exact
  example.com:
    lookaside: file:///host
    use-sigstore-attachments: false
)"}});
  auto loaded = d.load();
  ASSERT_OK(loaded);
  const auto& c = **loaded;
  // The identity of an unknown-digest reference is the bare name; it is not
  // tried a second time as a namespace.
  testutil::LogCapture log;
  EXPECT_EQ(baseURL(c, "example.com/app", false, true), "file:///exact/app");
  EXPECT_THAT(log.lines(),
              HasSubstr(R"(msg=" Lookaside configuration: using \"docker\" namespace example.com/app")"));
  EXPECT_THAT(log.lines(), HasSubstr(R"(msg="  Using \"lookaside\" file:///exact")"));
  EXPECT_TRUE(c.useSigstoreAttachments(*named("example.com/app"), true));
  EXPECT_TRUE(c.useSigstoreAttachments(*named("example.com/app:v1"), false));
  EXPECT_FALSE(c.useSigstoreAttachments(*named("example.com/other:v1"), false));
}

TEST(RegistriesDirTest, LoadErrors) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // "$DIR" stands for the directory
  };
  std::vector<Case> cases = {
      {"default-docker in two files",
       {{"a.yaml", "default-docker:\n  lookaside: file:///a\n"},
        {"b.yaml", "default-docker:\n  lookaside: file:///b\n"}},
       R"(Error parsing signature storage configuration: "default-docker" defined both in "$DIR/a.yaml" and "$DIR/b.yaml")"},
      {"a scope in two files",
       {{"a.yaml", "docker:\n  example.com:\n    lookaside: file:///a\n"},
        {"b.yaml", "docker:\n  example.com:\n    lookaside: file:///b\n"}},
       R"(Error parsing signature storage configuration: "docker" namespace "example.com" defined both in "$DIR/a.yaml" and "$DIR/b.yaml")"},
      {"a key twice in one entry",
       {{"a.yaml", "docker:\n  example.com:\n    lookaside: file:///a\n    lookaside: file:///evil\n"}},
       R"(parsing $DIR/a.yaml: line 4: mapping key "lookaside" already defined at line 3)"},
      {"a scope twice in one file",
       {{"a.yaml",
         "docker:\n  example.com:\n    lookaside: file:///a\n  example.com:\n    lookaside: file:///b\n"}},
       R"(parsing $DIR/a.yaml: line 4: mapping key "example.com" already defined at line 2)"},
      {"a top-level key twice",
       {{"a.yaml", "default-docker: {lookaside: file:///a}\ndefault-docker: {lookaside: file:///b}\n"}},
       R"(parsing $DIR/a.yaml: line 2: mapping key "default-docker" already defined at line 1)"},
      {"bad YAML",
       {{"a.yaml", "docker:\n  example.com: [unclosed\n"}},
       "parsing $DIR/a.yaml: line 3: end of sequence flow not found"},
      {"a list instead of a URL",
       {{"a.yaml", "default-docker:\n  lookaside: [file:///a]\n"}},
       R"(parsing $DIR/a.yaml: line 2: key "lookaside" must be a string, not a sequence)"},
      {"a quoted boolean",
       {{"a.yaml", "default-docker:\n  use-sigstore-attachments: \"yes\"\n"}},
       R"(parsing $DIR/a.yaml: line 2: key "use-sigstore-attachments" must be a boolean (true or false))"},
      {"a document that is not a mapping",
       {{"a.yaml", "- a\n- b\n"}},
       "parsing $DIR/a.yaml: line 1: the document must be a mapping, not a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configDir d(c.files);
    std::string want = c.want;
    for (size_t at; (at = want.find("$DIR")) != std::string::npos;) want.replace(at, 4, d.dir.str());
    auto r = d.load();
    EXPECT_THAT(r, ErrorText(want)) << (r ? "" : r.error().Text());
  }

  // An unreadable entry is an error too.
  configDir unreadable(fileList{});
  std::filesystem::create_symlink(unreadable.dir.path() / "missing", unreadable.dir.path() / "dangling.yaml");
  EXPECT_THAT(unreadable.load(), ErrorIs(ErrorKind::NotFound));
  // Empty files and files with only unknown keys are fine.
  configDir empty({{"a.yaml", ""}, {"b.yaml", "# nothing\n"}, {"c.yaml", "other: {x: 1}\n"}});
  ASSERT_OK(empty.load());
}

TEST(RegistriesDirTest, URLErrors) {
  configDir d(fileList{{"a.yaml", R"(
docker:
  bad.example.com:
    lookaside: "https://user:s3cret@[::1/sigs"
  relative.example.com:
    lookaside: /no/scheme
  relative-file.example.com:
    lookaside: file:sigs/here
  odd-file.example.com:
    lookaside: file:(//var/lib/sigs
)"}});
  auto loaded = d.load();
  ASSERT_OK(loaded);
  auto bad = (*loaded)->lookasideStorageBaseURL(*named("bad.example.com/app:v1"), false, false);
  EXPECT_THAT(bad, ErrorText("Invalid signature storage URL https://user:xxxxx@[::1/sigs: bad IPv6 address"));
  auto rel = (*loaded)->lookasideStorageBaseURL(*named("relative.example.com/app:v1"), false, false);
  EXPECT_THAT(rel, ErrorText(testing::StartsWith("Invalid signature storage URL /no/scheme: ")));
  // A file URL without an absolute path would read and write signatures
  // relative to the working directory.
  for (const auto& [name, url] : {std::pair{"relative-file.example.com/app:v1", "file:sigs/here"},
                                  std::pair{"odd-file.example.com/app:v1", "file:(//var/lib/sigs"}}) {
    auto r = (*loaded)->lookasideStorageBaseURL(*named(name), false, false);
    EXPECT_THAT(r, ErrorText(std::string("Invalid signature storage URL ") + url +
                             ": a file URL needs an absolute path"));
  }

  // A repository path that is not clean cannot become a URL path.
  struct oddName final : reference::NamedTagged {
    std::string String() const override { return "example.com/a//b:v1"; }
    std::string Name() const override { return "example.com/a//b"; }
    std::string Tag() const override { return "v1"; }
  };
  auto odd = (*loaded)->lookasideStorageBaseURL(oddName(), false, false);
  EXPECT_THAT(
      odd,
      ErrorText("Unexpected path elements in Docker reference example.com/a//b:v1 for signature storage"));
}

TEST(RegistriesDirTest, URLs) {
  auto base = LookasideURL::Parse("https://user:pw@sigs.example.com:8443/base%20dir?x=1");
  ASSERT_OK(base);
  EXPECT_EQ(base->Scheme(), "https");
  EXPECT_EQ(base->Host(), "sigs.example.com:8443");
  EXPECT_EQ(base->Path(), "/base dir");
  EXPECT_EQ(base->String(), "https://user:pw@sigs.example.com:8443/base%20dir?x=1");
  EXPECT_EQ(base->Redacted(), "https://user:xxxxx@sigs.example.com:8443/base%20dir?x=1");

  auto digest = internal::digest::Digest::Parse("sha256:" + std::string(64, 'e'));
  ASSERT_OK(digest);
  auto repo = base->WithPath(base->Path() + "/ns/app");
  EXPECT_EQ(lookasideStorageURL(repo, *digest, 0).String(),
            "https://user:pw@sigs.example.com:8443/base%20dir/ns/app@sha256=" + std::string(64, 'e') +
                "/signature-1?x=1");
  auto file = LookasideURL::FromFilePath("/var/lib/sigs/ns/app");
  auto sig = lookasideStorageURL(file, *digest, 2);
  EXPECT_EQ(sig.Scheme(), "file");
  EXPECT_EQ(sig.Path(), "/var/lib/sigs/ns/app@sha256=" + std::string(64, 'e') + "/signature-3");
  EXPECT_EQ(sig.String(), "file:///var/lib/sigs/ns/app@sha256=" + std::string(64, 'e') + "/signature-3");

  EXPECT_EQ(sigstoreAttachmentTag(*digest), "sha256-" + std::string(64, 'e') + ".sig");
}

TEST(RegistriesDirTest, DirectoryChoice) {
  types::SystemContext explicitDir{.RegistriesDirPath = "/explicit"};
  EXPECT_EQ(registriesDirPath(&explicitDir), "/explicit");
  std::string user = internal::homedir::Get() + "/.config/stowbox/registries.d";
  if (std::filesystem::exists(user)) GTEST_SKIP() << user << " exists on this machine";
  types::SystemContext root{.RootForImplicitAbsolutePaths = "/root/dir"};
  EXPECT_EQ(registriesDirPath(&root), "/root/dir/etc/stowbox/registries.d");
  EXPECT_EQ(registriesDirPath(nullptr), "/etc/stowbox/registries.d");
}

}  // namespace
}  // namespace imgferry::docker
