// A stream handed to an HTTP client as an upload body that its owner can cut
// off. After Terminate() returns, no further byte is taken from the wrapped
// stream, so the owner may reuse or close it even while the client is still
// trying to read the body on another thread.
#pragma once

#include <mutex>
#include <optional>

#include "internal/io/io.h"

namespace imgferry::internal::uploadreader {

class UploadReader final : public io::Reader {
 public:
  // reader is borrowed and must outlive every Read().
  explicit UploadReader(io::Reader& reader) : reader_(reader) {}

  // Reads from the wrapped stream, or returns the termination error once set.
  Result<size_t> Read(std::span<std::byte> buf) override;

  // Stops all further reads with err. Waits for a read in progress to end.
  void Terminate(Error err);

 private:
  std::mutex mu_;
  io::Reader& reader_;                     // Protected by mu_.
  std::optional<Error> terminationError_;  // Protected by mu_.
};

}  // namespace imgferry::internal::uploadreader
