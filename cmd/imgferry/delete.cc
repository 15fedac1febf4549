/*
 * Builds and runs the delete command. deleteCmd binds the flag groups to a shared deleteOptions,
 * and run turns the one argument into a reference and a system context before it calls DeleteImage
 * under the retry rule.
 */
#include "cmd/imgferry/delete.h"

#include "cmd/imgferry/unshare.h"
#include "cmd/imgferry/utils.h"
#include "internal/gofmt/gofmt.h"
#include "internal/strings/strings.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"

namespace imgferry::cmd {

namespace cli = internal::cli;
namespace io = internal::io;

Result<> deleteOptions::run(const std::vector<std::string>& args, io::Writer&) {
  // Checked before the option pointers are used, so a deleteOptions without bound groups can still
  // refuse a wrong count.
  if (args.size() != 1) return Error("Usage: delete imageReference", ErrorKind::InvalidArgument);
  const std::string& imageName = args[0];
  RETURN_IF_ERROR(reexecIfNecessaryForImages({imageName}));
  auto ref = transports::alltransports::ParseImageName(imageName);
  if (!ref) return Errorf("Invalid source name %s: %v", imageName, ref.error());
  ASSIGN_OR_RETURN(const types::SystemContext sys, image->newSystemContext());

  const commandContext timeout(global->commandTimeoutContext());
  const Context& ctx = timeout.get();
  // Only the deletion is repeated; the name and the context are resolved once. The lambda borrows
  // ref, ctx and sys from this scope.
  return pkg::retry::IfNecessary(ctx, [&]() { return (*ref)->DeleteImage(ctx, &sys); }, *retryOpts);
}

std::unique_ptr<cli::Command> deleteCmd(globalOptions* global) {
  auto groups = singleImageFlags(global, /*registryOnly=*/false);
  auto opts = std::make_shared<deleteOptions>();
  opts->global = global;
  // Fills the option pointers that run dereferences, so it has to happen before the command can
  // run.
  groups.bind(*opts);

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "delete [command options] IMAGE-NAME",
      .Short = "Delete image IMAGE-NAME",
      .Long = internal::gofmt::Sprintf(
          "Delete an \"IMAGE_NAME\" from a transport\nSupported transports:\n%s\nSee imgferry(1) section \"IMAGE "
          "NAMES\" for the expected format\n",
          internal::strings::Join(transports::ListNames(), ", ")),
      .Example = "imgferry delete docker://registry.example.com/example/pause:latest",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
      .ValidArgsFunction = autocompleteSupportedTransports,
  });
  cli::FlagSet& fs = cmd->Flags();
  groups.addTo(fs);
  return cmd;
}

}  // namespace imgferry::cmd
