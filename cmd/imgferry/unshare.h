// Where local image storage joins the process start: helper entry points
// chosen by the program's name, and the re-execution in a user namespace
// that the store needs when the process lacks the privileges to create
// files owned by other users.
//
// Both are seams: the registry of entry points is empty and the re-exec is
// not installed until the local storage transport is built in. The registry
// is filled before Main() runs and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"

namespace imgferry::cmd {

// A helper program that the store starts by running this executable under
// another name; returns the exit status.
using entryPoint = int (*)(int argc, char** argv);

// Registers a helper under name ("storage-applyLayer", "storage-untar",
// "storage-tar", "storage-chown-by-maps", "storage-mountfrom"). A second
// registration of a name replaces the first.
void registerEntryPoint(std::string name, entryPoint main);

// The helper registered under exactly argv0, or null.
entryPoint findEntryPoint(std::string_view argv0);

// Re-executes the program in a user namespace; in the parent it never
// returns (it exits with the child's status). Installed by local storage.
using userNamespaceReexec = Result<> (*)();
void setUserNamespaceReexec(userNamespaceReexec reexec);

// Whether the effective capability set lacks one of those local storage
// needs: CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_FSETID, CAP_MKNOD,
// CAP_SETFCAP. Errors: "error reading the current capabilities sets: %w"
// (the kernel's interface version), "error loading the current capabilities
// sets: %w".
Result<bool> needsUserNamespace();

// Re-executes in a user namespace when needsUserNamespace() says so and a
// re-exec is installed; otherwise returns Ok and the command goes on here.
Result<> maybeReexec();

// Calls maybeReexec when any of the image names belongs to the local image
// storage transport ("stowbox-storage"); names that do not parse are
// ignored here (the command reports them later).
Result<> reexecIfNecessaryForImages(const std::vector<std::string>& imageNames);

}  // namespace imgferry::cmd
