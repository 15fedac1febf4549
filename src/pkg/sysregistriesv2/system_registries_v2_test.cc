/*
 * Tests the loading, merging, validation and lookup of the registries configuration, through both
 * the public functions and the internal pieces behind them. Most tests write TOML files into a
 * temporary directory, point a SystemContext at them and then read the result back. Because a
 * configuration is cached per set of paths for the life of the process, a test that wants a new
 * load has to use new paths, unless the earlier load failed. The large table covers whole files,
 * with either the complete error text or a check function as the expected outcome. The later tests
 * call the decoder, the prefix matcher, the reference rewriting and the choice of paths directly,
 * where a full load would hide the detail.
 */
#include "pkg/sysregistriesv2/system_registries_v2.h"

#include <functional>
#include <thread>

#include "pkg/sysregistriesv2/system_registries_v2_internal.h"
#include "testutil/testutil.h"

namespace imgferry::pkg::sysregistriesv2 {
namespace {

namespace reference = docker::reference;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::ErrorIs;
using testutil::ErrorText;

// Replaces from left to right on its own copy of s. The needle from must not be empty: an empty
// needle matches at any position, so the loop would not end.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the needle
  // is not replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  // A text without the needle comes back unchanged.
  return s;
}

// A fresh configuration in its own directory: every test gets its own paths
// and so its own cache entry.
struct configFiles {
  // Declared before sys, as the paths stored in sys are built from this directory.
  testutil::TempDir dir;
  // Passed by address to the functions under test. Its two paths are what sets this configuration
  // apart in the cache.
  types::SystemContext sys;

  // With main unset no main file is written although its path is still configured, which makes a
  // load fail; an empty string writes an empty file, which loads. Drop-in names are relative to
  // registries.conf.d and may have any suffix, so a row can also place files there that must be
  // ignored.
  configFiles(const std::optional<std::string>& main,
              const std::vector<std::pair<std::string, std::string>>& dropIns = {}) {
    // Both paths are set explicitly. With the main path alone, the drop-in directories of the
    // machine and of the user running the test would be read as well and could change the result.
    sys.SystemRegistriesConfPath = (dir.path() / "registries.conf").string();
    sys.SystemRegistriesConfDirPath = (dir.path() / "registries.conf.d").string();
    // The files have to be in place before the first lookup, since a successful load is not
    // repeated.
    if (main) testutil::WriteFile(sys.SystemRegistriesConfPath, *main);
    // Without drop-ins this loop creates nothing, and a drop-in directory that does not exist
    // counts as an empty one.
    for (const auto& [name, content] : dropIns)
      testutil::WriteFile(dir.path() / "registries.conf.d" / name, content);
  }
  std::string path(std::string_view rel) const { return (dir.path() / rel).string(); }
};

// Parses a literal of the test into a reference. Use it only for names that parse: the check
// merely records a failure and the result is dereferenced right after it.
std::shared_ptr<const reference::Named> named(std::string_view s) {
  auto r = reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(r.has_value()) << s;
  return *r;
}

// Reduces the pull sources to the texts of their rewritten references, so that order and rewriting
// can be compared in one step. The endpoint flags are lost here; a test that needs Insecure calls
// PullSourcesFromReference itself. An error is recorded as a failure and gives an empty list.
std::vector<std::string> pullSources(const Registry& reg, std::string_view ref) {
  auto sources = reg.PullSourcesFromReference(named(ref));
  EXPECT_TRUE(sources.has_value()) << (sources ? "" : sources.error().Text());
  std::vector<std::string> out;
  if (sources)
    for (const auto& s : *sources) out.push_back(s.Reference->String());
  return out;
}

// Separates the two ways of finding nothing: a failed load is recorded as a test failure, while a
// name that no entry governs gives nullopt silently, so callers can assert on the absence.
std::optional<Registry> find(const types::SystemContext& sys, std::string_view ref) {
  auto r = FindRegistry(&sys, ref);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::nullopt;
}

// Each row is one configuration. Rows with wantError must fail to load with exactly that text; the
// others must load and then pass their check.
TEST(RegistriesConfTest, Cases) {
  struct Case {
    std::string name;
    // nullopt means that there is no main file, which differs from an empty one.
    std::optional<std::string> main;
    // File name and content, written in the order listed. The loader orders them by name, so the
    // order here has no influence.
    std::vector<std::pair<std::string, std::string>> dropIns;
    // The whole error text ("$DIR" stands for the directory), or empty.
    std::string wantError;
    // Called after a successful load only, which is why the rows that expect an error can leave it
    // null.
    std::function<void(const types::SystemContext&)> check;
  };
  // A sha256 digest has 64 hexadecimal digits; with fewer the references built from it would not
  // parse.
  const std::string digest = "sha256:" + std::string(64, 'a');
  std::vector<Case> cases = {
      {"wildcard against look-alike hosts",
       R"([[registry]]
prefix = "*.example.com"
blocked = true
)",
       {},
       "",
       [](const types::SystemContext& sys) {
         // The star stands for one or more host labels: "a" in the first name, "a.b" in the
         // second. The match may be followed by a port, a path or the end of the name.
         for (std::string_view ref : {"a.example.com/img", "a.b.example.com:5000/img", "x.example.com"}) {
           SCOPED_TRACE(ref);
           auto reg = find(sys, ref);
           ASSERT_TRUE(reg.has_value());
           EXPECT_TRUE(reg->Blocked);
         }
         // One way to miss per name: no label before the domain, no dot before it, further labels
         // after it, a longer last label, and a match in the path instead of the host. A plain
         // suffix or substring comparison would let some of these through.
         for (std::string_view ref : {"example.com/img", "evilexample.com/img", "a.example.com.evil.org/img",
                                      "a.example.comx/img", "evil.org/a.example.com/img"}) {
           SCOPED_TRACE(ref);
           EXPECT_FALSE(find(sys, ref).has_value());
         }
       }},
      {"a drop-in overrides the main file",
       R"(unqualified-search-registries = ["main.example.com"]
credential-helpers = ["main-helper"]
short-name-mode = "enforcing"
[[registry]]
prefix = "a.example.com"
location = "a-main.example.com"
insecure = true
[[registry.mirror]]
location = "mirror.example.com"
[[registry]]
location = "b.example.com"
)",
       {{"10-first.conf", R"([[registry]]
prefix = "a.example.com"
location = "a-first.example.com"
)"},
        {"20-second.conf", R"(unqualified-search-registries = ["second.example.com"]
[[registry]]
prefix = "a.example.com"
location = "a-second.example.com"
[[registry]]
location = "c.example.com"
)"},
        {"30-ignored.txt", "this is not TOML"}},
       "",
       [](const types::SystemContext& sys) {
         // The index checks below rely on the entries being sorted by prefix. The three tables for
         // a.example.com collapse into one, which leaves a, b and c. That the load succeeds also
         // shows that 30-ignored.txt is not parsed, as its content would be a syntax error.
         auto regs = GetRegistries(&sys);
         ASSERT_OK(regs);
         ASSERT_EQ(regs->size(), 3u);
         // The later file's table wins whole: no mirror, not insecure.
         EXPECT_EQ((*regs)[0],
                   (Registry{.Prefix = "a.example.com", .Endpoint = {.Location = "a-second.example.com"}}));
         // This entry comes from the main file alone: merging keeps the entries whose prefix no
         // drop-in repeats.
         EXPECT_EQ((*regs)[1].Prefix, "b.example.com");
         EXPECT_EQ((*regs)[2].Prefix, "c.example.com");
         // The list is replaced, not extended, and the origin moves along with it to the file that
         // set it.
         auto search = UnqualifiedSearchRegistriesWithOrigin(&sys);
         ASSERT_OK(search);
         EXPECT_EQ(search->Registries, std::vector<std::string>{"second.example.com"});
         EXPECT_EQ(search->Origin, sys.SystemRegistriesConfDirPath + "/20-second.conf");
         // Neither drop-in names credential-helpers, so the value of the main file survives the
         // merge.
         auto helpers = CredentialHelpers(&sys);
         ASSERT_OK(helpers);
         EXPECT_EQ(*helpers, std::vector<std::string>{"main-helper"});
         // The short-name mode is not part of the public functions, so it is read from the parsed
         // configuration. The paths are the same, so this is the cached load and not a second one.
         auto config = getConfig(&sys);
         ASSERT_OK(config);
         EXPECT_EQ((*config)->shortNameMode, types::ShortNameModeEnforcing);
       }},
      {"version 1 and version 2 mixed in one file",
       R"(unqualified-search-registries = ["a.example.com"]
[registries.search]
registries = ["b.example.com"]
)",
       {},
       "loading registries configuration \"$DIR/registries.conf\": mixing sysregistry v1/v2 is not "
       "supported: "
       "{unqualified-search-registries: [\"a.example.com\"], credential-helpers: [], short-name-mode: \"\", "
       "aliases: {}, registry: [], registries: {search: [\"b.example.com\"], insecure: [], block: []}}",
       nullptr},
      {"a location with trailing slashes is stored without them",
       R"([[registry]]
location = "example.com/ns//"
[[registry.mirror]]
location = "mirror.example.com/"
)",
       {},
       "",
       [](const types::SystemContext& sys) {
         // The entry has no prefix key, so its prefix is taken from the location after the slashes
         // have been removed. With the slashes kept, "example.com/ns//" would not match this name.
         auto reg = find(sys, "example.com/ns/img");
         ASSERT_TRUE(reg.has_value());
         EXPECT_EQ(reg->Prefix, "example.com/ns");
         EXPECT_EQ(reg->Endpoint.Location, "example.com/ns");
         ASSERT_EQ(reg->Mirrors.size(), 1u);
         EXPECT_EQ(reg->Mirrors[0].Location, "mirror.example.com");
         // The matched "example.com/ns" is cut off and "/img:1" is appended to each location. A
         // slash left at the end of the mirror's location would give "mirror.example.com//img:1",
         // which is not a valid reference.
         EXPECT_EQ(pullSources(*reg, "example.com/ns/img:1"),
                   (std::vector<std::string>{"mirror.example.com/img:1", "example.com/ns/img:1"}));
       }},
      {"a location with a URI scheme",
       R"([[registry]]
location = "https://example.com/"
)",
       {},
       "loading registries configuration \"$DIR/registries.conf\": invalid location 'https://example.com/': "
       "URI "
       "schemes are not supported",
       nullptr},
      {"a blocked registry",
       R"([[registry]]
location = "blocked.example.com"
blocked = true
[[registry]]
location = "open.example.com"
insecure = true
)",
       {},
       "",
       [](const types::SystemContext& sys) {
         // A blocked registry is still found and returned without an error. The lookup only
         // reports the flag, so it is up to the caller to refuse the access.
         auto blocked = find(sys, "blocked.example.com/img");
         ASSERT_TRUE(blocked.has_value());
         EXPECT_TRUE(blocked->Blocked);
         EXPECT_FALSE(blocked->Endpoint.Insecure);
         // The two flags are independent of each other and do not spread to the neighbouring
         // entry.
         auto open = find(sys, "open.example.com/img");
         ASSERT_TRUE(open.has_value());
         EXPECT_FALSE(open->Blocked);
         EXPECT_TRUE(open->Endpoint.Insecure);
       }},
      {"mirrors in order with pull-from-mirror",
       R"([[registry]]
prefix = "example.com/team"
location = "primary.example.com/team"
[[registry.mirror]]
location = "all.example.com/m"
pull-from-mirror = "all"
[[registry.mirror]]
location = "digest.example.com"
pull-from-mirror = "digest-only"
[[registry.mirror]]
location = "tag.example.com"
pull-from-mirror = "tag-only"
[[registry.mirror]]
location = "default.example.com"
insecure = true
)",
       {},
       "",
       [digest](const types::SystemContext& sys) {
         // The prefix differs from the location here, so even the entry's own endpoint gets a
         // rewritten name.
         auto reg = find(sys, "example.com/team/app");
         ASSERT_TRUE(reg.has_value());
         // With a tag the digest-only mirror drops out and the rest keep their order in the file.
         // The mirror without pull-from-mirror counts as "all". For the first one,
         // "example.com/team" gives way to "all.example.com/m" and "/app:v1" stays.
         EXPECT_EQ(
             pullSources(*reg, "example.com/team/app:v1"),
             (std::vector<std::string>{"all.example.com/m/app:v1", "tag.example.com/app:v1",
                                       "default.example.com/app:v1", "primary.example.com/team/app:v1"}));
         // With a digest it is the tag-only mirror that drops out. The entry's own endpoint
         // remains the last resort in both cases.
         EXPECT_EQ(pullSources(*reg, "example.com/team/app@" + digest),
                   (std::vector<std::string>{
                       "all.example.com/m/app@" + digest, "digest.example.com/app@" + digest,
                       "default.example.com/app@" + digest, "primary.example.com/team/app@" + digest}));
         // Index 2 is default.example.com: it stands fourth in the file, but the digest-only
         // mirror before it was dropped for this tag. Index 3 is the entry's own endpoint, which
         // does not inherit the insecure flag of a mirror.
         auto sources = reg->PullSourcesFromReference(named("example.com/team/app:v1"));
         ASSERT_OK(sources);
         EXPECT_TRUE((*sources)[2].Endpoint.Insecure);
         EXPECT_FALSE((*sources)[3].Endpoint.Insecure);
       }},
      {"mirror-by-digest-only",
       R"([[registry]]
location = "example.com"
mirror-by-digest-only = true
[[registry.mirror]]
location = "mirror.example.com"
)",
       {},
       "",
       [digest](const types::SystemContext& sys) {
         // The switch on the registry acts on its mirrors together, so a tag leaves nothing but
         // the entry's own endpoint, while a digest brings the mirror back in front of it.
         auto reg = find(sys, "example.com/app");
         ASSERT_TRUE(reg.has_value());
         EXPECT_EQ(pullSources(*reg, "example.com/app:v1"), std::vector<std::string>{"example.com/app:v1"});
         EXPECT_EQ(
             pullSources(*reg, "example.com/app@" + digest),
             (std::vector<std::string>{"mirror.example.com/app@" + digest, "example.com/app@" + digest}));
       }},
      {"a version 1 file converts",
       R"([registries.search]
registries = ["search.example.com", "other.example.com/"]
[registries.insecure]
registries = ["insecure.example.com"]
[registries.block]
registries = ["blocked.example.com", "insecure.example.com"]
)",
       {},
       "",
       [](const types::SystemContext& sys) {
         // Only the insecure and block lists create entries, so the two search registries do not
         // show up here. insecure.example.com is in both of those lists and becomes one entry that
         // carries both flags.
         auto regs = GetRegistries(&sys);
         ASSERT_OK(regs);
         ASSERT_EQ(regs->size(), 2u);
         EXPECT_EQ((*regs)[0], (Registry{.Prefix = "blocked.example.com",
                                         .Endpoint = {.Location = "blocked.example.com"},
                                         .Blocked = true}));
         EXPECT_EQ((*regs)[1], (Registry{.Prefix = "insecure.example.com",
                                         .Endpoint = {.Location = "insecure.example.com", .Insecure = true},
                                         .Blocked = true}));
         // The search list keeps the order of the file, as sorting would put "other" first. The
         // trailing slash of the second name is removed just as for a location.
         auto search = UnqualifiedSearchRegistries(&sys);
         ASSERT_OK(search);
         EXPECT_EQ(*search, (std::vector<std::string>{"search.example.com", "other.example.com"}));
       }},
      {"an empty version 1 list still makes a version 1 file",
       "credential-helpers = [\"x\"]\n[registries.block]\nregistries = []\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": mixing sysregistry v1/v2 is not "
       "supported: "
       "{unqualified-search-registries: [], credential-helpers: [\"x\"], short-name-mode: \"\", aliases: {}, "
       "registry: [], registries: {search: [], insecure: [], block: []}}",
       nullptr},
      {"a version 1 drop-in",
       "",
       {{"a.conf", "[registries.search]\nregistries = [\"a.example.com\"]\n"}},
       "loading drop-in registries configuration \"$DIR/registries.conf.d/a.conf\": registry must be in v2 "
       "format "
       "but is in v1",
       nullptr},
      {"no main file and no drop-ins",
       std::nullopt,
       {},
       "loading registries configuration \"$DIR/registries.conf\": open $DIR/registries.conf: No such file "
       "or "
       "directory",
       nullptr},
      {"a drop-in clears the search list and helpers with empty arrays",
       "unqualified-search-registries = [\"a.example.com\"]\ncredential-helpers = [\"h\"]\n",
       {{"a.conf", "unqualified-search-registries = []\ncredential-helpers = []\n"},
        {"b.conf", "short-name-mode = \"disabled\"\n"}},
       "",
       [](const types::SystemContext& sys) {
         // A key with an empty array is present and therefore replaces the earlier list; a.conf
         // becomes the origin although it contributes no name. b.conf is merged later but lacks
         // the key, so it does not take over the origin.
         auto search = UnqualifiedSearchRegistriesWithOrigin(&sys);
         ASSERT_OK(search);
         EXPECT_TRUE(search->Registries.empty());
         EXPECT_EQ(search->Origin, sys.SystemRegistriesConfDirPath + "/a.conf");
         // Clearing the helpers does not leave the list empty: the default helper takes the place
         // of an empty list.
         auto helpers = CredentialHelpers(&sys);
         ASSERT_OK(helpers);
         EXPECT_EQ(*helpers, std::vector<std::string>{std::string(AuthenticationFileHelper)});
         // The mode comes from b.conf, which shows that a file is still merged when it sets
         // nothing but this key.
         auto config = getConfig(&sys);
         ASSERT_OK(config);
         EXPECT_EQ((*config)->shortNameMode, types::ShortNameModeDisabled);
       }},
      {"a drop-in without the search key leaves the list alone",
       "unqualified-search-registries = [\"a.example.com\"]\n",
       {{"a.conf", "[[registry]]\nlocation = \"x.example.com\"\n"}},
       "",
       [](const types::SystemContext& sys) {
         // An absent key must not be treated like an empty array; otherwise any drop-in with just
         // a registry table would wipe the search list and its origin.
         auto search = UnqualifiedSearchRegistriesWithOrigin(&sys);
         ASSERT_OK(search);
         EXPECT_EQ(search->Registries, std::vector<std::string>{"a.example.com"});
         EXPECT_EQ(search->Origin, sys.SystemRegistriesConfPath);
       }},
      {"the same prefix twice in one file: the first wins",
       "[[registry]]\nprefix = \"p.example.com\"\nlocation = \"first.example.com\"\n"
       "[[registry]]\nprefix = \"p.example.com\"\nlocation = \"second.example.com\"\n",
       {},
       "",
       [](const types::SystemContext& sys) {
         // Within one file the first table wins, the reverse of the rule between files, where the
         // later file wins. The two locations differ, so the checks for conflicting settings of
         // one location do not apply.
         auto reg = find(sys, "p.example.com/x");
         ASSERT_TRUE(reg.has_value());
         EXPECT_EQ(reg->Endpoint.Location, "first.example.com");
       }},
      {"longest prefix wins",
       "[[registry]]\nlocation = \"example.com\"\n"
       "[[registry]]\nprefix = \"example.com/team\"\nlocation = \"team.example.com\"\n"
       "[[registry]]\nprefix = \"*.com\"\nlocation = \"wild.example.com\"\n",
       {},
       "",
       [](const types::SystemContext& sys) {
         // All three prefixes match this name, with texts of 16, 11 and 5 characters. The length
         // of the prefix text decides, not the length of the match: "*.com" covers the 11
         // characters of "example.com" but counts as 5.
         EXPECT_EQ(find(sys, "example.com/team/app")->Prefix, "example.com/team");
         // "example.com/team" is followed by "x" here and not by a separator, so the shorter
         // prefix governs the name.
         EXPECT_EQ(find(sys, "example.com/teamx/app")->Prefix, "example.com");
         // "example.com" does not match this host, which leaves the wildcard.
         EXPECT_EQ(find(sys, "other.com/app")->Prefix, "*.com");
       }},
      {"a wildcard prefix followed by a path",
       "[[registry]]\nprefix = \"*.example.com/ns\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": Wildcarded prefix should be in the "
       "format: "
       "*.example.com. Current prefix \"*.example.com/ns\" is incorrectly formatted",
       nullptr},
      {"an empty location without a wildcard prefix",
       "[[registry]]\nprefix = \"example.com\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": invalid condition: location is unset and "
       "prefix "
       "is not in the format: *.example.com",
       nullptr},
      {"neither location nor prefix",
       "[[registry]]\ninsecure = true\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": invalid condition: both location and "
       "prefix are "
       "unset",
       nullptr},
      {"pull-from-mirror on the registry itself",
       "[[registry]]\nlocation = \"example.com\"\npull-from-mirror = \"all\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": pull-from-mirror must not be set for a "
       "non-mirror registry \"example.com\"",
       nullptr},
      {"a mirror without location",
       "[[registry]]\nlocation = \"example.com\"\n[[registry.mirror]]\ninsecure = true\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": invalid condition: mirror location is "
       "unset",
       nullptr},
      {"mirror-by-digest-only together with pull-from-mirror",
       "[[registry]]\nlocation = \"example.com\"\nmirror-by-digest-only = true\n"
       "[[registry.mirror]]\nlocation = \"m.example.com\"\npull-from-mirror = \"tag-only\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": cannot set mirror usage "
       "mirror-by-digest-only "
       "for the registry (\"example.com\") and pull-from-mirror for per-mirror (\"m.example.com\") at the "
       "same time",
       nullptr},
      {"an unsupported pull-from-mirror value",
       "[[registry]]\nlocation = \"example.com\"\n[[registry.mirror]]\nlocation = \"m.example.com\"\n"
       "pull-from-mirror = \"sometimes\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": unsupported pull-from-mirror value "
       "\"sometimes\" for mirror \"m.example.com\"",
       nullptr},
      {"conflicting insecure settings",
       "[[registry]]\nprefix = \"a.example.com\"\nlocation = \"example.com\"\ninsecure = true\n"
       "[[registry]]\nprefix = \"b.example.com\"\nlocation = \"example.com\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": registry 'example.com' is defined "
       "multiple "
       "times with conflicting 'insecure' setting",
       nullptr},
      {"conflicting blocked settings",
       "[[registry]]\nprefix = \"a.example.com\"\nlocation = \"example.com\"\nblocked = true\n"
       "[[registry]]\nprefix = \"b.example.com\"\nlocation = \"example.com\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": registry 'example.com' is defined "
       "multiple "
       "times with conflicting 'blocked' setting",
       nullptr},
      {"an invalid search registry",
       "unqualified-search-registries = [\"example.com/ns\"]\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": Invalid unqualified-search-registries "
       "entry "
       "\"example.com/ns\"",
       nullptr},
      {"an invalid short-name mode",
       "short-name-mode = \"sometimes\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": invalid short-name mode: \"sometimes\"",
       nullptr},
      {"invalid aliases are reported together, the last first",
       "[aliases]\n\"example.com/img\" = \"example.com/img\"\n\"good\" = \"example.com/good\"\n"
       "\"notag\" = \"example.com/x:tag\"\n\"short\" = \"short\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": validating short-name aliases: invalid "
       "alias "
       "\"short\": must contain registry and repository\n: invalid alias \"example.com/x:tag\": must not "
       "contain "
       "tag\n: invalid short name \"example.com/img\": must not contain registry",
       nullptr},
      {"a value of the wrong type",
       "[[registry]]\nlocation = \"example.com\"\ninsecure = \"yes\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": line 3, column 12: key "
       "\"registry.insecure\" "
       "must be a boolean, not a string",
       nullptr},
      {"a search list of the wrong type",
       "unqualified-search-registries = \"example.com\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": line 1, column 33: key "
       "\"unqualified-search-registries\" must be an array of strings, not a string",
       nullptr},
      {"a registry table instead of an array of tables",
       "[registry]\nlocation = \"example.com\"\n",
       {},
       "loading registries configuration \"$DIR/registries.conf\": line 1, column 1: key \"registry\" must "
       "be an "
       "array of tables, not a table",
       nullptr},
      {"a truncated file",
       "[[registry]]\nlocation = \"exam",
       {},
       "loading registries configuration \"$DIR/registries.conf\": line 2, column 17: Error while parsing "
       "string: "
       "encountered end-of-file",
       nullptr},
      {"a binary drop-in",
       "",
       {{"bin.conf", std::string("\x7f"
                                 "ELF\x02\x01\x01\0\0\0\xff\xfe",
                                 12)}},
       "loading drop-in registries configuration \"$DIR/registries.conf.d/bin.conf\": line 1, column 10: "
       "Encountered invalid utf-8 sequence",
       nullptr},
  };
  // The loop goes on after a failed error row, but a row that unexpectedly fails to load ends the
  // whole test at ASSERT_OK below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no row can see the cached configuration of an earlier one.
    configFiles files(c.main, c.dropIns);
    if (!c.wantError.empty()) {
      auto r = GetRegistries(&files.sys);
      // The directory is not known until now, so the placeholder is filled in here. The whole text
      // is compared, including the part that names the failing file.
      EXPECT_THAT(r, ErrorText(replaceAll(c.wantError, "$DIR", files.dir.str())))
          << (r ? "" : r.error().Text());
      // Rows with an expected error have no check function to call.
      continue;
    }
    // Loads before the check runs, so the lookups inside the check are answered from the cache. An
    // ASSERT inside the check leaves that function only, and the loop continues.
    ASSERT_OK(GetRegistries(&files.sys));
    c.check(files.sys);
  }
}

// The kind of an error and its detail must survive the wrapping that adds the name of the file, so
// that callers can tell the causes apart without comparing texts.
TEST(RegistriesConfTest, ErrorKinds) {
  {
    configFiles files("[[registry]]\nlocation = \"https://example.com\"\n");
    auto r = GetRegistries(&files.sys);
    EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidArgument));
    ASSERT_FALSE(r.has_value());
    // The detail is asserted first because the next check dereferences it.
    ASSERT_NE(r.error().As<InvalidRegistries>(), nullptr);
    // The detail holds the bare message, without the "loading registries configuration" part that
    // the complete error text starts with.
    EXPECT_EQ(r.error().As<InvalidRegistries>()->s,
              "invalid location 'https://example.com': URI schemes are not supported");
  }
  {
    // The missing main file is an error here because its path was given explicitly; a missing file
    // at the default path is accepted, as a later test shows.
    configFiles files(std::nullopt);
    EXPECT_THAT(GetRegistries(&files.sys), ErrorIs(ErrorKind::NotFound));
  }
  {
    // The array is never closed, so the parser itself fails, before any key is looked at.
    configFiles files("a = [");
    EXPECT_THAT(GetRegistries(&files.sys), ErrorIs(ErrorKind::Syntax));
  }
}

// Unknown keys do not make a load fail. They are collected with their positions and named in a
// debug message.
TEST(RegistriesConfTest, UndecodedKeysAreReportedInFileOrder) {
  std::string text = R"(zeta = 1
unqualified-search-registries = ["example.com"]
[[registry]]
location = "example.com"
mystery = "x"
[[registry.mirror]]
location = "m.example.com"
also-unknown = true
[registries.block]
registries = []
[other]
"key with blanks" = 2
alpha = 3
)";
  // The text mixes both formats, which the decoder accepts; the mix is rejected later, when a file
  // is loaded.
  auto decoded = decodeTOML(text);
  ASSERT_OK(decoded);
  std::vector<std::tuple<std::string, size_t, size_t>> got;
  for (const auto& k : decoded->undecoded) got.emplace_back(k.Key, k.Line, k.Column);
  // Lines and columns count from 1. A key inside an array of tables is named without an index. An
  // unknown table is reported itself, at the name behind its bracket (column 2), and so is each
  // key in it. The key with blanks keeps its quotes.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, size_t, size_t>>{
                     {"zeta", 1, 1},
                     {"registry.mystery", 5, 1},
                     {"registry.mirror.also-unknown", 8, 1},
                     {"other", 11, 2},
                     {"other.\"key with blanks\"", 12, 1},
                     {"other.alpha", 13, 1},
                 }));

  // The debug message of a load names the keys in that order and the file.
  configFiles files("zeta = 1\n[[registry]]\nlocation = \"example.com\"\nmystery = \"x\"\nalpha = 2\n");
  // The capture has to start before the load: a configuration is read once per set of paths, so a
  // second lookup would not log these lines.
  testutil::LogCapture log;
  ASSERT_OK(GetRegistries(&files.sys));
  // The log holds the message in quoted form, with its inner quotes escaped, so the expected text
  // is quoted the same way. As the outer quotes are part of the match, the complete message is
  // compared. alpha follows the registry table's header and is therefore "registry.alpha".
  EXPECT_THAT(log.lines(),
              HasSubstr(internal::gofmt::Quote("Failed to decode keys [\"zeta\" \"registry.mystery\" "
                                               "\"registry.alpha\"] from \"" +
                                               files.sys.SystemRegistriesConfPath + "\"")));
  EXPECT_THAT(log.lines(), HasSubstr(internal::gofmt::Quote("Loading registries configuration \"" +
                                                            files.sys.SystemRegistriesConfPath + "\"")));
}

// Aliases merge name by name, unlike the search list, which is replaced as a whole.
TEST(RegistriesConfTest, AliasesMergeAcrossFiles) {
  configFiles files("[aliases]\nbusybox = \"example.com/busybox\"\nold = \"example.com/old\"\n",
                    {{"a.conf", "[aliases]\nold = \"\"\nnew = \"example.com/new\"\n"}});
  auto config = getConfig(&files.sys);
  ASSERT_OK(config);
  const auto& aliases = (*config)->aliasCache.namedAliases;
  // The names are busybox, old and new. The cancelled alias still counts, because it stays in the
  // map with a null value.
  ASSERT_EQ(aliases.size(), 3u);
  EXPECT_EQ(aliases.at("busybox").value->String(), "example.com/busybox");
  EXPECT_EQ(aliases.at("busybox").configOrigin, files.sys.SystemRegistriesConfPath);
  // Null marks the alias as cancelled, so code that reads the map must test the value before using
  // it. The origin names the file that cancelled it.
  EXPECT_EQ(aliases.at("old").value, nullptr);
  EXPECT_EQ(aliases.at("old").configOrigin, files.sys.SystemRegistriesConfDirPath + "/a.conf");
  EXPECT_EQ(aliases.at("new").value->String(), "example.com/new");
  // After loading, the aliases live in the cache alone; the raw strings are not kept beside it.
  EXPECT_TRUE((*config)->partialV2.Aliases.empty());
}

// The short name must have no registry, tag or digest, while a non-empty value must have a
// registry and must have neither tag nor digest.
TEST(RegistriesConfTest, ShortNameValidation) {
  struct Case {
    // The short name, its target and the whole error text; an empty wantError means that the pair
    // is accepted.
    std::string name, value, wantError;
  };
  // What counts as a registry is decided by the first component: "localhost", a dot or a port make
  // it one, so "team/app" is a valid short name and "localhost/app" is not. An empty value is
  // accepted, as it cancels an alias.
  std::vector<Case> cases = {
      {"busybox", "example.com/busybox", ""},
      {"team/app", "localhost/team/app", ""},
      {"app", "example.com:5000/app", ""},
      {"app", "", ""},
      {"app:tag", "example.com/app", "invalid short name \"app:tag\": must not contain tag"},
      {"app@sha256:" + std::string(64, 'b'), "example.com/app",
       "invalid short name \"app@sha256:" + std::string(64, 'b') + "\": must not contain digest"},
      {"localhost/app", "example.com/app", "invalid short name \"localhost/app\": must not contain registry"},
      {"UPPER", "example.com/app", "cannot parse short name: \"UPPER\": repository name must be lowercase"},
      {"app", "app", "invalid alias \"app\": must contain registry and repository"},
      {"app", "example.com/app@sha256:" + std::string(64, 'c'),
       "invalid alias \"example.com/app@sha256:" + std::string(64, 'c') + "\": must not contain digest"},
      {"app", "Example.com/App", "parsing alias \"Example.com/App\": repository name must be lowercase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    // With a single pair per call the error text is that of one failure, without the joining used
    // for several. The first argument is only a label for where the aliases come from.
    auto r = newShortNameAliasCache("origin", {{c.name, c.value}});
    if (c.wantError.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
    }
  }
}

// Calls the matcher directly, since a lookup shows which entry was chosen but not how much of the
// name was matched.
TEST(RegistriesConfTest, PrefixMatching) {
  struct Case {
    std::string ref, prefix;
    // The number of characters matched in ref, or -1 for no match.
    std::ptrdiff_t want;
  };
  const std::string digest = "@sha256:" + std::string(64, 'd');
  // The match must end at the end of the name or before "/", ":" or "@", so "a/b" does not match
  // "a/bc". For a wildcard the result is the length of the host part it covers: "a.b.example.com"
  // gives 15 although the prefix has 13 characters. Rewriting cuts the reference there, so the
  // length of the prefix would be the wrong measure.
  std::vector<Case> cases = {
      {"a/b", "a/b", 3},
      {"a/b/c", "a/b", 3},
      {"a/b:t", "a/b", 3},
      {"a/b" + digest, "a/b", 3},
      {"a/bc", "a/b", -1},
      {"a", "a/b", -1},
      {"x.example.com/img", "*.example.com", 13},
      {"a.b.example.com:5000/img", "*.example.com", 15},
      {"example.com/img", "*.example.com", -1},
      {"x.example.com.evil/img", "*.example.com", -1},
      {"evil.com/x.example.com", "*.example.com", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref + " vs " + c.prefix);
    EXPECT_EQ(refMatchingPrefix(c.ref, c.prefix), c.want);
  }
}

TEST(RegistriesConfTest, RewriteReference) {
  Endpoint ep{.Location = "mirror.example.com/base"};
  // "example.com/ns" is cut off, and the remaining "/img:tag" is appended to the location, whose
  // own path is kept.
  auto r = ep.rewriteReference(named("example.com/ns/img:tag"), "example.com/ns");
  ASSERT_OK(r);
  EXPECT_EQ((*r)->String(), "mirror.example.com/base/img:tag");
  // A prefix that does not match is an error and not a silent pass-through, which would contact a
  // place the entry does not govern.
  EXPECT_THAT(ep.rewriteReference(named("other.com/img:tag"), "example.com"),
              ErrorText("invalid prefix 'example.com' for reference 'other.com/img:tag'"));
  // An empty location means that the name is used as it is, which makes sense for a wildcard
  // prefix only: there the host is whatever the image name says.
  Endpoint empty;
  auto same = empty.rewriteReference(named("x.example.com/img:tag"), "*.example.com");
  ASSERT_OK(same);
  EXPECT_EQ((*same)->String(), "x.example.com/img:tag");
  // Loading already rejects an entry like this one, so the rule is checked here on an endpoint
  // built by hand.
  EXPECT_THAT(
      empty.rewriteReference(named("example.com/img:tag"), "example.com"),
      ErrorText("invalid prefix 'example.com' for empty location, should be in the format: *.example.com"));
  // The prefix matches, but the joined name has uppercase letters in its path and does not parse.
  // Only the start of the text is compared, as the rest comes from the reference parser.
  Endpoint bad{.Location = "mirror.example.com/UPPER"};
  EXPECT_THAT(bad.rewriteReference(named("example.com/img:tag"), "example.com"),
              ErrorText(StartsWith("rewriting reference: ")));
}

// The home directory is passed in, so the result does not depend on the user who runs the test.
// The three values of a wrapper are the main file, the system or explicit drop-in directory, and
// the per-user one.
TEST(RegistriesConfTest, PathChoice) {
  // Empty at first; the per-user file is added halfway through, which switches the choice.
  testutil::TempDir home;
  types::SystemContext root{.RootForImplicitAbsolutePaths = "/root/dir"};
  // No per-user file: the system file under the root and both drop-in
  // directories.
  EXPECT_EQ(newConfigWrapperWithHomeDir(&root, home.str()),
            (configWrapper{"/root/dir/etc/stowbox/registries.conf", "/root/dir/etc/stowbox/registries.conf.d",
                           home.str() + "/.config/stowbox/registries.conf.d"}));
  // A null context and an empty home are both allowed and leave just the system paths, without a
  // root in front.
  EXPECT_EQ(newConfigWrapperWithHomeDir(nullptr, ""),
            (configWrapper{"/etc/stowbox/registries.conf", "/etc/stowbox/registries.conf.d", ""}));
  // An explicit drop-in directory replaces both default ones, so the per-user path is empty. The
  // main file is still chosen by default.
  types::SystemContext dirOnly{.SystemRegistriesConfDirPath = "/d"};
  EXPECT_EQ(newConfigWrapperWithHomeDir(&dirOnly, home.str()),
            (configWrapper{"/etc/stowbox/registries.conf", "/d", ""}));
  // An explicit main file does not switch off the default drop-in directories. The variable hides
  // the helper function of the same name for the rest of this test.
  types::SystemContext named{.SystemRegistriesConfPath = "/f.conf"};
  EXPECT_EQ(newConfigWrapperWithHomeDir(&named, home.str()),
            (configWrapper{"/f.conf", "/etc/stowbox/registries.conf.d",
                           home.str() + "/.config/stowbox/registries.conf.d"}));

  // With a per-user file, only the per-user drop-in directory (or the
  // explicit one) is read.
  testutil::WriteFile(home.path() / ".config/stowbox/registries.conf", "");
  // The root has no effect any more: it applies to the system paths, and none of them is used once
  // the per-user file exists. An empty file is enough, as only its existence counts.
  EXPECT_EQ(newConfigWrapperWithHomeDir(&root, home.str()),
            (configWrapper{home.str() + "/.config/stowbox/registries.conf", "",
                           home.str() + "/.config/stowbox/registries.conf.d"}));
  // The explicit directory also takes the place of the per-user drop-in directory, but not of the
  // per-user main file.
  EXPECT_EQ(newConfigWrapperWithHomeDir(&dirOnly, home.str()),
            (configWrapper{home.str() + "/.config/stowbox/registries.conf", "/d", ""}));
  // An explicit main file wins over the existing per-user one.
  EXPECT_EQ(newConfigWrapperWithHomeDir(&named, home.str()).configPath, "/f.conf");
}

TEST(RegistriesConfTest, MissingImplicitMainFileGivesDefaults) {
  testutil::TempDir root;
  // The main path is left to the default, so its absence is not an error. The explicit drop-in
  // directory, which does not exist, keeps the default drop-in directories out of the result.
  types::SystemContext sys{.RootForImplicitAbsolutePaths = root.str(),
                           .SystemRegistriesConfDirPath = root.str() + "/no-such-dir"};
  auto config = getConfig(&sys);
  ASSERT_OK(config);
  EXPECT_TRUE((*config)->partialV2.Registries.empty());
  EXPECT_TRUE((*config)->partialV2.UnqualifiedSearchRegistries.empty());
  // An empty origin tells that no file set the search list.
  EXPECT_EQ((*config)->unqualifiedSearchRegistriesOrigin, "");
  // While files are merged an unset mode is kept as Invalid; the finished configuration has a
  // usable default instead.
  EXPECT_EQ((*config)->shortNameMode, types::ShortNameModePermissive);
  // The default helper is stored in the configuration itself, not added by the accessor, so
  // internal users of the parsed configuration see it too.
  EXPECT_EQ((*config)->partialV2.CredentialHelpers, std::vector<std::string>{"stowbox-auth.json"});

  // The drop-ins of the system directory under the root are read.
  testutil::TempDir root2;
  // There is no main file beside this drop-in: drop-ins count even when the default main file is
  // missing.
  testutil::WriteFile(root2.path() / "etc/stowbox/registries.conf.d/x.conf",
                      "[[registry]]\nlocation = \"example.com\"\n");
  // No explicit directory this time, so the system drop-in directory is looked up under the root.
  types::SystemContext sys2{.RootForImplicitAbsolutePaths = root2.str()};
  auto regs = GetRegistries(&sys2);
  ASSERT_OK(regs);
  ASSERT_EQ(regs->size(), 1u);
}

// Checks the list of files itself first, and then the effect of its order on a merge.
TEST(RegistriesConfTest, DropInDirectoryOrderAndSubdirectories) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "sys.d/b.conf", "");
  testutil::WriteFile(dir.path() / "sys.d/a.conf", "");
  testutil::WriteFile(dir.path() / "sys.d/notes.txt", "");
  // This makes sub.conf a directory whose name has the right suffix. Neither it nor the file
  // inside may be listed.
  testutil::WriteFile(dir.path() / "sys.d/sub.conf/c.conf", "");
  testutil::WriteFile(dir.path() / "user.d/0.conf", "");
  // The main path stays empty, as the listing concerns the two directories only.
  configWrapper w{"", dir.str() + "/sys.d", dir.str() + "/user.d"};
  auto files = dropInConfigs(w);
  ASSERT_OK(files);
  // Names are sorted within a directory but not across the two: "0.conf" would sort first, yet it
  // comes last because per-user files must be able to override the system's.
  EXPECT_EQ(*files, (std::vector<std::string>{dir.str() + "/sys.d/a.conf", dir.str() + "/sys.d/b.conf",
                                              dir.str() + "/user.d/0.conf"}));
  // A directory that does not exist gives an empty list, as having no drop-ins is normal.
  configWrapper missing{"", dir.str() + "/none.d", ""};
  auto none = dropInConfigs(missing);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // A path that exists but is not a directory is an error, so a misplaced file is not mistaken for
  // a missing directory.
  configWrapper notADir{"", dir.str() + "/sys.d/a.conf", ""};
  EXPECT_THAT(dropInConfigs(notADir), ErrorText(StartsWith("reading registries.conf.d: ")));

  // Later files win.
  configFiles later(
      "", {{"b.conf", "credential-helpers = [\"b\"]\n"}, {"a.conf", "credential-helpers = [\"a\"]\n"}});
  // b.conf was written first, so its winning shows that the names decide and not the order of
  // creation: a.conf is merged first and b.conf replaces its list.
  auto helpers = CredentialHelpers(&later.sys);
  ASSERT_OK(helpers);
  EXPECT_EQ(*helpers, std::vector<std::string>{"b"});
}

// All lookups on files below use the same paths and so the same cache entry; only the content on
// disk changes.
TEST(RegistriesConfTest, CacheKeepsTheFirstLoadAndRetriesFailures) {
  configFiles files("[[registry]]\nlocation = \"https://broken.example.com\"\n");
  // This first lookup has to fail, so that the next one can show that the failure did not stick.
  EXPECT_THAT(GetRegistries(&files.sys), ErrorIs(ErrorKind::InvalidArgument));
  // Nothing was cached for the failed load.
  testutil::WriteFile(files.sys.SystemRegistriesConfPath, "[[registry]]\nlocation = \"one.example.com\"\n");
  auto first = GetRegistries(&files.sys);
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 1u);
  // A change after a successful load is not seen by this process.
  testutil::WriteFile(files.sys.SystemRegistriesConfPath, "[[registry]]\nlocation = \"two.example.com\"\n");
  // Same paths as before, so the answer comes from the cache.
  auto second = GetRegistries(&files.sys);
  ASSERT_OK(second);
  // Whole entries are compared, so the result still has to name one.example.com.
  EXPECT_EQ(*second, *first);

  // Many threads asking at once see one configuration.
  configFiles fresh("[[registry]]\nlocation = \"example.com\"\nblocked = true\n");
  // These paths have not been loaded yet, so the threads may race for the first load and not just
  // for reading a finished one.
  std::vector<std::jthread> threads;
  // Incremented by several threads at once, hence atomic.
  std::atomic<int> blocked{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread gets its own copy of the entry, so the fields can be read without a lock.
      auto reg = FindRegistry(&fresh.sys, "example.com/x");
      // Counts a thread only if the load succeeded, an entry was found and the flag is set, so any
      // other outcome shows up as a total below 8.
      if (reg && *reg && (*reg)->Blocked) blocked++;
    });
  // Destroying a jthread joins it, so after this line the threads have finished and the count is
  // final. It also ends them before blocked and fresh, which they use by reference, go out of
  // scope.
  threads.clear();
  EXPECT_EQ(blocked.load(), 8);
}

}  // namespace
}  // namespace imgferry::pkg::sysregistriesv2
