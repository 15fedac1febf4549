/*
 * Builds the logout command and runs it through pkg::auth::Logout, using the same system context
 * rules as login. The option record is shared between the flags, which fill it, and the action,
 * which reads it after parsing.
 */
#include "cmd/imgferry/login.h"
#include "cmd/imgferry/utils.h"

namespace imgferry::cmd {

namespace cli = internal::cli;
namespace io = internal::io;

Result<> logoutOptions::run(const std::vector<std::string>& args, io::Writer& stdOut) {
  // No deadline: removing stored credentials must not be cut short. A
  // termination signal still ends a credential helper that hangs.
  const types::SystemContext sys = loginSystemContext(*global, tlsVerify);
  // The copy takes the output pointer, so the shared record never refers to a writer from a
  // finished run.
  pkg::auth::LogoutOptions o = logoutOpts;
  o.Stdout = &stdOut;
  return pkg::auth::Logout(global->baseContext, &sys, o, args);
}

std::unique_ptr<cli::Command> logoutCmd(globalOptions* global) {
  // The action's capture holds this record, so the flag targets last as long as the action does.
  auto opts = std::make_shared<logoutOptions>();
  opts->global = global;
  opts->logoutOpts.AcceptRepositories = true;
  opts->logoutOpts.AcceptUnspecifiedRegistry = false;

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "logout [command options] REGISTRY",
      .Short = "Logout of a container registry",
      .Long = "Logout of a container registry on a specified server.",
      .Example = "imgferry logout registry.example.com",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });
  cli::FlagSet& fs = cmd->Flags();
  pkg::flag::OptionalBoolFlag(fs, &opts->tlsVerify, "tls-verify",
                              "require HTTPS and verify certificates when accessing the registry");
  fs.AddFlagSet(*pkg::auth::GetLogoutFlags(&opts->logoutOpts));
  return cmd;
}

}  // namespace imgferry::cmd
