// The list-tags command: the tags of a registry repository, or the names of
// the images stored in a Docker archive, printed as one JSON object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "internal/cli/command.h"
#include "internal/io/io.h"
#include "pkg/retry/retry.h"
#include "types/types.h"

namespace imgferry::cmd {

// What list-tags prints.
struct tagListOutput {
  std::string Repository;                        // left out when empty (always, for archives)
  std::optional<std::vector<std::string>> Tags;  // null when there is nothing to report
};

// Options of the list-tags command; filled by flag parsing.
struct tagsOptions {
  globalOptions* global = nullptr;
  std::unique_ptr<sharedImageOptions> shared;  // the image group points here
  std::unique_ptr<imageOptions> image;         // the registry-image group only
  std::unique_ptr<pkg::retry::Options> retryOpts;

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& stdOut);
};

// A listing operation: the repository name and the tags for the image name
// as the user typed it.
using tagListingFunc =
    std::function<Result<tagListOutput>(const Context& ctx, const types::SystemContext* sys,
                                        const tagsOptions& opts, std::string_view userInput)>;

// The transports whose names list-tags lists, by transport name.
const std::map<std::string, tagListingFunc>& tagListingTransports();

// The names of tagListingTransports, sorted, joined by sep.
std::string supportedTransports(std::string_view sep);

// The names recorded in the Docker archive userInput names, image by image;
// an image without names contributes "@" and its position.
Result<tagListOutput> listDockerArchiveTags(const Context& ctx, const types::SystemContext* sys,
                                            const tagsOptions& opts, std::string_view userInput);

// The repository a "docker://" name names, which must carry neither a tag
// nor a digest. Errors: "docker: image reference %s does not start with
// %s://", "No tag or digest allowed in reference", and the name parser's.
Result<std::shared_ptr<const docker::reference::Named>> parseDockerRepositoryReference(
    std::string_view refString);

// The command, for the command table.
std::unique_ptr<internal::cli::Command> tagsCmd(globalOptions* global);

}  // namespace imgferry::cmd
