/*
 * Builds one error whose text and typed detail both carry the status.
 */
#include "internal/private/private.h"

namespace imgferry::internal::private_ {

Error BadPartialRequestError(std::string status) {
  // Copies status here, because the detail below takes it by move.
  return Error(status, ErrorKind::BadPartialRequest)
      .WithDetail(std::make_shared<const BadPartialRequestDetail>(std::move(status)));
}

}  // namespace imgferry::internal::private_
