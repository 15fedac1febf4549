// Command-line flags: typed values behind one small interface, and ordered
// flag sets that commands own and that option groups are merged into.
//
// A FlagSet and its flags belong to one command tree, which lives for the
// whole process and is used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/strconv/strconv.h"

namespace imgferry::internal::cli {

// The value behind a flag. Set parses the text the user gave; String is the
// current value as text (shown as the default in help); Type names the kind
// of value ("bool", "string", "int", "duration", "strings", ...).
class FlagValue {
 public:
  FlagValue() = default;
  FlagValue(const FlagValue&) = delete;
  FlagValue& operator=(const FlagValue&) = delete;
  virtual ~FlagValue() = default;

  // Stores the value parsed from text; on failure the value is unchanged and
  // the error says why the text is wrong (without naming the flag).
  virtual Result<> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string Name;       // without dashes
  std::string Shorthand;  // one character, or empty
  std::string Usage;      // a `quoted` word names the value in help
  std::shared_ptr<FlagValue> Value;
  std::string DefValue;  // the value's text when registered, shown as the default
  // When non-empty, the value used for the flag given bare ("--flag"); a value
  // must then be attached with "=" ("--flag=false"), so "--flag false" is the
  // bare flag followed by an argument.
  std::string NoOptDefVal;
  bool Hidden = false;
  bool Changed = false;  // set on the command line
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag with the given value. Registering a name (or shorthand)
  // twice keeps the first flag and records an Internal error (see Err());
  // the returned flag is then the one already registered.
  Flag* Var(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view shorthand,
            std::string_view usage);

  // Typed registrations. The target takes the default at once; a null target
  // makes the set keep the value itself (read it back through Lookup()).
  Flag* BoolVar(bool* p, std::string_view name, std::string_view shorthand, bool def,
                std::string_view usage);
  Flag* StringVar(std::string* p, std::string_view name, std::string_view shorthand,
                  std::string_view def, std::string_view usage);
  Flag* IntVar(int* p, std::string_view name, std::string_view shorthand, int def,
               std::string_view usage);
  Flag* Int64Var(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                 std::string_view usage);
  Flag* Uint64Var(uint64_t* p, std::string_view name, std::string_view shorthand, uint64_t def,
                  std::string_view usage);
  Flag* DurationVar(strconv::Duration* p, std::string_view name, std::string_view shorthand,
                    strconv::Duration def, std::string_view usage);
  // A list: each use of the flag adds its comma-separated items ("a,b" or
  // "\"a,b\",c" with double quotes around an item holding commas); the first
  // use replaces the default.
  Flag* StringSliceVar(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                       std::vector<std::string> def, std::string_view usage);
  // A list: each use of the flag adds its value as one item, commas included;
  // the first use replaces the default.
  Flag* StringArrayVar(std::vector<std::string>* p, std::string_view name, std::string_view shorthand,
                       std::vector<std::string> def, std::string_view usage);

  // The flag of that name (or one-character shorthand), or null.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;

  // NotFound "flag %q does not exist" for an unknown name.
  Result<> MarkHidden(std::string_view name);

  // True when the named flag exists and was set on the command line.
  bool Changed(std::string_view name) const;

  // Adds the flags of other that this set does not yet have, by name, in
  // other's order; the flags are shared, so both sets see the values.
  void AddFlagSet(const FlagSet& other);

  // All flags in the order of registration.
  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }

  // The first registration error, if any.
  Result<> Err() const;

 private:
  Flag* add(std::shared_ptr<Flag> f);

  std::vector<std::shared_ptr<Flag>> flags_;
  std::vector<Error> errors_;
};

// The help lines of the visible flags: "  -v, --version   Version for X",
// value names from the usage's `quoted` word or the value's type, the default
// when it is not the zero value, columns aligned. Ends with a newline unless
// empty.
std::string FlagUsages(const std::vector<const Flag*>& flags);

// The value name and the usage text shown for a flag: a `quoted` word in
// the usage names the value (quotes removed from the text); otherwise the
// type's name, none for booleans.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace imgferry::internal::cli
