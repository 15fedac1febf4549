// Fuzz-target helpers for transports: a tar file built from a description
// (so that mutations reach names, types, links and contents instead of
// breaking header checksums), and a walk over an image source the way the
// copy engine reads one.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/private/private.h"
#include "manifest/manifest.h"
#include "internal/manifest/list.h"
#include "pkg/blobinfocache/none/none.h"
#include "types/types.h"

namespace imgferry::fuzz {

// The bytes of a tar file described by input: pieces separated by "%%"
// lines, each a header line "<type> <name>" (type 0 regular, 5 directory, 2
// symbolic link, 1 hard link, anything else a FIFO; links as "<type> <name>
// -> <target>") followed by the entry's content. An input whose first line
// is "raw" is taken as tar bytes as they are, after that line.
inline std::string BuildTar(std::string_view input) {
  if (input.starts_with("raw\n")) return std::string(input.substr(4));
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (std::string_view piece : SplitPieces(input, "%%", 64)) {
    size_t nl = piece.find('\n');
    std::string_view header = piece.substr(0, nl);
    std::string_view content = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
    if (header.size() < 2) continue;
    const char type = header[0];
    std::string_view name = header.substr(2);
    std::string_view target;
    if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos) {
      target = name.substr(arrow + 4);
      name = name.substr(0, arrow);
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, std::string(name).c_str());
    archive_entry_set_perm(e, 0644);
    switch (type) {
      case '0':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        break;
      case '5':
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case '2':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_copy_symlink(e, std::string(target).c_str());
        break;
      case '1':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_copy_hardlink(e, std::string(target).c_str());
        break;
      default:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, e) == ARCHIVE_OK && type == '0')
      archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Reads a blob stream to its end (at most limit bytes), as a consumer would.
inline void Drain(types::BlobStream& s, size_t limit) {
  std::vector<std::byte> buf(4096);
  size_t total = 0;
  while (total < limit) {
    auto n = s.Stream->Read(buf);
    if (!n || *n == 0) return;
    Check(*n <= buf.size(), "fuzz", "a blob read returned more than asked for");
    total += *n;
  }
}

// Reads what a copy reads from src: the manifest, for a list up to a few
// instances, the configuration, every layer, the signatures.
inline void WalkSource(const Context& ctx, internal::private_::ImageSource& src) {
  auto top = src.GetManifest(ctx, std::nullopt);
  if (!top) return;
  std::vector<types::RawManifest> manifests;
  const std::string mime = top->MIMEType.empty() ? manifest::GuessMIMEType(top->Bytes) : top->MIMEType;
  if (manifest::MIMETypeIsMultiImage(mime)) {
    auto list = internal::manifest::ListFromBlob(top->Bytes, mime);
    if (!list) return;
    int n = 0;
    for (const auto& d : (*list)->Instances()) {
      if (++n > 4) break;
      auto m = src.GetManifest(ctx, d);
      if (m) manifests.push_back(std::move(*m));
    }
  } else {
    manifests.push_back(std::move(*top));
  }
  auto& cache = pkg::blobinfocache::none::NoCache();
  for (const auto& raw : manifests) {
    const std::string t = raw.MIMEType.empty() ? manifest::GuessMIMEType(raw.Bytes) : raw.MIMEType;
    auto m = manifest::FromBlob(raw.Bytes, t);
    if (!m) continue;
    std::vector<types::BlobInfo> blobs;
    blobs.push_back((*m)->ConfigInfo());
    for (const auto& l : (*m)->LayerInfos()) blobs.push_back(l);
    int n = 0;
    for (const auto& b : blobs) {
      if (++n > 16) break;
      auto s = src.GetBlob(ctx, b, cache);
      if (s) Drain(*s, 1 << 20);
    }
  }
  (void)src.GetSignatures(ctx, std::nullopt);
  (void)src.LayerInfosForCopy(ctx, std::nullopt);
}

}  // namespace imgferry::fuzz
