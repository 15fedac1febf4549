/*
 * Turns usage errors into help, folds clean-up failures into results, writes files and completes
 * transport names. Usage handling has two halves that must agree: errorShouldDisplayUsage sets the
 * kind Usage, and commandAction looks for it with Is.
 */
#include "cmd/imgferry/utils.h"

#include <fcntl.h>

#include <cerrno>

#include "transports/transports.h"

namespace imgferry::cmd {

namespace cli = internal::cli;

cli::RunFunc commandAction(commandHandler handler) {
  return [handler = std::move(handler)](cli::Command& cmd, const std::vector<std::string>& args) -> Result<> {
    Result<> r = handler(args, cmd.OutOrStdout());
    if (!r && r.error().Is(ErrorKind::Usage)) return cmd.Help();
    return r;
  };
}

Error errorShouldDisplayUsage(Error err) {
  // The text is copied first because err is moved into the cause on the next line.
  const std::string text = err.Text();
  return Error(text, ErrorKind::Usage).WithCause(std::move(err));
}

Error noteCloseFailure(const Result<>& err, std::string_view description, const Error& closeErr) {
  if (err) return Errorf("%s: %w", description, closeErr);
  return Errorf("%w (%s: %v)", err.error(), description, closeErr);
}

Result<> writeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return internal::errors::PosixError("open " + path, errno);
  internal::io::FdWriter w(fd, /*owned=*/true);
  Result<> wrote = w.Write(internal::io::AsBytes(data));
  // Close runs even after a failed write, so the descriptor is released, and the write error then
  // takes precedence. A close error counts too, since some file systems report lost data only at
  // that point.
  Result<> closed = w.Close();
  if (!wrote) return wrote;
  return closed;
}

cli::Completions autocompleteSupportedTransports(const cli::Command&, const std::vector<std::string>&,
                                                 std::string_view) {
  cli::Completions out{.Directive = cli::ShellCompDirective::NoFileComp | cli::ShellCompDirective::NoSpace};
  for (const auto& name : transports::ListNames()) out.Words.push_back(name + ":");
  return out;
}

}  // namespace imgferry::cmd
