#include "cmd/imgferry/app.h"

#include "cmd/imgferry/copy.h"
#include "cmd/imgferry/delete.h"
#include "cmd/imgferry/inspect.h"
#include "cmd/imgferry/layers.h"
#include "cmd/imgferry/list_tags.h"
#include "cmd/imgferry/login.h"
#include "cmd/imgferry/manifest_digest.h"
#include "cmd/imgferry/proxy.h"
#include "cmd/imgferry/signals.h"
#include "cmd/imgferry/standalone.h"

#include <string_view>

#include "cmd/imgferry/unshare.h"
#include "cmd/imgferry/utils.h"
#include "internal/log/log.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "transports/alltransports/alltransports.h"
#include "version/version.h"
#include "internal/strings/strings.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace log = internal::log;

// The commands of imgferry, in the order they are added to the tree (help
// lists them in this order: copy, delete, generate-sigstore-key, inspect,
// layers, login, logout, manifest-digest, experimental-image-proxy, sync,
// standalone-sign, standalone-verify, list-tags, then the signature dump). A
// command joins the program with one row here, e.g. {"copy", copyCmd}, its
// factory living in the command's own file.
const std::vector<commandEntry>& commandTable() {
  static const std::vector<commandEntry> table = {
      {"copy", copyCmd},
      {"delete", deleteCmd},
      {"inspect", inspectCmd},
      {"layers", layersCmd},
      {"login", loginCmd},
      {"logout", logoutCmd},
      {"manifest-digest", manifestDigestCmd},
      {"experimental-image-proxy", proxyCmd},
      {"standalone-sign", standaloneSignCmd},
      {"standalone-verify", standaloneVerifyCmd},
      {"list-tags", tagsCmd},
      {"untrusted-signature-dump-without-verification", untrustedSignatureDumpCmd},
  };
  return table;
}

}  // namespace

std::string versionText() {
  constexpr std::string_view commit = IMGFERRY_COMMIT;
  if (commit.empty()) return version::ProgramVersion();
  return internal::gofmt::Sprintf("%s commit: %s", version::ProgramVersion(), commit);
}

Result<> globalOptions::before(cli::Command&) {
  if (debug) log::SetLevel(log::Level::Debug);
  if (tlsVerify.present) log::Warnf("'--tls-verify' is deprecated, please set this on the specific subcommand");
  return Ok();
}

Result<std::shared_ptr<signature::PolicyContext>> globalOptions::getPolicyContext() const {
  std::shared_ptr<const signature::Policy> policy;
  if (insecurePolicy) {
    // Built in memory: a policy file that is missing, unreadable or broken
    // must not stop a user who asked for no checks at all.
    policy = signature::NewInsecureAcceptAnythingPolicy();
  } else if (!policyPath.empty()) {
    ASSIGN_OR_RETURN(policy, signature::NewPolicyFromFile(policyPath));
  } else {
    ASSIGN_OR_RETURN(policy, signature::DefaultPolicy(nullptr));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<signature::PolicyContext> pc, signature::NewPolicyContext(std::move(policy)));
  return std::shared_ptr<signature::PolicyContext>(std::move(pc));
}

std::pair<Context, std::function<void()>> globalOptions::commandTimeoutContext() const {
  if (commandTimeout > internal::strconv::Duration::zero())
    return internal::context::WithTimeout(baseContext, commandTimeout);
  return {baseContext, [] {}};
}

Result<> requireSubcommand(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string path = cmd.CommandPath();
  if (args.empty()) return Errorf("Missing command '%[1]s COMMAND'\nTry '%[1]s --help' for more information", path);
  const auto suggestions = cmd.SuggestionsFor(args[0]);
  if (!suggestions.empty()) {
    return Errorf(
        "Unrecognized command `%[1]s %[2]s`\n\nDid you mean this?\n\t%[3]s\n\nTry '%[1]s --help' for more "
        "information",
        path, args[0], internal::strings::Join(suggestions, "\n\t"));
  }
  return Errorf("Unrecognized command `%[1]s %[2]s`\nTry '%[1]s --help' for more information", path, args[0]);
}

Result<app> createApp() {
  // The transport list feeds argument completion; make sure it is complete.
  transports::alltransports::RegisterBuiltins();

  // The parser never prints errors or usage on a failure (Main logs the
  // error), keeps its completion command hidden and always descends through
  // the tree parsing each level's flags first, so nothing more is set here.
  app a;
  a.global = std::make_unique<globalOptions>();
  globalOptions* opts = a.global.get();
  a.root = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "imgferry [global options] COMMAND [command options]",
      .Long = "Various operations with container images and container image registries",
      .Version = versionText(),
      .Run = requireSubcommand,
      .PersistentPreRun = [opts](cli::Command& cmd, const std::vector<std::string>&) { return opts->before(cmd); },
  });
  cli::FlagSet& local = a.root->Flags();
  cli::FlagSet& global = a.root->PersistentFlags();

  local.BoolVar(nullptr, "version", "v", false, "Version for Imgferry");
  global.BoolVar(&opts->debug, "debug", "", false, "enable debug output");
  global.StringVar(&opts->policyPath, "policy", "", "", "Path to a trust policy file");
  global.BoolVar(&opts->insecurePolicy, "insecure-policy", "", false, "run the tool without any policy check");
  global.StringVar(&opts->registriesDirPath, "registries.d", "", "",
                   "use registry configuration files in `DIR` (e.g. for container signature storage)");
  global.StringVar(&opts->overrideArch, "override-arch", "", "",
                   "use `ARCH` instead of the architecture of the machine for choosing images");
  global.StringVar(&opts->overrideOS, "override-os", "", "", "use `OS` instead of the running OS for choosing images");
  global.StringVar(&opts->overrideVariant, "override-variant", "", "",
                   "use `VARIANT` instead of the running architecture variant for choosing images");
  global.DurationVar(&opts->commandTimeout, "command-timeout", "", internal::strconv::Duration(0),
                     "timeout for the command execution");
  global.StringVar(&opts->registriesConfPath, "registries-conf", "", "", "path to the registries.conf file");
  if (auto r = global.MarkHidden("registries-conf"); !r) {
    return Error("unable to mark registries-conf flag as hidden").WithCause(r.error());
  }
  global.StringVar(&opts->tmpDir, "tmpdir", "", "", "directory used to store temporary files");
  pkg::flag::OptionalBoolFlag(local, &opts->tlsVerify, "tls-verify",
                              "Require HTTPS and verify certificates when accessing the registry")
      ->Hidden = true;

  for (const auto& entry : commandTable()) {
    std::unique_ptr<cli::Command> cmd = entry.factory(opts);
    if (!cmd || cmd->Name() != entry.name) {
      return Error(internal::gofmt::Sprintf("command table entry %q does not build that command", entry.name),
                   ErrorKind::Internal);
    }
    a.root->AddCommand(std::move(cmd));
  }
  return a;
}

namespace {

// Runs the command line under base; returns the exit status. A failure after
// a termination signal is not reported: the process ends by the signal.
int run(int argc, char** argv, const Context& base, const signalCancellation* signals) {
  auto a = createApp();
  if (!a) {
    log::Fatalf("%s", a.error().Text());
    return 1;
  }
  a->global->baseContext = base;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  if (auto r = a->root->Execute(args); !r) {
    if (signals != nullptr && signals->Received() != 0) return 1;
    log::Fatalf("%s", r.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc > 0) {
    if (entryPoint helper = findEntryPoint(argv[0])) return helper(argc, argv);
  }
  auto signals = signalCancellation::Start();
  if (!signals) {
    // Without it a signal ends the process at once, as it would anyway.
    log::Debugf("not handling termination signals: %v", signals.error());
    return run(argc, argv, Context::Background(), nullptr);
  }
  const int status = run(argc, argv, (*signals)->ctx(), signals->get());
  const int sig = (*signals)->Received();
  signals->reset();
  if (sig != 0) TerminateBySignal(sig);
  return status;
}

}  // namespace imgferry::cmd
