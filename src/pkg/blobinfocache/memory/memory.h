// A blob info cache that lives in memory for the life of the process: the
// fallback when the database cannot be used. Safe for concurrent use; every
// operation holds one mutex.
#pragma once

#include <memory>

#include "internal/blobinfocache/blobinfocache.h"

namespace imgferry::pkg::blobinfocache::memory {

// A new, empty cache. Open and Close do nothing.
std::shared_ptr<::imgferry::internal::blobinfocache::BlobInfoCache2> New();

}  // namespace imgferry::pkg::blobinfocache::memory
