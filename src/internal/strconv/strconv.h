// Parsers and formatters for the value syntaxes that users of the tool know
// from Go programs: booleans, integers with base prefixes and durations such
// as "1h30m". Their error texts are the ones those users already recognise
// ("strconv.ParseBool: parsing \"yes\": invalid syntax",
// "time: invalid duration \"x\"").
//
// Everything here is pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace imgferry::internal::strconv {

// A signed count of nanoseconds, as durations are written and shown.
using Duration = std::chrono::nanoseconds;

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false. Anything else is a Syntax error
// `strconv.ParseBool: parsing "yes": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

// "true" or "false".
std::string FormatBool(bool v);

// Parses a signed integer in base (2..36), or, with base 0, in the base its
// prefix names: "0x"/"0X" 16, "0o"/"0O" 8, "0b"/"0B" 2, a leading "0" 8, else
// 10; with base 0, underscores may separate digits (and follow the prefix).
// The value must fit in bits (1..64; 0 means 64) signed bits.
// Errors: Syntax `strconv.ParseInt: parsing "x": invalid syntax`;
// InvalidArgument `strconv.ParseInt: parsing "x": value out of range`,
// `... invalid base N`, `... invalid bit size N`.
Result<int64_t> ParseInt(std::string_view text, int base = 0, int bits = 64);

// As ParseInt for unsigned values (no sign allowed); errors name
// strconv.ParseUint.
Result<uint64_t> ParseUint(std::string_view text, int base = 0, int bits = 64);

// Parses a possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit: "300ms", "-1.5h", "2h45m". Units: "ns", "us", "µs"
// (U+00B5 or U+03BC), "ms", "s", "m", "h". "0" needs no unit.
// Errors (Syntax): `time: invalid duration "x"`,
// `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view text);

// The shortest form that ParseDuration reads back: "1h30m0s", "1.5s",
// "300ms", "2µs", "0s".
std::string FormatDuration(Duration d);

// Whether the underscores in a number literal (sign and base prefix
// included) stand only where Go allows them: between digits, or right after
// a base prefix.
bool UnderscoreOK(std::string_view literal);

}  // namespace imgferry::internal::strconv
