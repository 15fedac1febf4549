// The process entry of imgferry: builds the command tree with its global
// options and runs it, turning every failure into one fatal log line and
// exit status 1.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/cli/command.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/strconv/strconv.h"
#include "pkg/flag/flag.h"

namespace imgferry::signature {
class PolicyContext;
}

namespace imgferry::cmd {

// The options that apply to every command. One instance for the process,
// owned by the app and shared by pointer with every command's option
// record; filled by flag parsing, read-only afterwards.
struct globalOptions {
  bool debug = false;                  // --debug
  pkg::flag::OptionalBool tlsVerify;   // --tls-verify (root only, hidden, deprecated)
  std::string policyPath;              // --policy; empty: the default policy location
  bool insecurePolicy = false;         // --insecure-policy
  std::string registriesDirPath;       // --registries.d
  std::string overrideArch;            // --override-arch
  std::string overrideOS;              // --override-os
  std::string overrideVariant;         // --override-variant
  internal::strconv::Duration commandTimeout{0};  // --command-timeout; 0 or less: none
  std::string registriesConfPath;      // --registries-conf (hidden)
  std::string tmpDir;                  // --tmpdir
  // What every command's context derives from; Main makes termination
  // signals cancel it.
  Context baseContext = Context::Background();

  // Runs once between parsing and the command: applies --debug and warns
  // about the deprecated root --tls-verify. Never fails.
  Result<> before(internal::cli::Command& cmd);

  // The policy context for checking images: an accept-anything policy with
  // --insecure-policy, else the one in policyPath or the default policy.
  // The caller destroys it when done.
  Result<std::shared_ptr<signature::PolicyContext>> getPolicyContext() const;

  // A context under baseContext that expires commandTimeout after this call
  // (none when the timeout is not positive), and the function that cancels
  // it. Commands call it once near their start and cancel on return (see
  // commandContext).
  std::pair<Context, std::function<void()>> commandTimeoutContext() const;
};

// Holds a command's context (from commandTimeoutContext) and cancels it when
// it goes out of scope, on every way out of the command.
class commandContext {
 public:
  explicit commandContext(std::pair<Context, std::function<void()>> c)
      : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {}
  commandContext(const commandContext&) = delete;
  commandContext& operator=(const commandContext&) = delete;
  ~commandContext() {
    if (cancel_) cancel_();
  }
  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> cancel_;
};

// The command tree and the options it fills. The tree refers to the
// options, so the options are declared first and destroyed last.
struct app {
  std::unique_ptr<globalOptions> global;
  std::unique_ptr<internal::cli::Command> root;
};

// Builds the tree: the root with the global flags and the hook, and every
// command of the command table.
Result<app> createApp();

// The root's run function, reached only when no known command was named:
// fails with the "Missing command" or "Unrecognized command" message.
Result<> requireSubcommand(internal::cli::Command& cmd, const std::vector<std::string>& args);

// "1.14.3", or "1.14.3 commit: <id>" when built with a commit id.
std::string versionText();

// Runs the program with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace imgferry::cmd
