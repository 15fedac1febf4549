// Passphrases given to the signing commands in a file, so that scripts need
// no terminal.
#pragma once

#include <string>

#include "internal/errors/result.h"

namespace imgferry::pkg::cli {

// The first line of the file at path, without its newline (nothing else is
// trimmed: a carriage return stays). A file without a newline gives its
// whole content; an empty path gives an empty passphrase. Errors: the open
// error unchanged, or "reading passphrase file: %w".
Result<std::string> ReadPassphraseFile(const std::string& path);

}  // namespace imgferry::pkg::cli
