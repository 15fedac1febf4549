// A blob info cache that records nothing and knows nothing, for places where
// recording is not wanted (such as reading signature attachments).
#pragma once

#include <memory>

#include "internal/blobinfocache/blobinfocache.h"

namespace imgferry::pkg::blobinfocache::none {

// The process-wide instance; stateless and safe for concurrent use.
::imgferry::internal::blobinfocache::BlobInfoCache2& NoCache();
// The same instance, for holders of shared pointers (it is never deleted).
std::shared_ptr<::imgferry::internal::blobinfocache::BlobInfoCache2> NoCachePtr();

}  // namespace imgferry::pkg::blobinfocache::none
