/*
 * Drives command trees through whole command lines and compares the error text, the record of hook
 * and run calls, and the printed help or completion output. Most tests build a fakeApp, whose
 * flags write to its own fields and whose handlers append to one list, so the order of hook and
 * run can be checked along with the parsed values. Smaller tests build a bare Command or FlagSet
 * to pin down one rule, such as hook failures, duplicate names or merging. The completion tests
 * compare the exact candidates and the closing directive line that the shell script reads.
 */
#include "internal/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pkg/flag/flag.h"
#include "testutil/testutil.h"

namespace imgferry::internal::cli {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;
namespace flag = pkg::flag;

// A tree shaped like a real program's: global flags on the root (two of them
// root-only), a command with option-group style flags, a hidden command and
// a command that only groups others.
struct fakeApp {
  // The flags keep raw pointers to these fields and the lambdas capture this, so a fakeApp must
  // stay where it was built. Moving it would leave both pointing at the old object.
  bool debug = false;
  std::string policy;
  strconv::Duration timeout{0};
  // Two flags share the name tls-verify, one on the root and one on copy. Separate targets let a
  // case tell which of them took the option.
  flag::OptionalBool rootTLS;
  flag::OptionalBool copyTLS;
  // Optional, so that an empty value can be told from a flag that was not given.
  flag::OptionalString creds;
  std::vector<std::string> tags;
  int retries = 0;
  bool quiet = false;
  std::vector<std::string> ran;  // "hook:<cmd>" and "<cmd>:<args joined by ,>"
  // Declared before root, which gets its address through SetOut; members are destroyed in reverse
  // order, so the tree goes first.
  io::StringWriter out;
  std::unique_ptr<Command> root;

  // Builds a handler that notes the name and the arguments it was called with: copy with a and b
  // gives "copy:a,b", and the root without arguments gives "prog:". It returns Ok, so an error
  // seen in a case does not come from here.
  RunFunc recorder() {
    return [this](Command& cmd, const std::vector<std::string>& args) -> Result<> {
      std::string line = cmd.Name() + ":";
      for (size_t i = 0; i < args.size(); i++) line += (i ? "," : "") + args[i];
      ran.push_back(line);
      return Ok();
    };
  }

  // The order of registration is part of what the help tests check: flags are printed in the order
  // they were added, so moving a line here changes the expected text.
  fakeApp() {
    root = std::make_unique<Command>(CommandInfo{
        .Use = "prog [global options] COMMAND [command options]",
        .Long = "Does things with images",
        .Version = "1.2.3",
        .Run = recorder(),
        .PersistentPreRun = [this](Command& cmd, const std::vector<std::string>&) -> Result<> {
          // The hook is set on the root alone but is handed the command that was chosen, so
          // running copy logs "hook:copy" and then "copy:a,b".
          ran.push_back("hook:" + cmd.Name());
          return Ok();
        },
    });
    root->SetOut(&out);
    // With a null target the value lives inside the flag. It sits in Flags, not PersistentFlags,
    // which is why "copy --version" is an unknown flag while "--version" alone works.
    root->Flags().BoolVar(nullptr, "version", "v", false, "Version for Prog");
    // Persistent flags are accepted on either side of the command name, even between its
    // arguments.
    root->PersistentFlags().BoolVar(&debug, "debug", "", false, "enable debug output");
    root->PersistentFlags().StringVar(&policy, "policy", "", "", "Path to a trust policy file");
    root->PersistentFlags().DurationVar(&timeout, "command-timeout", "", strconv::Duration(0),
                                        "timeout for the command execution");
    // Hidden keeps the flag out of the help text and the completion candidates; it is still parsed
    // as usual.
    flag::OptionalBoolFlag(root->Flags(), &rootTLS, "tls-verify", "Require HTTPS")->Hidden = true;

    auto copy = std::make_unique<Command>(CommandInfo{
        .Use = "copy [command options] SRC DEST",
        .Aliases = {"cp"},
        .Short = "Copy things",
        .Example = "prog copy a b\n",
        .Args = ExactArgs(2),
        .Run = recorder(),
        .ValidArgsFunction =
            [](const Command&, const std::vector<std::string>&, std::string_view) {
              // The two bits are 4 and 2, which the completion tests see as ":6". The typed text
              // can be ignored here because CompleteWords filters the candidates by prefix itself.
              return Completions{{"docker:", "dir:"},
                                 ShellCompDirective::NoFileComp | ShellCompDirective::NoSpace};
            },
    });
    // Two option groups merged into the command, the first definition of a
    // name winning, as commands assemble their flags.
    FlagSet group1, group2;
    // group1 has to be merged before group2 for this definition to win. If the later one won,
    // copyTLS would stay unset and the help would show another usage text with a default of true.
    flag::OptionalBoolFlag(group1, &copyTLS, "tls-verify", "require HTTPS");
    flag::OptionalStringFlag(group1, &creds, "src-creds", "Use `USER[:PASS]` for the source");
    group2.BoolVar(nullptr, "tls-verify", "", true, "a later definition that loses");
    group2.StringSliceVar(&tags, "additional-tag", "", {}, "additional tags");
    // The sets share ownership of their flags, so these live on in the command after the two local
    // groups are gone.
    copy->Flags().AddFlagSet(group1);
    copy->Flags().AddFlagSet(group2);
    copy->Flags().IntVar(&retries, "retry-times", "", 0, "the number of times to possibly retry");
    copy->Flags().BoolVar(&quiet, "quiet", "q", false, "Suppress output");
    root->AddCommand(std::move(copy));

    // Left out of help, suggestions and completion, yet it runs when its full name is typed.
    root->AddCommand(std::make_unique<Command>(CommandInfo{
        .Use = "layers IMAGE", .Short = "Get layers", .Hidden = true, .Run = recorder()}));
    // AddCommand takes ownership and returns a plain pointer, used here to hang sub below group.
    // The group has no Run, so calling it alone prints its help.
    Command* group = root->AddCommand(
        std::make_unique<Command>(CommandInfo{.Use = "group", .Short = "Group of commands"}));
    group->AddCommand(std::make_unique<Command>(CommandInfo{.Use = "sub", .Short = "A sub", .Run = recorder()}));
  }
};

// One command line and what it must lead to. The order in ran matters, with the hook first, and an
// empty list means that neither the hook nor a handler was reached.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string err;                      // the whole error text; empty for success
  std::vector<std::string> ran;         // the hook and run records
  std::function<void(const fakeApp&)> check;  // further checks, may be empty
};

TEST(CliCommand, ParsesTheCommandLine) {
  using namespace std::chrono_literals;
  // Flag errors and a wrong argument count leave ran empty, because the hook comes after both
  // checks. An unknown help topic is the exception: it fails inside the help command, whose hook
  // has already run. The --help and --version flags also skip the hook, while the help command
  // does not.
  const std::vector<Case> cases = {
      {"no arguments runs the root", {}, "", {"hook:prog", "prog:"}},
      {"global flag before the command", {"--debug", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_TRUE(a.debug); }},
      {"global flag after the command", {"copy", "--debug", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_TRUE(a.debug); }},
      {"global flag between arguments", {"copy", "a", "--debug", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_TRUE(a.debug); }},
      {"bool flag with a value", {"--debug=false", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_FALSE(a.debug); }},
      {"root-only optional bool, bare", {"--tls-verify", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) {
         // A bare optional bool counts as present and true. The flag came before the word copy, so
         // the root's flag takes it and the command's flag of the same name stays unset.
         EXPECT_TRUE(a.rootTLS.present);
         EXPECT_TRUE(a.rootTLS.value);
         EXPECT_FALSE(a.copyTLS.present);
       }},
      {"optional bool takes no separate value", {"--tls-verify", "false"}, "", {"hook:prog", "prog:false"},
       [](const fakeApp& a) { EXPECT_TRUE(a.rootTLS.value); }},
      {"root optional bool with =false", {"--tls-verify=false", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) {
         // Present is true although the value is false; that is what separates "=false" from a
         // flag that was left out.
         EXPECT_TRUE(a.rootTLS.present);
         EXPECT_FALSE(a.rootTLS.value);
         EXPECT_FALSE(a.copyTLS.present);
       }},
      {"same name after the command is the command's own", {"copy", "--tls-verify=0", "a", "b"}, "",
       {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) {
         // Once copy has been chosen, its own flag hides the root's. "0" is read as false, so the
         // flag is present with a false value.
         EXPECT_FALSE(a.rootTLS.present);
         EXPECT_TRUE(a.copyTLS.present);
         EXPECT_FALSE(a.copyTLS.value);
       }},
      {"root-only flag after the command", {"copy", "--version"}, "unknown flag: --version", {}},
      {"version", {"--version"}, "", {}, [](const fakeApp& a) { EXPECT_EQ(a.out.str(), "prog version 1.2.3\n"); }},
      {"version shorthand", {"-v"}, "", {}, [](const fakeApp& a) { EXPECT_EQ(a.out.str(), "prog version 1.2.3\n"); }},
      {"bad optional bool", {"--tls-verify=yes"},
       "invalid argument \"yes\" for \"--tls-verify\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax", {}},
      {"bad bool names the shorthand too", {"copy", "--quiet=maybe", "a", "b"},
       "invalid argument \"maybe\" for \"-q, --quiet\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax",
       {}},
      {"unknown long flag", {"--foo"}, "unknown flag: --foo", {}},
      {"unknown long flag with value", {"--foo=bar", "copy"}, "unknown flag: --foo", {}},
      {"unknown shorthand", {"-x"}, "unknown shorthand flag: 'x' in -x", {}},
      {"unknown shorthand in a group", {"copy", "-qx", "a", "b"}, "unknown shorthand flag: 'x' in -qx", {}},
      {"command flag before the command", {"--quiet", "copy", "a", "b"}, "unknown flag: --quiet", {}},
      {"missing value", {"--policy"}, "flag needs an argument: --policy", {}},
      {"missing value after the command", {"copy", "a", "b", "--src-creds"}, "flag needs an argument: --src-creds",
       {}},
      {"separate value", {"--policy", "p.json", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_EQ(a.policy, "p.json"); }},
      {"empty value", {"--policy=", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_EQ(a.policy, ""); }},
      {"bad duration", {"--command-timeout=bogus"},
       "invalid argument \"bogus\" for \"--command-timeout\" flag: time: invalid duration \"bogus\"", {}},
      {"duration", {"--command-timeout", "1h30m", "copy", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_EQ(a.timeout, 90min); }},
      {"wrong argument count, before the hook", {"copy", "a"}, "accepts 2 arg(s), received 1", {}},
      {"double dash ends the flags", {"copy", "--", "-a", "--b"}, "", {"hook:copy", "copy:-a,--b"}},
      {"a lone dash is an argument", {"copy", "-", "b"}, "", {"hook:copy", "copy:-,b"}},
      {"repeated list flag", {"copy", "--additional-tag", "x,y", "--additional-tag=z", "a", "b"}, "",
       {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_EQ(a.tags, (std::vector<std::string>{"x", "y", "z"})); }},
      {"int with a base prefix", {"copy", "--retry-times", "0x10", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_EQ(a.retries, 16); }},
      {"bad int", {"copy", "--retry-times=abc", "a", "b"},
       "invalid argument \"abc\" for \"--retry-times\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax",
       {}},
      {"alias", {"cp", "a", "b"}, "", {"hook:copy", "copy:a,b"}},
      {"optional string given empty", {"copy", "--src-creds", "", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) {
         // An empty next word is still a value: the flag counts as given and holds an empty
         // string.
         EXPECT_TRUE(a.creds.present);
         EXPECT_EQ(a.creds.value, "");
       }},
      {"a value may start with a dash", {"copy", "--src-creds", "--debug", "a", "b"}, "",
       {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) {
         // The word after a flag that needs a value is taken as it stands. "--debug" becomes the
         // value here and does not switch debugging on.
         EXPECT_EQ(a.creds.value, "--debug");
         EXPECT_FALSE(a.debug);
       }},
      {"shorthand", {"copy", "-q", "a", "b"}, "", {"hook:copy", "copy:a,b"},
       [](const fakeApp& a) { EXPECT_TRUE(a.quiet); }},
      {"unknown word goes to the root", {"cpy"}, "", {"hook:prog", "prog:cpy"}},
      {"no descent after an argument", {"a", "copy"}, "", {"hook:prog", "prog:a,copy"}},
      {"nested command", {"group", "sub", "x"}, "", {"hook:sub", "sub:x"}},
      {"group without run shows its help", {"group"}, "", {},
       [](const fakeApp& a) { EXPECT_THAT(a.out.str(), HasSubstr("Usage:\n  prog group\n")); }},
      {"hidden commands still run", {"layers", "x"}, "", {"hook:layers", "layers:x"}},
      {"bad flag syntax", {"---x"}, "bad flag syntax: ---x", {}},
      {"bad flag syntax with =", {"--=x"}, "bad flag syntax: --=x", {}},
      {"help flag", {"copy", "--help"}, "", {},
       [](const fakeApp& a) { EXPECT_THAT(a.out.str(), HasSubstr("Usage:\n  prog copy [command options]")); }},
      {"help flag before the command", {"--help", "copy"}, "", {},
       [](const fakeApp& a) { EXPECT_THAT(a.out.str(), HasSubstr("Usage:\n  prog copy [command options]")); }},
      {"help shorthand beats argument checks", {"copy", "-h"}, "", {},
       [](const fakeApp& a) { EXPECT_THAT(a.out.str(), HasSubstr("Copy things")); }},
      {"help command", {"help", "copy"}, "", {"hook:help"},
       [](const fakeApp& a) { EXPECT_THAT(a.out.str(), HasSubstr("Usage:\n  prog copy [command options]")); }},
      {"help command for nested", {"help", "group", "sub"}, "", {"hook:help"},
       [](const fakeApp& a) { EXPECT_THAT(a.out.str(), HasSubstr("Usage:\n  prog group sub\n")); }},
      {"help for an unknown topic", {"help", "nope"}, "unknown help topic \"nope\"", {"hook:help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each row, since flag values and the changed state of a list flag stay in the
    // tree after a run.
    fakeApp app;
    auto r = app.root->Execute(c.args);
    if (c.err.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.err));
      // The kind is the same for each failing row, whether the cause is a flag, its value, the
      // argument count or a help topic.
      EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidArgument));
      EXPECT_FALSE(r.error().Is(ErrorKind::Usage)) << "parser errors are ordinary errors";
    }
    // Compared for failing rows as well, so an error that comes too late, after the hook or the
    // handler, is caught here.
    EXPECT_EQ(app.ran, c.ran);
    // Calling an empty std::function throws, so rows without a check must be skipped.
    if (c.check) c.check(app);
  }
}

// Fixes the whole help text of a command, blank lines and column widths included. The longest left
// part, "      --additional-tag strings", has 30 characters and is followed by three spaces, so
// each description starts after 33. The one for --src-creds has 29 and gets four.
TEST(CliCommand, HelpLayout) {
  fakeApp app;
  ASSERT_OK(app.root->Execute({"copy", "--help"}));
  // "require HTTPS" without a default shows that the first group's tls-verify was kept. The root's
  // persistent flags are not listed, and --help comes last.
  EXPECT_EQ(app.out.str(),
            "Copy things\n"
            "\n"
            "Usage:\n"
            "  prog copy [command options] SRC DEST\n"
            "\n"
            "Aliases:\n"
            "  copy, cp\n"
            "\n"
            "Examples:\n"
            "prog copy a b\n"
            "\n"
            "Flags:\n"
            "      --tls-verify               require HTTPS\n"
            "      --src-creds USER[:PASS]    Use USER[:PASS] for the source\n"
            "      --additional-tag strings   additional tags\n"
            "      --retry-times int          the number of times to possibly retry\n"
            "  -q, --quiet                    Suppress output\n"
            "  -h, --help                     help for copy\n");
}

// The hidden layers command and the hidden tls-verify flag must not show up. The help command is
// listed although the test does not add it. With "--command-timeout duration" the left column is
// 32 wide, so descriptions start after 35 characters.
TEST(CliCommand, RootHelpListsGlobalFlagsAndVisibleCommands) {
  fakeApp app;
  ASSERT_OK(app.root->Execute({"--help"}));
  EXPECT_EQ(app.out.str(),
            "Does things with images\n"
            "\n"
            "Usage:\n"
            "  prog [global options] COMMAND [command options]\n"
            "\n"
            "Available Commands:\n"
            "  copy    Copy things\n"
            "  group   Group of commands\n"
            "  help    Help about any command\n"
            "\n"
            "Flags:\n"
            "  -v, --version                    Version for Prog\n"
            "      --debug                      enable debug output\n"
            "      --policy string              Path to a trust policy file\n"
            "      --command-timeout duration   timeout for the command execution\n"
            "  -h, --help                       help for prog\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
}

// A default is printed only when it differs from the zero value of its type, and each type has its
// own form: strings in quotes, numbers bare, lists in brackets.
TEST(CliCommand, HelpShowsNonZeroDefaults) {
  Command root(CommandInfo{.Use = "prog", .Run = [](Command&, const std::vector<std::string>&) { return Ok(); }});
  io::StringWriter out;
  root.SetOut(&out);
  // The word in backquotes becomes the placeholder after the flag name and loses its quotes in the
  // description.
  root.Flags().StringVar(nullptr, "authfile", "", "/run/auth.json", "path of the `FILE`");
  root.Flags().IntVar(nullptr, "retries", "", 3, "retries");
  // A bool has no placeholder, but a default of true is still worth a note in the help.
  root.Flags().BoolVar(nullptr, "on", "", true, "on by default");
  // Ninety seconds are shown as 1m30s, since the default is kept as formatted text.
  root.Flags().DurationVar(nullptr, "wait", "", std::chrono::seconds(90), "wait");
  root.Flags().StringSliceVar(nullptr, "tag", "", {"a", "b"}, "tags");
  root.Flags().StringVar(nullptr, "secret", "", "", "hidden one");
  ASSERT_OK(root.Flags().MarkHidden("secret"));
  // Hiding an unknown name is an error, so a misspelt flag name does not pass unnoticed.
  EXPECT_THAT(root.Flags().MarkHidden("nope"), ErrorIs(ErrorKind::NotFound));
  ASSERT_OK(root.Execute({"-h"}));
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  prog\n"
            "\n"
            "Available Commands:\n"
            "  help   Help about any command\n"
            "\n"
            "Flags:\n"
            "      --authfile FILE   path of the FILE (default \"/run/auth.json\")\n"
            "      --retries int     retries (default 3)\n"
            "      --on              on by default (default true)\n"
            "      --wait duration   wait (default 1m30s)\n"
            "      --tag strings     tags (default [a,b])\n"
            "  -h, --help            help for prog\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
}

TEST(CliCommand, SuggestionsForMistypedCommands) {
  fakeApp app;
  // SuggestionsFor is called without Execute here, so the help command that "hepl" must find is
  // added by hand.
  app.root->AddDefaultCommands();
  struct Sugg {
    std::string typed;
    std::vector<std::string> want;
  };
  // "cpy" is one edit from copy and "coyp" is two, as swapped letters count as two replacements.
  // "COPY" matches only because case is ignored. An empty word is a prefix of every name but must
  // suggest nothing, and "completio" gives nothing although a completion command exists.
  const std::vector<Sugg> cases = {
      {"cpy", {"copy"}},
      {"COPY", {"copy"}},
      {"coyp", {"copy"}},
      {"co", {"copy"}},        // a prefix
      {"gro", {"group"}},
      {"hepl", {"help"}},
      {"xyzzy", {}},
      {"layer", {}},           // hidden commands are never suggested
      {"completio", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(app.root->SuggestionsFor(c.typed), c.want);
  }
}

// The last argument tells whether case is ignored: "Copy" and "copy" are 1 apart with false and 0
// with true. Against an empty string the distance is the length of the other. From kitten to
// sitting it is 3: k to s, e to i, and an added g.
TEST(CliCommand, Levenshtein) {
  EXPECT_EQ(Levenshtein("", "", false), 0u);
  EXPECT_EQ(Levenshtein("abc", "", false), 3u);
  EXPECT_EQ(Levenshtein("kitten", "sitting", false), 3u);
  EXPECT_EQ(Levenshtein("Copy", "copy", false), 1u);
  EXPECT_EQ(Levenshtein("Copy", "copy", true), 0u);
}

TEST(CliCommand, PreRunHookFailureStopsTheCommand) {
  Command root(CommandInfo{.Use = "prog"});
  bool ran = false;
  // Set on the root while the command that runs is its child, so the test also shows that a
  // parent's hook can stop a child. The hook's error is what Execute returns.
  root.PersistentPreRun = [](Command&, const std::vector<std::string>&) -> Result<> { return Error("hook failed"); };
  root.AddCommand(std::make_unique<Command>(CommandInfo{
      .Use = "run", .Run = [&](Command&, const std::vector<std::string>&) -> Result<> {
        ran = true;
        return Ok();
      }}));
  EXPECT_THAT(root.Execute({"run"}), ErrorText("hook failed"));
  EXPECT_FALSE(ran);
}

// Both text and kind must come through. NotFound must not turn into the InvalidArgument that
// parsing errors carry.
TEST(CliCommand, RunErrorsAreReturnedUnchanged) {
  Command root(CommandInfo{.Use = "prog", .Run = [](Command&, const std::vector<std::string>&) -> Result<> {
                             return Error("broken", ErrorKind::NotFound);
                           }});
  auto r = root.Execute({});
  EXPECT_THAT(r, ErrorText("broken"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::NotFound));
}

// The second registration hands back the first flag, so its usage reads "first" and no flag in the
// set writes to b. The clash is recorded in the set and surfaces as an Internal error once Execute
// is called.
TEST(CliCommand, DuplicateRegistrationIsReported) {
  Command root(CommandInfo{.Use = "prog", .Run = [](Command&, const std::vector<std::string>&) { return Ok(); }});
  bool a = false, b = false;
  root.Flags().BoolVar(&a, "x", "", false, "first");
  Flag* second = root.Flags().BoolVar(&b, "x", "", false, "second");
  EXPECT_EQ(second->Usage, "first");
  EXPECT_THAT(root.Execute({}), ErrorIs(ErrorKind::Internal));
}

TEST(CliCommand, FirstDefinitionWinsWhenMerging) {
  FlagSet into, group;
  bool first = false, second = false;
  into.BoolVar(&first, "tls-verify", "", false, "mine");
  group.BoolVar(&second, "tls-verify", "", false, "theirs");
  group.BoolVar(nullptr, "other", "", false, "other");
  into.AddFlagSet(group);
  // The set's own tls-verify and the newly merged other; the second tls-verify was skipped.
  ASSERT_EQ(into.All().size(), 2u);
  EXPECT_EQ(into.Lookup("tls-verify")->Usage, "mine");
  // Losing to an earlier name in a merge is silent, whereas registering a name twice in one set
  // records an error.
  EXPECT_OK(into.Err());
  // Setting through the merged set must reach the variable of the definition that was kept, and
  // only that one.
  ASSERT_OK(into.Lookup("tls-verify")->Value->Set("true"));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  // Merged flags are shared: setting through either set reaches one value.
  ASSERT_OK(group.Lookup("other")->Value->Set("true"));
  EXPECT_EQ(into.Lookup("other")->Value->String(), "true");
}

// Output is one candidate per line and then ":N", where 4 turns file names off, 2 drops the blank
// after the word and 0 leaves the shell's defaults.
TEST(CliCompletion, CompleteWords) {
  struct Comp {
    std::string name;
    // The words after the program name. The last is the one being typed, and an empty last word
    // means that a new one is just starting.
    std::vector<std::string> words;
    std::string want;
  };
  // A flag without a value for its bare form consumes the next word. In "copy --src-creds u:p d"
  // the word u:p is skipped as that value, so "d" is still the first argument and matches both
  // docker: and dir:. A bool such as -q consumes nothing, so "do" after it is an argument too.
  const std::vector<Comp> cases = {
      {"commands", {""}, "copy\ngroup\nhelp\n:4\n"},
      {"command prefix", {"co"}, "copy\n:4\n"},
      {"after a global flag", {"--debug", "gr"}, "group\n:4\n"},
      {"argument completer", {"copy", ""}, "docker:\ndir:\n:6\n"},
      {"argument completer filtered", {"copy", "do"}, "docker:\n:6\n"},
      {"second argument", {"copy", "docker:x", "di"}, "dir:\n:6\n"},
      {"flags", {"copy", "--re"}, "--retry-times\n:4\n"},
      {"inherited flags", {"copy", "--deb"}, "--debug\n:4\n"},
      {"hidden flags are not offered", {"--tls"}, ":4\n"},
      {"a flag's value", {"copy", "--src-creds", ""}, ":0\n"},
      {"after a flag's value", {"copy", "--src-creds", "u:p", "d"}, "docker:\ndir:\n:6\n"},
      {"after a bare bool", {"copy", "-q", "do"}, "docker:\n:6\n"},
      {"nested", {"group", ""}, "sub\n:4\n"},
      {"plain command without completer", {"group", "sub", ""}, ":0\n"},
      {"help command", {"help", "g"}, "group\n:4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeApp app;
    // CompleteWords only reads the tree it is given, so the help command that several rows expect
    // must be added first.
    app.root->AddDefaultCommands();
    EXPECT_EQ(CompleteWords(*app.root, c.words), c.want);
  }
}

// The words after __complete must reach it unparsed, for --src-creds belongs to copy and not to
// __complete. There "x" is skipped as the flag's value, and the empty word gets both candidates of
// copy.
TEST(CliCompletion, CompleteCommandTakesWordsVerbatim) {
  fakeApp app;
  ASSERT_OK(app.root->Execute({"__complete", "copy", "--src-creds", "x", ""}));
  EXPECT_EQ(app.out.str(), "docker:\ndir:\n:6\n");
}

TEST(CliCompletion, BashScriptIsValidBash) {
  if (!testutil::HaveProgram("bash")) GTEST_SKIP() << "no bash";
  fakeApp app;
  ASSERT_OK(app.root->Execute({"completion", "bash"}));
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "prog.bash", app.out.str());
  // With -n bash reads the script without running it, so this finds syntax errors but not wrong
  // completions.
  auto run = testutil::Run({"bash", "-n", (dir.path() / "prog.bash").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The function name is built from the program name, with characters other than letters and
  // digits turned into underscores.
  EXPECT_THAT(app.out.str(), HasSubstr("complete -o default -F __prog_complete prog\n"));

  fakeApp other;
  EXPECT_THAT(other.root->Execute({"completion", "zsh"}),
              ErrorText("unsupported shell \"zsh\": only bash is supported"));
}

}  // namespace
}  // namespace imgferry::internal::cli
