// The records of the OCI image format: descriptors, platforms, the image
// manifest, the image index and the image configuration, with their JSON
// forms (members in the format's order, empty optional members left out).
//
// Records are plain values; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/result.h"
#include "internal/json/json_fwd.h"
#include "internal/manifest/time.h"

namespace imgferry::internal::manifest::ocispec {

struct Platform {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;

  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  // The document had an annotations object, possibly empty (inspection
  // shows an empty one as {}, a missing one as null). Not written back.
  bool HasAnnotations = false;
  std::string Data;  // raw bytes, written in base64
  std::optional<ocispec::Platform> Platform;
  std::string ArtifactType;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// An image manifest.
struct Manifest {
  int SchemaVersion = 0;
  std::string MediaType;
  std::string ArtifactType;
  Descriptor Config;
  std::vector<Descriptor> Layers;
  std::optional<Descriptor> Subject;
  std::map<std::string, std::string> Annotations;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// An image index.
struct Index {
  int SchemaVersion = 0;
  std::string MediaType;
  std::string ArtifactType;
  std::vector<Descriptor> Manifests;
  std::optional<Descriptor> Subject;
  std::map<std::string, std::string> Annotations;

  friend bool operator==(const Index&, const Index&) = default;
};

// The execution parameters of an image configuration.
struct ImageConfig {
  std::string User;
  std::set<std::string> ExposedPorts;  // keys of an object with empty objects as values
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::set<std::string> Volumes;
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;
  bool ArgsEscaped = false;

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

struct RootFS {
  std::string Type;
  // Absent (written as null) differs from an empty list.
  std::optional<std::vector<std::string>> DiffIDs;

  friend bool operator==(const RootFS&, const RootFS&) = default;
};

struct History {
  std::optional<Time> Created;
  std::string CreatedBy;
  std::string Author;
  std::string Comment;
  bool EmptyLayer = false;

  friend bool operator==(const History&, const History&) = default;
};

// An image configuration.
struct Image {
  std::optional<Time> Created;
  std::string Author;
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
  ImageConfig Config;
  ocispec::RootFS RootFS;
  std::vector<ocispec::History> History;

  friend bool operator==(const Image&, const Image&) = default;
};

// JSON forms. Decoders follow the rules of json_codec.h.
Result<> DecodeJSON(const json::Value& v, Platform& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, Descriptor& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, Manifest& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, Index& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, ImageConfig& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, RootFS& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, History& out, std::string_view where);
Result<> DecodeJSON(const json::Value& v, Image& out, std::string_view where);

json::Value ToJSON(const Platform& p);
json::Value ToJSON(const Descriptor& d);
json::Value ToJSON(const Manifest& m);
json::Value ToJSON(const Index& i);
json::Value ToJSON(const ImageConfig& c);
json::Value ToJSON(const RootFS& r);
// Time stamps outside the years 0..9999 cannot be written.
Result<json::Value> ToJSON(const History& h);
Result<json::Value> ToJSON(const Image& i);

}  // namespace imgferry::internal::manifest::ocispec
