/*
 * Carries out login to and logout from registries on top of the credential store in
 * pkg/docker/config. Both commands first merge flags and environment into a copy of the
 * SystemContext, then turn the argument into a credentials key, and pass both to the store. Login
 * checks credentials against the registry before it saves them, prompting for what is not given.
 * Logout removes the entry and, if there was none, looks for credentials that came from elsewhere.
 * The key may name a repository, while the check goes to its registry.
 */
#include "pkg/auth/auth.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "docker/docker_client.h"
#include "docker/lookups.h"
#include "docker/reference/reference.h"
#include "internal/homedir/homedir.h"
#include "internal/http/url.h"
#include "internal/log/log.h"
#include "pkg/docker/config/config.h"
#include "pkg/password/password.h"
#include "pkg/sysregistriesv2/system_registries_v2.h"

namespace imgferry::pkg::auth {

namespace {

namespace io = internal::io;
namespace log = internal::log;
namespace reference = ::imgferry::docker::reference;
namespace sysregistriesv2 = pkg::sysregistriesv2;
using internal::gofmt::Sprintf;

// The longest line --password-stdin takes.
constexpr size_t kMaxStdinLine = 64 * 1024;

Result<> print(io::Writer& out, std::string_view text) { return out.Write(io::AsBytes(text)); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Tells unset from empty: a REGISTRY_AUTH_FILE set to nothing still counts as set in
// systemContextWithOptions and keeps DOCKER_CONFIG from being looked at.
std::optional<std::string> getEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Whether path names ~/.docker/config.json, the Docker client's own file.
bool isDockerClientConfig(const std::string& path) {
  // The paths are compared as text, without touching the disk. For the home "/home/u",
  // "/home/u/x/../.docker/config.json" matches, while a relative path or a symbolic link elsewhere
  // that leads to the file does not.
  const std::string& home = internal::homedir::Get();
  if (home.empty()) return false;
  const std::filesystem::path want = (std::filesystem::path(home) / ".docker/config.json").lexically_normal();
  return std::filesystem::path(path).lexically_normal() == want;
}

// Checks username and password against registry, honouring the registries
// configuration (insecure and blocked entries).
Result<> checkAuth(const Context& ctx, const types::SystemContext* sys, const std::string& username,
                   const std::string& password, const std::string& registry) {
  return ::imgferry::docker::CheckAuth(ctx, sys, username, password, registry,
                                       ::imgferry::docker::configuredLookups(ctx));
}

// One line of in, through its line end; the end of input before a line end
// is an error ("EOF"). Read a byte at a time, so that nothing after the line
// is taken from a terminal the password is read from next.
Result<std::string> readLine(io::Reader& in) {
  std::string line;
  for (;;) {
    std::byte b;
    ASSIGN_OR_RETURN(size_t n, in.Read(std::span<std::byte>(&b, 1)));
    if (n == 0) return Error("EOF", ErrorKind::IO);
    line.push_back(static_cast<char>(b));
    if (line.back() == '\n') return line;
  }
}

// All lines of in, concatenated without their line ends ("\n" or "\r\n").
Result<std::string> readPasswordLines(io::Reader& in) {
  // line outlives a single read, so a line or a "\r\n" split between two buffers is still put
  // together. The input "ab\r\ncd" gives "abcd": the first line loses its "\r" when the "\n"
  // arrives, and the last one is added after the loop.
  std::string password, line;
  bool atEnd = false;
  char buf[4096];
  while (!atEnd) {
    auto n = in.Read(std::as_writable_bytes(std::span<char>(buf)));
    if (!n) return Errorf("reading password from stdin: %w", n.error());
    atEnd = *n == 0;
    for (size_t i = 0; i < *n; i++) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        // Keeps an endless line from filling memory. One byte over the limit is let through here:
        // 65537 bytes are fine if the last is the "\r" of a line end, and the check after
        // stripping refuses them otherwise.
        if (line.size() > kMaxStdinLine + 1)  // a "\r" may still end it
          return Errorf("reading password from stdin: a line is longer than %d bytes", kMaxStdinLine);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxStdinLine)
        return Errorf("reading password from stdin: a line is longer than %d bytes", kMaxStdinLine);
      password += line;
      line.clear();
    }
  }
  // What follows the last line end, under the same rules; it is empty when the input ended with a
  // line end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxStdinLine)
    return Errorf("reading password from stdin: a line is longer than %d bytes", kMaxStdinLine);
  password += line;
  return password;
}

struct userAndPass {
  std::string username, password;
};

// The user name (--username, else prompted, the stored one when the answer
// is blank) and the password (so far, else prompted without echo).
Result<userAndPass> getUserAndPass(const LoginOptions& opts, std::string password, const std::string& storedUser) {
  std::string username = opts.Username;
  if (username.empty()) {
    if (opts.Stdin == nullptr) return Error("cannot prompt for username without stdin", ErrorKind::InvalidArgument);
    RETURN_IF_ERROR(print(*opts.Stdout, storedUser.empty() ? std::string("Username: ")
                                                           : Sprintf("Username (%s): ", storedUser)));
    auto line = readLine(*opts.Stdin);
    if (!line) return Errorf("reading username: %w", line.error());
    // At the prompt "Username (bob): " a line of blanks gives bob, while " al " is kept as typed
    // and trimmed on return.
    username = trimSpace(*line).empty() ? storedUser : *line;
  }
  if (password.empty()) {
    RETURN_IF_ERROR(print(*opts.Stdout, "Password: "));
    // There is no fallback to a plain read: input that is not a terminal is refused, and a piped
    // password has to come through --password-stdin.
    Result<std::string> typed =
        pkg::password::IsTerminal(opts.TerminalFd)
            ? pkg::password::ReadNoEchoInterruptible(opts.TerminalFd)
            : Result<std::string>(Error("standard input is not a terminal", ErrorKind::InvalidArgument));
    // The Enter that ends a hidden password is not echoed, so the line is ended here, and before
    // the error check so that an error message starts on a new line too.
    RETURN_IF_ERROR(print(*opts.Stdout, "\n"));
    if (!typed) return Errorf("reading password: %w", typed.error());
    password = std::move(*typed);
  }
  // Only the name is trimmed; blanks in a password are part of it.
  return userAndPass{trimSpace(username), std::move(password)};
}

// The key and registry of the one registry argument, or of the first
// registry searched for short names when none is given and that is allowed.
Result<credentialsKey> keyFromArguments(const types::SystemContext* sys, const std::vector<std::string>& args,
                                        bool acceptUnspecified, bool acceptRepositories, std::string_view tooMany,
                                        std::string_view none) {
  // An argument settles the matter alone; the registries configuration is read only when there is
  // none. The two messages come from the caller, so that login and logout can word them
  // differently.
  if (args.size() > 1) return Error(std::string(tooMany), ErrorKind::InvalidArgument);
  if (args.size() == 1) return parseCredentialsKey(args[0], acceptRepositories);
  if (acceptUnspecified) {
    ASSIGN_OR_RETURN(std::vector<std::string> registries, sysregistriesv2::UnqualifiedSearchRegistries(sys));
    if (!registries.empty()) return parseCredentialsKey(registries.front(), acceptRepositories);
  }
  return Error(std::string(none), ErrorKind::InvalidArgument);
}

// A file given on the command line must exist before logout touches anything.
Result<> checkAccessible(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Errorf("credential file is not accessible: %w", internal::errors::PosixError("stat " + path, errno));
  return Ok();
}

}  // namespace

// The flags are given pointers into opts and write there, so opts must outlive the returned set.
std::unique_ptr<internal::cli::FlagSet> GetLoginFlags(LoginOptions* opts) {
  auto fs = std::make_unique<internal::cli::FlagSet>();
  fs->StringVar(&opts->AuthFile, "authfile", "", "",
                "path of the authentication file. Use REGISTRY_AUTH_FILE environment variable to override");
  fs->StringVar(&opts->DockerCompatAuthFile, "compat-auth-file", "", "",
                "path of a Docker-compatible config file to update instead");
  fs->StringVar(&opts->CertDir, "cert-dir", "", "", "use certificates at the specified path to access the registry");
  fs->StringVar(&opts->Password, "password", "p", "", "Password for registry");
  fs->StringVar(&opts->Username, "username", "u", "", "Username for registry");
  fs->BoolVar(&opts->StdinPassword, "password-stdin", "", false, "Take the password from stdin");
  fs->BoolVar(&opts->GetLoginSet, "get-login", "", false, "Return the current login user for the registry");
  fs->BoolVar(&opts->Verbose, "verbose", "v", false, "Write more detailed information to stdout");
  return fs;
}

std::unique_ptr<internal::cli::FlagSet> GetLogoutFlags(LogoutOptions* opts) {
  auto fs = std::make_unique<internal::cli::FlagSet>();
  fs->StringVar(&opts->AuthFile, "authfile", "", "",
                "path of the authentication file. Use REGISTRY_AUTH_FILE environment variable to override");
  fs->StringVar(&opts->DockerCompatAuthFile, "compat-auth-file", "", "",
                "path of a Docker-compatible config file to update instead");
  fs->BoolVar(&opts->All, "all", "a", false, "Remove the cached credentials for all registries in the auth file");
  return fs;
}

// Works on a copy, so the caller's sys stays as it is. The first source that is set wins, in the
// order authFile, dockerCompatAuthFile, REGISTRY_AUTH_FILE, DOCKER_CONFIG; if none is, the paths
// already in sys remain. A flag thus overrides the environment, and both flags together are
// refused because each asks for a different file format.
Result<types::SystemContext> systemContextWithOptions(const types::SystemContext* sys, const std::string& authFile,
                                                      const std::string& dockerCompatAuthFile,
                                                      const std::string& certDir) {
  types::SystemContext out = sys != nullptr ? *sys : types::SystemContext{};
  if (!authFile.empty() && !dockerCompatAuthFile.empty()) {
    return Error(
        "options for paths to the credential file and to the Docker-compatible credential file can not be set "
        "simultaneously",
        ErrorKind::InvalidArgument);
  }
  if (!authFile.empty()) {
    if (isDockerClientConfig(authFile))
      log::Warnf("saving credentials to ~/.docker/config.json, but not using Docker-compatible file format");
    out.AuthFilePath = authFile;
  } else if (!dockerCompatAuthFile.empty()) {
    out.DockerCompatAuthFilePath = dockerCompatAuthFile;
  } else if (auto envAuthFile = getEnv("REGISTRY_AUTH_FILE")) {
    if (isDockerClientConfig(*envAuthFile)) {
      log::Warnf(
          "$REGISTRY_AUTH_FILE points to ~/.docker/config.json, but the file format is not fully compatible; use "
          "the Docker-compatible file path option instead");
    }
    out.AuthFilePath = *envAuthFile;
  } else if (auto dockerConfig = getEnv("DOCKER_CONFIG")) {
    // DOCKER_CONFIG names a directory, not a file: "/etc/d" gives "/etc/d/config.json".
    out.DockerCompatAuthFilePath = (std::filesystem::path(*dockerConfig) / "config.json").string();
  }
  if (!certDir.empty()) out.DockerCertPath = certDir;
  return out;
}

// Splits an argument into the key under which credentials are stored and the registry they are
// checked against. With repositories accepted, "host:5000/ns/app" gives itself as key and
// "host:5000" as registry; without, both are "host:5000". A bare "host:5000" is its own key either
// way.
Result<credentialsKey> parseCredentialsKey(const std::string& arg, bool acceptRepositories) {
  std::string text = arg;
  if (text.starts_with("https://") || text.starts_with("http://")) {
    auto u = internal::http::URL::Parse(text);
    if (!u) return Errorf("trimming http{s} prefix: %v", u.error()).WithKind(ErrorKind::InvalidArgument);
    // The path of a URL is dropped, so a URL stands for the whole registry even when repositories
    // are accepted.
    text = u->HostPort();
  }
  const size_t slash = text.find('/');
  const std::string registry = text.substr(0, slash);
  if (!acceptRepositories || slash == std::string::npos) return credentialsKey{registry, registry};

  auto ref = reference::ParseNormalizedNamed(text);
  if (!ref) return Errorf("parse reference from %q: %w", text, ref.error());
  if (!reference::IsNameOnly(**ref))
    return Errorf("reference %q contains tag or digest", text).WithKind(ErrorKind::InvalidArgument);
  const std::string domain = reference::Domain(**ref);
  // Normalising can supply a default domain: "ns/app" is read as "docker.io/ns/app", whose domain
  // differs from the "ns" cut off above. Such a text is refused here, as key and registry would
  // not belong together.
  if (domain != registry) {
    return Errorf("internal error: key %q registry mismatch, %q vs. %q", text, domain, registry)
        .WithKind(ErrorKind::InvalidArgument);
  }
  return credentialsKey{text, registry};
}

// The steps run from cheap to lasting: settle the files, find the key, look up what is stored,
// answer --get-login, try the stored credentials or ask for new ones, check them, and only then
// save. A refused login therefore leaves the stored credentials as they were.
Result<> Login(const Context& ctx, const types::SystemContext* sys, const LoginOptions& opts,
               const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(types::SystemContext withOpts,
                   systemContextWithOptions(sys, opts.AuthFile, opts.DockerCompatAuthFile, opts.CertDir));
  const types::SystemContext* s = &withOpts;
  io::Writer& out = *opts.Stdout;

  ASSIGN_OR_RETURN(credentialsKey k,
                   keyFromArguments(s, args, opts.AcceptUnspecifiedRegistry, opts.AcceptRepositories,
                                    "login accepts only one registry to log in to",
                                    "please provide a registry to log in to"));

  auto stored = pkg::docker::config::GetCredentials(ctx, s, k.key);
  if (!stored) return Errorf("get credentials: %w", stored.error());

  // Returns before the registry is asked, so the answer tells who is stored, not whether the
  // credentials still work.
  if (opts.GetLoginSet) {
    if (stored->Username.empty()) return Errorf("not logged into %s", k.key).WithKind(ErrorKind::NotLoggedIn);
    return print(out, stored->Username + "\n");
  }
  if (!stored->IdentityToken.empty())
    return Error("currently logged in, auth file contains an Identity token", ErrorKind::InvalidArgument);

  std::string password = opts.Password;
  if (opts.StdinPassword) {
    if (!opts.Password.empty())
      return Error("Can't specify both --password-stdin and --password", ErrorKind::InvalidArgument);
    // The name cannot be prompted for in this mode, as the prompt would read the same input that
    // readPasswordLines reads to its end.
    if (opts.Username.empty())
      return Error("Must provide --username with --password-stdin", ErrorKind::InvalidArgument);
    if (opts.Stdin == nullptr) return Error("reading password from stdin: no standard input", ErrorKind::InvalidArgument);
    ASSIGN_OR_RETURN(password, readPasswordLines(*opts.Stdin));
  }

  // A user name or password from the caller means that other credentials are wanted, so the stored
  // ones are tried only when neither is there.
  if (opts.Username.empty() && password.empty() && !stored->Username.empty() && !stored->Password.empty()) {
    RETURN_IF_ERROR(print(out, Sprintf("Authenticating with existing credentials for %s\n", k.key)));
    auto existing = checkAuth(ctx, s, stored->Username, stored->Password, k.registry);
    if (existing) {
      return print(out, Sprintf("Existing credentials are valid. Already logged in to %s\n", k.registry));
    }
    // Every failure of the check leads on to the prompts, not only a refusal; the cause is kept in
    // the debug log.
    log::Debugf("checking the existing credentials for %q: %v", k.key, existing.error());
    RETURN_IF_ERROR(print(out, "Existing credentials are invalid, please enter valid username and password\n"));
  }

  auto creds = getUserAndPass(opts, std::move(password), stored->Username);
  if (!creds) return Errorf("getting username and password: %w", creds.error());

  if (auto checked = checkAuth(ctx, s, creds->username, creds->password, k.registry); !checked) {
    const Error& err = checked.error();
    // Only a refusal of the credentials gets the ErrNewCredentialsInvalid detail, so that a caller
    // can tell a wrong password from, say, a network failure. The original error stays attached as
    // the cause.
    if (err.As<::imgferry::docker::ErrUnauthorizedForCredentials>() != nullptr) {
      log::Debugf("error logging into %q: %v", k.key, err);
      return Error(Sprintf("logging into %q: invalid username/password", k.key))
          .WithCause(err)
          .WithDetail(std::make_shared<ErrNewCredentialsInvalid>());
    }
    return Errorf("authenticating creds for %q: %w", k.key, err);
  }

  // With NoWriteBack the login is a mere check: success is reported and nothing is saved.
  if (!opts.NoWriteBack) {
    ASSIGN_OR_RETURN(std::string where,
                     pkg::docker::config::SetCredentials(ctx, s, k.key, creds->username, creds->password));
    if (opts.Verbose) RETURN_IF_ERROR(print(out, "Used: " + where + "\n"));
  }
  return print(out, "Login Succeeded!\n");
}

// Removal is tried first, and the credentials are looked up only when there was nothing to remove.
// The function takes no context and uses the background one, so its caller cannot cancel it.
Result<> Logout(const types::SystemContext* sys, const LogoutOptions& opts, const std::vector<std::string>& args) {
  const Context ctx = Context::Background();
  io::Writer& out = *opts.Stdout;
  RETURN_IF_ERROR(checkAccessible(opts.AuthFile));
  RETURN_IF_ERROR(checkAccessible(opts.DockerCompatAuthFile));
  ASSIGN_OR_RETURN(types::SystemContext withOpts,
                   systemContextWithOptions(sys, opts.AuthFile, opts.DockerCompatAuthFile, ""));
  const types::SystemContext* s = &withOpts;

  if (opts.All) {
    if (!args.empty()) return Error("--all takes no arguments", ErrorKind::InvalidArgument);
    RETURN_IF_ERROR(pkg::docker::config::RemoveAllAuthentication(ctx, s));
    return print(out, "Removed login credentials for all registries\n");
  }

  ASSIGN_OR_RETURN(credentialsKey k,
                   keyFromArguments(s, args, opts.AcceptUnspecifiedRegistry, opts.AcceptRepositories,
                                    "logout accepts only one registry to log out from",
                                    "please provide a registry to log out from"));

  auto removed = pkg::docker::config::RemoveAuthentication(ctx, s, k.key);
  if (removed) return print(out, Sprintf("Removed login credentials for %s\n", k.key));
  // Only NotLoggedIn goes on to the lookup below; any other failure means that the removal itself
  // went wrong and is reported as such.
  if (!removed.error().Is(ErrorKind::NotLoggedIn)) return Errorf("logging out of %q: %w", k.key, removed.error());

  // Credentials found only in a file this tool does not edit (the Docker
  // client's own) are not ours to remove; say where they came from.
  auto stored = pkg::docker::config::GetCredentials(ctx, s, k.key);
  if (!stored) return Errorf("get credentials: %w", stored.error());
  // The credentials found are tried against the registry first, so the hint is given only when
  // they work. A failed check, whatever its cause, ends in the plain "not logged into" error.
  if (!stored->Username.empty() && !stored->Password.empty() &&
      checkAuth(ctx, s, stored->Username, stored->Password, k.registry)) {
    return print(out, Sprintf("Not logged into %s with current tool. Existing credentials were established via "
                              "docker login. Please use docker logout instead.\n",
                              k.key));
  }
  return Errorf("not logged into %s", k.key).WithKind(ErrorKind::NotLoggedIn);
}

}  // namespace imgferry::pkg::auth
