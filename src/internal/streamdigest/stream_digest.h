// Learning a blob's digest and size before it is uploaded: trust a SHA-256
// digest the caller already has, otherwise compute one while the stream is
// read, and, when the size is needed up front, spool the stream to a big
// temporary file first.
#pragma once

#include <functional>
#include <memory>

#include "internal/digest/digest.h"
#include "internal/tmpdir/tmpdir.h"
#include "types/types.h"

namespace imgferry::internal::streamdigest {

// The outcome of DigestIfCanonicalUnknown: either a trusted digest (and
// Reader is the input stream unchanged), or a digesting stage to read
// instead, whose Finish() gives the digest after the end of the stream.
struct DigestIfUnknownResult {
  digest::Digest Known;                              // empty when it must be computed
  std::unique_ptr<digest::DigestingReader> Digester;  // set when Known is empty
  // What the caller reads: the input itself, or Digester.
  io::Reader* Reader = nullptr;
};

// Trusts info.Digest when its algorithm is sha256; otherwise attaches a
// SHA-256 digester to stream (borrowed).
DigestIfUnknownResult DigestIfCanonicalUnknown(io::Reader& stream, const types::BlobInfo& info);

// The lower-level form: knownValid says whether d is already known to be a
// valid digest of the content.
DigestIfUnknownResult DigestIfUnknown(io::Reader& stream, const digest::Digest& d, bool knownValid);

// A blob spooled to disk, with the reader to use and the file that holds it
// (removed when the object goes away).
struct SpooledBlob {
  std::unique_ptr<io::FdReader> Stream;
  tmpdir::TempFile File;
};

// Copies stream into a big temporary file ("stream-blob"), then sets
// info->Digest (the known SHA-256 one, or the computed one) and info->Size.
// The returned reader is positioned at the start of the file. The copy
// observes ctx; a cancelled copy removes the file.
Result<SpooledBlob> ComputeBlobInfo(const Context& ctx, const types::SystemContext* sys, io::Reader& stream,
                                    types::BlobInfo* info);

}  // namespace imgferry::internal::streamdigest
