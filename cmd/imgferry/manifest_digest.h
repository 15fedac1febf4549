#pragma once

#include <memory>

#include "cmd/imgferry/app.h"
#include "internal/cli/command.h"

namespace imgferry::cmd {

// "manifest-digest MANIFEST-FILE": prints the digest of a manifest file.
std::unique_ptr<internal::cli::Command> manifestDigestCmd(globalOptions* global);

}  // namespace imgferry::cmd
