// Logging in to and out of registries: which credential file is written,
// how the key (a registry, or a registry and repository path) is derived
// from what the user typed, when to prompt, and when stored credentials are
// reused. The files themselves and their lookup order belong to the
// credential store (pkg/docker/config); the check against the registry is
// the registry client's CheckAuth.
//
// Credentials are stored only after the registry accepted them. No password
// is ever written to a log line or put into an error text.
//
// Login and Logout run on the command's thread; the option records are
// filled by flag parsing and only read here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/io/io.h"
#include "types/system_context.h"

namespace imgferry::pkg::auth {

struct LoginOptions {
  std::string AuthFile;              // --authfile
  std::string DockerCompatAuthFile;  // --compat-auth-file
  std::string CertDir;               // --cert-dir
  std::string Password;              // --password
  std::string Username;              // --username
  bool StdinPassword = false;        // --password-stdin
  bool GetLoginSet = false;          // --get-login
  bool Verbose = false;              // --verbose
  // Keys may name a repository path below the registry.
  bool AcceptRepositories = false;
  // Where the user name (and a --password-stdin password) is read from; may
  // be null (then no prompt is possible).
  internal::io::Reader* Stdin = nullptr;
  // The terminal the password is read from without echo.
  int TerminalFd = 0;
  // Prompts and results. REQUIRES: not null.
  internal::io::Writer* Stdout = nullptr;
  // Without an argument, use the first registry searched for short names.
  bool AcceptUnspecifiedRegistry = false;
  // Check the credentials but store nothing.
  bool NoWriteBack = false;
};

struct LogoutOptions {
  std::string AuthFile;              // --authfile
  std::string DockerCompatAuthFile;  // --compat-auth-file
  bool All = false;                  // --all
  bool AcceptRepositories = false;
  // Results. REQUIRES: not null.
  internal::io::Writer* Stdout = nullptr;
  bool AcceptUnspecifiedRegistry = false;
};

// The error of a login whose new credentials the registry refused: its text
// is the message ("logging into %q: invalid username/password"), its cause
// the registry client's error.
struct ErrNewCredentialsInvalid final : internal::errors::Detail {};

// The login flags (--authfile, --compat-auth-file, --cert-dir, --password,
// --username, --password-stdin, --get-login, --verbose), bound to opts.
// REQUIRES: opts outlives the flag set.
std::unique_ptr<internal::cli::FlagSet> GetLoginFlags(LoginOptions* opts);

// The logout flags (--authfile, --compat-auth-file, --all), bound to opts.
// REQUIRES: opts outlives the flag set.
std::unique_ptr<internal::cli::FlagSet> GetLogoutFlags(LogoutOptions* opts);

// Logs in to the registry named by the one argument: checks the credentials
// (given, read from standard input, prompted for, or those already stored)
// against the registry and stores them for the key. With GetLoginSet only
// prints the stored user name. Errors carry the messages of the login flow;
// refused new credentials give ErrNewCredentialsInvalid, and nothing is
// stored then.
Result<> Login(const Context& ctx, const types::SystemContext* sys, const LoginOptions& opts,
               const std::vector<std::string>& args);

// Removes the stored credentials of the one argument's key, or with All of
// every registry. A key stored nowhere fails with "not logged into %s",
// unless a credential file this tool does not edit holds credentials the
// registry still accepts (then only a notice is printed). ctx bounds the
// credential helpers and the registry probe; callers give it no deadline
// (removing credentials must not be cut short), only cancellation.
Result<> Logout(const Context& ctx, const types::SystemContext* sys, const LogoutOptions& opts,
                const std::vector<std::string>& args);

// The credential key and the registry of a login argument: a URL becomes
// its host and port; with acceptRepositories a "registry/path" key is kept
// whole (it must be a repository name without tag or digest). Exposed for
// tests.
struct credentialsKey {
  std::string key;
  std::string registry;
};
Result<credentialsKey> parseCredentialsKey(const std::string& arg, bool acceptRepositories);

// sys with the credential file chosen from the options and the environment
// (REGISTRY_AUTH_FILE, DOCKER_CONFIG), and the certificate directory.
// Exposed for tests.
Result<types::SystemContext> systemContextWithOptions(const types::SystemContext* sys, const std::string& authFile,
                                                      const std::string& dockerCompatAuthFile,
                                                      const std::string& certDir);

}  // namespace imgferry::pkg::auth
