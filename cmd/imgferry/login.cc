/*
 * Builds the login command and runs it by handing prepared options to pkg::auth::Login. loginCmd
 * creates one shared option record that flag parsing fills and the command's action reads later.
 * On each run the record is copied and completed with the process's standard input and the output
 * writer, under the command timeout.
 */
#include "cmd/imgferry/login.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/imgferry/options.h"
#include "cmd/imgferry/utils.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace io = internal::io;

// The process's standard input, borrowed (never closed here).
class stdinReader final : public io::Reader {
 public:
  // A read interrupted by a signal is retried, so EINTR never reaches the caller. End of input is
  // returned as a count of 0, not as an error.
  Result<size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return internal::errors::PosixError("read /dev/stdin", errno);
    }
  }
};

}  // namespace

types::SystemContext loginSystemContext(const globalOptions& global, const pkg::flag::OptionalBool& tlsVerify) {
  types::SystemContext sys = globalSystemContext(global);
  // An absent flag leaves the global choice standing. With a global false and --tls-verify=true
  // here, the result is OptionalBoolNo, so certificates are verified.
  if (tlsVerify.present) sys.DockerInsecureSkipTLSVerify = insecureSkipFor(tlsVerify.value);
  return sys;
}

Result<> loginOptions::run(const std::vector<std::string>& args, io::Writer& stdOut) {
  // Kept as a named local so that the deadline's context lasts until Login returns.
  const commandContext timeout(global->commandTimeoutContext());
  const Context& ctx = timeout.get();

  const types::SystemContext sys = loginSystemContext(*global, tlsVerify);
  stdinReader in;
  // Working on a copy keeps pointers to this call's locals, such as in, out of the long-lived
  // record.
  pkg::auth::LoginOptions o = loginOpts;
  o.Stdin = &in;
  o.TerminalFd = STDIN_FILENO;
  o.Stdout = &stdOut;
  return pkg::auth::Login(ctx, &sys, o, args);
}

std::unique_ptr<cli::Command> loginCmd(globalOptions* global) {
  // Shared because the action below captures it, which keeps alive the fields that the flags write
  // into.
  auto opts = std::make_shared<loginOptions>();
  opts->global = global;
  opts->loginOpts.AcceptRepositories = true;
  opts->loginOpts.AcceptUnspecifiedRegistry = false;
  opts->loginOpts.NoWriteBack = false;

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "login [command options] REGISTRY",
      .Short = "Login to a container registry",
      .Long = "Login to a container registry on a specified server.",
      .Example = "imgferry login registry.example.com",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });
  cli::FlagSet& fs = cmd->Flags();
  pkg::flag::OptionalBoolFlag(fs, &opts->tlsVerify, "tls-verify",
                              "require HTTPS and verify certificates when accessing the registry");
  fs.AddFlagSet(*pkg::auth::GetLoginFlags(&opts->loginOpts));
  return cmd;
}

}  // namespace imgferry::cmd
