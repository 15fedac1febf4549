// The Docker schema 2 image manifest and the Docker image configuration
// records (also used to read schema 1 history entries).
//
// Lists and maps that a configuration always writes are std::optional where
// an absent value (written as null) must stay distinct from an empty one, so
// that a configuration written back keeps its bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json_fwd.h"
#include "internal/manifest/docker_schema2_list.h"
#include "internal/manifest/time.h"
#include "manifest/manifest.h"

namespace imgferry::manifest {

using internal::manifest::Schema2Descriptor;
using internal::manifest::Time;

// A command line: written as a list of texts; a single text reads as a
// one-element list.
struct StrSlice : std::vector<std::string> {
  using std::vector<std::string>::vector;
  StrSlice() = default;
  StrSlice(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}
};
Result<> DecodeJSON(const internal::json::Value& v, StrSlice& out, std::string_view where);

struct Schema2HealthConfig {
  std::vector<std::string> Test;
  int64_t StartPeriod = 0;  // nanoseconds
  int64_t Interval = 0;
  int64_t Timeout = 0;
  int Retries = 0;

  friend bool operator==(const Schema2HealthConfig&, const Schema2HealthConfig&) = default;
};

struct Schema2Config {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::set<std::string> ExposedPorts;  // "80/tcp", ...
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  std::optional<std::vector<std::string>> Env;
  std::optional<StrSlice> Cmd;
  std::optional<Schema2HealthConfig> Healthcheck;
  bool ArgsEscaped = false;
  std::string Image;
  std::optional<std::set<std::string>> Volumes;
  std::string WorkingDir;
  std::optional<StrSlice> Entrypoint;
  bool NetworkDisabled = false;
  std::string MacAddress;
  std::optional<std::vector<std::string>> OnBuild;
  std::optional<std::map<std::string, std::string>> Labels;
  std::string StopSignal;
  std::optional<int> StopTimeout;
  StrSlice Shell;

  friend bool operator==(const Schema2Config&, const Schema2Config&) = default;
};

// The configuration members shared by schema 1 history entries and schema 2
// configurations.
struct Schema2V1Image {
  std::string ID;
  std::string Parent;
  std::string Comment;
  Time Created;
  std::string Container;
  Schema2Config ContainerConfig;
  std::string DockerVersion;
  std::string Author;
  std::optional<Schema2Config> Config;
  std::string Architecture;
  std::string Variant;
  std::string OS;
  int64_t Size = 0;

  friend bool operator==(const Schema2V1Image&, const Schema2V1Image&) = default;
};

struct Schema2RootFS {
  std::string Type;
  std::vector<std::string> DiffIDs;

  friend bool operator==(const Schema2RootFS&, const Schema2RootFS&) = default;
};

struct Schema2History {
  Time Created;
  std::string Author;
  std::string CreatedBy;
  std::string Comment;
  bool EmptyLayer = false;

  friend bool operator==(const Schema2History&, const Schema2History&) = default;
};

// A schema 2 configuration. Its "parent" (a digest) takes the place of the
// schema 1 "parent"; Schema2V1Image::Parent stays empty here.
struct Schema2Image : Schema2V1Image {
  std::string ParentDigest;
  std::optional<Schema2RootFS> RootFS;
  std::vector<Schema2History> History;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;

  friend bool operator==(const Schema2Image&, const Schema2Image&) = default;
};

Result<> DecodeJSON(const internal::json::Value& v, Schema2HealthConfig& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema2Config& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema2V1Image& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema2RootFS& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema2History& out, std::string_view where);
Result<> DecodeJSON(const internal::json::Value& v, Schema2Image& out, std::string_view where);
internal::json::Value ToJSON(const Schema2HealthConfig& h);
internal::json::Value ToJSON(const Schema2Config& c);
Result<internal::json::Value> ToJSON(const Schema2V1Image& i);
internal::json::Value ToJSON(const Schema2RootFS& r);
Result<internal::json::Value> ToJSON(const Schema2History& h);
Result<internal::json::Value> ToJSON(const Schema2Image& i);

// Parsers of whole documents.
Result<Schema2V1Image> Schema2V1ImageFromJSON(std::string_view bytes);
Result<Schema2Image> Schema2ImageFromJSON(std::string_view bytes);

// The schema 2 image manifest.
class Schema2 final : public Manifest {
 public:
  int SchemaVersion = 0;
  std::string MediaType;
  Schema2Descriptor ConfigDescriptor;
  std::vector<Schema2Descriptor> LayersDescriptors;

  Schema2() = default;
  Schema2(const Schema2&) = default;
  Schema2& operator=(const Schema2&) = default;

  types::BlobInfo ConfigInfo() const override;
  std::vector<LayerInfo> LayerInfos() const override;
  // Errors: "Error preparing updated manifest: layer count changed from %d
  // to %d", "Error preparing updated manifest: unknown media type of
  // original layer %q: %q", "preparing updated manifest, layer %q: %w",
  // "encryption change (for layer %q) is not supported in schema2 manifests".
  Result<> UpdateLayerInfos(const std::vector<types::BlobInfo>& layers) override;
  Result<types::ImageInspectInfo> Inspect(const ConfigGetter& configGetter) const override;
  Result<std::string> ImageID(const std::vector<internal::digest::Digest>& diffIDs) const override;
  Result<std::string> Serialize() const override;
  bool CanChangeLayerCompression(std::string_view mimeType) const override;

  internal::json::Value ToJSON() const;
};

// A manifest over copies of config and layers, with schemaVersion 2 and the
// schema 2 media type.
Schema2 Schema2FromComponents(const Schema2Descriptor& config, const std::vector<Schema2Descriptor>& layers);

// Parses a schema 2 manifest; its media type and every layer's must be
// supported schema 2 types ("unsupported docker v2s2 media type: %q").
Result<Schema2> Schema2FromManifest(std::string_view manifest);

}  // namespace imgferry::manifest
