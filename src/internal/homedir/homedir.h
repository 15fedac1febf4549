// The user's home directory, as every configuration lookup below "~" uses
// it: HOME when it is non-empty, otherwise the account database's home
// directory of the user named by _STOWBOX_ROOTLESS_UID (set when this process
// runs re-executed in a user namespace on behalf of that user), else of the
// real user id. Empty when none of these gives a directory.
//
// Thread-safe.
#pragma once

#include <string>

namespace imgferry::internal::homedir {

// The home directory, computed on first use and then kept for the life of
// the process.
const std::string& Get();

// Computes the value afresh from the current environment (tests).
std::string Compute();

}  // namespace imgferry::internal::homedir
