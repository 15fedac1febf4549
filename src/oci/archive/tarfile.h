// Unpacking an archive into a directory, and packing a directory into an
// archive. Both stream: memory stays flat whatever the blob sizes, and both
// observe the context between blocks.
#pragma once

#include <string>

#include "internal/context/context.h"
#include "internal/errors/result.h"

namespace imgferry::oci::archive {

// Unpacks the tar stream read from archiveFd (uncompressed, or compressed
// with gzip, bzip2, xz or zstd) into the directory destDir, which should be
// empty and private. Only directories and regular files are created, all
// beneath destDir, with their permission bits (never set-id bits) and
// without changing ownership; parent directories missing from the archive
// are created. A symbolic link, hard link, device, FIFO or socket entry, and
// an absolute path or one with a ".." component, fail the whole unpacking
// (kind InvalidArgument).
Result<> Untar(const Context& ctx, int archiveFd, const std::string& destDir);

// Writes a tar stream (POSIX format, no compression) of the contents of dir
// to outFd: every directory and regular file beneath dir in lexical order,
// with paths relative to dir, owner and group 0. Anything else in dir fails.
Result<> TarDirectory(const Context& ctx, const std::string& dir, int outFd);

}  // namespace imgferry::oci::archive
