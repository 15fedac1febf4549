// The inspect command: what an image is, without copying it. By default a
// JSON summary (the Output record); with --raw the manifest as stored; with
// --config the configuration, raw or as an OCI image configuration; with
// --format any of these through a template.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/imgferry/app.h"
#include "cmd/imgferry/options.h"
#include "internal/cli/command.h"
#include "internal/gotemplate/value.h"
#include "internal/io/io.h"
#include "internal/json/json_fwd.h"
#include "internal/manifest/oci_spec.h"
#include "pkg/retry/retry.h"
#include "types/types.h"

namespace imgferry::cmd {

namespace inspect {

// The summary printed by default, one field per JSON key in this order.
struct Output {
  std::string Name;  // left out of the JSON when empty
  std::string Tag;   // left out of the JSON when empty
  std::string Digest;
  std::vector<std::string> RepoTags;  // [] when tags are not listed
  std::optional<internal::manifest::Time> Created;
  std::string DockerVersion;
  std::optional<std::map<std::string, std::string>> Labels;  // null only when absent
  std::string Architecture;
  std::string Os;
  std::vector<internal::digest::Digest> Layers;
  std::vector<types::ImageInspectLayer> LayersData;
  std::optional<std::vector<std::string>> Env;  // null only when absent
};

// The JSON form of out. Fails only for a creation time outside the years
// 0..9999.
Result<internal::json::Value> ToJSON(const Output& out);
// The record as templates see it (fields by name, printed as Go prints
// them); its json form is ToJSON's.
Result<internal::gotemplate::Value> ToTemplateValue(const Output& out);

}  // namespace inspect

// The OCI image configuration as templates see it.
Result<internal::gotemplate::Value> ociImageTemplateValue(const internal::manifest::ocispec::Image& img);

// How a time stamp prints in a template: "2006-01-02 15:04:05.999999999
// -0700 MST" (UTC for offset zero, the numeric offset otherwise).
Result<std::string> templateTimeText(const internal::manifest::Time& t);

// Prints a value: as indented JSON (four spaces, then a newline) when format
// is empty or asks for json of the whole value, else through the template
// applied to the one-record list {value}. Template errors are returned.
Result<> writeOutput(internal::io::Writer& out, std::string_view format, const internal::json::Value& jsonForm,
                     const internal::gotemplate::Value& templateForm);

// Whether a tag-listing failure only says that the registry does not allow
// listing (code DENIED, or UNKNOWN with the message "404 page not found").
bool tagListingRefused(const Error& err);

// Options of the inspect command; filled by flag parsing.
struct inspectOptions {
  globalOptions* global = nullptr;
  std::unique_ptr<sharedImageOptions> shared;  // the image group points here
  std::unique_ptr<imageOptions> image;
  std::unique_ptr<pkg::retry::Options> retryOpts;
  std::string format;
  bool raw = false;
  bool config = false;
  bool doNotListTags = false;

  Result<> run(const std::vector<std::string>& args, internal::io::Writer& stdOut);
};

// The command, for the command table.
std::unique_ptr<internal::cli::Command> inspectCmd(globalOptions* global);

}  // namespace imgferry::cmd
