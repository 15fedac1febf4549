/*
 * Builds the error for chunked reads on sources that lack them, ignoring all arguments and using
 * just the transport name stored at construction.
 */
#include "internal/imagesource/stubs/stubs.h"

namespace imgferry::internal::imagesource::stubs {

Result<std::unique_ptr<private_::BlobChunkStreams>> NoGetBlobAt::GetBlobAt(const Context&, const types::BlobInfo&,
                                                                           const std::vector<private_::ImageSourceChunk>&) {
  return Errorf("internal error: GetBlobAt is not supported by the %q transport", transportName_)
      .WithKind(ErrorKind::Internal);
}

}  // namespace imgferry::internal::imagesource::stubs
