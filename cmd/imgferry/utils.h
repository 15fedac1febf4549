// Helpers shared by the imgferry commands: the run-function wrapper that
// turns a usage error into the command's help, the folding of clean-up
// failures into a command's result, the transport-name completer, and the
// table entry through which a command joins the tree.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"

namespace imgferry::cmd {

struct globalOptions;

// What a command does: given its positional arguments and its output
// stream (standard output), it returns an error or success.
using commandHandler = std::function<Result<>(const std::vector<std::string>& args, internal::io::Writer& out)>;

// The run function of a command: calls handler with the arguments and the
// command's output stream. When the handler's error is, or wraps, an
// errorShouldDisplayUsage, the command's help is printed instead and the
// result of printing it is returned (so the process ends with status 0);
// any other error is returned unchanged.
internal::cli::RunFunc commandAction(commandHandler handler);

// Marks err as wrong use of a command: the text stays err's text, and
// commandAction shows the help instead of failing. The mark (kind Usage)
// survives further wrapping.
Error errorShouldDisplayUsage(Error err);

// Folds the failure of a clean-up step into an operation's result:
// with no operation error, "description: <closeErr>" wrapping closeErr;
// otherwise "<err> (description: <closeErr>)" wrapping err, closeErr kept
// only as text.
Error noteCloseFailure(const Result<>& err, std::string_view description, const Error& closeErr);

// The argument completer of commands that take image names: every
// registered transport's name followed by ":", and no file-name fallback
// (nor a blank after the word, since the reference follows the colon).
internal::cli::Completions autocompleteSupportedTransports(const internal::cli::Command& cmd,
                                                           const std::vector<std::string>& args,
                                                           std::string_view toComplete);

// Writes data to path, creating it with permission bits 0644 or truncating
// it; the open, write and close errors as the OS reports them.
Result<> writeFile(const std::string& path, std::string_view data);

// Builds one command of the tree; the command's option record keeps global.
using commandFactory = std::unique_ptr<internal::cli::Command> (*)(globalOptions* global);

// One row of the command table: adding a command to the program is one row.
struct commandEntry {
  const char* name;  // the command's name, for reading the table
  commandFactory factory;
};

}  // namespace imgferry::cmd
