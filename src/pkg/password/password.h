// Reading a secret from a terminal without showing it. Echo is switched off
// while the line is read and restored afterwards, also when SIGINT or
// SIGTERM ends the read: the terminal is restored first, and then either the
// signal is delivered as it would have been (ReadNoEcho) or the read fails
// (ReadNoEchoInterruptible).
//
// One read at a time per process (the signal handlers are process-wide);
// concurrent calls wait for each other.
#pragma once

#include <string>

#include "internal/errors/result.h"

namespace imgferry::pkg::password {

// Whether fd is a terminal.
bool IsTerminal(int fd);

// Reads one line from the terminal fd with echo off and returns it without
// its line end. A backspace removes the previous byte; carriage returns are
// dropped. The end of input before a newline gives what was read so far.
// Errors: reading the terminal's settings or the input fails.
Result<std::string> ReadNoEcho(int fd);

// As ReadNoEcho, but SIGINT or SIGTERM arriving during the read ends it: the
// terminal is restored and the read fails with "interrupted" (kind
// Canceled); the signal goes no further. The handlers are removed when the
// read ends.
Result<std::string> ReadNoEchoInterruptible(int fd);

}  // namespace imgferry::pkg::password
