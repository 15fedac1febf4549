// Facts about registry images beyond one image: the tags of a repository.
#pragma once

#include <string>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/http/url.h"
#include "types/types.h"

namespace imgferry::docker {

// A tag list answer larger than this is refused.
inline constexpr size_t kMaxTagsListPageSize = 16 << 20;
// A listing that needs more pages than this is given up.
inline constexpr int kMaxTagsListPages = 10000;

// The path and query a "Link" value names: the text before the first ";",
// with "<" and ">" trimmed, resolved against the page that gave it.
Result<std::string> linkTarget(const ::imgferry::internal::http::URL& page, std::string_view link);

// Every tag of the repository of ref (a reference of this transport), in the
// registry's order, following the registry's "Link" pagination on the same
// registry. Mirrors are not consulted. Errors: "ref must be a
// dockerReference", "failed to create client: %w", "fetching tags list:
// %w" (a refused request, a page over the size limit, a Link that leads
// back to a page already read, too many pages).
Result<std::vector<std::string>> GetRepositoryTags(const Context& ctx, const types::SystemContext* sys,
                                                   const types::ImageReference& ref);

}  // namespace imgferry::docker
