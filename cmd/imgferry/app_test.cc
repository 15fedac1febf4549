/*
 * Tests the command tree that createApp builds, the global options it fills and the helpers that
 * commands share, chiefly by executing command lines in process and comparing results, output and
 * log lines. testApp holds a real tree plus one recording command: Execute parses the arguments
 * into globalOptions, the before hook applies them, and the command stores what it was given. The
 * log level and sink belong to the whole process, so tests that change them hold a logCapture,
 * created ahead of the tree. The remaining tests call the option methods, error helpers and user
 * namespace helpers directly, some with files in a temporary directory.
 */
#include "cmd/imgferry/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/imgferry/unshare.h"
#include "cmd/imgferry/utils.h"
#include "internal/log/log.h"
#include "signature/policy_eval.h"
#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

namespace cli = internal::cli;
namespace io = internal::io;
namespace log = internal::log;
using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;
using ::testing::Not;

// Captures log lines and restores the level and the sink afterwards.
class logCapture {
 public:
  // The level is read before a test can change it, and the sink receives a pointer to lines_, so
  // the object must stay in place while it is installed.
  logCapture() : level_(log::GetLevel()) { log::SetSinkForTesting(&lines_); }
  ~logCapture() {
    // The sink is detached first, because lines_ is destroyed right after this body and later log
    // lines would otherwise go to a dead string.
    log::SetSinkForTesting(nullptr);
    log::SetLevel(level_);
  }
  const std::string& lines() const { return lines_; }

 private:
  log::Level level_;
  std::string lines_;
};

// The real tree plus a fake command with its own --tls-verify, as commands
// have, so that root-only and command flags can be told apart, and that
// records its arguments instead of doing any work.
struct testApp {
  app a;
  io::StringWriter out;
  pkg::flag::OptionalBool ownTLS;
  std::vector<std::string> ran;

  // The tree keeps pointers into this object (the output writer, ownTLS and the captured this), so
  // a testApp must not be copied or moved once built.
  testApp() {
    auto r = createApp();
    EXPECT_OK(r);
    a = std::move(*r);
    a.root->SetOut(&out);
    auto copy = std::make_unique<cli::Command>(cli::CommandInfo{
        .Use = "fake-copy [command options] SOURCE-IMAGE DESTINATION-IMAGE",
        .Short = "Record the arguments",
        .Args = cli::ExactArgs(2),
        .Run = commandAction([this](const std::vector<std::string>& args, io::Writer&) -> Result<> {
          ran = args;
          return Ok();
        }),
        .ValidArgsFunction = autocompleteSupportedTransports,
    });
    // Bound to the command's own flag set and to ownTLS, while the root flag of the same name
    // fills global->tlsVerify; a test can then see which of the two took the value.
    pkg::flag::OptionalBoolFlag(copy->Flags(), &ownTLS, "tls-verify", "require HTTPS");
    a.root->AddCommand(std::move(copy));
  }
};

TEST(CmdRequireSubcommand, Messages) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The table covers the three ways out of requireSubcommand. With --debug alone the flag is
  // consumed by parsing, so the argument list is empty again and the message is the one for no
  // arguments. "cpy" is one letter short of "copy" and gets a suggestion; "frobnicate" resembles
  // no command and gets none.
  const std::vector<Case> cases = {
      {{}, "Missing command 'imgferry COMMAND'\nTry 'imgferry --help' for more information"},
      {{"--debug"}, "Missing command 'imgferry COMMAND'\nTry 'imgferry --help' for more information"},
      {{"cpy"},
       "Unrecognized command `imgferry cpy`\n\nDid you mean this?\n\tcopy\n\nTry 'imgferry --help' for more "
       "information"},
      {{"frobnicate"}, "Unrecognized command `imgferry frobnicate`\nTry 'imgferry --help' for more information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logCapture logs;
    testApp t;
    auto r = t.a.root->Execute(c.args);
    EXPECT_THAT(r, ErrorText(c.text));
    // The Usage kind is what makes commandAction print help and succeed; an unknown command must
    // fail instead.
    EXPECT_FALSE(r.error().Is(ErrorKind::Usage)) << "an ordinary error: exit status 1";
  }
}

TEST(CmdRequireSubcommand, SeveralSuggestions) {
  // A bare root with two similar names makes the suggestion list longer than one entry, which
  // shows the newline and tab that requireSubcommand puts between entries. "logot" is one edit
  // away from "logout" and two from "login".
  cli::Command root(cli::CommandInfo{.Use = "imgferry", .Run = requireSubcommand});
  for (const char* name : {"login", "logout"})
    root.AddCommand(std::make_unique<cli::Command>(cli::CommandInfo{.Use = name, .Short = "x"}));
  EXPECT_THAT(root.Execute({"logot"}),
              ErrorText("Unrecognized command `imgferry logot`\n\nDid you mean this?\n\tlogin\n\tlogout\n\nTry "
                        "'imgferry --help' for more information"));
}

TEST(CmdGlobalOptions, FlagsFillTheRecord) {
  using namespace std::chrono_literals;
  logCapture logs;
  testApp t;
  // Values are given both as a separate argument and after an equals sign, since both forms must
  // reach the record. The duration 1m30s is 60 + 30 = 90 seconds.
  ASSERT_OK(t.a.root->Execute({"--policy", "/p.json", "--insecure-policy", "--registries.d=/d", "--override-arch",
                               "arm64", "--override-os", "linux", "--override-variant", "v8", "--command-timeout",
                               "1m30s", "--registries-conf", "/r.conf", "--tmpdir", "/big", "fake-copy", "a", "b"}));
  const globalOptions& g = *t.a.global;
  EXPECT_EQ(g.policyPath, "/p.json");
  EXPECT_TRUE(g.insecurePolicy);
  EXPECT_EQ(g.registriesDirPath, "/d");
  EXPECT_EQ(g.overrideArch, "arm64");
  EXPECT_EQ(g.overrideOS, "linux");
  EXPECT_EQ(g.overrideVariant, "v8");
  EXPECT_EQ(g.commandTimeout, 90s);
  EXPECT_EQ(g.registriesConfPath, "/r.conf");
  EXPECT_EQ(g.tmpDir, "/big");
  // Flags that were not on the command line must keep their defaults, so parsing the others has no
  // side effect on them.
  EXPECT_FALSE(g.debug);
  EXPECT_FALSE(g.tlsVerify.present);
  EXPECT_EQ(t.ran, (std::vector<std::string>{"a", "b"}));
}

TEST(CmdGlobalOptions, RootHelpListsTheVisibleGlobalFlagsInOrder) {
  testApp t;
  ASSERT_OK(t.a.root->Execute({"--help"}));
  const std::string help = t.out.str();
  EXPECT_THAT(help, HasSubstr("Various operations with container images and container image registries\n"));
  const std::vector<std::string> inOrder = {
      "-v, --version", "--debug", "--policy string", "--insecure-policy", "--registries.d DIR",
      "--override-arch ARCH", "--override-os OS", "--override-variant VARIANT", "--command-timeout duration",
      "--tmpdir string", "-h, --help"};
  // Each search starts where the previous flag was found, so a flag that is listed too early is
  // not found again and the assertion fails. This checks order as well as presence.
  size_t pos = 0;
  for (const auto& f : inOrder) {
    SCOPED_TRACE(f);
    size_t at = help.find(f, pos);
    ASSERT_NE(at, std::string::npos);
    pos = at;
  }
  EXPECT_THAT(help, HasSubstr("use registry configuration files in DIR (e.g. for container signature storage)"));
  EXPECT_THAT(help, Not(HasSubstr("registries-conf")));
  EXPECT_THAT(help, Not(HasSubstr("tls-verify")));
  // The leading spaces tie the match to the real copy command; in "fake-copy" the name follows a
  // hyphen, so that line cannot satisfy it.
  EXPECT_THAT(help, HasSubstr("  copy "));
  EXPECT_THAT(help, Not(HasSubstr("completion")));
}

TEST(CmdBefore, DeprecatedRootTLSVerifyWarnsOnlyBeforeTheCommand) {
  const std::string warning = "'--tls-verify' is deprecated, please set this on the specific subcommand";
  struct Case {
    std::vector<std::string> args;
    bool warned;
    bool rootPresent;
    bool ownPresent;
  };
  // The position relative to the command name decides which flag is filled. The hook looks at
  // presence and not at the value, so --tls-verify=false before the command warns just as
  // --tls-verify does.
  const std::vector<Case> cases = {
      {{"--tls-verify=false", "fake-copy", "a", "b"}, true, true, false},
      {{"--tls-verify", "fake-copy", "a", "b"}, true, true, false},
      {{"fake-copy", "--tls-verify=false", "a", "b"}, false, false, true},
      {{"fake-copy", "a", "b"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    logCapture logs;
    testApp t;
    ASSERT_OK(t.a.root->Execute(c.args));
    const std::string& lines = logs.lines();
    EXPECT_EQ(lines.find(warning) != std::string::npos, c.warned) << lines;
    if (c.warned) {
      // The first and last occurrence coincide only if the text was logged exactly once.
      EXPECT_EQ(lines.find(warning), lines.rfind(warning)) << "warned once";
      EXPECT_THAT(lines, HasSubstr("level=warning"));
    }
    EXPECT_EQ(t.a.global->tlsVerify.present, c.rootPresent);
    EXPECT_EQ(t.ownTLS.present, c.ownPresent);
  }
}

TEST(CmdBefore, DebugBeforeOrAfterTheCommand) {
  // --debug is a persistent root flag, so it is also accepted after the command's arguments, and
  // the hook must see it in either place.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--debug", "fake-copy", "a", "b"},
                                                                 {"fake-copy", "a", "b", "--debug"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    logCapture logs;
    // Starting from Info ensures that the Debug level seen below comes from the flag. The capture
    // above has already saved the earlier level and restores it.
    log::SetLevel(log::Level::Info);
    testApp t;
    ASSERT_OK(t.a.root->Execute(args));
    EXPECT_EQ(log::GetLevel(), log::Level::Debug);
  }
}

TEST(CmdVersion, Text) {
  // The expected text depends on whether the build defines a commit id, so the test holds for both
  // kinds of build.
  if (std::string_view(IMGFERRY_COMMIT).empty()) {
    EXPECT_EQ(versionText(), "1.14.3");
  } else {
    EXPECT_EQ(versionText(), std::string("1.14.3 commit: ") + IMGFERRY_COMMIT);
  }
  testApp t;
  ASSERT_OK(t.a.root->Execute({"--version"}));
  EXPECT_EQ(t.out.str(), "imgferry version " + versionText() + "\n");
}

TEST(CmdCommandAction, UsageErrorsShowHelpThroughWraps) {
  struct Case {
    std::string name;
    Result<> result;
    bool showsHelp;
  };
  const Error usage = errorShouldDisplayUsage(Error("Exactly two arguments expected"));
  // The usage mark has to be found through two layers of Wrap and as the second member of a joined
  // error, because commands may add context before returning it.
  const std::vector<Case> cases = {
      {"plain usage error", usage, true},
      {"wrapped", Wrap(Wrap(usage, "inner"), "outer"), true},
      {"in a combined error", Error::Join({Error("other"), usage}), true},
      {"ordinary error", Error("boom", ErrorKind::InvalidArgument), false},
      {"success", Ok(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli::Command cmd(cli::CommandInfo{
        .Use = "list-tags [command options] SOURCE-IMAGE",
        .Short = "List tags",
        .Run = commandAction([&](const std::vector<std::string>&, io::Writer& out) -> Result<> {
          RETURN_IF_ERROR(out.Write(io::AsBytes("output\n")));
          return c.result;
        }),
    });
    io::StringWriter out;
    cmd.SetOut(&out);
    auto r = cmd.Execute({"x"});
    if (c.showsHelp) {
      EXPECT_OK(r);
      // Help is appended to what the action has already written; the earlier output is not
      // discarded.
      EXPECT_EQ(out.str(), "output\n" + cmd.HelpText());
    } else if (c.result) {
      EXPECT_OK(r);
      EXPECT_EQ(out.str(), "output\n");
    } else {
      // An ordinary error passes through with its text and kind unchanged and adds no help to the
      // output.
      EXPECT_THAT(r, ErrorText(c.result.error().Text()));
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidArgument));
      EXPECT_EQ(out.str(), "output\n");
    }
  }
}

TEST(CmdErrorShouldDisplayUsage, KeepsTextAndCause) {
  Error e = errorShouldDisplayUsage(Error("bad args", ErrorKind::InvalidArgument));
  EXPECT_EQ(e.Text(), "bad args");
  EXPECT_TRUE(e.Is(ErrorKind::Usage));
  // Marking an error as a usage error adds a kind and leaves the original one in place, so callers
  // can still test for either.
  EXPECT_TRUE(e.Is(ErrorKind::InvalidArgument));
}

TEST(CmdNoteCloseFailure, Formats) {
  const Error closeErr("device busy", ErrorKind::IO);
  // With no earlier failure the close error becomes the result, prefixed with the action and
  // keeping its own kind.
  Error onSuccess = noteCloseFailure(Ok(), "closing image", closeErr);
  EXPECT_EQ(onSuccess.Text(), "closing image: device busy");
  EXPECT_TRUE(onSuccess.Is(ErrorKind::IO));

  Result<> failed = Error("copying failed", ErrorKind::NotFound);
  // An earlier failure stays the main error and keeps its kind, so callers still see NotFound; the
  // close error is only appended in parentheses.
  Error onFailure = noteCloseFailure(failed, "tearing down policy context", closeErr);
  EXPECT_EQ(onFailure.Text(), "copying failed (tearing down policy context: device busy)");
  EXPECT_TRUE(onFailure.Is(ErrorKind::NotFound));
  EXPECT_FALSE(onFailure.Is(ErrorKind::IO)) << "the clean-up error is only text then";
}

TEST(CmdCommandTimeoutContext, DeadlineOnlyForPositiveTimeouts) {
  using namespace std::chrono_literals;
  struct Case {
    internal::strconv::Duration timeout;
    bool deadline;
  };
  for (const auto& c : std::vector<Case>{{0ns, false}, {-5s, false}, {1h, true}}) {
    SCOPED_TRACE(c.timeout.count());
    globalOptions g;
    g.commandTimeout = c.timeout;
    // Taken before the call, so the deadline, which is the time of the call plus the timeout,
    // cannot fall earlier than this time plus the timeout.
    const auto before = internal::context::Clock::now();
    auto [ctx, cancel] = g.commandTimeoutContext();
    EXPECT_EQ(ctx.Deadline().has_value(), c.deadline);
    if (c.deadline) {
      EXPECT_GE(*ctx.Deadline(), before + c.timeout);
      EXPECT_OK(ctx.Err());
    }
    // Must be callable without a deadline too: commandTimeoutContext then returns a function that
    // does nothing.
    cancel();
    if (c.deadline) {
      EXPECT_THAT(ctx.Err(), ErrorIs(ErrorKind::Canceled));
    }
  }
  globalOptions g;
  // A timeout of 1ns runs out almost at once, so the one second sleep has to end early with
  // DeadlineExceeded. cancel is called only afterwards, as an earlier call could produce Canceled
  // instead.
  g.commandTimeout = 1ns;
  auto [ctx, cancel] = g.commandTimeoutContext();
  EXPECT_THAT(ctx.Sleep(1s), ErrorIs(ErrorKind::DeadlineExceeded));
  cancel();
}

TEST(CmdGetPolicyContext, InsecurePolicyReadsNoFile) {
  testutil::TempDir tmp;
  const std::string unreadable = (tmp.path() / "unreadable.json").string();
  // The content is invalid as well as the permissions, because root can read a file despite its
  // mode; loading it would then still fail on parsing.
  testutil::WriteFile(unreadable, "this is not a policy");
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  for (const std::string& path : {std::string(), (tmp.path() / "missing.json").string(), unreadable}) {
    SCOPED_TRACE(path);
    globalOptions g;
    // getPolicyContext checks this flag before policyPath, so none of the three paths, the empty
    // one included, may matter.
    g.insecurePolicy = true;
    g.policyPath = path;
    auto pc = g.getPolicyContext();
    ASSERT_OK(pc);
    EXPECT_OK((*pc)->Destroy());
  }
}

TEST(CmdGetPolicyContext, PolicyFile) {
  testutil::TempDir tmp;
  const std::string good = (tmp.path() / "policy.json").string();
  testutil::WriteFile(good, R"({"default":[{"type":"reject"}]})");
  globalOptions g;
  g.policyPath = good;
  auto pc = g.getPolicyContext();
  ASSERT_OK(pc);
  EXPECT_OK((*pc)->Destroy());

  g.policyPath = (tmp.path() / "missing.json").string();
  // The path is read anew on each call, so one options record serves all three cases.
  EXPECT_THAT(g.getPolicyContext(), ErrorIs(ErrorKind::NotFound));

  const std::string bad = (tmp.path() / "bad.json").string();
  // The default rule is valid here; the unknown key alone must make the whole file invalid.
  testutil::WriteFile(bad, R"({"default":[{"type":"reject"}],"bogus":1})");
  g.policyPath = bad;
  EXPECT_THAT(g.getPolicyContext(), ErrorText(testing::HasSubstr("invalid policy in ")));
}

TEST(CmdUnshare, EntryPointsMatchTheWholeName) {
  // Main looks up argv[0] as it stands and, on a match, runs the helper instead of the command
  // tree. A longer name, a path ending in the name and the plain program name must therefore find
  // nothing.
  registerEntryPoint("imgferry-test-helper", [](int, char**) { return 7; });
  entryPoint e = findEntryPoint("imgferry-test-helper");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e(0, nullptr), 7);
  EXPECT_EQ(findEntryPoint("imgferry-test-helper-in-a-user-namespace"), nullptr);
  EXPECT_EQ(findEntryPoint("/usr/bin/imgferry-test-helper"), nullptr);
  EXPECT_EQ(findEntryPoint("imgferry"), nullptr);
}

TEST(CmdUnshare, CapabilityCheck) {
  auto needed = needsUserNamespace();
  ASSERT_OK(needed);
  // A process with a full effective set (root in the initial namespace, as
  // in most build containers) has every capability local storage needs.
  const std::string status = testutil::ReadFile("/proc/self/status");
  // The first mask has bits 0 to 40 set, and the second is the same set without bit 24. With a
  // partial set that matches none of the masks tested here, the answer is not checked, since it
  // depends on the machine.
  if (status.find("CapEff:\t000001ffffffffff") != std::string::npos ||
      status.find("CapEff:\t000001fffeffffff") != std::string::npos) {
    EXPECT_FALSE(*needed);
  }
  if (status.find("CapEff:\t0000000000000000") != std::string::npos) {
    EXPECT_TRUE(*needed);
  }
  EXPECT_OK(maybeReexec());
  // A name without a colon and one with an unknown transport must not cause an error at this step.
  EXPECT_OK(reexecIfNecessaryForImages({"docker://example.com/a", "no-colon", "nosuchtransport:x"}));
}

}  // namespace
}  // namespace imgferry::cmd
