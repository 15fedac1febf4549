// Command-line values that remember whether the flag was given at all, so
// that "not given" can differ from "given with the default value" (an
// explicit --tls-verify=false must override a configured default; an
// explicit --creds= must fail instead of meaning "no credentials").
//
// The records are plain values filled by flag parsing; the flag values
// registered here point into them, so a record must outlive its flag set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/flags.h"

namespace imgferry::pkg::flag {

struct OptionalBool {
  bool present = false;
  bool value = false;
};

struct OptionalString {
  bool present = false;
  std::string value;
};

struct OptionalInt {
  bool present = false;
  int64_t value = 0;
};

// Flag values over the records. Setting one stores the value and sets
// present; the text form of an unset record is empty. Creating a value
// clears the record's present.
// OptionalBool reads the words of strconv::ParseBool, type "bool".
std::shared_ptr<internal::cli::FlagValue> NewOptionalBoolValue(OptionalBool* p);
// Any text, also empty; type "string".
std::shared_ptr<internal::cli::FlagValue> NewOptionalStringValue(OptionalString* p);
// A signed 64-bit integer, base prefixes allowed (strconv::ParseInt with
// base 0); type "int".
std::shared_ptr<internal::cli::FlagValue> NewOptionalIntValue(OptionalInt* p);

// Registers an OptionalBool flag that may be given bare ("--name" means
// true; a value needs "=", as in "--name=false") and shows "false" as its
// default. Returns the flag so that the caller can hide it.
internal::cli::Flag* OptionalBoolFlag(internal::cli::FlagSet& fs, OptionalBool* p, std::string_view name,
                                      std::string_view usage);

// Register OptionalString and OptionalInt flags that need a value.
internal::cli::Flag* OptionalStringFlag(internal::cli::FlagSet& fs, OptionalString* p, std::string_view name,
                                        std::string_view usage);
internal::cli::Flag* OptionalIntFlag(internal::cli::FlagSet& fs, OptionalInt* p, std::string_view name,
                                     std::string_view usage);

}  // namespace imgferry::pkg::flag
