/*
 * Collects the tags of a repository from a registry that may split the list over pages.
 * GetRepositoryTags refuses references of other transports, opens a client with pull rights and
 * then loops: fetch a page, decode it with decodeTags, append its tags, and let linkTarget turn
 * the Link header into the next path. The loop ends at the first page without a Link. An error on
 * a later page discards the tags already gathered.
 */
#include "docker/docker_image.h"

#include <set>

#include "docker/docker_client.h"
#include "docker/docker_transport.h"
#include "docker/lookups.h"
#include "internal/log/log.h"
#include "internal/manifest/json_codec.h"
#include "internal/manifest/manifest.h"

namespace imgferry::docker {

namespace {

namespace codec = internal::manifest::codec;
namespace http = internal::http;

// A JSON null body counts as an empty list, while other non-object documents are type errors.
Result<std::vector<std::string>> decodeTags(std::string_view body) {
  ASSIGN_OR_RETURN(codec::Value doc, codec::ParseDocument(body));
  std::vector<std::string> tags;
  if (doc.is_null()) return tags;
  if (!doc.is_object()) return codec::TypeError(doc, "", "docker.tagsHolder");
  RETURN_IF_ERROR(codec::Field(doc, "tagsHolder", "Tags", tags));
  return tags;
}

}  // namespace

// With `</v2/app/tags/list?last=b>; rel="next"` the cut at ";" and the trimming leave
// `/v2/app/tags/list?last=b`, which is returned. Without a ";", find gives npos and the whole
// value is used.
Result<std::string> linkTarget(const http::URL& page, std::string_view link) {
  std::string_view v = link;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  ASSIGN_OR_RETURN(http::URL next, page.Resolve(v));
  // Scheme and host are dropped here, so a Link naming another host still yields a request to this
  // client's registry.
  std::string target = next.Path;
  if (!next.RawQuery.empty()) target += "?" + next.RawQuery;
  return target;
}

Result<std::vector<std::string>> GetRepositoryTags(const Context& ctx, const types::SystemContext* sys,
                                                   const types::ImageReference& ref) {
  const auto* dr = dynamic_cast<const dockerReference*>(&ref);
  if (dr == nullptr) return Error("ref must be a dockerReference", ErrorKind::InvalidArgument);
  auto built = newDockerClientFromRef(sys, *dr->ref(), false, "pull", configuredLookups(ctx));
  if (!built) return Errorf("failed to create client: %w", built.error());
  std::unique_ptr<dockerClient> c = std::move(*built);

  std::string path = "/v2/" + reference::Path(*dr->ref()) + "/tags/list";
  std::set<std::string> visited;
  std::vector<std::string> tags;
  for (int page = 1;; ++page) {
    // A registry whose Link leads in a circle, or on forever, must not keep
    // us here.
    if (!visited.insert(path).second)
      return Errorf("fetching tags list: the registry's Link header leads back to %s, a page already read", path);
    if (page > kMaxTagsListPages)
      return Errorf("fetching tags list: the registry's Link headers go on for more than %d pages", kMaxTagsListPages);
    ASSIGN_OR_RETURN(http::Response res, c->makeRequest(ctx, "GET", path, {}, nullptr, sendAuth::v2Auth));
    if (res.StatusCode != 200) return Errorf("fetching tags list: %w", registryHTTPResponseToError(res));
    auto body = internal::manifest::ReadAtMost(*res.Body, kMaxTagsListPageSize);
    if (!body) return Errorf("fetching tags list: %w", body.error());
    ASSIGN_OR_RETURN(std::vector<std::string> pageTags, decodeTags(*body));
    tags.insert(tags.end(), std::make_move_iterator(pageTags.begin()), std::make_move_iterator(pageTags.end()));

    const std::string link = res.Headers.Get("Link");
    if (link.empty()) break;
    ASSIGN_OR_RETURN(path, linkTarget(res.Url, link));
    // The path is appended to the registry's address, so it needs a leading slash.
    if (path.empty() || path.front() != '/') path = "/" + path;
  }
  return tags;
}

}  // namespace imgferry::docker
