/*
 * Hashes a stream as it is read, unless a usable digest is already at hand, and can spool it to
 * disk to learn its size. ComputeBlobInfo copies through the reader the other functions choose and
 * calls Finish() only after the copy, because the digest covers what has been read by then.
 */
#include "internal/streamdigest/stream_digest.h"

#include <unistd.h>

#include <cerrno>

namespace imgferry::internal::streamdigest {

DigestIfUnknownResult DigestIfUnknown(io::Reader& stream, const digest::Digest& d, bool knownValid) {
  DigestIfUnknownResult r;
  // An empty digest is refused even with knownValid set, since an empty Known tells callers to use
  // Digester.
  if (knownValid && !d.empty()) {
    r.Known = d;
    r.Reader = &stream;
    return r;
  }
  r.Digester = std::make_unique<digest::DigestingReader>(stream);
  r.Reader = r.Digester.get();
  return r;
}

DigestIfUnknownResult DigestIfCanonicalUnknown(io::Reader& stream, const types::BlobInfo& info) {
  bool canonical = !info.Digest.empty() && info.Digest.Algorithm() == digest::kSHA256;
  return DigestIfUnknown(stream, info.Digest, canonical);
}

Result<SpooledBlob> ComputeBlobInfo(const Context& ctx, const types::SystemContext* sys, io::Reader& stream,
                                    types::BlobInfo* info) {
  ASSIGN_OR_RETURN(tmpdir::TempFile file, tmpdir::CreateBigFileTemp(sys, "stream-blob"),
                   "creating temporary on-disk layer");
  auto d = DigestIfCanonicalUnknown(stream, *info);
  io::FdWriter out(file.fd(), /*owned=*/false, file.path());
  auto n = io::Copy(ctx, out, *d.Reader);
  if (!n) return Errorf("writing to temporary on-disk layer: %w", n.error());
  // The copy left the offset at the end. The descriptor duplicated below shares that offset, so
  // this rewind also positions the returned reader.
  if (::lseek(file.fd(), 0, SEEK_SET) < 0)
    return Errorf("rewinding temporary on-disk layer: %w", errors::PosixError("seek", errno));
  info->Digest = d.Known.empty() ? d.Digester->Finish() : d.Known;
  info->Size = static_cast<int64_t>(*n);
  int fd = ::dup(file.fd());
  if (fd < 0) return Errorf("rewinding temporary on-disk layer: %w", errors::PosixError("dup", errno));
  // Braced initialisers run left to right, so path() is read before file is moved from.
  SpooledBlob out2{std::make_unique<io::FdReader>(fd, file.path()), std::move(file)};
  return out2;
}

}  // namespace imgferry::internal::streamdigest
