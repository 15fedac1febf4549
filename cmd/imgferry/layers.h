// The hidden, deprecated layers command: fetches some or all blobs of an
// image (and its manifest) into a new directory "layers-*" in the current
// working directory, in the directory transport's layout.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "internal/cli/command.h"
#include "internal/digest/digest.h"
#include "internal/io/io.h"
#include "pkg/retry/retry.h"

namespace imgferry::cmd {

// One blob for layers to fetch.
struct blobDigest {
  internal::digest::Digest digest;
  bool isConfig = false;
};

// Options of the layers command; filled by flag parsing.
struct layersOptions {
  globalOptions* global = nullptr;
  std::unique_ptr<sharedImageOptions> shared;  // the image group points here
  std::unique_ptr<imageOptions> image;
  std::unique_ptr<pkg::retry::Options> retryOpts;
  // Where the deprecation notice goes (standard error).
  internal::io::Writer* stdErr = nullptr;

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& stdOut);
};

// The blobs named on the command line after the image name: each a digest,
// bare hexadecimal digits taken as SHA-256. The first invalid one fails with
// the digest check's error.
Result<std::vector<blobDigest>> blobsFromArguments(const std::vector<std::string>& layerArgs);

std::unique_ptr<internal::cli::Command> layersCmd(globalOptions* global);

}  // namespace imgferry::cmd
