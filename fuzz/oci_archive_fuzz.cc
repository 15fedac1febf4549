// Reads arbitrary bytes as an OCI archive (a tar file built from a
// description, see fuzz_image.h, or raw tar bytes): unpacks it, which may
// only ever create directories and regular files inside the destination,
// and reads the layout it holds ("oci-layout", "index.json", manifests,
// blobs) the way a copy does, by several image names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_image.h"
#include "oci/archive/tarfile.h"
#include "transports/alltransports/alltransports.h"

namespace fs = std::filesystem;
using imgferry::Context;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "oci_archive_fuzz";

const std::string& scratchDir() {
  static const std::string dir = [] {
    char d[] = "/tmp/oci-archive-fuzz-XXXXXX";
    Check(::mkdtemp(d) != nullptr, kTarget, "cannot make a scratch directory");
    return std::string(d);
  }();
  return dir;
}

void walk(const Context& ctx, const imgferry::types::SystemContext& sys, const std::string& name) {
  auto ref = imgferry::transports::alltransports::ParseImageName(name);
  if (!ref) return;
  auto src = (*ref)->NewImageSource(ctx, &sys);
  if (!src) return;
  imgferry::fuzz::WalkSource(ctx, **src);
  (void)(*src)->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string tar = imgferry::fuzz::BuildTar(imgferry::fuzz::AsText(data, size));
  const std::string path = scratchDir() + "/archive.tar";
  const std::string out = scratchDir() + "/out";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr, kTarget, "cannot write the scratch file");
    Check(std::fwrite(tar.data(), 1, tar.size(), f) == tar.size() && std::fclose(f) == 0, kTarget,
          "cannot write the scratch file");
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  Check(fs::create_directory(out, ec), kTarget, "cannot make the unpacking directory");

  const Context ctx = Context::Background();
  imgferry::types::SystemContext sys;
  sys.BigFilesTemporaryDir = scratchDir();
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, kTarget, "cannot open the scratch file");
    auto unpacked = imgferry::oci::archive::Untar(ctx, fd, out);
    ::close(fd);
    // Whatever the archive says, the scratch directory holds only the
    // archive, the destination and temporary copies the transports remove.
    for (const auto& e : fs::directory_iterator(scratchDir(), ec)) {
      const std::string n = e.path().filename().string();
      Check(n == "archive.tar" || n == "out", kTarget, "unpacking created something outside its destination");
    }
    for (const auto& e : fs::recursive_directory_iterator(out, ec))
      Check(fs::is_directory(e.symlink_status()) || fs::is_regular_file(e.symlink_status()), kTarget, "unpacking created something other than a file or directory");
    if (unpacked) {
      walk(ctx, sys, "oci:" + out);
      walk(ctx, sys, "oci:" + out + ":latest");
    }
  }
  walk(ctx, sys, "oci-archive:" + path);
  walk(ctx, sys, "oci-archive:" + path + ":latest");
  return 0;
}
