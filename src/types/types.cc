/*
 * Wraps an error as a manifest-type refusal, reading its text before moving it.
 */
#include "types/types.h"

namespace imgferry::types {

Error ManifestTypeRejectedError(Error err) {
  return Error(err.Text(), ErrorKind::ManifestTypeRejected).WithCause(std::move(err));
}

}  // namespace imgferry::types
