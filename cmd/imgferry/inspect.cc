/*
 * Prints what is known about one image. run opens the image source and then takes one of four
 * ways: the raw manifest, the raw configuration, the OCI configuration, or a summary collected in
 * inspect::Output; the source is closed after each of them. The two formatted ways build their
 * result twice, as JSON and as a tree of template values, and writeOutput picks one by the format
 * text. The helpers at the top keep nil and empty apart in both forms where the source data does.
 */
#include "cmd/imgferry/inspect.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "cmd/imgferry/unshare.h"
#include "cmd/imgferry/utils.h"
#include "docker/docker_image.h"
#include "internal/image/image.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "manifest/manifest.h"
#include "pkg/report/formatter.h"
#include "transports/alltransports/alltransports.h"
#include "transports/transports.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace gotemplate = internal::gotemplate;
namespace io = internal::io;
namespace json = internal::json;
namespace log = internal::log;
namespace ocispec = internal::manifest::ocispec;
using gotemplate::Value;
using internal::manifest::Time;

Value stringValue(const std::string& s) { return Value::String(s); }

// A list of texts the way Go keeps one: nil (null in JSON) when empty.
Value stringListOrNil(const std::vector<std::string>& items, const std::string& typeName = "[]string") {
  // Absent and empty are one case here. The optional overload below tells them apart and calls
  // this one only for lists with items.
  if (items.empty()) return Value::Nil(typeName);
  gotemplate::List l;
  for (const auto& i : items) l.push_back(Value::String(i));
  return Value::MakeList(std::move(l)).WithTypeName(typeName);
}

Value stringMapOrNil(const std::map<std::string, std::string>& m) {
  if (m.empty()) return Value::Nil("map[string]string");
  gotemplate::Map entries;
  for (const auto& [k, v] : m) entries.emplace(k, Value::String(v));
  return Value::MakeMap(std::move(entries)).WithTypeName("map[string]string");
}

// A map or list that is nil only when absent; present but empty it is an
// empty one.
Value stringMapOrNil(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return Value::Nil("map[string]string");
  // Answered before delegating, because the plain overload would turn an empty map into nil.
  if (m->empty()) return Value::MakeMap({}).WithTypeName("map[string]string");
  return stringMapOrNil(*m);
}

Value stringListOrNil(const std::optional<std::vector<std::string>>& items) {
  if (!items) return Value::Nil("[]string");
  // An absent list gives nil and an empty one an empty list; only a list with items reaches the
  // plain overload.
  if (items->empty()) return Value::MakeList({}).WithTypeName("[]string");
  return stringListOrNil(*items);
}

// A set stored as an object with empty objects as values ("ExposedPorts").
Value emptyStructMapOrNil(const std::set<std::string>& s) {
  if (s.empty()) return Value::Nil("map[string]struct {}");
  gotemplate::Map entries;
  // The keys carry all the information: a set holding "80/tcp" becomes a map with that key and an
  // empty struct as its value.
  for (const auto& k : s) entries.emplace(k, Value::MakeStruct("struct {}", {}));
  return Value::MakeMap(std::move(entries)).WithTypeName("map[string]struct {}");
}

json::Value stringMapJSON(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return nullptr;
  // Starting from an explicit object makes a present but empty map come out as {}, while an absent
  // one is null, as on the template side.
  json::Value o = json::Value::object();
  for (const auto& [k, v] : *m) o[k] = v;
  return o;
}

json::Value stringListJSON(const std::optional<std::vector<std::string>>& items) {
  if (!items) return nullptr;
  // An explicit array for the same reason: an empty list is written as [] and not as null.
  json::Value a = json::Value::array();
  for (const auto& i : *items) a.push_back(i);
  return a;
}

// An absent time becomes nil; one that cannot be formatted fails the conversion of the value it
// belongs to.
Result<Value> timeValue(const std::optional<Time>& t) {
  if (!t) return Value::Nil("*time.Time");
  ASSIGN_OR_RETURN(std::string rfc, t->FormatRFC3339Nano());
  ASSIGN_OR_RETURN(std::string text, templateTimeText(*t));
  // Printed as Go prints a time, encoded by json as the RFC 3339 text.
  json::Value j = rfc;
  // The JSON copy of rfc has to be taken before rfc is moved from here.
  return Value::String(std::move(rfc)).WithTypeName("*time.Time").WithText(std::move(text)).WithJSON(std::move(j));
}

// Serves both ToJSON and ToTemplateValue, so a layer is encoded the same way whether it is printed
// directly or through json in a template.
json::Value layerJSON(const types::ImageInspectLayer& l) {
  json::Value j = json::Value::object();
  j["MIMEType"] = l.MIMEType;
  j["Digest"] = l.Digest.String();
  j["Size"] = l.Size;
  j["Annotations"] = stringMapJSON(l.Annotations);
  return j;
}

Result<json::Value> timeJSON(const std::optional<Time>& t) {
  if (!t) return json::Value(nullptr);
  return internal::manifest::ToJSON(*t);
}

// The tags of the repository ref names, with sys.
Result<std::vector<std::string>> listRepositoryTags(const Context& ctx, const types::SystemContext* sys,
                                                    const types::ImageReference& ref) {
  return docker::GetRepositoryTags(ctx, sys, ref);
}

Result<> writeBytes(io::Writer& out, std::string_view bytes) { return out.Write(io::AsBytes(bytes)); }

}  // namespace

namespace inspect {

// Name and Tag are left out when empty, while the other keys are written in any case. Created,
// Labels and Env become null when absent, and RepoTags becomes [] when no tags were listed.
Result<json::Value> ToJSON(const Output& out) {
  json::Value j = json::Value::object();
  if (!out.Name.empty()) j["Name"] = out.Name;
  if (!out.Tag.empty()) j["Tag"] = out.Tag;
  j["Digest"] = out.Digest;
  json::Value tags = json::Value::array();
  for (const auto& t : out.RepoTags) tags.push_back(t);
  j["RepoTags"] = std::move(tags);
  ASSIGN_OR_RETURN(j["Created"], timeJSON(out.Created));
  j["DockerVersion"] = out.DockerVersion;
  j["Labels"] = stringMapJSON(out.Labels);
  j["Architecture"] = out.Architecture;
  j["Os"] = out.Os;
  // Layers come from a manifest, which always lists them (possibly none).
  json::Value layers = json::Value::array();
  for (const auto& l : out.Layers) layers.push_back(l.String());
  j["Layers"] = std::move(layers);
  json::Value layersData = json::Value::array();
  for (const auto& l : out.LayersData) layersData.push_back(layerJSON(l));
  j["LayersData"] = std::move(layersData);
  j["Env"] = stringListJSON(out.Env);
  return j;
}

// Builds the struct in which a template looks up fields such as {{.Digest}}. The result of ToJSON
// is attached to the struct as a whole, so both forms come from the same Output. They differ for
// an empty Name or Tag: the JSON drops the key, but the field stays here as an empty text, so a
// template can still refer to it.
Result<Value> ToTemplateValue(const Output& out) {
  ASSIGN_OR_RETURN(json::Value j, ToJSON(out));
  gotemplate::List tags;
  for (const auto& t : out.RepoTags) tags.push_back(Value::String(t));
  gotemplate::List layers;
  for (const auto& l : out.Layers) layers.push_back(Value::String(l.String()).WithTypeName("digest.Digest"));
  gotemplate::List layersData;
  for (const auto& l : out.LayersData) {
    layersData.push_back(Value::MakeStruct("types.ImageInspectLayer",
                                           {
                                               {"MIMEType", Value::String(l.MIMEType)},
                                               {"Digest", Value::String(l.Digest.String()).WithTypeName("digest.Digest")},
                                               {"Size", Value::Int(l.Size)},
                                               {"Annotations", stringMapOrNil(l.Annotations)},
                                           })
                             .WithJSON(layerJSON(l)));
  }
  // Converted ahead of the initializer below, because ASSIGN_OR_RETURN is a statement that may
  // leave the function.
  ASSIGN_OR_RETURN(Value created, timeValue(out.Created));
  return Value::MakeStruct(
             "inspect.Output",
             {
                 {"Name", stringValue(out.Name)},
                 {"Tag", stringValue(out.Tag)},
                 {"Digest", Value::String(out.Digest).WithTypeName("digest.Digest")},
                 {"RepoTags", Value::MakeList(std::move(tags)).WithTypeName("[]string")},
                 {"Created", std::move(created)},
                 {"DockerVersion", stringValue(out.DockerVersion)},
                 {"Labels", stringMapOrNil(out.Labels)},
                 {"Architecture", stringValue(out.Architecture)},
                 {"Os", stringValue(out.Os)},
                 {"Layers", Value::MakeList(std::move(layers)).WithTypeName("[]string")},
                 {"LayersData", Value::MakeList(std::move(layersData)).WithTypeName("[]types.ImageInspectLayer")},
                 {"Env", stringListOrNil(out.Env)},
             })
      .WithJSON(std::move(j));
}

}  // namespace inspect

// Rewrites the RFC 3339 text in the layout Go uses to print a time: a time part of 03:04:05.5 with
// zone +02:00 ends as "03:04:05.5 +0200 +0200", and the same time in UTC as "03:04:05.5 +0000
// UTC".
Result<std::string> templateTimeText(const Time& t) {
  // The RFC 3339 text already has the date, the time and the fraction
  // without trailing zeros; only the separators and the zone differ.
  ASSIGN_OR_RETURN(std::string rfc, t.FormatRFC3339Nano());
  const size_t tpos = rfc.find('T');
  // The search starts at the "T" because the date has hyphens of its own, and the first of them
  // would be taken for the sign of a zone.
  size_t zpos = rfc.find_first_of("Z+-", tpos == std::string::npos ? 0 : tpos);
  if (tpos == std::string::npos || zpos == std::string::npos)
    return Error("unexpected time stamp text " + rfc, ErrorKind::Internal);
  // Takes what lies between "T" and the zone. With "T" at 10 and the zone at 21 that is 21 - 10 -
  // 1 = 10 characters from position 11, the length of "03:04:05.5".
  std::string text = rfc.substr(0, tpos) + " " + rfc.substr(tpos + 1, zpos - tpos - 1);
  // The offset decides, not the letter in the text, so a zero offset prints as UTC however it was
  // written.
  if (t.OffsetSeconds == 0) return text + " +0000 UTC";
  std::string zone = rfc.substr(zpos);  // "+hh:mm"
  zone.erase(std::remove(zone.begin(), zone.end(), ':'), zone.end());
  // The offset appears twice because it also fills the place of the zone name, which is not known
  // here.
  return text + " " + zone + " " + zone;
}

// Builds the template form of an OCI configuration. Config, RootFS and each history entry carry
// their own JSON besides that of the whole image, so json can be applied to such a part as well.
Result<Value> ociImageTemplateValue(const ocispec::Image& img) {
  ASSIGN_OR_RETURN(json::Value j, ocispec::ToJSON(img));
  const ocispec::ImageConfig& c = img.Config;
  Value config = Value::MakeStruct("v1.ImageConfig",
                                   {
                                       {"User", stringValue(c.User)},
                                       {"ExposedPorts", emptyStructMapOrNil(c.ExposedPorts)},
                                       {"Env", stringListOrNil(c.Env)},
                                       {"Entrypoint", stringListOrNil(c.Entrypoint)},
                                       {"Cmd", stringListOrNil(c.Cmd)},
                                       {"Volumes", emptyStructMapOrNil(c.Volumes)},
                                       {"WorkingDir", stringValue(c.WorkingDir)},
                                       {"Labels", stringMapOrNil(c.Labels)},
                                       {"StopSignal", stringValue(c.StopSignal)},
                                       {"ArgsEscaped", Value::Bool(c.ArgsEscaped)},
                                   })
                     .WithJSON(ocispec::ToJSON(c));
  // stringListOrNil makes nil of an empty list, so the present but empty case is replaced by an
  // empty list just below.
  Value diffIDs = img.RootFS.DiffIDs ? stringListOrNil(*img.RootFS.DiffIDs, "[]digest.Digest")
                                     : Value::Nil("[]digest.Digest");
  if (img.RootFS.DiffIDs && img.RootFS.DiffIDs->empty())
    diffIDs = Value::MakeList({}).WithTypeName("[]digest.Digest");
  Value rootFS = Value::MakeStruct("v1.RootFS", {{"Type", stringValue(img.RootFS.Type)}, {"DiffIDs", diffIDs}})
                     .WithJSON(ocispec::ToJSON(img.RootFS));
  Value history = Value::Nil("[]v1.History");
  // The list has no mark for absence, so an empty history stays nil.
  if (!img.History.empty()) {
    gotemplate::List items;
    for (const auto& h : img.History) {
      ASSIGN_OR_RETURN(Value created, timeValue(h.Created));
      ASSIGN_OR_RETURN(json::Value hj, ocispec::ToJSON(h));
      items.push_back(Value::MakeStruct("v1.History",
                                        {
                                            {"Created", std::move(created)},
                                            {"CreatedBy", stringValue(h.CreatedBy)},
                                            {"Author", stringValue(h.Author)},
                                            {"Comment", stringValue(h.Comment)},
                                            {"EmptyLayer", Value::Bool(h.EmptyLayer)},
                                        })
                          .WithJSON(std::move(hj)));
    }
    history = Value::MakeList(std::move(items)).WithTypeName("[]v1.History");
  }
  ASSIGN_OR_RETURN(Value created, timeValue(img.Created));
  return Value::MakeStruct("v1.Image",
                           {
                               {"Created", std::move(created)},
                               {"Author", stringValue(img.Author)},
                               {"Architecture", stringValue(img.Architecture)},
                               {"OS", stringValue(img.OS)},
                               {"OSVersion", stringValue(img.OSVersion)},
                               {"OSFeatures", stringListOrNil(img.OSFeatures)},
                               {"Variant", stringValue(img.Variant)},
                               {"Config", std::move(config)},
                               {"RootFS", std::move(rootFS)},
                               {"History", std::move(history)},
                           })
      .WithJSON(std::move(j));
}

Result<> writeOutput(io::Writer& out, std::string_view format, const json::Value& jsonForm,
                     const Value& templateForm) {
  // json, or a template that applies json to the whole value ("{{json .}}",
  // "{{ json . }}", "{{json}}").
  static const RE2 wantsJSON(R"(^\s*(json|\{\{\s*json\s*\.?\s*\}\})\s*$)");
  // "json", "{{json .}}" and "{{json}}", with or without blanks around them, print the indented
  // JSON just as an empty format does. "{{json .Name}}" does not match and is run as a template.
  // The text is passed with its length, since a string_view need not end in a null byte.
  if (format.empty() || RE2::FullMatch(re2::StringPiece(format.data(), format.size()), wantsJSON)) {
    return writeBytes(out, json::MarshalIndent(jsonForm, "", "    ") + "\n");
  }
  pkg::report::Formatter f(out, "imgferry inspect");
  RETURN_IF_ERROR(f.Parse(pkg::report::OriginUser, format));
  // The value goes in as the only element of a list, yet the user's template addresses its fields
  // directly, as in {{.Name}}.
  RETURN_IF_ERROR(f.Execute(Value::MakeList({templateForm})));
  return f.Flush();
}

// Tells a registry that will not list tags from a real failure. Code "DENIED" counts with any
// message, "UNKNOWN" only with exactly "404 page not found". An error without registry details
// gives false, so the caller reports it.
bool tagListingRefused(const Error& err) {
  const auto* r = err.As<pkg::retry::RegistryErrorDetail>();
  if (!r) return false;
  return r->Code == "DENIED" || (r->Code == "UNKNOWN" && r->Message == "404 page not found");
}

Result<> inspectOptions::run(const std::vector<std::string>& args, io::Writer& stdOut) {
  const commandContext timeout(global->commandTimeoutContext());
  const Context& ctx = timeout.get();

  if (args.size() != 1) return Error("Exactly one argument expected");
  // Raw output is the stored bytes unchanged, which leaves a format nothing to act on.
  if (raw && !format.empty()) return Error("raw output does not support format option");
  const std::string& imageName = args[0];
  RETURN_IF_ERROR(reexecIfNecessaryForImages({imageName}));

  // One system context serves the source, the image view and the tag
  // listing: it is never changed once built, so a second one built from the
  // same options would be the same.
  ASSIGN_OR_RETURN(const types::SystemContext sys, image->newSystemContext());
  // Operations that may talk to a registry run under the retry rule.
  auto retried = [&](auto operation) { return pkg::retry::IfNecessaryValue(ctx, *retryOpts, operation); };

  // Parsing the name and opening the source form one attempt, so a failure of either is reported
  // under the message below.
  auto opened = retried([&]() -> Result<std::unique_ptr<internal::private_::ImageSource>> {
    ASSIGN_OR_RETURN(auto ref, transports::alltransports::ParseImageName(imageName));
    return ref->NewImageSource(ctx, &sys);
  });
  if (!opened) return Errorf("Error parsing image name %q: %w", imageName, opened.error());
  std::unique_ptr<internal::private_::ImageSource> src = std::move(*opened);

  // Everything after opening the source; the source is closed whatever it
  // returns.
  auto body = [&]() -> Result<> {
    // The bytes are needed beyond the raw output: the summary computes its digest from them.
    auto rawManifest = retried([&] { return src->GetManifest(ctx, std::nullopt); });
    if (!rawManifest) return Errorf("Error retrieving manifest for image: %w", rawManifest.error());

    if (raw && !config) {
      // Written without a final newline, since one more byte would change the digest of the
      // output.
      if (auto r = writeBytes(stdOut, rawManifest->Bytes); !r)
        return Errorf("Error writing manifest to standard output: %w", r.error());
      return Ok();
    }

    // img is built from unparsed, which is built on the open source, so both stay in scope while
    // img is used.
    auto unparsed = internal::image::UnparsedInstance(*src, std::nullopt);
    auto img = internal::image::FromUnparsedImage(ctx, &sys, *unparsed);
    if (!img) return Errorf("Error parsing manifest for image: %w", img.error());

    // The configuration blob as it is stored, not parsed or converted.
    if (config && raw) {
      auto blob = retried([&] { return (*img)->ConfigBlob(ctx); });
      if (!blob) return Errorf("Error reading configuration blob: %w", blob.error());
      if (auto r = writeBytes(stdOut, *blob); !r)
        return Errorf("Error writing configuration blob to standard output: %w", r.error());
      return Ok();
    }

    // Both raw cases have returned by now, so from here on the output goes through writeOutput.
    if (config) {
      auto ociConfig = retried([&] { return (*img)->OCIConfig(ctx); });
      if (!ociConfig) return Errorf("Error reading OCI-formatted configuration data: %w", ociConfig.error());
      // Called at once; the lambda gathers failures of both conversions and of the writing under
      // one message.
      auto printed = [&]() -> Result<> {
        ASSIGN_OR_RETURN(json::Value j, ocispec::ToJSON(*ociConfig));
        ASSIGN_OR_RETURN(Value v, ociImageTemplateValue(*ociConfig));
        return writeOutput(stdOut, format, j, v);
      }();
      if (!printed) return Errorf("Error writing OCI-formatted configuration data to standard output: %w", printed.error());
      return Ok();
    }

    ASSIGN_OR_RETURN(types::ImageInspectInfo info, retried([&] { return (*img)->Inspect(ctx); }));

    // Name, Digest and RepoTags are not part of info and are filled in below.
    inspect::Output out{
        .Tag = info.Tag,
        .Created = info.Created,
        .DockerVersion = info.DockerVersion,
        .Labels = info.Labels,
        .Architecture = info.Architecture,
        .Os = info.Os,
        .Layers = info.Layers,
        .LayersData = info.LayersData,
        .Env = info.Env,
    };
    // The digest is that of the manifest bytes the source returned, not of anything re-encoded
    // from img.
    auto manifestDigest = manifest::Digest(rawManifest->Bytes);
    if (!manifestDigest) return Errorf("Error computing manifest digest: %w", manifestDigest.error());
    out.Digest = manifestDigest->String();
    const auto ref = src->Reference();
    // Without a docker reference the name stays empty, and the JSON then has no Name key.
    if (auto named = ref->DockerReference()) out.Name = named->Name();

    // Only the "docker" transport is asked for tags. A refusal costs just the list: a warning is
    // logged, RepoTags stays empty and the rest of the summary is printed. Other errors end the
    // command.
    if (!doNotListTags && ref->Transport().Name() == "docker") {
      auto tags = listRepositoryTags(ctx, &sys, *ref);
      if (tags) {
        out.RepoTags = std::move(*tags);
      } else if (tagListingRefused(tags.error())) {
        log::Warnf("Registry disallows tag list retrieval; skipping");
      } else {
        return Errorf("Error determining repository tags: %w", tags.error());
      }
    }

    // Both forms are complete before writeOutput starts, so a failed conversion leaves no partial
    // output.
    ASSIGN_OR_RETURN(json::Value j, inspect::ToJSON(out));
    ASSIGN_OR_RETURN(Value v, inspect::ToTemplateValue(out));
    return writeOutput(stdOut, format, j, v);
  };

  Result<> result = body();
  // The source is closed after success and failure alike, and noteCloseFailure gets the earlier
  // result together with the closing error.
  if (auto closed = src->Close(); !closed) return noteCloseFailure(result, "closing image", closed.error());
  return result;
}

std::unique_ptr<cli::Command> inspectCmd(globalOptions* global) {
  auto groups = singleImageFlags(global, /*registryOnly=*/false);
  auto opts = std::make_shared<inspectOptions>();
  opts->global = global;
  // run dereferences the option pointers set here, so this has to come before the command runs.
  groups.bind(*opts);

  std::string names;
  for (const auto& n : transports::ListNames()) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  // The Run lambda holds a copy of the shared_ptr, which keeps the fields behind the flags below
  // alive for as long as the callback exists.
  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "inspect [command options] IMAGE-NAME",
      .Short = "Inspect image IMAGE-NAME",
      .Long = internal::gofmt::Sprintf(
          "Return low-level information about \"IMAGE-NAME\" in a registry/transport\nSupported transports:\n%s\n\n"
          "See imgferry(1) section \"IMAGE NAMES\" for the expected format\n",
          names),
      .Example = "imgferry inspect docker://registry.example.com/library/busybox:latest\n"
                 "imgferry inspect --config docker://registry.example.com/library/alpine\n"
                 "imgferry inspect --format \"Name: {{.Name}} Digest: {{.Digest}}\" "
                 "docker://registry.example.com/library/alpine",
      .Run = commandAction([opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
      .ValidArgsFunction = autocompleteSupportedTransports,
  });
  cli::FlagSet& fs = cmd->Flags();
  // --raw and --config combine: --raw alone prints the manifest, --config alone the configuration
  // in OCI form, and both together the stored configuration blob.
  fs.BoolVar(&opts->raw, "raw", "", false, "output raw manifest or configuration");
  fs.BoolVar(&opts->config, "config", "", false, "output configuration");
  fs.StringVar(&opts->format, "format", "f", "", "Format the output to a Go template");
  fs.BoolVar(&opts->doNotListTags, "no-tags", "n", false,
             "Do not list the available tags from the repository in the output");
  // Added after the command's own flags, whereas copyCmd adds its groups first.
  groups.addTo(fs);
  return cmd;
}

}  // namespace imgferry::cmd
