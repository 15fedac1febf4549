// The command line as users meet it: the built binary, its output streams and
// its exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testutil/testutil.h"

namespace imgferry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::RunImgferry;

// Counts newline characters, so text after the last newline is not counted: "a\nb" gives 1. A
// result of 1 for a log therefore means one terminated line.
size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::string expectedVersion() {
  std::string v = "imgferry version 1.14.3";
  // The commit part depends on a build-time macro and is left out when that is empty, so the test
  // follows whichever way the binary was built.
  if (!std::string_view(IMGFERRY_COMMIT).empty()) v += std::string(" commit: ") + IMGFERRY_COMMIT;
  return v + "\n";
}

TEST(E2ECli, BareInvocationNeedsACommand) {
  auto r = RunImgferry({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lineCount(r.err), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=fatal"));
  EXPECT_THAT(r.err, HasSubstr("Missing command 'imgferry COMMAND'"));
}

TEST(E2ECli, UnknownCommand) {
  auto r = RunImgferry({"cpy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lineCount(r.err), 1u) << r.err;
  EXPECT_THAT(r.err, HasSubstr("level=fatal"));
  EXPECT_THAT(r.err, HasSubstr("Unrecognized command `imgferry cpy`"));
  EXPECT_THAT(r.err, HasSubstr("Try 'imgferry --help' for more information"));
}

TEST(E2ECli, Version) {
  for (const char* flag : {"--version", "-v"}) {
    SCOPED_TRACE(flag);
    auto r = RunImgferry({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expectedVersion());
    EXPECT_EQ(r.err, "");
  }
}

TEST(E2ECli, HelpListsTheGlobalOptions) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = RunImgferry(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, StartsWith("Various operations with container images and container image registries\n"));
    for (const char* f : {"--version", "--debug", "--policy", "--insecure-policy", "--registries.d DIR",
                          "--override-arch ARCH", "--override-os OS", "--override-variant VARIANT",
                          "--command-timeout duration", "--tmpdir", "timeout for the command execution",
                          "Path to a trust policy file"}) {
      // The entries with a placeholder, such as "--override-arch ARCH", also fix how the value is
      // named in the help.
      EXPECT_THAT(r.out, HasSubstr(f));
    }
    // These two flags must stay out of the help, although RootTLSVerify shows that --tls-verify is
    // still parsed.
    EXPECT_THAT(r.out, Not(HasSubstr("--registries-conf")));
    EXPECT_THAT(r.out, Not(HasSubstr("--tls-verify")));
  }
}

TEST(E2ECli, RootTLSVerify) {
  const std::string warning = "'--tls-verify' is deprecated, please set this on the specific subcommand";
  struct Case {
    std::string arg;
    bool accepted;
  };
  // The bare flag counts as true. The values follow Go's strconv.ParseBool, which takes "False"
  // and "0" but neither "yes" nor an empty text.
  const std::vector<Case> cases = {
      {"--tls-verify", true},     {"--tls-verify=true", true}, {"--tls-verify=False", true},
      {"--tls-verify=0", true},   {"--tls-verify=yes", false}, {"--tls-verify=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = RunImgferry({c.arg});
    // Both outcomes end with status 1, since even an accepted flag leaves the run without a
    // command. The number of lines on stderr tells them apart: 2 when accepted, 1 when refused.
    EXPECT_EQ(r.status, 1);
    if (c.accepted) {
      // The flag is taken; the run then fails only for the missing command,
      // after the warning of the hook.
      EXPECT_EQ(lineCount(r.err), 2u) << r.err;
      EXPECT_THAT(r.err, HasSubstr("level=warning"));
      EXPECT_THAT(r.err, HasSubstr(warning));
      EXPECT_THAT(r.err, HasSubstr("Missing command"));
    } else {
      EXPECT_EQ(lineCount(r.err), 1u) << r.err;
      EXPECT_THAT(r.err, HasSubstr("level=fatal"));
      // The log writes its message in quotes, so a quote inside the message reaches stderr as
      // backslash and quote.
      EXPECT_THAT(r.err, HasSubstr("for \\\"--tls-verify\\\" flag: strconv.ParseBool: parsing"));
      EXPECT_THAT(r.err, HasSubstr("invalid syntax"));
      EXPECT_THAT(r.err, Not(HasSubstr(warning)));
    }
  }
  auto yes = RunImgferry({"--tls-verify=yes"});
  EXPECT_THAT(yes.err, HasSubstr("msg=\"invalid argument \\\"yes\\\" for \\\"--tls-verify\\\" flag: "
                                 "strconv.ParseBool: parsing \\\"yes\\\": invalid syntax\"\n"));
}

TEST(E2ECli, MalformedFlagsGiveOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // as it appears inside the quoted log message
  };
  // Some rows differ by one detail. "10" is a number without a unit, while "bogus" is no duration
  // at all. In "-vx" the v is known and the x is blamed. After "--" flag parsing ends, so
  // "--version" becomes a command name. The two arguments of about 100000 characters still fit
  // Linux's limit of 128 KiB for one argument.
  const std::vector<Case> cases = {
      {{"--command-timeout=bogus"},
       "invalid argument \\\"bogus\\\" for \\\"--command-timeout\\\" flag: time: invalid duration \\\"bogus\\\""},
      {{"--command-timeout", "10"},
       "invalid argument \\\"10\\\" for \\\"--command-timeout\\\" flag: time: missing unit in duration \\\"10\\\""},
      {{"--command-timeout"}, "flag needs an argument: --command-timeout"},
      {{"--policy"}, "flag needs an argument: --policy"},
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=bar"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"--debug=maybe"}, "strconv.ParseBool: parsing \\\"maybe\\\": invalid syntax"},
      {{"--version=2"}, "strconv.ParseBool: parsing \\\"2\\\": invalid syntax"},
      {{"help", "nope"}, "unknown help topic \\\"nope\\\""},
      {{"completion", "fish"}, "unsupported shell \\\"fish\\\": only bash is supported"},
      {{"-"}, "Unrecognized command `imgferry -`"},
      {{"--"}, "Missing command 'imgferry COMMAND'"},
      {{"--", "--version"}, "Unrecognized command `imgferry --version`"},
      {{std::string(100000, 'a')}, "Unrecognized command `imgferry aaaa"},
      {{"--" + std::string(100000, 'b')}, "unknown flag: --bbbb"},
      {{"\xff\xfe"}, "Unrecognized command `imgferry \\xff\\xfe`"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 characters because two cases have arguments of about 100000; the
    // failure text below is cut to 400 for the same reason.
    SCOPED_TRACE(c.args[0].substr(0, 40));
    auto r = RunImgferry(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lineCount(r.err), 1u) << r.err.substr(0, 400);
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST(E2ECli, DebugIsAGlobalFlag) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--debug"}, {"--debug=true"}, {"--debug", "--"}}) {
    // With no command given, reaching "Missing command" proves that the flag itself was parsed.
    auto r = RunImgferry(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Missing command"));
  }
  auto help = RunImgferry({"--debug", "help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  imgferry"));
}

TEST(E2ECli, Completion) {
  auto complete = RunImgferry({"__complete", "--de"});
  EXPECT_EQ(complete.status, 0);
  // Candidates come first, one to a line, and a line of a colon and a number closes the answer.
  EXPECT_EQ(complete.out, "--debug\n:4\n");

  // The skip comes after the __complete check, so that part is tested even where bash is absent.
  if (!testutil::HaveProgram("bash")) GTEST_SKIP() << "no bash";
  auto script = RunImgferry({"completion", "bash"});
  ASSERT_EQ(script.status, 0);
  testutil::TempDir dir;
  const auto path = dir.path() / "imgferry.bash";
  testutil::WriteFile(path, script.out);
  // The script asks the program for candidates, as the shell would on TAB.
  const std::string bin = testutil::ImgferryBinary();
  // After the -c text, "bash" becomes $0, the script path $1 and the binary $2. COMP_CWORD stays 1
  // for the second call, so "he" is completed in the same position as "--deb" was. Printing
  // COMPREPLY one element to a line would show any extra candidate.
  auto r = testutil::Run(
      {"bash", "-c",
       "source \"$1\"; COMP_WORDS=(\"$2\" --deb); COMP_CWORD=1; __imgferry_complete; printf '%s\\n' "
       "\"${COMPREPLY[@]}\"; COMP_WORDS=(\"$2\" he); __imgferry_complete; printf '%s\\n' \"${COMPREPLY[@]}\"",
       "bash", path.string(), bin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "--debug\nhelp\n");
}

}  // namespace
}  // namespace imgferry
