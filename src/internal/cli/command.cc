/*
 * Implements the command tree: flag parsing, command lookup, help text, built-in commands and
 * execution. Execute first completes the tree with AddDefaultCommands and validates it with
 * checkTree, then walks the arguments once, descending into subcommands while the parser helper
 * writes flag values straight into the tree's Flag objects. Afterwards it decides between help,
 * version and running the command reached. Because parsed values and Changed marks stay in those
 * flags, a tree carries the state of its one execution. Children are owned by their parent and
 * point back to it, which is how inherited flags, paths and the output stream are found.
 */
#include "internal/cli/command.h"

#include <algorithm>
#include <cctype>

#include "internal/gofmt/gofmt.h"

namespace imgferry::internal::cli {

namespace {

using errors::ErrorKind;

Error usageError(std::string text) { return Error(std::move(text), ErrorKind::InvalidArgument); }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to tolower is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimTrailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) end--;
  return std::string(s.substr(0, end));
}

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

io::Writer& standardOutput() {
  // Static, so the returned reference stays valid after the call and all commands share one
  // writer.
  static io::FdWriter out(1, /*owned=*/false);
  return out;
}

// Parses the flags of one command line against the command reached so far.
class parser {
 public:
  explicit parser(const std::vector<std::string>& args) : args_(args) {}

  // Parses one flag argument (already taken with next()), taking its value
  // from the following argument when it needs one and none is attached.
  Result<> flag(const Command& cmd, const std::string& arg) {
    // Execute consumes a bare "--" and treats a lone "-" as positional, so arguments arriving here
    // have at least one character after the first dash.
    if (arg.size() > 2 && arg[1] == '-') return longFlag(cmd, arg);
    if (arg == "--") return usageError("bad flag syntax: --");
    return shortFlags(cmd, arg);
  }

  bool more() const { return pos_ < args_.size(); }
  // Call only when more() is true, as there is no bounds check. The reference points into the
  // caller's vector, which must outlive the parser.
  const std::string& next() { return args_[pos_++]; }

 private:
  static std::string displayName(const Flag& f) {
    return f.Shorthand.empty() ? "--" + f.Name : "-" + f.Shorthand + ", --" + f.Name;
  }

  static Result<> set(Flag& f, std::string_view value) {
    if (auto r = f.Value->Set(value); !r) {
      return Errorf("invalid argument %q for %q flag: %w", value, displayName(f), r.error())
          .WithKind(ErrorKind::InvalidArgument);
    }
    // Reached only after the value was accepted, so a rejected value leaves Changed as it was.
    f.Changed = true;
    return Ok();
  }

  Result<> longFlag(const Command& cmd, const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') return usageError("bad flag syntax: " + arg);
    // Splits at the first "=" only: "--a=b=c" gives name "a" and value "b=c". Without "=", find
    // returns npos and substr takes the whole body as the name.
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    Flag* f = cmd.LookupFlag(name);
    if (!f) return usageError("unknown flag: --" + std::string(name));
    if (eq != std::string_view::npos) return set(*f, body.substr(eq + 1));
    // A flag with a bare value does not consume the next word, so in "--flag false" the word
    // "false" is left for Execute to treat as a subcommand or positional.
    if (!f->NoOptDefVal.empty()) return set(*f, f->NoOptDefVal);
    // The next word is taken whatever it looks like: "--name --other" sets name to "--other".
    if (more()) return set(*f, next());
    return usageError("flag needs an argument: " + arg);
  }

  Result<> shortFlags(const Command& cmd, const std::string& arg) {
    std::string_view shorts = std::string_view(arg).substr(1);
    // Each round handles one letter. With a and b taking bare values and c needing one, "-abc v"
    // sets a and b, then c finds nothing attached and takes "v"; "-abcv" gives c the same value.
    while (!shorts.empty()) {
      const char c = shorts[0];
      const std::string_view rest = shorts.substr(1);
      Flag* f = nullptr;
      // AllFlags lists the nearest flags first, so when a shorthand is used at several levels the
      // one closest to cmd wins.
      for (const Flag* candidate : cmd.AllFlags()) {
        if (candidate->Shorthand.size() == 1 && candidate->Shorthand[0] == c) {
          f = const_cast<Flag*>(candidate);
          break;
        }
      }
      if (!f) {
        return usageError(gofmt::Sprintf("unknown shorthand flag: %s in %s",
                                         gofmt::QuoteRune(static_cast<unsigned char>(c)), arg));
      }
      // Tested before the bare value, so that "-v=false" can switch a boolean off instead of
      // reading "=" as another shorthand.
      if (!rest.empty() && rest[0] == '=') return set(*f, rest.substr(1));
      if (!f->NoOptDefVal.empty()) {
        RETURN_IF_ERROR(set(*f, f->NoOptDefVal));
        shorts = rest;
        continue;
      }
      if (!rest.empty()) return set(*f, rest);
      if (more()) return set(*f, next());
      return usageError(gofmt::Sprintf("flag needs an argument: %s in %s",
                                       gofmt::QuoteRune(static_cast<unsigned char>(c)), arg));
    }
    return Ok();
  }

  const std::vector<std::string>& args_;
  size_t pos_ = 0;
};

}  // namespace

Command::Command(CommandInfo info) : CommandInfo(std::move(info)) {}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The back pointer is not owning. Children sit behind unique_ptr, so the returned pointer
  // survives later growth of the vector.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::Name() const {
  // When Use is a single word, find returns npos and substr yields all of it.
  const size_t end = Use.find(' ');
  return Use.substr(0, end);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const { return parent_ ? parent_->CommandPath() + " " + Use : Use; }

Command* Command::FindChild(std::string_view name) const {
  // A child's aliases are tried before the next child's name, so an earlier alias beats a later
  // command of that name. Hidden commands are found too.
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (const auto& alias : c->Aliases)
      if (alias == name) return c.get();
  }
  return nullptr;
}

std::vector<const Flag*> Command::AllFlags() const {
  std::vector<const Flag*> out;
  const auto addAll = [&](const FlagSet& fs) {
    for (const auto& f : fs.All()) {
      // Order decides precedence: local flags, then this command's persistent ones, then each
      // ancestor's. Only the first flag of a name is kept; local flags of ancestors are not
      // considered.
      const bool shadowed =
          std::any_of(out.begin(), out.end(), [&](const Flag* have) { return have->Name == f->Name; });
      if (!shadowed) out.push_back(f.get());
    }
  };
  addAll(flags_);
  addAll(persistent_);
  for (const Command* c = parent_; c; c = c->parent_) addAll(c->persistent_);
  return out;
}

Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  // Must search in the same order as AllFlags, or listing and parsing would disagree on which flag
  // a name means.
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  return nullptr;
}

bool Command::FlagChanged(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->Changed;
}

std::string Command::HelpText() const {
  std::string out;
  const std::string desc = trimTrailingSpace(Long.empty() ? Short : Long);
  if (!desc.empty()) out += desc + "\n\n";
  out += "Usage:\n  " + UseLine() + "\n";
  if (!Aliases.empty()) {
    out += "\nAliases:\n  " + Name();
    for (const auto& a : Aliases) out += ", " + a;
    out += "\n";
  }
  if (!Example.empty()) out += "\nExamples:\n" + trimTrailingSpace(Example) + "\n";

  std::vector<const Command*> visible;
  size_t width = 0;
  for (const auto& c : children_) {
    if (c->Hidden) continue;
    visible.push_back(c.get());
    width = std::max(width, c->Name().size());
  }
  if (!visible.empty()) {
    out += "\nAvailable Commands:\n";
    for (const Command* c : visible) {
      const std::string name = c->Name();
      // Pads names to a common column. With "copy" and "inspect", width is 7: "copy" gets 7 - 4 +
      // 3 = 6 blanks and "inspect" gets 3, so both descriptions start after 12 characters.
      out += "  " + name + std::string(width - name.size() + 3, ' ') + c->Short + "\n";
    }
  }

  // Own flags in the order registered, the built-in help flag last.
  std::vector<const Flag*> own;
  const Flag* help = flags_.Lookup("help");
  for (const auto& f : flags_.All())
    if (f.get() != help) own.push_back(f.get());
  // A persistent flag hidden by a local one of the same name is left out, since lookups would not
  // reach it.
  for (const auto& f : persistent_.All())
    if (!flags_.Lookup(f->Name)) own.push_back(f.get());
  if (help) own.push_back(help);
  const std::string flagLines = FlagUsages(own);
  if (!flagLines.empty()) out += "\nFlags:\n" + flagLines;

  if (!visible.empty())
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

Result<> Command::Help() const { return OutOrStdout().Write(io::AsBytes(HelpText())); }

std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string lowered = lowerASCII(typed);
  for (const auto& c : children_) {
    if (c->Hidden) continue;
    const std::string name = c->Name();
    // "cpoy" is two edits from "copy" and is suggested; "in" is five edits from "inspect" but
    // matches as a prefix. The distance test alone also lets very short names through, as "x" is
    // within two edits of "ls".
    const bool close = Levenshtein(typed, name, /*ignoreCase=*/true) <= 2;
    const bool prefix = !lowered.empty() && lowerASCII(name).starts_with(lowered);
    if (close || prefix) out.push_back(name);
  }
  return out;
}

io::Writer& Command::OutOrStdout() const {
  // The nearest command with a stream of its own wins, so a subcommand can override its ancestors.
  // The stream is borrowed and must outlive its use.
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return standardOutput();
}

void Command::addHelpFlags() {
  // A help flag defined here, or inherited from an ancestor, is left in place.
  if (!flags_.Lookup("help") && !LookupFlag("help")) {
    bool shortUsed = false;
    // "-h" is given up when another applicable flag already uses it, including an inherited one;
    // "--help" is still added.
    for (const Flag* f : AllFlags()) shortUsed = shortUsed || f->Shorthand == "h";
    flags_.BoolVar(nullptr, "help", shortUsed ? "" : "h", false, "help for " + Name());
  }
  for (auto& c : children_) c->addHelpFlags();
}

void Command::AddDefaultCommands() {
  // Each addition in this method is guarded by a lookup, so calling it before Execute, which calls
  // it again, adds nothing twice.
  if (!parent_ && !Version.empty() && !flags_.Lookup("version")) {
    bool shortUsed = false;
    for (const Flag* f : AllFlags()) shortUsed = shortUsed || f->Shorthand == "v";
    flags_.BoolVar(nullptr, "version", shortUsed ? "" : "v", false, "version for " + Name());
  }
  if (!FindChild("help")) {
    AddCommand(std::make_unique<Command>(CommandInfo{
        .Use = "help [command]",
        .Short = "Help about any command",
        .Long = "Help shows the help of any command, or of " + Name() + " itself when no command is named.",
        .Run =
            [](Command& cmd, const std::vector<std::string>& args) -> Result<> {
              const Command* target = &cmd.Root();
              // Descends one level per word from the root, so "help a b" shows the help of b below
              // a. An unknown word at any level fails with the whole topic in the message.
              for (const auto& a : args) {
                const Command* c = target->FindChild(a);
                if (!c) return usageError(gofmt::Sprintf("unknown help topic %q", joinWords(args, " ")));
                target = c;
              }
              return target->Help();
            },
        .ValidArgsFunction =
            [](const Command& cmd, const std::vector<std::string>& args, std::string_view) {
              Completions out{.Directive = ShellCompDirective::NoFileComp};
              const Command* target = &cmd.Root();
              for (const auto& a : args) {
                target = target->FindChild(a);
                // Once a word names no command there is nothing to offer, and NoFileComp keeps the
                // shell from suggesting file names instead.
                if (!target) return out;
              }
              for (const auto& c : target->Commands())
                if (!c->Hidden) out.Words.push_back(c->Name());
              return out;
            },
    }));
  }
  if (!FindChild("completion")) {
    AddCommand(std::make_unique<Command>(CommandInfo{
        .Use = "completion [bash]",
        .Short = "Print a shell completion script",
        .Long = "Prints a bash completion script for " + Name() +
                ". Load it in the current shell with:\n\n  source <(" + Name() + " completion bash)",
        .Hidden = true,
        .Args = MaximumNArgs(1),
        .Run =
            [](Command& cmd, const std::vector<std::string>& args) -> Result<> {
              const std::string shell = args.empty() ? "bash" : args[0];
              if (shell != "bash")
                return usageError(gofmt::Sprintf("unsupported shell %q: only bash is supported", shell));
              return cmd.OutOrStdout().Write(io::AsBytes(BashCompletionScript(cmd.Root().Name())));
            },
    }));
  }
  if (!FindChild("__complete")) {
    AddCommand(std::make_unique<Command>(CommandInfo{
        .Use = "__complete [command-line words to complete]",
        .Short = "Offer completion candidates for the shell",
        .Hidden = true,
        .DisableFlagParsing = true,
        .Run =
            [](Command& cmd, const std::vector<std::string>& args) -> Result<> {
              return cmd.OutOrStdout().Write(io::AsBytes(CompleteWords(cmd.Root(), args)));
            },
    }));
  }
  // Comes last so that the commands just added get their help flag as well.
  addHelpFlags();
}

Result<> Command::checkTree() const {
  RETURN_IF_ERROR(flags_.Err(), "command " + gofmt::Quote(CommandPath()));
  RETURN_IF_ERROR(persistent_.Err(), "command " + gofmt::Quote(CommandPath()));
  for (size_t i = 0; i < children_.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      // FindChild would return only the first of two equal names, leaving the second unreachable,
      // so this is reported as an internal error. Aliases are not compared.
      if (children_[i]->Name() == children_[j]->Name())
        return Error(gofmt::Sprintf("command %q added twice to %q", children_[i]->Name(), CommandPath()),
                     ErrorKind::Internal);
    }
    RETURN_IF_ERROR(children_[i]->checkTree());
  }
  return Ok();
}

Result<> Command::Execute(const std::vector<std::string>& args) {
  AddDefaultCommands();
  RETURN_IF_ERROR(checkTree());

  Command* cur = this;
  std::vector<std::string> positional;
  bool flagsDone = false;
  parser p(args);
  while (p.more()) {
    const std::string& arg = p.next();
    // Ahead of the "--" test, so a command with flag parsing disabled receives even "--" as a
    // positional word, and no further descent happens below it.
    if (flagsDone || cur->DisableFlagParsing) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsDone = true;
      continue;
    }
    // The size test lets a lone "-" through as a positional word.
    if (arg.size() > 1 && arg[0] == '-') {
      RETURN_IF_ERROR(p.flag(*cur, arg));
      continue;
    }
    // Only a command's first positional word can name a subcommand.
    if (positional.empty()) {
      // For "--debug copy a b", the flag is resolved against the root, "copy" moves cur down, and
      // "a" and "b" become positional unless "a" names a child of copy. Later flags are then
      // resolved against copy.
      if (Command* child = cur->FindChild(arg)) {
        cur = child;
        continue;
      }
    }
    positional.push_back(arg);
  }

  // Checked before argument validation, so help works with required arguments missing. A help flag
  // given before a subcommand's name still shows the help of the command finally reached, and
  // "--help=false" does not count.
  for (const Command* c = cur; c; c = c->parent_) {
    const Flag* h = c->flags_.Lookup("help");
    if (h && h->Changed && h->Value->String() == "true") return cur->Help();
  }
  if (!Version.empty()) {
    // Looks at the local flags of the command Execute was called on, so the built-in flag has to
    // come before any subcommand name.
    if (const Flag* v = flags_.Lookup("version"); v && v->Changed && v->Value->String() == "true") {
      return OutOrStdout().Write(io::AsBytes(Name() + " version " + Version + "\n"));
    }
  }
  if (!cur->Run) return cur->Help();
  // Validation precedes the hook, so PersistentPreRun never sees rejected arguments.
  if (cur->Args) RETURN_IF_ERROR(cur->Args(*cur, positional));
  for (Command* c = cur; c; c = c->parent_) {
    if (c->PersistentPreRun) {
      // The hook gets the command being run, not the ancestor that defined it. After the break no
      // hook further up runs; an error here prevents Run.
      RETURN_IF_ERROR(c->PersistentPreRun(*cur, positional));
      break;
    }
  }
  return cur->Run(*cur, positional);
}

ArgsFunc NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Result<> {
    if (!args.empty())
      return usageError(gofmt::Sprintf("unknown command %q for %q", args[0], cmd.CommandPath()));
    return Ok();
  };
}

ArgsFunc ExactArgs(size_t n) {
  // The limit is captured by value, as the returned function outlives this call.
  return [n](const Command&, const std::vector<std::string>& args) -> Result<> {
    if (args.size() != n) return usageError(gofmt::Sprintf("accepts %d arg(s), received %d", n, args.size()));
    return Ok();
  };
}

ArgsFunc MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<> {
    if (args.size() < n)
      return usageError(gofmt::Sprintf("requires at least %d arg(s), only received %d", n, args.size()));
    return Ok();
  };
}

ArgsFunc MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Result<> {
    if (args.size() > n)
      return usageError(gofmt::Sprintf("accepts at most %d arg(s), received %d", n, args.size()));
    return Ok();
  };
}

ArgsFunc RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Result<> {
    // Both bounds are inclusive.
    if (args.size() < min || args.size() > max)
      return usageError(gofmt::Sprintf("accepts between %d and %d arg(s), received %d", min, max, args.size()));
    return Ok();
  };
}

size_t Levenshtein(std::string_view a, std::string_view b, bool ignoreCase) {
  std::string x(a), y(b);
  if (ignoreCase) {
    x = lowerASCII(x);
    y = lowerASCII(y);
  }
  // Two rows suffice: prev[j] is the distance from the first i - 1 bytes of x to the first j bytes
  // of y, and cur is the row for i bytes. Row zero is j insertions.
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= x.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); j++) {
      // For "cpoy" and "copy" the last column runs 4, 3, 2, 2, 2 over the rows, giving distance 2:
      // swapped neighbours cost two edits.
      const size_t subst = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the newest row in prev. With x empty the loop does not run and the result is
  // the length of y.
  return prev[y.size()];
}

}  // namespace imgferry::internal::cli
