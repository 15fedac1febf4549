// Running a helper program as a child process: an argument vector (never a
// shell, so no text is ever interpreted as a command line), optional bytes
// for its standard input, its standard output and error read with size caps,
// bounded by a Context (the child is killed when the context is cancelled or
// its deadline passes), and its exit status.
//
// Used for credential helpers, gpgconf and similar small programs whose whole
// output is one small document. Run may be called from any number of threads
// at once; each call owns its child.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace imgferry::internal::exec {

// What happens to one of the child's output streams.
enum class Stream {
  Capture,  // read into Output, at most the stream's limit
  Inherit,  // the child writes to this process's stream
  Discard,  // /dev/null
};

struct Command {
  // Argv[0] is the program: a path when it contains "/", else a name looked
  // up on PATH (see LookPath). The remaining items are passed unchanged.
  std::vector<std::string> Argv;
  // Written to the child's standard input, which is then closed. Absent:
  // the child reads /dev/null.
  std::optional<std::string> Stdin;
  Stream Stdout = Stream::Capture;
  size_t StdoutLimit = 1 << 20;
  Stream Stderr = Stream::Capture;
  size_t StderrLimit = 64 << 10;
  // "NAME=value" entries that are added to (or replace entries of) this
  // process's environment.
  std::vector<std::string> ExtraEnv;
  // Start the child in a process group of its own and kill that whole group
  // on cancellation, so that the programs it started go too. The child then
  // cannot read from the controlling terminal.
  bool OwnProcessGroup = false;
};

struct Output {
  // The exit code, or -1 when a signal ended the child.
  int ExitCode = -1;
  // The signal that ended the child, or 0.
  int Signal = 0;
  std::string Stdout;
  std::string Stderr;

  bool Success() const { return ExitCode == 0; }
  // "exit status N" or "signal: NAME", as users of helper programs know it.
  std::string StatusText() const;
};

// Attached (with ErrorKind::NotFound) when the program does not exist, so
// that callers can tell a missing helper from one that failed.
struct ProgramNotFound final : errors::Detail {
  explicit ProgramNotFound(std::string program) : Program(std::move(program)) {}
  std::string Program;
};

// The path of the executable regular file name refers to. A name with "/" is
// checked as it is; otherwise the absolute directories of PATH are searched in
// order (empty and relative entries are skipped, so that nothing is run from
// the current directory by accident). Fails with ProgramNotFound:
// "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name);

// Starts cmd, feeds its input, collects its output and waits for it.
//
// A non-zero exit or a signal is not an error of Run: it is in the Output.
// Errors: the program is missing (NotFound with ProgramNotFound); it could not
// be started (IO); a captured stream exceeded its limit (TooLarge: "output of
// %s exceeded maximum allowed size of %d bytes"); the context ended first
// (Canceled or DeadlineExceeded). In each of the last two cases the child has
// been killed and reaped before Run returns.
//
// A child that exits without reading all of its input is no error.
// REQUIRES: !cmd.Argv.empty().
Result<Output> Run(const Context& ctx, const Command& cmd);

}  // namespace imgferry::internal::exec
