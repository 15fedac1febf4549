// Small image directories (the "dir" layout) for tests of transports that
// need a source image: the repository's example image, edited copies of it,
// and images made from layer files.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace imgferry::testutil {

// The example image in the source tree (examples/hello; never write to it).
std::filesystem::path ExampleImage();

// Copies the example image to dst, lets edit change its configuration, and
// stores the edited configuration under its new digest (the manifest is
// updated to match; the layers stay as they are). Returns dst.
std::filesystem::path EditedExampleImage(const std::filesystem::path& dst,
                                         const std::function<void(nlohmann::ordered_json& config)>& edit);

// Makes an image in dst (which must not exist) from uncompressed layer tar
// files, which are moved into it: a schema 2 manifest, and a configuration
// for linux/amd64 whose diff IDs are the layers' digests. Returns the
// configuration's digest.
std::string MakeDirImage(const std::filesystem::path& dst,
                         const std::vector<std::filesystem::path>& layerTars);

// "sha256:" and the hexadecimal SHA-256 of a file's content.
std::string FileDigest(const std::filesystem::path& p);

}  // namespace imgferry::testutil
