// Choosing the blob info cache for a copy: the SQLite file in the per-user
// or system cache directory when it can be used, otherwise a cache in memory
// for the life of the returned object. Choosing never fails; a location that
// cannot be used is logged at debug level only.
#pragma once

#include <memory>
#include <string>

#include "internal/blobinfocache/blobinfocache.h"
#include "internal/errors/result.h"
#include "types/system_context.h"

namespace imgferry::pkg::blobinfocache {

// The cache to use for a copy. sys may be null (all defaults). The result is
// not yet opened; the caller brackets its use with Open and Close.
std::shared_ptr<::imgferry::internal::blobinfocache::BlobInfoCache2> DefaultCache(const types::SystemContext* sys);

// The directory DefaultCache uses for a process whose effective user id is
// euid: BlobInfoCacheDir when set; for euid 0 the system directory (below
// RootForImplicitAbsolutePaths when set); for other users "stowbox/cache"
// below XDG_DATA_HOME or HOME/.local/share.
Result<std::string> blobInfoCacheDir(const types::SystemContext* sys, long euid);

// The directory DefaultCache(sys) keeps its file in, created (missing
// components with mode 0700) when it does not exist yet. Callers that make
// several copies use it to learn whether the copies will share one cache
// file, or each fall back to a cache in memory.
Result<std::string> PrepareBlobInfoCacheDir(const types::SystemContext* sys);

// The effective user id as the cache location sees it: _STOWBOX_ROOTLESS_UID
// when set (the user a user-namespace re-execution acts for), else geteuid().
long rootlessUID();

}  // namespace imgferry::pkg::blobinfocache
