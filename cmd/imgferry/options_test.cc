/*
 * Exercises the option groups shared by the image commands, from flag registration to the values
 * that end up in a system context. Each command fixture builds its groups, adds their flags to one
 * root command and parses an argument list. The tests then call newSystemContext on a group's
 * record and compare the fields of the result. Global options are written straight into the
 * fixture, standing in for flags parsed elsewhere. Further tests cover the log warnings,
 * credential and manifest format parsing, and the passphrase prompt, which needs a real
 * pseudo-terminal for its success path.
 */
#include "cmd/imgferry/options.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/log/log.h"
#include "pkg/compression/compression.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::cmd {
namespace {

namespace cli = internal::cli;
namespace io = internal::io;
namespace log = internal::log;
using testutil::ErrorText;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The groups of a two-image command (as copy assembles them), attached to a
// command that records nothing but lets the parser fill the records.
struct twoImageCommand {
  // The image groups keep this address, so a value assigned to global after construction still
  // reaches newSystemContext. That also ties the fixture to its place in memory: a copy's groups
  // would go on pointing at the first object.
  globalOptions global;
  // shared and deprecated must be declared before src and dest, because members are initialised in
  // declaration order and the image groups take raw pointers into both records.
  flagGroup<sharedImageOptions> shared = sharedImageFlags();
  flagGroup<deprecatedTLSVerifyOption> deprecated = deprecatedTLSVerifyFlags();
  // The last two arguments are the prefix put before the flag names and a hidden alias for the
  // credentials flag: "src-" gives --src-creds, and --screds sets the same value.
  flagGroup<imageOptions> src =
      imageFlags(&global, shared.opts.get(), deprecated.opts.get(), "src-", "screds");
  flagGroup<imageDestOptions> dest =
      imageDestFlags(&global, shared.opts.get(), deprecated.opts.get(), "dest-", "dcreds");
  flagGroup<pkg::retry::Options> retry = retryFlags();
  cli::Command root{cli::CommandInfo{
      .Use = "test",
      .Run = [](cli::Command&, const std::vector<std::string>&) -> Result<> { return Ok(); },
  }};
  io::StringWriter out;

  // Parsing on root fills the records held by the groups, since the flags added here write into
  // those records. All five groups land in one flag set, so the prefixes are what keep names such
  // as src-creds and dest-creds apart.
  twoImageCommand() {
    root.SetOut(&out);
    root.Flags().AddFlagSet(*shared.flags);
    root.Flags().AddFlagSet(*deprecated.flags);
    root.Flags().AddFlagSet(*src.flags);
    root.Flags().AddFlagSet(*dest.flags);
    root.Flags().AddFlagSet(*retry.flags);
  }
  // Reports flag syntax and range errors only. Conflicts between flags and malformed credentials
  // show up later, when newSystemContext is called.
  Result<> parse(const std::vector<std::string>& args) { return root.Execute(args); }
};

// One-image command without prefix (inspect, delete, layers).
struct oneImageCommand {
  globalOptions global;
  flagGroup<sharedImageOptions> shared = sharedImageFlags();
  // No deprecated --tls-verify record is passed here, because without a prefix the image group's
  // own flag already has the name tls-verify.
  flagGroup<imageOptions> image = imageFlags(&global, shared.opts.get(), nullptr, "", "");
  cli::Command root{cli::CommandInfo{
      .Use = "test",
      .Run = [](cli::Command&, const std::vector<std::string>&) -> Result<> { return Ok(); },
  }};
  io::StringWriter out;

  oneImageCommand() {
    root.SetOut(&out);
    root.Flags().AddFlagSet(*shared.flags);
    root.Flags().AddFlagSet(*image.flags);
  }
  Result<> parse(const std::vector<std::string>& args) { return root.Execute(args); }
};

// Keeps the order in which the set hands out its flags, so the callers check registration order as
// well as names.
std::vector<std::string> flagNames(const cli::FlagSet& fs) {
  std::vector<std::string> names;
  for (const auto& f : fs.All()) names.push_back(f->Name);
  return names;
}

// ElementsAreArray compares position by position, so adding, renaming or moving a flag in a group
// has to be matched here. The destination list is the source list under its own prefix, followed
// by the flags that matter only when writing an image.
TEST(OptionGroups, FlagNamesInOrder) {
  twoImageCommand c;
  EXPECT_THAT(flagNames(*c.shared.flags), ElementsAreArray({"authfile"}));
  EXPECT_THAT(flagNames(*c.src.flags),
              ElementsAreArray({"src-authfile", "src-creds", "src-username", "src-password", "screds",
                                "src-registry-token", "src-cert-dir", "src-tls-verify", "src-no-creds",
                                "src-shared-blob-dir", "src-daemon-host"}));
  EXPECT_THAT(flagNames(*c.dest.flags),
              ElementsAreArray({"dest-authfile", "dest-creds", "dest-username", "dest-password", "dcreds",
                                "dest-registry-token", "dest-cert-dir", "dest-tls-verify", "dest-no-creds",
                                "dest-shared-blob-dir", "dest-daemon-host", "dest-compress", "dest-decompress",
                                "dest-oci-accept-uncompressed-layers", "dest-compress-format", "dest-compress-level",
                                "dest-precompute-digests"}));
  EXPECT_THAT(flagNames(*c.retry.flags), ElementsAreArray({"retry-times"}));

  // Without a prefix there is no own authfile flag (the shared one serves)
  // and no alias.
  oneImageCommand o;
  EXPECT_THAT(flagNames(*o.image.flags),
              ElementsAreArray({"creds", "username", "password", "registry-token", "cert-dir", "tls-verify",
                                "no-creds", "shared-blob-dir", "daemon-host"}));
  // The registry-only variant is the same list without shared-blob-dir and daemon-host, the two
  // flags that concern other transports.
  auto reg = dockerImageFlags(&o.global, o.shared.opts.get(), nullptr, "", "");
  EXPECT_THAT(flagNames(*reg.flags), ElementsAreArray({"creds", "username", "password", "registry-token", "cert-dir",
                                                       "tls-verify", "no-creds"}));
}

// Looks the flags up through the root command, which shows that the Hidden mark and the usage text
// survive AddFlagSet.
TEST(OptionGroups, HiddenFlagsAndHelpTexts) {
  twoImageCommand c;
  const cli::FlagSet& fs = c.root.Flags();
  EXPECT_TRUE(fs.Lookup("tls-verify")->Hidden);
  EXPECT_TRUE(fs.Lookup("screds")->Hidden);
  EXPECT_TRUE(fs.Lookup("dcreds")->Hidden);
  EXPECT_FALSE(fs.Lookup("src-creds")->Hidden);
  EXPECT_EQ(fs.Lookup("tls-verify")->Usage,
            "require HTTPS and verify certificates when accessing the container registry");
  EXPECT_EQ(fs.Lookup("src-creds")->Usage, "Use `USERNAME[:PASSWORD]` for accessing the registry");
  EXPECT_EQ(fs.Lookup("src-cert-dir")->Usage,
            "use certificates at `PATH` (*.crt, *.cert, *.key) to connect to the registry or daemon");
  EXPECT_EQ(fs.Lookup("src-tls-verify")->Usage,
            "require HTTPS and verify certificates when talking to the container registry or daemon");
  EXPECT_EQ(fs.Lookup("src-shared-blob-dir")->Usage, "`DIRECTORY` to use to share blobs across OCI repositories");
  EXPECT_EQ(fs.Lookup("src-daemon-host")->Usage, "use docker daemon host at `HOST` (docker-daemon: only)");
  EXPECT_EQ(fs.Lookup("dest-compress-level")->Usage, "`LEVEL` to use for the compression");
  EXPECT_EQ(fs.Lookup("retry-times")->Usage, "the number of times to possibly retry");
  EXPECT_EQ(fs.Lookup("authfile")->Usage,
            "path of the authentication file. Default is ${XDG_RUNTIME_DIR}/stowbox/auth.json");
  EXPECT_EQ(fs.Lookup("src-authfile")->Usage, fs.Lookup("authfile")->Usage);
  // Only the visible flags are listed in help.
  const std::string help = c.root.HelpText();
  // The back-quoted word in a usage text becomes the value placeholder in help, so
  // `USERNAME[:PASSWORD]` is printed after the flag name without its quotes.
  EXPECT_THAT(help, HasSubstr("--src-creds USERNAME[:PASSWORD]"));
  // The text "screds" does not occur inside "--src-creds", so this can only match the hidden
  // alias.
  EXPECT_THAT(help, Not(HasSubstr("screds")));
}

TEST(OptionGroups, AuthFileDefaultsToEnvironment) {
  ::setenv("REGISTRY_AUTH_FILE", "/run/test/auth.json", 1);
  // The variable is read while the flags are being built. It is set just before this line and
  // removed again before parsing, so the later checks pass only if the value was captured as the
  // flag's default at construction.
  oneImageCommand c;
  ::unsetenv("REGISTRY_AUTH_FILE");
  ASSERT_OK(c.parse({}));
  auto sys = c.image.opts->newSystemContext();
  ASSERT_OK(sys);
  EXPECT_EQ(sys->AuthFilePath, "/run/test/auth.json");
  EXPECT_EQ(c.root.Flags().Lookup("authfile")->DefValue, "/run/test/auth.json");
}

// The expected parts of a context; the rest is checked to stay at defaults.
struct wantContext {
  // Unset means that no credentials were chosen. A present but empty DockerAuthConfig is a
  // different result: it is what --src-no-creds produces to ask for anonymous access.
  std::optional<types::DockerAuthConfig> auth;
  std::string token;
  // Three states: Unset leaves the decision open, Yes skips verification, No insists on it. The
  // sense is the reverse of the flag, so --src-tls-verify=false becomes Yes.
  types::OptionalBool skipTLS = types::OptionalBoolUnset;
  // A plain bool that only the image's own flag can turn on. The cases with the deprecated or the
  // root flag set to false expect it to stay false.
  bool daemonSkipTLS = false;
  std::string authFile;
};

// Each case runs one argument list through a new two-image command and checks the source context
// in full, then checks that the destination was not affected.
TEST(OptionGroups, ImageSystemContextCases) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    pkg::flag::OptionalBool rootTLS;  // the root --tls-verify, parsed elsewhere
    // Compared with the whole error text, not a part of it. An empty string means that the context
    // must be built.
    std::string wantErr;              // for the source image
    wantContext want;
  };
  using types::DockerAuthConfig;
  // The default of --authfile comes from the environment.
  ::unsetenv("REGISTRY_AUTH_FILE");
  // For TLS the most specific setting wins: the image's own flag, then the deprecated
  // --tls-verify, then the root one. With --tls-verify=false and --src-tls-verify=true the result
  // is OptionalBoolNo. For the auth file, being given is what counts, not being non-empty:
  // --src-authfile= replaces /a.json with an empty path. An empty password is likewise accepted
  // when --src-password= is written out, while leaving the flag off next to --src-username is an
  // error.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "", {}},
      {"creds", {"--src-creds", "user:pass"}, {}, "", {.auth = DockerAuthConfig{"user", "pass"}}},
      {"creds ending with colon", {"--src-creds", "user:"}, {}, "", {.auth = DockerAuthConfig{"user", ""}}},
      {"creds without colon", {"--src-creds", "user"}, {}, "", {.auth = DockerAuthConfig{"user", ""}}},
      {"later colons belong to password", {"--src-creds", "u:p:w:"}, {}, "", {.auth = DockerAuthConfig{"u", "p:w:"}}},
      {"creds beginning with colon", {"--src-creds", ":pass"}, {}, "username can't be empty", {}},
      {"empty creds", {"--src-creds="}, {}, "credentials can't be empty", {}},
      {"alias sets creds", {"--screds", "a:b"}, {}, "", {.auth = DockerAuthConfig{"a", "b"}}},
      {"username and password", {"--src-username", "u", "--src-password", "p"}, {}, "",
       {.auth = DockerAuthConfig{"u", "p"}}},
      {"empty password given", {"--src-username", "u", "--src-password="}, {}, "",
       {.auth = DockerAuthConfig{"u", ""}}},
      {"username without password", {"--src-username", "u"}, {}, "password must be specified when username is specified",
       {}},
      {"password without username", {"--src-password", "p"}, {}, "username must be specified when password is specified",
       {}},
      {"creds and username", {"--src-creds", "a:b", "--src-username", "u", "--src-password", "p"}, {},
       "creds and username cannot be specified at the same time", {}},
      {"creds and no-creds", {"--src-creds", "a:b", "--src-no-creds"}, {},
       "creds and no-creds cannot be specified at the same time", {}},
      {"username and no-creds", {"--src-username", "u", "--src-no-creds"}, {},
       "username and no-creds cannot be specified at the same time", {}},
      {"no-creds is anonymous", {"--src-no-creds"}, {}, "", {.auth = DockerAuthConfig{}}},
      {"no-creds keeps registry token", {"--src-no-creds", "--src-registry-token", "tok"}, {}, "",
       {.auth = DockerAuthConfig{}, .token = "tok"}},
      {"registry token alone", {"--src-registry-token", "tok"}, {}, "", {.token = "tok"}},
      {"own tls-verify false", {"--src-tls-verify=false"}, {}, "",
       {.skipTLS = types::OptionalBoolYes, .daemonSkipTLS = true}},
      {"own tls-verify bare", {"--src-tls-verify"}, {}, "", {.skipTLS = types::OptionalBoolNo}},
      {"deprecated tls-verify false", {"--tls-verify=false"}, {}, "", {.skipTLS = types::OptionalBoolYes}},
      {"root tls-verify false", {}, {.present = true, .value = false}, "", {.skipTLS = types::OptionalBoolYes}},
      {"root tls-verify true", {}, {.present = true, .value = true}, "", {.skipTLS = types::OptionalBoolNo}},
      {"deprecated beats root", {"--tls-verify=true"}, {.present = true, .value = false}, "",
       {.skipTLS = types::OptionalBoolNo}},
      {"own beats deprecated", {"--tls-verify=false", "--src-tls-verify=true"}, {}, "",
       {.skipTLS = types::OptionalBoolNo}},
      {"own beats root", {"--src-tls-verify=true"}, {.present = true, .value = false}, "",
       {.skipTLS = types::OptionalBoolNo}},
      {"shared authfile", {"--authfile", "/a.json"}, {}, "", {.authFile = "/a.json"}},
      {"prefixed authfile wins", {"--authfile", "/a.json", "--src-authfile", "/b.json"}, {}, "",
       {.authFile = "/b.json"}},
      {"prefixed authfile empty wins", {"--authfile", "/a.json", "--src-authfile="}, {}, "", {.authFile = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new command for each case, because parsing leaves values and "was given" marks in the
    // records that would leak into the next case.
    twoImageCommand cmd;
    // Assigned after the flags were built, which works because the image group holds a pointer to
    // global.
    cmd.global.tlsVerify = c.rootTLS;
    // Parsing has to succeed even in the cases that want an error: --src-creds= is valid flag
    // syntax, and it is newSystemContext that rejects the empty value.
    ASSERT_OK(cmd.parse(c.args));
    auto sys = cmd.src.opts->newSystemContext();
    if (!c.wantErr.empty()) {
      EXPECT_THAT(sys, ErrorText(c.wantErr));
      continue;
    }
    ASSERT_OK(sys);
    EXPECT_EQ(sys->DockerAuthConfig, c.want.auth);
    EXPECT_EQ(sys->DockerBearerRegistryToken, c.want.token);
    EXPECT_EQ(sys->DockerInsecureSkipTLSVerify, c.want.skipTLS);
    EXPECT_EQ(sys->DockerDaemonInsecureSkipTLSVerify, c.want.daemonSkipTLS);
    EXPECT_EQ(sys->AuthFilePath, c.want.authFile);
    // The program version is spelled out, so this line has to change together with it.
    EXPECT_EQ(sys->DockerRegistryUserAgent, "imgferry/1.14.3");

    // The destination saw none of the source's options, except the shared
    // ones.
    auto dest = cmd.dest.opts->newSystemContext();
    ASSERT_OK(dest);
    EXPECT_EQ(dest->DockerAuthConfig, std::nullopt);
    // With --authfile /a.json and --src-authfile /b.json the source uses /b.json, while the
    // destination still gets /a.json from the shared record. TLS is left out here because the root
    // and deprecated settings do apply to both images.
    EXPECT_EQ(dest->AuthFilePath, cmd.shared.opts->authFilePath);
  }
}

// The prefixed flag affects one image and leaves the other at Unset; the deprecated flag is held
// in a record both images point at, so it changes both.
TEST(OptionGroups, SourceOnlyTLSVerify) {
  twoImageCommand c;
  ASSERT_OK(c.parse({"--src-tls-verify=false"}));
  auto src = c.src.opts->newSystemContext();
  auto dest = c.dest.opts->newSystemContext();
  ASSERT_OK(src);
  ASSERT_OK(dest);
  EXPECT_EQ(src->DockerInsecureSkipTLSVerify, types::OptionalBoolYes);
  EXPECT_EQ(dest->DockerInsecureSkipTLSVerify, types::OptionalBoolUnset);

  twoImageCommand both;
  ASSERT_OK(both.parse({"--tls-verify=false"}));
  EXPECT_EQ(both.src.opts->newSystemContext()->DockerInsecureSkipTLSVerify, types::OptionalBoolYes);
  EXPECT_EQ(both.dest.opts->newSystemContext()->DockerInsecureSkipTLSVerify, types::OptionalBoolYes);
}

// The global fields are filled after the flags were built and must still appear in the context, so
// they have to be read when the context is made and not when the groups are.
TEST(OptionGroups, GlobalAndPathOptions) {
  oneImageCommand c;
  c.global.registriesDirPath = "/etc/reg.d";
  c.global.overrideArch = "arm64";
  c.global.overrideOS = "linux";
  c.global.overrideVariant = "v8";
  c.global.registriesConfPath = "/etc/registries.conf";
  c.global.tmpDir = "/var/tmp/x";
  ASSERT_OK(c.parse({"--cert-dir", "/certs", "--shared-blob-dir", "/blobs", "--daemon-host", "tcp://h:1"}));
  auto sys = c.image.opts->newSystemContext();
  ASSERT_OK(sys);
  EXPECT_EQ(sys->RegistriesDirPath, "/etc/reg.d");
  EXPECT_EQ(sys->ArchitectureChoice, "arm64");
  EXPECT_EQ(sys->OSChoice, "linux");
  EXPECT_EQ(sys->VariantChoice, "v8");
  EXPECT_EQ(sys->SystemRegistriesConfPath, "/etc/registries.conf");
  EXPECT_EQ(sys->BigFilesTemporaryDir, "/var/tmp/x");
  // One --cert-dir value feeds two fields, one for registry connections and one for the daemon.
  EXPECT_EQ(sys->DockerCertPath, "/certs");
  EXPECT_EQ(sys->DockerDaemonCertPath, "/certs");
  EXPECT_EQ(sys->OCISharedBlobDirPath, "/blobs");
  EXPECT_EQ(sys->DockerDaemonHost, "tcp://h:1");
  EXPECT_EQ(sys->DockerAuthConfig, std::nullopt);
}

TEST(OptionGroups, DestinationSystemContext) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
    std::string wantAlgorithm;  // empty: none chosen
    // Optional, so that a level of 0 given on the command line can be told apart from no level at
    // all.
    std::optional<int64_t> wantLevel;
  };
  // Format and level are independent: a level alone leaves the format null. Numbers may carry a
  // base prefix, so 0x3 is read as 3. An unknown format is reported by newSystemContext and not by
  // the parser, and only after the credentials were accepted, which the last case pins down by
  // getting both wrong.
  const std::vector<Case> cases = {
      {"defaults", {}, "", "", std::nullopt},
      {"zstd", {"--dest-compress-format", "zstd"}, "", "zstd", std::nullopt},
      {"gzip with level", {"--dest-compress-format=gzip", "--dest-compress-level", "9"}, "", "gzip", 9},
      {"level zero is given", {"--dest-compress-level=0"}, "", "", 0},
      {"hex level", {"--dest-compress-level=0x3"}, "", "", 3},
      {"unknown format", {"--dest-compress-format", "bogus"}, "cannot find compressor for \"bogus\"", "", std::nullopt},
      {"format names are case-sensitive", {"--dest-compress-format", "Zstd"}, "cannot find compressor for \"Zstd\"", "",
       std::nullopt},
      // The level is a 64-bit integer; what a compressor makes of it is the
      // compressor's business.
      {"level beyond 32 bits", {"--dest-compress-level", "4294967296"}, "", "", int64_t{4294967296}},
      {"largest level", {"--dest-compress-level", "9223372036854775807"}, "", "", INT64_MAX},
      {"smallest level", {"--dest-compress-level=-9223372036854775808"}, "", "", INT64_MIN},
      {"credential errors come first", {"--dest-creds=", "--dest-compress-format", "bogus"},
       "credentials can't be empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoImageCommand cmd;
    ASSERT_OK(cmd.parse(c.args));
    auto sys = cmd.dest.opts->newSystemContext();
    if (!c.wantErr.empty()) {
      EXPECT_THAT(sys, ErrorText(c.wantErr));
      continue;
    }
    ASSERT_OK(sys);
    if (c.wantAlgorithm.empty()) {
      EXPECT_EQ(sys->CompressionFormat, nullptr);
    } else {
      ASSERT_NE(sys->CompressionFormat, nullptr);
      // Looks the algorithm up a second time by name and expects the result to equal what the
      // context holds.
      EXPECT_EQ(sys->CompressionFormat, *pkg::compression::AlgorithmByName(c.wantAlgorithm));
    }
    EXPECT_EQ(sys->CompressionLevel, c.wantLevel);
  }
  // One more than the largest accepted level, 2^63 - 1, no longer fits in 64 bits. Unlike an
  // unknown format, this fails during parsing.
  twoImageCommand tooBig;
  EXPECT_THAT(tooBig.parse({"--dest-compress-level", "9223372036854775808"}),
              ErrorText(HasSubstr("value out of range")));

  // Compress and decompress are accepted together at this level, and both reach the context
  // unchanged.
  twoImageCommand b;
  ASSERT_OK(b.parse({"--dest-compress", "--dest-decompress", "--dest-oci-accept-uncompressed-layers",
                     "--dest-precompute-digests", "--dest-creds", "a:b"}));
  auto sys = b.dest.opts->newSystemContext();
  ASSERT_OK(sys);
  EXPECT_TRUE(sys->DirForceCompress);
  EXPECT_TRUE(sys->DirForceDecompress);
  EXPECT_TRUE(sys->OCIAcceptUncompressedLayers);
  EXPECT_TRUE(sys->DockerRegistryPushPrecomputeDigests);
  EXPECT_EQ(sys->DockerAuthConfig, (types::DockerAuthConfig{"a", "b"}));
  EXPECT_EQ(b.dest.opts->imageDestFlagPrefix, "dest-");
}

// A transport of which only the name matters, so that a warning test can pose as any transport.
// ParseReference returns an error, so a test that came to depend on it would notice.
class namedTransport final : public types::ImageTransport {
 public:
  explicit namedTransport(std::string n) : name_(std::move(n)) {}
  std::string Name() const override { return name_; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view) const override {
    return Error("not used");
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }

 private:
  std::string name_;
};

// Captures log lines and restores the sink afterwards.
class logCapture {
 public:
  // The sink is a pointer to this object's own string, so log lines are collected only while the
  // object lives.
  logCapture() { log::SetSinkForTesting(&lines_); }
  // Resets the sink to null and not to whatever was set before, so captures must not be nested.
  // The tests put each one in its own block or create it last.
  ~logCapture() { log::SetSinkForTesting(nullptr); }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

// Both compress flags draw a warning for a transport named "oci" and none for "dir". Without the
// flags nothing is logged for "oci" either, so a warning needs both a flag that was given and a
// transport that ignores it.
TEST(OptionGroups, WarnAboutIneffectiveOptions) {
  twoImageCommand c;
  ASSERT_OK(c.parse({"--dest-compress", "--dest-decompress"}));
  {
    logCapture logs;
    c.dest.opts->warnAboutIneffectiveOptions(namedTransport("oci"));
    EXPECT_THAT(logs.lines(), HasSubstr("--dest-compress can only be used if the destination transport is 'dir'"));
    EXPECT_THAT(logs.lines(), HasSubstr("--dest-decompress can only be used if the destination transport is 'dir'"));
  }
  {
    logCapture logs;
    // Uses the registered transport instead of a namedTransport, which ties the check to the name
    // the real one reports.
    c.dest.opts->warnAboutIneffectiveOptions(*transports::alltransports::TransportFromImageName("dir:x"));
    EXPECT_EQ(logs.lines(), "");
  }
  twoImageCommand none;
  ASSERT_OK(none.parse({}));
  logCapture logs;
  none.dest.opts->warnAboutIneffectiveOptions(namedTransport("oci"));
  EXPECT_EQ(logs.lines(), "");
}

// The warning depends on the flag having been given and not on its value: --tls-verify=true asks
// for verification and is still reported. The names passed in are joined with commas as the
// suggested replacements.
TEST(OptionGroups, WarnIfUsed) {
  twoImageCommand c;
  ASSERT_OK(c.parse({}));
  {
    logCapture logs;
    c.deprecated.opts->warnIfUsed({"--src-tls-verify", "--dest-tls-verify"});
    EXPECT_EQ(logs.lines(), "");
  }
  twoImageCommand used;
  ASSERT_OK(used.parse({"--tls-verify=true"}));
  logCapture logs;
  used.deprecated.opts->warnIfUsed({"--src-tls-verify", "--dest-tls-verify"});
  EXPECT_THAT(logs.lines(), HasSubstr("'--tls-verify' is deprecated, instead use: --src-tls-verify, --dest-tls-verify"));
}

// The flag sets MaxRetry alone; Delay stays zero and IsErrorRetryable stays empty. Without the
// flag MaxRetry is 0.
TEST(OptionGroups, RetryTimes) {
  twoImageCommand c;
  ASSERT_OK(c.parse({"--retry-times", "3"}));
  EXPECT_EQ(c.retry.opts->MaxRetry, 3);
  EXPECT_EQ(c.retry.opts->Delay, internal::strconv::Duration(0));
  EXPECT_FALSE(c.retry.opts->IsErrorRetryable);
  twoImageCommand d;
  ASSERT_OK(d.parse({}));
  EXPECT_EQ(d.retry.opts->MaxRetry, 0);
}

TEST(ParseCreds, Cases) {
  struct Case {
    std::string in;
    std::string user, password, err;
  };
  // The split is at the first colon, so "u::" gives user "u" and password ":". A missing colon and
  // a trailing one both mean an empty password. Empty input has its own message, while ":" fails
  // because nothing stands before the colon.
  const std::vector<Case> cases = {
      {"u:p", "u", "p", ""},
      {"u:", "u", "", ""},
      {"u", "u", "", ""},
      {"u::", "u", ":", ""},
      {":p", "", "", "username can't be empty"},
      {":", "", "", "username can't be empty"},
      {"", "", "", "credentials can't be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseCreds(c.in);
    if (!c.err.empty()) {
      EXPECT_THAT(r, ErrorText(c.err));
      // getDockerAuth has to pass on the same error text as parseCreds, without adding context to
      // it.
      EXPECT_THAT(getDockerAuth(c.in), ErrorText(c.err));
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->first, c.user);
    EXPECT_EQ(r->second, c.password);
    EXPECT_EQ(*getDockerAuth(c.in), (types::DockerAuthConfig{c.user, c.password}));
  }
}

TEST(ParseManifestFormat, Cases) {
  EXPECT_EQ(*parseManifestFormat("oci"), "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(*parseManifestFormat("v2s1"), "application/vnd.docker.distribution.manifest.v1+prettyjws");
  EXPECT_EQ(*parseManifestFormat("v2s2"), "application/vnd.docker.distribution.manifest.v2+json");
  // Names are matched exactly, with no folding of case and no trimming. The message quotes the
  // input with %q, which keeps the empty string and the leading blank in " oci" visible.
  for (const char* bad : {"OCI", "v2s3", "", " oci"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseManifestFormat(bad),
                ErrorText(internal::gofmt::Sprintf(
                    "unknown format %q. Choose one of the supported formats: 'oci', 'v2s1', or 'v2s2'", bad)));
  }
}

TEST(PromptForPassphrase, NotATerminal) {
  testutil::TempDir dir;
  // The file holds a line that could be read as a passphrase, so the refusal must come from the
  // kind of descriptor and not from a lack of input.
  testutil::WriteFile(dir.path() / "in", "secret\n");
  const int fd = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  io::StringWriter out;
  EXPECT_THAT(promptForPassphrase("/keys/k.key", fd, out),
              ErrorText("Cannot prompt for a passphrase for key /keys/k.key, standard input is not a TTY"));
  ::close(fd);
  // The check for a terminal comes before the prompt, so a refused call writes nothing.
  EXPECT_EQ(out.str(), "");
  // An invalid descriptor gets the same answer as a regular file. The text speaks of standard
  // input whichever descriptor was passed.
  EXPECT_THAT(promptForPassphrase("k", -1, out),
              ErrorText("Cannot prompt for a passphrase for key k, standard input is not a TTY"));
}

// A real pseudo-terminal: the passphrase is read with echo off, and the
// terminal's settings are back afterwards.
TEST(PromptForPassphrase, ReadsFromTerminalWithoutEcho) {
  // The test plays the user on the master side while the code under test reads from the slave
  // side. O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
  // process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  // grantpt and unlockpt have to succeed before the slave side can be opened.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const char* slaveName = ::ptsname(master);
  ASSERT_NE(slaveName, nullptr);
  const int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct termios before;
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The wait loop below takes a cleared ECHO bit as the sign that the prompt is ready, which only
  // works if the bit is set to begin with.
  ASSERT_TRUE(before.c_lflag & ECHO);

  io::StringWriter out;
  // Written by the reader thread and looked at only after join, as is out, so neither needs a
  // lock.
  Result<std::string> got = Error("not run");
  // Runs on its own thread because the call blocks until a line arrives, and that line is typed
  // from this thread.
  std::thread reader([&] { got = promptForPassphrase("key.pem", slave, out); });
  // Type only once echo is off, as a user would after seeing the prompt.
  for (int i = 0; i < 2000; i++) {
    // Settings belong to the terminal and not to a descriptor, so this thread sees the change made
    // by the reader. Up to 2000 polls with a pause of 1 ms bound the wait at roughly two seconds.
    struct termios now;
    if (::tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Seven bytes: the six characters of the passphrase and the newline that completes the line for
  // the reader.
  ASSERT_EQ(::write(master, "s3cret\n", 7), 7);
  reader.join();
  ASSERT_OK(got);
  // The newline that ended the input is not part of the passphrase.
  EXPECT_EQ(*got, "s3cret");
  // The prompt goes to the given writer and not to the terminal. The closing newline is written by
  // the code, since the user's own Enter is not shown while echo is off.
  EXPECT_EQ(out.str(), "Passphrase for key key.pem: \n");

  struct termios after;
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // Compares the whole set of local flags, which includes ECHO, so other changes made there for
  // the prompt must be undone as well.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // Nothing was echoed back to the terminal's other side.
  const int fl = ::fcntl(master, F_GETFL);
  // When nothing was echoed there is nothing to read, and a blocking read would hang the test.
  ASSERT_EQ(::fcntl(master, F_SETFL, fl | O_NONBLOCK), 0);
  char buf[64];
  const ssize_t n = ::read(master, buf, sizeof buf);
  // A read that fails because no data is waiting returns -1 and counts as an empty echo. The check
  // that follows looks only for the passphrase, so a stray newline coming back would not fail it.
  const std::string echoed = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  EXPECT_THAT(echoed, Not(HasSubstr("s3cret")));
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace imgferry::cmd
