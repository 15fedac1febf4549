/*
 * Holds one mutex for the whole of each wrapped read, so Terminate waits for a running read and
 * later ones get the stored error.
 */
#include "internal/uploadreader/upload_reader.h"

namespace imgferry::internal::uploadreader {

Result<size_t> UploadReader::Read(std::span<std::byte> buf) {
  std::lock_guard lock(mu_);
  if (terminationError_) return *terminationError_;
  return reader_.Read(buf);
}

void UploadReader::Terminate(Error err) {
  std::lock_guard lock(mu_);
  terminationError_ = std::move(err);
}

}  // namespace imgferry::internal::uploadreader
