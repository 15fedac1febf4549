// Reads arbitrary bytes as a Docker archive (a tar file built from a
// description, see fuzz_image.h, or raw tar bytes) and reads every image it
// lists the way a copy does: "manifest.json", configurations, layers
// (following links inside the archive), through both the listing and the
// transport's own reference. Also checks the entry rules on every entry
// name and link target of the description.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "docker/archive/transport.h"
#include "docker/internal/tarfile/entry_check.h"
#include "fuzz/fuzz_image.h"
#include "transports/alltransports/alltransports.h"

namespace dockerarchive = imgferry::docker::archive;
namespace tarfile = imgferry::docker::internal::tarfile;
using imgferry::Context;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "docker_archive_fuzz";

const std::string& scratchDir() {
  static const std::string dir = [] {
    char d[] = "/tmp/docker-archive-fuzz-XXXXXX";
    Check(::mkdtemp(d) != nullptr, kTarget, "cannot make a scratch directory");
    return std::string(d);
  }();
  return dir;
}

bool escapes(std::string_view p) { return p == ".." || p.starts_with("../") || p.starts_with("/"); }

// The entry rules, on the names and targets as the description gives them.
void entryRules(std::string_view input) {
  for (std::string_view piece : imgferry::fuzz::SplitPieces(input, "%%", 64)) {
    std::string_view header = piece.substr(0, piece.find('\n'));
    if (header.size() < 2) continue;
    std::string_view name = header.substr(2), target;
    if (size_t arrow = name.find(" -> "); arrow != std::string_view::npos) {
      target = name.substr(arrow + 4);
      name = name.substr(0, arrow);
    }
    const std::string clean = tarfile::CleanArchivePath(name);
    Check(tarfile::CleanArchivePath(clean) == clean, kTarget, "cleaning a path twice changes it");
    for (auto type : {tarfile::EntryType::Symlink, tarfile::EntryType::Hardlink, tarfile::EntryType::Regular}) {
      if (!tarfile::ValidateTarEntry(name, type, target)) continue;
      Check(!escapes(clean), kTarget, "an accepted entry name leads outside the archive");
      if (type == tarfile::EntryType::Symlink)
        Check(!escapes(tarfile::SymlinkTargetPath(name, target)), kTarget,
              "an accepted symbolic link leads outside the archive");
      if (type == tarfile::EntryType::Hardlink)
        Check(!escapes(tarfile::CleanArchivePath(target)), kTarget, "an accepted hard link leads outside the archive");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = imgferry::fuzz::AsText(data, size);
  entryRules(input);
  const std::string tar = imgferry::fuzz::BuildTar(input);
  const std::string path = scratchDir() + "/archive.tar";
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, kTarget, "cannot write the scratch file");
  Check(std::fwrite(tar.data(), 1, tar.size(), f) == tar.size() && std::fclose(f) == 0, kTarget,
        "cannot write the scratch file");

  const Context ctx = Context::Background();
  imgferry::types::SystemContext sys;
  sys.BigFilesTemporaryDir = scratchDir();
  auto reader = dockerarchive::Reader::NewReader(&sys, path);
  if (reader) {
    auto list = (*reader)->List();
    if (list) {
      int n = 0;
      for (const auto& refs : *list) {
        for (const auto& ref : refs) {
          if (++n > 4) break;
          (void)(*reader)->ManifestTagsForReference(*ref);
          auto src = ref->NewImageSource(ctx, &sys);
          if (!src) continue;
          imgferry::fuzz::WalkSource(ctx, **src);
          (void)(*src)->Close();
        }
      }
    }
    (void)(*reader)->Close();
  }
  // The transport's own reference opens the archive anew and needs exactly
  // one image.
  auto ref = imgferry::transports::alltransports::ParseImageName("docker-archive:" + path);
  Check(ref.has_value(), kTarget, "the archive's name does not parse");
  auto src = (*ref)->NewImageSource(ctx, &sys);
  if (src) {
    imgferry::fuzz::WalkSource(ctx, **src);
    (void)(*src)->Close();
  }
  return 0;
}
