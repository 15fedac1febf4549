/*
 * Reads a file in pieces of up to 4096 bytes and joins them until a newline or the end of the
 * input, then returns the text before it.
 */
#include "pkg/cli/passphrase.h"

#include <array>
#include <cstddef>
#include <span>

#include "internal/io/io.h"
#include "internal/log/log.h"

namespace imgferry::pkg::cli {

Result<std::string> ReadPassphraseFile(const std::string& path) {
  if (path.empty()) return std::string();
  internal::log::Debugf("Reading user-specified passphrase for signing from %s", path);
  ASSIGN_OR_RETURN(auto file, internal::io::OpenFile(path));

  // Only the first line matters; stop reading as soon as it is complete.
  std::string line;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return Errorf("reading passphrase file: %w", n.error());
    if (*n == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    // The newline may lie in any piece: with full reads, a line of 5000 bytes adds 4096 first,
    // then 904. A newline at position 0 adds nothing.
    if (const size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      return line;
    }
    line.append(chunk);
  }
  return line;
}

}  // namespace imgferry::pkg::cli
