/*
 * Maps a compressor name to the layer operation and algorithm that reusing such a blob implies.
 */
#include "internal/blobinfocache/blobinfocache.h"
#include "pkg/compression/compression.h"

namespace imgferry::internal::blobinfocache {

Result<OperationAndAlgorithm> OperationAndAlgorithmForCompressor(std::string_view compressorName) {
  if (compressorName == UnknownCompression) return OperationAndAlgorithm{types::KeepCompression, nullptr};
  if (compressorName == Uncompressed) return OperationAndAlgorithm{types::DecompressLayer, nullptr};
  // The two special names must be handled before this lookup, which knows algorithm names only;
  // its error goes to the caller as is.
  ASSIGN_OR_RETURN(const pkg::compression::types::Algorithm* algo,
                   pkg::compression::AlgorithmByName(compressorName));
  return OperationAndAlgorithm{types::CompressLayer, algo};
}

}  // namespace imgferry::internal::blobinfocache
