#include "cmd/imgferry/list_tags.h"

#include "cmd/imgferry/utils.h"
#include "docker/archive/transport.h"
#include "docker/docker_image.h"
#include "docker/docker_transport.h"
#include "internal/json/json.h"
#include "internal/strings/strings.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::cmd {

namespace {

namespace cli = internal::cli;
namespace io = internal::io;
namespace json = internal::json;
namespace reference = docker::reference;

// The tags of a registry repository.
Result<tagListOutput> listDockerRepoTags(const Context& ctx, const types::SystemContext* sys, const tagsOptions& opts,
                                         std::string_view userInput) {
  ASSIGN_OR_RETURN(auto named, parseDockerRepositoryReference(userInput));
  ASSIGN_OR_RETURN(auto tagged, reference::WithTag(named, reference::DefaultTag));
  ASSIGN_OR_RETURN(auto ref, docker::NewReference(tagged));
  tagListOutput out{.Repository = named->Name(), .Tags = std::vector<std::string>()};
  auto listed = pkg::retry::IfNecessary(
      ctx,
      [&]() -> Result<> {
        ASSIGN_OR_RETURN(*out.Tags, docker::GetRepositoryTags(ctx, sys, *ref));
        return Ok();
      },
      *opts.retryOpts);
  if (!listed) return Errorf("Error listing repository tags: %w", listed.error());
  return out;
}

Result<> writeOutput(io::Writer& out, const tagListOutput& o) {
  json::Value v = json::Value::object();
  if (!o.Repository.empty()) v["Repository"] = o.Repository;
  if (o.Tags) {
    json::Value tags = json::Value::array();
    for (const auto& t : *o.Tags) tags.push_back(t);
    v["Tags"] = std::move(tags);
  } else {
    v["Tags"] = nullptr;
  }
  return out.Write(io::AsBytes(json::MarshalIndent(v, "", "    ") + "\n"));
}

}  // namespace

const std::map<std::string, tagListingFunc>& tagListingTransports() {
  static const std::map<std::string, tagListingFunc> table = {
      {"docker", listDockerRepoTags},
      {"docker-archive", listDockerArchiveTags},
  };
  return table;
}

std::string supportedTransports(std::string_view sep) {
  std::vector<std::string> names;
  for (const auto& [name, f] : tagListingTransports()) names.push_back(name);  // a std::map: already sorted
  return internal::strings::Join(names, sep);
}

Result<std::shared_ptr<const reference::Named>> parseDockerRepositoryReference(std::string_view refString) {
  constexpr std::string_view kPrefix = "docker://";
  if (!refString.starts_with(kPrefix))
    return Errorf("docker: image reference %s does not start with %s://", refString, "docker")
        .WithKind(ErrorKind::InvalidReference);
  std::string_view rest = refString.substr(refString.find(':') + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  ASSIGN_OR_RETURN(auto named, reference::ParseNormalizedNamed(rest));
  if (!reference::IsNameOnly(*named))
    return Error("No tag or digest allowed in reference", ErrorKind::InvalidReference);
  return named;
}

Result<tagListOutput> listDockerArchiveTags(const Context&, const types::SystemContext* sys,
                                            const tagsOptions&, std::string_view userInput) {
  ASSIGN_OR_RETURN(auto ref, transports::alltransports::ParseImageName(userInput));
  ASSIGN_OR_RETURN(auto opened, docker::archive::NewReaderForReference(sys, *ref));
  auto& reader = opened.first;
  auto body = [&]() -> Result<tagListOutput> {
    tagListOutput out;
    ASSIGN_OR_RETURN(auto images, reader->List());
    for (size_t k = 0; k < images.size(); ++k) {
      for (const auto& imageRef : images[k]) {
        ASSIGN_OR_RETURN(std::vector<std::string> tags, reader->ManifestTagsForReference(*imageRef));
        if (!out.Tags) out.Tags.emplace();
        if (tags.empty()) tags.push_back("@" + std::to_string(k));
        out.Tags->insert(out.Tags->end(), tags.begin(), tags.end());
      }
    }
    return out;
  };
  Result<tagListOutput> result = body();
  if (auto closed = reader->Close(); !closed) {
    Result<> status = result ? Ok() : Result<>(result.error());
    return noteCloseFailure(status, "closing archive reader", closed.error());
  }
  return result;
}

Result<> tagsOptions::run(const std::vector<std::string>& args, io::Writer& stdOut) {
  const commandContext timeout(global->commandTimeoutContext());
  const Context& ctx = timeout.get();

  if (args.size() != 1) return errorShouldDisplayUsage(Error("Exactly one non-option argument expected"));
  ASSIGN_OR_RETURN(const types::SystemContext sys, image->newSystemContext());

  const std::string& name = args[0];
  std::string transportName;
  if (const types::ImageTransport* t = transports::alltransports::TransportFromImageName(name)) {
    transportName = t->Name();
  } else if (name.starts_with("docker:")) {
    // The registry transport is not registered yet, but its names already
    // reach their listing operation, which says what is missing.
    transportName = "docker";
  } else {
    return Errorf("Invalid %q: does not specify a transport", name).WithKind(ErrorKind::UnknownTransport);
  }
  auto it = tagListingTransports().find(transportName);
  if (it == tagListingTransports().end())
    return Errorf("Unsupported transport '%s' for tag listing. Only supported: %s", transportName,
                  supportedTransports(", "))
        .WithKind(ErrorKind::Unsupported);
  ASSIGN_OR_RETURN(tagListOutput out, it->second(ctx, &sys, *this, name));
  return writeOutput(stdOut, out);
}

std::unique_ptr<cli::Command> tagsCmd(globalOptions* global) {
  auto groups = singleImageFlags(global, /*registryOnly=*/true);
  auto opts = std::make_shared<tagsOptions>();
  opts->global = global;
  groups.bind(*opts);

  auto cmd = std::make_unique<cli::Command>(cli::CommandInfo{
      .Use = "list-tags [command options] SOURCE-IMAGE",
      .Short = "List tags in the transport/repository specified by the SOURCE-IMAGE",
      .Long = "Return the list of tags from the transport/repository \"SOURCE-IMAGE\"\n\nSupported "
              "transports:\n" +
              supportedTransports(" ") +
              "\n\nSee imgferry-list-tags(1) section \"REPOSITORY NAMES\" for the expected format\n",
      .Example = "imgferry list-tags docker://registry.example.com/library/fedora",
      .Run = commandAction(
          [opts](const std::vector<std::string>& args, io::Writer& out) { return opts->run(args, out); }),
  });
  cli::FlagSet& fs = cmd->Flags();
  groups.addTo(fs);
  return cmd;
}

}  // namespace imgferry::cmd
