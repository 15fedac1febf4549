// Lifting a public image destination to the private interface.
#pragma once

#include <memory>

#include "internal/private/private.h"
#include "types/types.h"

namespace imgferry::internal::imagedestination {

// The private form of dest. A destination that already implements the
// private interface is returned unchanged; any other is wrapped: public
// operations are forwarded, PutBlobPartial is refused naming the transport,
// and the private operations are answered with the public ones:
//   - PutBlobWithOptions calls PutBlob with the cache and IsConfig (EmptyLayer
//     and LayerIndex are not passed on);
//   - TryReusingBlobWithOptions answers "not reused" without asking the
//     destination when a compression is required (a public destination cannot
//     promise one), else calls TryReusingBlob;
//   - PutSignaturesWithFormat writes nothing and fails with
//     signature::UnsupportedFormatError when any signature is not a
//     simple-signing one, else passes the bytes, in order, to PutSignatures.
// REQUIRES: dest != nullptr.
std::unique_ptr<private_::ImageDestination> FromPublic(std::unique_ptr<types::ImageDestination> dest);

}  // namespace imgferry::internal::imagedestination
