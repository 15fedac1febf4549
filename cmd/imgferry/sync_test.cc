/*
 * Checks how a sync is planned, from flags and source configuration to the listed images and their
 * destinations, without copying an image. YAML text goes through parseSourceConfig; directories,
 * image names and YAML paths go through imagesToCopy and its helpers; destination names come from
 * destinationSuffix fed into destinationText. References are compared as the text
 * transports::ImageName gives, and errors by full text, or by prefix where the system or a parser
 * supplies the rest. Tests that touch files build them under a TempDir of their own, so no files
 * pass from one test to another.
 */
#include "cmd/imgferry/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"
#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::ErrorText;
using testutil::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 64 hex digits are the full length of a SHA-256 digest, so this text parses as one, unlike
// "sha256:short" further down.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// EXPECT_TRUE records a failure but does not leave the function, so a name that does not parse
// gives null and the caller has to test for it before use.
std::shared_ptr<const types::ImageReference> parseRef(const std::string& name) {
  auto r = transports::alltransports::ParseImageName(name);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// Keeps the order of refs, so comparing the result checks the order of a listing as well as its
// content.
std::vector<std::string> names(const std::vector<std::shared_ptr<const types::ImageReference>>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(transports::ImageName(*r));
  return out;
}

// Compares the complete list with its order, so adding, dropping or moving a flag in syncCmd fails
// here until want is changed too.
TEST(CmdSync, FlagsInTheOrderOfAssembly) {
  globalOptions global;
  auto cmd = syncCmd(&global);
  std::vector<std::string> got;
  // All() yields hidden flags as well, which is why tls-verify, screds and dcreds stand in want.
  for (const auto& f : cmd->Flags().All()) got.push_back(f->Name);
  const std::vector<std::string> want = {
      "remove-signatures", "sign-by", "sign-by-sigstore", "sign-by-sigstore-private-key", "sign-passphrase-file",
      "format", "src", "dest", "scoped", "append-suffix", "all", "dry-run", "preserve-digests", "keep-going",
      "authfile", "tls-verify", "src-authfile", "src-creds", "src-username", "src-password", "screds",
      "src-registry-token", "src-cert-dir", "src-tls-verify", "src-no-creds", "dest-authfile", "dest-creds",
      "dest-username", "dest-password", "dcreds", "dest-registry-token", "dest-cert-dir", "dest-tls-verify",
      "dest-no-creds", "retry-times"};
  EXPECT_EQ(got, want);
  EXPECT_OK(cmd->Flags().Err());
  for (const char* hidden : {"tls-verify", "screds", "dcreds"}) EXPECT_TRUE(cmd->Flags().Lookup(hidden)->Hidden);
  for (const auto& [name, shorthand] : std::vector<std::pair<std::string, std::string>>{
           {"format", "f"}, {"src", "s"}, {"dest", "d"}, {"all", "a"}})
    EXPECT_EQ(cmd->Flags().Lookup(name)->Shorthand, shorthand) << name;
}

// Registries and repositories come back as lists of pairs, so the checks by index also hold that
// the order of the file is kept.
TEST(CmdSync, SourceConfigWithEveryKey) {
  auto cfg = parseSourceConfig(R"(
registry.example.com:5000:
  images:
    team/app:
      - v1
      - 1.0
      - )" + kDigest + R"(
    team/empty: []
    team/all:
  images-by-tag-regex:
    team/tool: ^1\.2
  credentials:
    username: user
    password: pass
    identitytoken: ""
    unknown: ignored
  tls-verify: false
  cert-dir: /certs
  some-future-key: [1, 2]
other.example.com:
  tls-verify: true
)");
  ASSERT_OK(cfg);
  ASSERT_EQ(cfg->size(), 2u);
  const auto& [name, r] = (*cfg)[0];
  EXPECT_EQ(name, "registry.example.com:5000");
  ASSERT_EQ(r.Images.size(), 3u);
  EXPECT_EQ(r.Images[0].first, "team/app");
  // The unquoted 1.0 must stay the text "1.0"; taken as a number it could come back as "1", which
  // is a different tag.
  EXPECT_EQ(r.Images[0].second, (std::vector<std::string>{"v1", "1.0", kDigest}));
  // An empty list and a key without a value both give an entry with no tags. The repository is
  // kept in either case, not dropped.
  EXPECT_EQ(r.Images[1], (std::pair<std::string, std::vector<std::string>>{"team/empty", {}}));
  EXPECT_EQ(r.Images[2], (std::pair<std::string, std::vector<std::string>>{"team/all", {}}));
  EXPECT_EQ(r.ImagesByTagRegex, (std::vector<std::pair<std::string, std::string>>{{"team/tool", "^1\\.2"}}));
  // The comparison covers the record as a whole. The key "unknown" adds nothing and raises no
  // error, and neither does some-future-key at the registry level, so files with unfamiliar keys
  // still load.
  EXPECT_EQ(r.Credentials, (types::DockerAuthConfig{.Username = "user", .Password = "pass"}));
  // The optional keeps an explicit false apart from an absent key. The registry listing test below
  // depends on that difference.
  EXPECT_EQ(r.TLSVerify, std::optional<bool>(false));
  EXPECT_EQ(r.CertDir, "/certs");
  EXPECT_EQ((*cfg)[1].first, "other.example.com");
  EXPECT_EQ((*cfg)[1].second.TLSVerify, std::optional<bool>(true));
  EXPECT_TRUE((*cfg)[1].second.Images.empty());

  // An empty document is a valid configuration with no registries, not a syntax error.
  auto empty = parseSourceConfig("");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CmdSync, SourceConfigRefusesWhatDoesNotDecode) {
  struct Case {
    std::string name, yaml, want;
  };
  // The first two rows hold that neither a plain yes nor a quoted "true" passes as a boolean. A
  // value of the wrong shape, such as [true], is described by its kind instead of its content.
  for (const Case& c : std::vector<Case>{
           {"tls-verify yes", "r:\n  tls-verify: yes\n", "line 2: \"tls-verify\" must be a boolean (true or false), not \"yes\""},
           {"tls-verify quoted", "r:\n  tls-verify: \"true\"\n",
            "line 2: \"tls-verify\" must be a boolean (true or false), not \"true\""},
           {"tls-verify list", "r:\n  tls-verify: [true]\n",
            "line 2: \"tls-verify\" must be a boolean (true or false), not \"a sequence\""},
           {"duplicate registry", "r:\n  cert-dir: a\nr:\n  cert-dir: b\n",
            "line 3: mapping key \"r\" already defined at line 1"},
           {"duplicate repository", "r:\n  images:\n    a: [x]\n    a: [y]\n",
            "line 4: mapping key \"a\" already defined at line 3"},
           {"tag list is a text", "r:\n  images:\n    a: v1\n", "line 3: \"a\" must be a sequence, not a scalar"},
           {"tag is a mapping", "r:\n  images:\n    a:\n      - {x: 1}\n",
            "line 4: an entry of \"a\" must be a string, not a mapping"},
           {"regex is a list", "r:\n  images-by-tag-regex:\n    a: [x]\n", "line 3: \"a\" must be a string, not a sequence"},
           {"document is a list", "- a\n", "line 1: the document must be a mapping, not a sequence"},
           {"registry is a list", "r: [a]\n", "line 1: registry \"r\" must be a mapping, not a sequence"},
           {"syntax", "r:\n  images: [a\n", "line 3: end of sequence flow not found"},
       }) {
    // The cases share the same check lines, so the trace is what tells in a failure message which
    // row went wrong.
    SCOPED_TRACE(c.name);
    auto got = parseSourceConfig(c.yaml);
    EXPECT_THAT(got, ErrorText(c.want));
    EXPECT_THAT(got, testutil::ErrorIs(ErrorKind::Syntax));
  }
}

// Runs both naming steps together. Unscoped keeps the last path element with its tag or digest, so
// library/busybox:latest under mirror.example.com/ns becomes ns/busybox:latest there. Scoped keeps
// the full name including the registry or, for a directory, the path below dirBase: src/a/b with
// base src gives a/b.
TEST(CmdSync, DestinationNames) {
  // "@" in a directory case stands for a temporary directory holding the
  // source images.
  TempDir tmp;
  for (const char* d : {"src/a/b", "src/c", "src/img"}) fs::create_directories(tmp.path() / d);
  auto expand = [&](std::string s) {
    if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, tmp.str());
    return s;
  };
  struct Case {
    std::string name, source, dirBase;
    bool scoped;
    std::string destination, appendSuffix, want;
  };
  // The short name busybox:1 is expanded to docker.io/library/busybox:1 before it is scoped. When
  // dirBase is the image itself, no path is left below it, so the directory's own name, img, is
  // used whether scoped or not. The joined text is cleaned like a path: "/dest/./x/../y//" loses
  // ".", the pair "x/.." and the extra slashes, and with c gives "/dest/y/c".
  for (const Case& c : std::vector<Case>{
           {"registry, unscoped", "docker://reg.example.com/library/busybox:latest", "", false, "mirror.example.com/ns",
            "", "mirror.example.com/ns/busybox:latest"},
           {"registry, scoped", "docker://reg.example.com/library/busybox:latest", "", true, "mirror.example.com/ns",
            "", "mirror.example.com/ns/reg.example.com/library/busybox:latest"},
           {"short name, scoped", "docker://busybox:1", "", true, "m:5000", "", "m:5000/docker.io/library/busybox:1"},
           {"digest, unscoped", "docker://reg.example.com/a/b@" + kDigest, "", false, "m", "", "m/b@" + kDigest},
           {"append suffix", "docker://reg.example.com/busybox:latest", "", false, "m/ns/", "-mirror",
            "m/ns/busybox:latest-mirror"},
           {"dir, nested, scoped", "dir:@/src/a/b", "@/src", true, "/dest", "", "/dest/a/b"},
           {"dir, nested, unscoped", "dir:@/src/a/b", "@/src", false, "/dest", "", "/dest/b"},
           {"dir, base with slash", "dir:@/src/a/b", "@/src/", true, "m/x", "", "m/x/a/b"},
           {"dir, source is the image", "dir:@/src/img", "@/src/img", true, "m", "", "m/img"},
           {"dir, source with slash is the image", "dir:@/src/img/", "@/src/img/", false, "m", ":1", "m/img:1"},
           {"dot elements", "dir:@/src/c", "@/src", true, "/dest/./x/../y//", "", "/dest/y/c"},
       }) {
    SCOPED_TRACE(c.name);
    // Docker sources are left unexpanded, because the "@" before a digest belongs to the
    // reference.
    const bool isDir = c.source.starts_with("dir:");
    auto r = parseRef(isDir ? expand(c.source) : c.source);
    // ASSERT_NE ends the test here, before the null that parseRef may return is dereferenced
    // below.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(destinationText(c.destination, destinationSuffix(*r, isDir ? expand(c.dirBase) : c.dirBase, c.scoped),
                              c.appendSuffix),
              c.want);
  }
}

TEST(CmdSync, DestinationReferences) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so success shows that missing parents are created too. The
  // colon in img:1 is part of the directory's name, not the start of a tag.
  const std::string target = (tmp.path() / "a" / "b" / "img:1").string();
  auto created = destinationReference(target, "dir");
  ASSERT_OK(created);
  EXPECT_EQ(transports::ImageName(**created), "dir:" + target);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Asks that no permission bit outside 0755 is set, not that the mode equals 0755, since the
  // umask may take bits away. With a umask of 077 the mode is 0700, and 0700 & ~0755 is still 0.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);

  // This is the same call as above and depends on it: the directory now exists, and an existing
  // destination is refused.
  EXPECT_THAT(destinationReference(target, "dir"),
              ErrorText("Refusing to overwrite destination directory \"" + target + "\""));
  testutil::WriteFile(tmp.path() / "file", "x");
  // A path below a regular file makes stat fail with ENOTDIR instead of ENOENT. Such a failure has
  // to be reported, not taken to mean that the name is free.
  const std::string belowFile = (tmp.path() / "file" / "img").string();
  EXPECT_THAT(destinationReference(belowFile, "dir"),
              ErrorText(StartsWith("Destination directory could not be used: stat " + belowFile + ": ")));

  auto docker = destinationReference("mirror.example.com:5000/ns/busybox:latest", "docker");
  ASSERT_OK(docker);
  EXPECT_EQ(transports::ImageName(**docker), "docker://mirror.example.com:5000/ns/busybox:latest");
  // Repository names may not contain upper-case letters, so Bad fails in the reference parser and
  // its message follows the prefix checked here.
  EXPECT_THAT(destinationReference("mirror.example.com/Bad:latest", "docker"),
              ErrorText(StartsWith("Cannot obtain a valid image reference for transport \"docker\" and reference "
                                   "\"mirror.example.com/Bad:latest\": ")));
  EXPECT_THAT(destinationReference("x", "oci"), ErrorText("\"oci\" is not a valid destination transport"));
}

TEST(CmdSync, DirectoryTreeSources) {
  TempDir tmp;
  const fs::path src = tmp.path() / "src";
  // The walk knows an image by its manifest.json, and "{}" is content enough for that.
  auto image = [&](const fs::path& dir) {
    fs::create_directories(dir);
    testutil::WriteFile(dir / "manifest.json", "{}");
  };
  image(src / "a" / "b");
  image(src / "c");
  // Below an image, what the walk meets before the manifest is an image of
  // its own; what comes after it is not looked at.
  image(src / "c" / "a-inner");
  image(src / "c" / "z-inner");
  image(src / "d" / "z");
  fs::create_directories(src / "d" / "manifest.json");  // a directory, not a manifest
  fs::create_directories(src / "e");
  fs::create_directory_symlink(src / "a", src / "e" / "link");  // links are not followed
  image(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "outside", src / "f");

  auto refs = imagesToCopyFromDir(src.string());
  ASSERT_OK(refs);
  // Entries are met in name order. Within c, a-inner sorts before manifest.json and z-inner after
  // it, so the walk lists c/a-inner, then c itself, and leaves c without reaching z-inner.
  EXPECT_EQ(names(*refs), (std::vector<std::string>{
                             "dir:" + (src / "a" / "b").string(), "dir:" + (src / "c" / "a-inner").string(),
                             "dir:" + (src / "c").string(), "dir:" + (src / "d" / "z").string()}));

  // The source itself as the image.
  auto self = imagesToCopyFromDir((src / "c").string());
  ASSERT_OK(self);
  EXPECT_EQ(names(*self), (std::vector<std::string>{"dir:" + (src / "c" / "a-inner").string(),
                                                    "dir:" + (src / "c").string()}));

  // A tree without a manifest is an error, whereas a YAML file without images gives an empty list
  // and a warning, as SourceListingErrors shows.
  fs::create_directories(tmp.path() / "none" / "x");
  EXPECT_THAT(imagesToCopyFromDir((tmp.path() / "none").string()),
              ErrorText("No images to sync found in \"" + (tmp.path() / "none").string() + "\""));

  const types::SystemContext sys;
  const std::string missing = (tmp.path() / "missing").string();
  EXPECT_THAT(imagesToCopy(missing, "dir", sys),
              ErrorText(StartsWith("Invalid source directory specified: stat " + missing + ": ")));
  auto groups = imagesToCopy(src.string(), "dir", sys);
  ASSERT_OK(groups);
  ASSERT_EQ(groups->size(), 1u);
  // The group carries the source path along with its images; it is the kind of base that
  // destinationSuffix takes to work out scoped names.
  EXPECT_EQ((*groups)[0].DirBasePath, src.string());
  EXPECT_EQ((*groups)[0].ImageRefs.size(), 4u);

  // Root can open a directory whatever its mode, so this failure cannot be staged when the test
  // runs as root.
  if (::geteuid() != 0) {
    fs::create_directories(src / "g" / "locked");
    fs::permissions(src / "g" / "locked", fs::perms::none);
    // Although a, c and d come before g and hold images, one unreadable directory fails the entire
    // listing. A partial list would silently leave images out of the sync.
    EXPECT_THAT(imagesToCopyFromDir(src.string()),
                ErrorText(StartsWith("Error walking the path \"" + src.string() + "\": open " +
                                     (src / "g" / "locked").string() + ": ")));
    // Restores the rights so that the tree can be opened and removed afterwards.
    fs::permissions(src / "g" / "locked", fs::perms::owner_all);
  }
}

// A bad tag, repository name or pattern is logged and skipped, while the good references of the
// same registry still come back and the call succeeds. The test also settles which settings win
// when the command line and the configuration disagree.
TEST(CmdSync, YAMLRegistryWithListedTagsAndDigests) {
  types::SystemContext sourceCtx;
  // These values differ from the ones in cfg on purpose, so that the context of the group shows
  // which side each setting came from.
  sourceCtx.DockerInsecureSkipTLSVerify = types::OptionalBoolNo;  // as --src-tls-verify=true
  sourceCtx.DockerCertPath = "/from/command/line";
  sourceCtx.DockerAuthConfig = types::DockerAuthConfig{.Username = "cli"};
  registrySyncConfig cfg;
  // Each entry is tried as a digest first and then as a tag. "v1" passes as a tag and kDigest as a
  // digest; "bad tag!" and "sha256:short" are neither, since a tag may not hold a blank, "!" or
  // ":". "-x" fails because a tag may not begin with a hyphen, which leaves team/nothing without
  // references.
  cfg.Images = {{"team/app", {"v1", kDigest, "bad tag!", "sha256:short"}},
                {"Bad/Name", {"v1"}},
                {"team/tagged:v1", {"v1"}},
                {"team/nothing", {"-x"}}};
  cfg.ImagesByTagRegex = {{"team/tool", "(unclosed"}};
  cfg.TLSVerify = false;
  cfg.CertDir = "/certs";
  cfg.Credentials.Password = "secret";

  testutil::LogCapture log;
  auto groups = imagesToCopyFromRegistry("reg.example.com:5000", cfg, sourceCtx);
  ASSERT_OK(groups);
  // Repositories that end up without references add no group, so the one for team/app is all that
  // remains.
  ASSERT_EQ(groups->size(), 1u);
  const repoDescriptor& g = (*groups)[0];
  EXPECT_EQ(names(g.ImageRefs), (std::vector<std::string>{"docker://reg.example.com:5000/team/app:v1",
                                                          "docker://reg.example.com:5000/team/app@" + kDigest}));
  EXPECT_EQ(g.DirBasePath, "");
  // The configuration says whether to verify and the context whether to skip verifying, so false
  // turns into Yes here and replaces the No from the command line.
  EXPECT_EQ(g.Context.DockerInsecureSkipTLSVerify, types::OptionalBoolYes);
  EXPECT_TRUE(g.Context.DockerDaemonInsecureSkipTLSVerify);
  EXPECT_EQ(g.Context.DockerCertPath, "/certs");
  EXPECT_EQ(g.Context.DockerDaemonCertPath, "/certs");
  // Credentials are replaced as a whole record, not merged field by field: with a password alone
  // in cfg, the user name "cli" is gone.
  EXPECT_EQ(g.Context.DockerAuthConfig, (types::DockerAuthConfig{.Password = "secret"}));

  const std::string& lines = log.lines();
  EXPECT_THAT(lines, HasSubstr("level=info msg=\"Processing repo\" repo=team/app registry=\"reg.example.com:5000\""));
  EXPECT_THAT(lines, HasSubstr("level=error msg=\"Error parsing ref, skipping\" repo=team/app "
                               "registry=\"reg.example.com:5000\" ref=\"bad tag!\" error="));
  EXPECT_THAT(lines, HasSubstr("level=debug msg=\"Ref was not a digest, trying as a tag: "));
  EXPECT_THAT(lines, HasSubstr("msg=\"Error parsing ref, skipping\" repo=team/app registry=\"reg.example.com:5000\" "
                               "ref=\"sha256:short\""));
  EXPECT_THAT(lines, HasSubstr("level=error msg=\"Error parsing repository name, skipping\" repo=Bad/Name"));
  // Unlike Bad/Name, this is a well-formed name, but it carries a tag where a bare repository is
  // expected, so it gets an error text of its own.
  EXPECT_THAT(lines, HasSubstr("level=error msg=\"Error parsing repository name, skipping\" repo=\"team/tagged:v1\" "
                               "registry=\"reg.example.com:5000\" error=\"input names a reference, not a repository\""));
  EXPECT_THAT(lines, HasSubstr("level=warning msg=\"No refs to sync found\" repo=team/nothing"));
  EXPECT_THAT(lines, HasSubstr("level=error msg=\"Error parsing regex, skipping\" repo=team/tool "
                               "registry=\"reg.example.com:5000\" regex=\"(unclosed\" error="));
  // The broken pattern is dropped before the registry is asked for its tags, so the query message
  // must be absent and no registry has to answer.
  EXPECT_EQ(lines.find("Querying registry for image tags"), std::string::npos);

  // Without "tls-verify", "cert-dir" and credentials the command line's TLS
  // choice and certificates give way to the registries configuration, while
  // its credentials stay.
  registrySyncConfig plain;
  plain.Images = {{"team/app", {"v1"}}};
  auto plainGroups = imagesToCopyFromRegistry("reg.example.com", plain, sourceCtx);
  ASSERT_OK(plainGroups);
  ASSERT_EQ(plainGroups->size(), 1u);
  // sourceCtx holds No, so Unset shows that the value was cleared and not carried over.
  EXPECT_EQ((*plainGroups)[0].Context.DockerInsecureSkipTLSVerify, types::OptionalBoolUnset);
  EXPECT_FALSE((*plainGroups)[0].Context.DockerDaemonInsecureSkipTLSVerify);
  EXPECT_EQ((*plainGroups)[0].Context.DockerCertPath, "");
  EXPECT_EQ((*plainGroups)[0].Context.DockerAuthConfig, sourceCtx.DockerAuthConfig);
}

// Separates sources that fail the call from a source that is merely empty, which succeeds.
TEST(CmdSync, SourceListingErrors) {
  TempDir tmp;
  const types::SystemContext sys;
  EXPECT_THAT(imagesToCopy("Bad/Name", "docker", sys),
              ErrorText(StartsWith("Cannot obtain a valid image reference for transport \"docker\" and reference "
                                   "\"Bad/Name\": ")));
  // A tag and a digest together are refused for docker, though other cases accept either one
  // alone.
  EXPECT_THAT(imagesToCopy("reg.example.com/a:v1@" + kDigest, "docker", sys),
              ErrorText(StartsWith("Cannot obtain a valid image reference for transport \"docker\" and reference "
                                   "\"reg.example.com/a:v1@" + kDigest + "\": ")));
  // A source that names a tag stands for that one image; the listing does not widen to other tags
  // of the repository.
  auto one = imagesToCopy("reg.example.com/a:v1", "docker", sys);
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(names((*one)[0].ImageRefs), (std::vector<std::string>{"docker://reg.example.com/a:v1"}));

  const std::string missing = (tmp.path() / "missing.yaml").string();
  EXPECT_THAT(imagesToCopy(missing, "yaml", sys), ErrorText(StartsWith("open " + missing + ": ")));
  testutil::WriteFile(tmp.path() / "bad.yaml", "r:\n  tls-verify: maybe\n");
  // parseSourceConfig is given text and knows no path, so imagesToCopy has to put the file's name
  // in front of the line message.
  EXPECT_THAT(imagesToCopy((tmp.path() / "bad.yaml").string(), "yaml", sys),
              ErrorText("Failed to unmarshal \"" + (tmp.path() / "bad.yaml").string() +
                        "\": line 2: \"tls-verify\" must be a boolean (true or false), not \"maybe\""));
  // A registry with neither images nor patterns draws a warning and adds no group. The result is
  // Ok with an empty list, which callers have to expect.
  testutil::WriteFile(tmp.path() / "none.yaml", "r:\n  cert-dir: /x\n");
  testutil::LogCapture log;
  auto none = imagesToCopy((tmp.path() / "none.yaml").string(), "yaml", sys);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_THAT(log.lines(), HasSubstr("level=warning msg=\"No images specified for registry\" registry=r\n"));
}

}  // namespace
}  // namespace imgferry::cmd
