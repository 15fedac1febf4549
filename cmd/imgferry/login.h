// The login and logout commands: checking and storing credentials for a
// registry, and removing them again. The flows are pkg/auth's; these files
// only build the system context and the option records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/imgferry/app.h"
#include "internal/cli/command.h"
#include "internal/io/io.h"
#include "pkg/auth/auth.h"
#include "pkg/flag/flag.h"

namespace imgferry::cmd {

struct loginOptions {
  globalOptions* global = nullptr;
  pkg::auth::LoginOptions loginOpts;
  pkg::flag::OptionalBool tlsVerify;  // --tls-verify

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& stdOut);
};

struct logoutOptions {
  globalOptions* global = nullptr;
  pkg::auth::LogoutOptions logoutOpts;
  pkg::flag::OptionalBool tlsVerify;  // --tls-verify

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& stdOut);
};

// The SystemContext of login and logout: the global settings, then the
// command's own --tls-verify.
types::SystemContext loginSystemContext(const globalOptions& global, const pkg::flag::OptionalBool& tlsVerify);

// The commands, for the command table.
std::unique_ptr<internal::cli::Command> loginCmd(globalOptions* global);
std::unique_ptr<internal::cli::Command> logoutCmd(globalOptions* global);

}  // namespace imgferry::cmd
