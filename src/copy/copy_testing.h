// Test helpers of the copy engine: building small but real images (tar
// layers, configurations with their DiffIDs, manifests and lists) in a
// directory or in the in-memory fake transport, and ValidateImage, the check
// every copied image has to pass. Compiled into the test binary only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/errors/result.h"
#include "internal/faketransport/fake_transport.h"
#include "pkg/compression/types/types.h"
#include "types/types.h"

namespace imgferry::copy::testing {

// A tar archive holding the given files (name -> content).
std::string TarArchive(const std::map<std::string, std::string>& files);

// data compressed with algorithm.
std::string Compress(std::string_view data, const pkg::compression::types::Algorithm& algorithm);

enum class Format { Schema2, OCI, Schema1 };

// One built image: its manifest and every blob it refers to.
struct BuiltImage {
  std::string manifest;
  std::string mimeType;
  internal::digest::Digest manifestDigest;
  std::map<internal::digest::Digest, std::string> blobs;
  std::vector<internal::digest::Digest> layerDigests;
  internal::digest::Digest configDigest;  // empty for schema 1
};

struct ImageSpec {
  Format format = Format::Schema2;
  // Uncompressed layer tars, oldest first.
  std::vector<std::string> layers;
  // null: layers stay uncompressed.
  const pkg::compression::types::Algorithm* compression = nullptr;
  std::string architecture = "amd64";
  std::string os = "linux";
};

// An image whose configuration names the layers' DiffIDs.
BuiltImage BuildImage(const ImageSpec& spec);

struct BuiltList {
  std::string manifest;
  std::string mimeType;
  std::vector<BuiltImage> instances;
};

// A list (Docker list or OCI index, by mimeType) of the given images, each
// entry with its image's platform.
BuiltList BuildList(std::string_view mimeType, std::vector<ImageSpec> specs);

// Writes a directory image ("dir" layout): version, manifest.json, the
// blobs, and instance manifests of a list.
void WriteDirImage(const std::filesystem::path& dir, const BuiltImage& img);
void WriteDirList(const std::filesystem::path& dir, const BuiltList& list);

// Puts an image (or list) into the fake store under name.
void PutFakeImage(internal::faketransport::Store& store, const std::string& name, const BuiltImage& img);
void PutFakeList(internal::faketransport::Store& store, const std::string& name, const BuiltList& list);

// Fills in the media types the fake store leaves empty when a destination
// writes manifests, as a registry would report them.
void GuessFakeMIMETypes(internal::faketransport::Store& store);

// Checks an image as a consumer would: every manifest of it (the list's
// instances too) parses; every blob's digest and size match its descriptor;
// the configuration parses; each layer decompresses to the DiffID the
// configuration names for it. The error says what is wrong.
Result<> ValidateImage(const types::ImageReference& ref, const types::SystemContext* sys = nullptr);

}  // namespace imgferry::copy::testing
