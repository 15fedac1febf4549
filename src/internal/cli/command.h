// A small command-line parser for a tree of commands.
//
// Parsing walks down the tree ("traverse children"): the flags met before a
// subcommand's name are parsed with the flags of the command reached so far,
// then the parser descends. A command's persistent flags are inherited by its
// descendants and may be given before or after their names; its local flags
// are accepted only while that command is the one reached. Values attach as
// "--name=value", "--name value", "-n value", "-nvalue" or "-n=value"; a flag
// with a bare value (booleans, optional booleans) takes a value only with
// "=". "--" ends the flags.
//
// Every command gets "-h/--help"; the root gets a "help" command, a hidden
// "completion" command printing a bash completion script, and a hidden
// "__complete" command through which that script asks for candidates. A root
// with a Version gets "-v/--version" unless it defines "version" itself.
//
// The parser prints only what is asked for (help, version, completions) on
// the command's output stream; errors are returned, never printed, and it
// never exits the process.
//
// A tree is built once, executed once, from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::internal::cli {

class Command;

// What the shell should do besides offering the words, as bits.
enum class ShellCompDirective : unsigned {
  Default = 0,     // offer the words; fall back to file names when there are none
  Error = 1,       // completion failed: offer nothing
  NoSpace = 2,     // no blank after the completed word
  NoFileComp = 4,  // never fall back to file names
};
constexpr ShellCompDirective operator|(ShellCompDirective a, ShellCompDirective b) {
  return static_cast<ShellCompDirective>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct Completions {
  std::vector<std::string> Words;
  ShellCompDirective Directive = ShellCompDirective::Default;
};

// Runs the command with its positional arguments.
using RunFunc = std::function<Result<>(Command& cmd, const std::vector<std::string>& args)>;
// Checks the positional arguments before anything runs.
using ArgsFunc = std::function<Result<>(const Command& cmd, const std::vector<std::string>& args)>;
// Offers candidates for the positional argument being typed.
using CompletionFunc = std::function<Completions(const Command& cmd, const std::vector<std::string>& args,
                                                 std::string_view toComplete)>;

// The description of a command; Command adds the flags and the tree.
struct CommandInfo {
  // The usage line: the command's name, then what follows it
  // ("copy [command options] SOURCE-IMAGE DESTINATION-IMAGE").
  std::string Use;
  std::vector<std::string> Aliases;
  std::string Short;    // one line, in the parent's list of commands
  std::string Long;     // at the top of the help; Short when empty
  std::string Example;  // shown under "Examples:"
  std::string Version;  // root only: enables --version
  bool Hidden = false;  // left out of lists, suggestions and completions
  // Every argument after the command's name is positional, "-x" included.
  bool DisableFlagParsing = false;
  ArgsFunc Args;  // null accepts any arguments
  RunFunc Run;    // null: the command only groups others, and shows its help
  // Runs before Run, for this command and its descendants; the nearest one
  // up the tree wins.
  RunFunc PersistentPreRun;
  CompletionFunc ValidArgsFunction;
};

class Command : public CommandInfo {
 public:
  explicit Command(CommandInfo info = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The flags of this command alone.
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  // The flags of this command that its descendants inherit.
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  // Adds a subcommand and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  const Command& Root() const;
  Command& Root();

  // The first word of Use.
  std::string Name() const;
  // The names from the root down to this command, joined by blanks.
  std::string CommandPath() const;
  // The parent's command path followed by Use.
  std::string UseLine() const;

  // The subcommand called name (or with that alias), or null.
  Command* FindChild(std::string_view name) const;

  // Every flag that applies to this command: its own, then the persistent
  // flags of its ancestors, nearest first; for a name defined twice the first
  // one applies.
  std::vector<const Flag*> AllFlags() const;
  // The flag of that name that applies to this command, or null.
  Flag* LookupFlag(std::string_view name) const;
  // Whether a flag that applies to this command was set on the command line.
  bool FlagChanged(std::string_view name) const;

  // The help text: description, usage line, aliases, examples, the visible
  // subcommands and this command's own visible flags.
  std::string HelpText() const;
  // Writes HelpText() to the output stream.
  Result<> Help() const;

  // Names of visible subcommands close to typed: at most two edits away
  // (letter case ignored), or starting with it.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;

  // The stream for help and results: the root's, standard output by default.
  io::Writer& OutOrStdout() const;
  void SetOut(io::Writer* out) { out_ = out; }

  // Parses args (the process arguments after the program name), then shows
  // help or the version, or validates the chosen command's arguments, runs
  // the nearest PersistentPreRun and the command's Run. Returns the first
  // error; a flag error reads like "unknown flag: --foo".
  // REQUIRES: called on the root, once.
  Result<> Execute(const std::vector<std::string>& args);

  // Built-in commands, added by Execute if missing (exposed for tests that
  // inspect the tree before executing).
  void AddDefaultCommands();

 private:
  Result<> checkTree() const;
  void addHelpFlags();

  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  io::Writer* out_ = nullptr;
};

// Argument checks for CommandInfo::Args.
ArgsFunc NoArgs();                          // `unknown command %q for %q`
ArgsFunc ExactArgs(size_t n);               // "accepts %d arg(s), received %d"
ArgsFunc MinimumNArgs(size_t n);            // "requires at least %d arg(s), only received %d"
ArgsFunc MaximumNArgs(size_t n);            // "accepts at most %d arg(s), received %d"
ArgsFunc RangeArgs(size_t min, size_t max);  // "accepts between %d and %d arg(s), received %d"

// The edit distance between a and b (insertions, deletions, substitutions),
// optionally ignoring ASCII letter case.
size_t Levenshtein(std::string_view a, std::string_view b, bool ignoreCase);

// The bash completion script for the program called name; it asks
// "name __complete WORDS... CURRENT" for candidates.
std::string BashCompletionScript(std::string_view name);

// Answers a "__complete" request: the candidate lines for the last of words
// (the word being typed, possibly empty) given the ones before it, then a
// line ":N" with the directive's bits.
std::string CompleteWords(const Command& root, const std::vector<std::string>& words);

}  // namespace imgferry::internal::cli
