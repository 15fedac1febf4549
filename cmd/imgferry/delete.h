// The delete command: removes an image from wherever its transport can
// delete one (a registry deletes the manifest by its digest).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "internal/cli/command.h"
#include "internal/io/io.h"
#include "pkg/retry/retry.h"

namespace imgferry::cmd {

// Options of the delete command; filled by flag parsing.
struct deleteOptions {
  globalOptions* global = nullptr;
  std::unique_ptr<sharedImageOptions> shared;  // the image group points here
  std::unique_ptr<imageOptions> image;
  std::unique_ptr<pkg::retry::Options> retryOpts;

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& stdOut);
};

std::unique_ptr<internal::cli::Command> deleteCmd(globalOptions* global);

}  // namespace imgferry::cmd
