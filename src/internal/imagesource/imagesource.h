// Lifting a public image source to the private interface.
#pragma once

#include <memory>

#include "internal/private/private.h"
#include "types/types.h"

namespace imgferry::internal::imagesource {

// The private form of src. A source that already implements the private
// interface is returned unchanged; any other is wrapped: public operations
// are forwarded, GetBlobAt is refused naming the transport, and
// GetSignaturesWithFormat turns each signature of GetSignatures into a
// simple-signing value (order kept, errors passed through).
// REQUIRES: src != nullptr.
std::unique_ptr<private_::ImageSource> FromPublic(std::unique_ptr<types::ImageSource> src);

}  // namespace imgferry::internal::imagesource
