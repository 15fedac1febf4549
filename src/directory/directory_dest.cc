// Writing an image into a directory.
//
// A directory holds one image, and a copy must never leave it without one:
// a copy that fails, is refused by the trust policy or is killed must leave
// the image that was there. So nothing of the old image is touched until the
// new one is complete. Everything a copy writes goes into a staging
// directory inside the destination ("dir-staging-" + random suffix; inside,
// because a directory beside it would need a writable parent), and Commit
// moves the new files into place, switches the top-level manifest and only
// then removes what the new image does not use. Blobs found in the old image
// are reused only when the new image keeps them, which Commit makes sure of.
//
// One copy at a time writes into a directory: a destination holds an
// exclusive flock on the directory itself (no lock file, so the directory
// holds exactly the image's files afterwards) from opening to Close, and a
// second copy waits for it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <set>

#include "directory/directory_internal.h"
#include "internal/gofmt/gofmt.h"
#include "internal/imagedestination/impl/impl.h"
#include "internal/imagedestination/stubs/stubs.h"
#include "internal/log/log.h"
#include "internal/manifest/list.h"
#include "internal/manifest/manifest.h"
#include "internal/streamdigest/stream_digest.h"
#include "internal/sync/semaphore.h"
#include "internal/sync/task_group.h"
#include "internal/tmpdir/tmpdir.h"
#include "manifest/manifest.h"

namespace imgferry::directory {

namespace {

using internal::digest::Digest;
namespace private_ = internal::private_;
namespace fs = std::filesystem;
using internal::errors::PosixError;

// Names of our own temporary files and directories. Anything else in a
// directory without our version file belongs to someone else.
constexpr std::string_view kStagingPrefix = "dir-staging-";
constexpr std::string_view kPutBlobPrefix = "dir-put-blob";
constexpr std::string_view kAtomicPrefix = ".tmp-dir-";

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "signature-N" or "<hex>.signature-N".
bool isSignatureName(std::string_view name) {
  size_t at = name.find("signature-");
  return at == 0 || (at != std::string_view::npos && name[at - 1] == '.');
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Result<> syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PosixError("opening " + dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return PosixError("syncing " + dir, err);
  return Ok();
}

// Flushes a written temporary file to stable storage, gives it mode 0644
// and renames it to path: readers never see a half-written file, and a power
// cut never leaves a name over bytes that did not reach the disk (reuse
// trusts a blob file's name).
Result<> finishFile(internal::tmpdir::TempFile tmp, const std::string& path) {
  if (::fsync(tmp.fd()) != 0) return PosixError("syncing " + tmp.path(), errno);
  if (::fchmod(tmp.fd(), 0644) != 0) return PosixError("chmod " + tmp.path(), errno);
  RETURN_IF_ERROR(tmp.Close());
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return PosixError("rename " + path, errno);
  tmp.Release();
  return Ok();
}

// Writes to a file and asks the kernel to start writing every few MiB back
// to the disk at once, instead of when the final sync asks for all of it:
// the disk works while the copy goes on, and that sync waits only for the
// tail.
class writebackWriter final : public internal::io::Writer {
 public:
  explicit writebackWriter(int fd) : fd_(fd), w_(fd, /*owned=*/false) {}
  Result<> Write(std::span<const std::byte> data) override {
    RETURN_IF_ERROR(w_.Write(data));
    written_ += data.size();
    if (written_ - started_ >= kWritebackChunk) {
      // Only a hint: a file system without it still syncs at the end.
      (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                              SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
    return Ok();
  }

 private:
  static constexpr uint64_t kWritebackChunk = 8 << 20;
  int fd_;
  internal::io::FdWriter w_;
  uint64_t written_ = 0;
  uint64_t started_ = 0;
};

types::LayerCompression desiredCompression(const types::SystemContext* sys) {
  if (sys && sys->DirForceCompress) return types::CompressLayer;
  if (sys && sys->DirForceDecompress) return types::DecompressLayer;
  return types::KeepCompression;
}

// The names in dir (without "." and "..").
Result<std::vector<std::string>> listDirectory(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return PosixError("reading directory " + dir, ec.value());
  return names;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether name in dir was left behind by a copy of ours that did not finish:
// a temporary file, or a staging directory that holds nothing but files.
bool isOurLeftover(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  if (hasPrefix(name, kPutBlobPrefix) || hasPrefix(name, kAtomicPrefix)) return isRegularFile(path);
  if (!hasPrefix(name, kStagingPrefix)) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto inside = listDirectory(path);
  if (!inside) return false;
  for (const auto& n : *inside)
    if (!isRegularFile(path + "/" + n)) return false;
  return true;
}

Result<> removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return PosixError("removing " + path, ec.value());
  return Ok();
}

// Whether dir holds a file "version" with exactly our version text.
Result<bool> isDirImageDirectory(const std::string& dir) {
  std::error_code ec;
  std::string versionPath = dir + "/version";
  bool exists = fs::exists(versionPath, ec);
  if (ec) return Errorf("checking if path exists %q: %w", versionPath, PosixError("stat", ec.value()));
  if (!exists) return false;
  ASSIGN_OR_RETURN(auto f, internal::io::OpenFile(versionPath));
  auto content = internal::io::ReadAll(*f, kVersionText.size() + 1);
  if (!content) return false;  // larger than our text: not ours
  return *content == kVersionText;
}

// An open descriptor of the destination directory that holds an exclusive
// flock on it; closing the descriptor releases the lock.
class lockedDirectory {
 public:
  lockedDirectory() = default;
  explicit lockedDirectory(int fd) : fd_(fd) {}
  lockedDirectory(lockedDirectory&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  lockedDirectory& operator=(lockedDirectory&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~lockedDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// How long a copy waits between attempts to take a lock another copy holds.
constexpr auto kLockPollInterval = std::chrono::milliseconds(50);

// Creates dir when it does not exist (created tells whether this call did),
// opens it and takes its lock, waiting while another copy holds it. The
// holder may remove the directory (a failed copy removes one it created)
// or something may replace it meanwhile, so the lock only counts when the
// path still names the locked directory; otherwise this starts again.
Result<lockedDirectory> createAndLock(const Context& ctx, const std::string& dir, bool& created) {
  bool announced = false;
  for (;;) {
    created = false;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return Errorf("checking for path %q: %w", dir, PosixError("stat", errno));
      std::error_code ec;
      fs::create_directories(fs::path(dir).parent_path(), ec);
      if (!ec && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
      if (ec) return Errorf("unable to create directory %q: %w", dir, PosixError("mkdir", ec.value()));
      created = true;
      fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return Errorf("checking for path %q: %w", dir, PosixError("open", errno));
    }
    lockedDirectory locked(fd);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Errorf("locking %q: %w", dir, PosixError("flock", errno));
      if (!announced) {
        internal::log::Infof("Another copy is writing into %q; waiting for it to finish", dir);
        announced = true;
      }
      RETURN_IF_ERROR(ctx.Sleep(kLockPollInterval), "waiting for the lock on " + dir);
    }
    struct stat locked_st, now;
    if (::fstat(fd, &locked_st) != 0) return PosixError("stat " + dir, errno);
    if (::stat(dir.c_str(), &now) == 0 && now.st_dev == locked_st.st_dev && now.st_ino == locked_st.st_ino)
      return locked;
    // Not the directory the path names any more: start again.
  }
}

// Checks what the locked directory holds: nothing, an image of ours, or
// something else (refused, and left as it is). Leftovers of our own copies
// that did not finish are removed, whatever else is there.
Result<> checkAndClean(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, listDirectory(dir),
                   internal::gofmt::Sprintf("checking for path %q", dir));
  std::vector<std::string> leftovers;
  bool other = false;
  for (const auto& n : names) {
    if (isOurLeftover(dir, n)) {
      leftovers.push_back(n);
    } else {
      other = true;
    }
  }
  if (other) {
    ASSIGN_OR_RETURN(bool ours, isDirImageDirectory(dir));
    if (!ours)
      return Error("not a stowbox image directory, don't want to overwrite important data", ErrorKind::Conflict);
    internal::log::Debugf("overwriting existing container image directory %q", dir);
  }
  for (const auto& n : leftovers) {
    internal::log::Debugf("removing %q, left behind by an unfinished copy", dir + "/" + n);
    RETURN_IF_ERROR(removeAll(dir + "/" + n), internal::gofmt::Sprintf("erasing contents in %q", dir));
  }
  return Ok();
}

class dirImageDestination final : public internal::imagedestination::impl::PropertyMethods,
                                  public internal::imagedestination::impl::Compat,
                                  public internal::imagedestination::stubs::NoPutBlobPartial,
                                  public internal::imagedestination::stubs::AlwaysSupportsSignatures {
 public:
  dirImageDestination(std::shared_ptr<const dirReference> ref, const types::SystemContext* sys,
                      lockedDirectory lock, bool created, std::string staging)
      : PropertyMethods({.SupportedManifestMIMETypes = {},
                         .DesiredLayerCompression = desiredCompression(sys),
                         .AcceptsForeignLayerURLs = false,
                         .MustMatchRuntimeOS = false,
                         .IgnoresEmbeddedDockerReference = false,
                         .HasThreadSafePutBlob = true}),
        NoPutBlobPartial(*ref),
        ref_(std::move(ref)),
        dir_(ref_->resolvedPath()),
        lock_(std::move(lock)),
        created_(created),
        staging_(std::move(staging)) {}

  ~dirImageDestination() override { (void)discard(); }

  // Starts writing the version file into the staging directory, from where
  // Commit moves it into place with the blobs.
  Result<> stageVersion() { return stageFile(Context::Background(), staging_ + "/version", kVersionText); }

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }

  Result<> Close() override { return discard(); }

  Result<private_::UploadedBlob> PutBlobWithOptions(const Context& ctx, internal::io::Reader& stream,
                                                    const types::BlobInfo& inputInfo,
                                                    const private_::PutBlobOptions&) override {
    ASSIGN_OR_RETURN(internal::tmpdir::TempFile tmp, internal::tmpdir::CreateTempIn(staging_, kPutBlobPrefix));
    auto d = internal::streamdigest::DigestIfCanonicalUnknown(stream, inputInfo);
    writebackWriter w(tmp.fd());
    ASSIGN_OR_RETURN(uint64_t size, internal::io::Copy(ctx, w, *d.Reader));
    Digest blobDigest = d.Known.empty() ? d.Digester->Finish() : d.Known;
    if (inputInfo.Size != -1 && static_cast<uint64_t>(inputInfo.Size) != size)
      return Errorf("Size mismatch when copying %s, expected %d, got %d", blobDigest.String(), inputInfo.Size, size);
    ASSIGN_OR_RETURN(std::string finalPath, staged(ref_->layerPath(blobDigest)));
    RETURN_IF_ERROR(finishLater(ctx, std::move(tmp), finalPath));
    return private_::UploadedBlob{blobDigest, static_cast<int64_t>(size)};
  }

  Result<std::optional<private_::ReusedBlob>> TryReusingBlobWithOptions(
      const Context&, const types::BlobInfo& info, const private_::TryReusingBlobOptions& options) override {
    if (!internal::imagedestination::impl::BlobMatchesRequiredCompression(options, nullptr))
      return std::optional<private_::ReusedBlob>();
    if (info.Digest.empty()) return Error("Can not check for a blob with unknown digest");
    ASSIGN_OR_RETURN(std::string path, ref_->layerPath(info.Digest));
    const std::string name = baseName(path);
    {
      // Written by this copy and on its way to the disk: in place by Commit.
      std::lock_guard lock(mu_);
      if (auto it = finishing_.find(name); it != finishing_.end()) {
        private_::ReusedBlob r;
        r.Digest = info.Digest;
        r.Size = it->second;
        return std::optional<private_::ReusedBlob>(r);
      }
    }
    // Written by this copy, or kept from the image that is there.
    for (const std::string& candidate : {staging_ + "/" + name, dir_ + "/" + name}) {
      struct stat st;
      if (::stat(candidate.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return PosixError("stat " + candidate, errno);
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (candidate != staging_ + "/" + name) {
        std::lock_guard lock(mu_);
        reused_.insert(name);
      }
      private_::ReusedBlob r;
      r.Digest = info.Digest;
      r.Size = static_cast<int64_t>(st.st_size);
      return std::optional<private_::ReusedBlob>(r);
    }
    return std::optional<private_::ReusedBlob>();
  }

  Result<> PutManifest(const Context&, std::string_view manifest,
                       const std::optional<Digest>& instanceDigest) override {
    ASSIGN_OR_RETURN(std::string path, staged(ref_->manifestPath(instanceDigest)));
    return stageFile(Context::Background(), path, manifest);
  }

  Result<> PutSignaturesWithFormat(const Context&, const private_::SignatureList& signatures,
                                   const std::optional<Digest>& instanceDigest) override {
    for (size_t i = 0; i < signatures.size(); ++i) {
      ASSIGN_OR_RETURN(std::string blob, internal::signature::Blob(*signatures[i]));
      ASSIGN_OR_RETURN(std::string path, staged(ref_->signaturePath(static_cast<int>(i), instanceDigest)));
      RETURN_IF_ERROR(stageFile(Context::Background(), path, blob));
    }
    return Ok();
  }

  Result<> Commit(const Context&, types::UnparsedImage&) override {
    RETURN_IF_ERROR(waitForFiles());
    RETURN_IF_ERROR(commit(), "replacing the image in " + dir_);
    committed_ = true;
    return Ok();
  }

 private:
  // Hands tmp (written completely) to a task of its own that syncs it and
  // renames it to path, so that the copy goes on while the disk works;
  // Commit waits for all of them. At most kMaxFinishing files wait for the
  // disk at once: beyond that the writer waits.
  Result<> finishLater(const Context& ctx, internal::tmpdir::TempFile tmp, const std::string& path) {
    RETURN_IF_ERROR(finishingSlots_.Acquire(ctx, 1));
    internal::sync::SemaphoreGuard slot(&finishingSlots_, 1);
    struct stat st;
    const int64_t size = ::fstat(tmp.fd(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    const std::string name = baseName(path);
    std::lock_guard tasksLock(finishingTasksMu_);
    {
      std::lock_guard lock(mu_);
      finishing_[name] = size;
    }
    finishingTasks_.Go([this, tmp = std::move(tmp), path, name, slot = std::move(slot)](const Context&) mutable {
      Result<> r = finishFile(std::move(tmp), path);
      std::lock_guard lock(mu_);
      finishing_.erase(name);
      return r;
    });
    return Ok();
  }

  // Writes data to the file path in the staging directory, finished later.
  Result<> stageFile(const Context& ctx, const std::string& path, std::string_view data) {
    ASSIGN_OR_RETURN(internal::tmpdir::TempFile tmp, internal::tmpdir::CreateTempIn(staging_, kAtomicPrefix));
    internal::io::FdWriter w(tmp.fd(), /*owned=*/false);
    RETURN_IF_ERROR(w.Write(internal::io::AsBytes(data)));
    return finishLater(ctx, std::move(tmp), path);
  }

  // Waits until every staged file is synced and under its name; the first
  // failure among them, if any.
  Result<> waitForFiles() {
    std::lock_guard tasksLock(finishingTasksMu_);
    return finishingTasks_.Wait();
  }

  // The staging path for a final path in the directory.
  Result<std::string> staged(Result<std::string> finalPath) const {
    if (!finalPath) return finalPath;
    return staging_ + "/" + baseName(*finalPath);
  }

  // The bytes of the manifest file name of the new image: the one written by
  // this copy, else the one already there; nullopt when neither exists.
  Result<std::optional<std::string>> readNewManifest(const std::string& name) const {
    for (const std::string& path : {staging_ + "/" + name, dir_ + "/" + name}) {
      auto f = internal::io::OpenFile(path);
      if (!f) {
        if (f.error().Is(ErrorKind::NotFound)) continue;
        return f.error();
      }
      auto bytes = internal::manifest::ReadAtMost(**f, internal::manifest::MaxManifestBodySize);
      if (!bytes) return Errorf("reading %s: %w", path, bytes.error());
      return std::optional<std::string>(std::move(*bytes));
    }
    return std::optional<std::string>();
  }

  // Adds to names the file names of the blobs that one image's manifest
  // uses.
  Result<> addBlobNames(std::string_view manifestBytes, std::set<std::string>& names) const {
    ASSIGN_OR_RETURN(auto m, manifest::FromBlob(manifestBytes, internal::manifest::GuessMIMEType(manifestBytes)));
    std::vector<Digest> digests;
    if (!m->ConfigInfo().Digest.empty()) digests.push_back(m->ConfigInfo().Digest);
    for (const auto& l : m->LayerInfos()) digests.push_back(l.Digest);
    for (const auto& d : digests) {
      ASSIGN_OR_RETURN(std::string path, ref_->layerPath(d));
      names.insert(baseName(path));
    }
    return Ok();
  }

  // Adds to names every manifest and blob file that the new image (its
  // top-level manifest, the instances of a list, and what their manifests
  // reference) uses. Instances not copied again (already present) are kept
  // with their blobs this way.
  Result<> addImageNames(std::set<std::string>& names) const {
    ASSIGN_OR_RETURN(std::optional<std::string> top, readNewManifest("manifest.json"));
    if (!top) return Ok();
    names.insert("manifest.json");
    const std::string mime = internal::manifest::GuessMIMEType(*top);
    if (!internal::manifest::MIMETypeIsMultiImage(mime)) return addBlobNames(*top, names);
    ASSIGN_OR_RETURN(auto list, internal::manifest::ListFromBlob(*top, mime));
    for (const auto& instance : list->Instances()) {
      ASSIGN_OR_RETURN(std::string path, ref_->manifestPath(instance));
      const std::string name = baseName(path);
      ASSIGN_OR_RETURN(std::optional<std::string> bytes, readNewManifest(name));
      if (!bytes) continue;
      names.insert(name);
      RETURN_IF_ERROR(addBlobNames(*bytes, names));
    }
    return Ok();
  }

  // Moves staged name into the directory, replacing what is there.
  Result<> moveIntoPlace(const std::string& name) const {
    const std::string from = staging_ + "/" + name, to = dir_ + "/" + name;
    if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return PosixError("rename " + to, errno);
    // Something that is not a file of ours stands under that name.
    RETURN_IF_ERROR(removeAll(to));
    if (::rename(from.c_str(), to.c_str()) != 0) return PosixError("rename " + to, errno);
    return Ok();
  }

  // Replaces the image in the directory with the staged one. The order keeps
  // a usable image at every point, should the machine stop midway: the
  // version file first, then the new blobs and instance manifests (named by
  // their digests, so they never change the old image), then the old
  // signatures go (an old image briefly unsigned is safe; one with
  // signatures that do not match it is not), then the top-level manifest
  // switches to the new image and the new signatures follow. Only then is
  // the rest of the old image removed. Each step reaches the disk before the
  // next.
  Result<> commit() {
    ASSIGN_OR_RETURN(std::vector<std::string> staged, listDirectory(staging_));
    std::set<std::string> keep(staged.begin(), staged.end());
    keep.insert("version");
    {
      std::lock_guard lock(mu_);
      keep.insert(reused_.begin(), reused_.end());
    }
    bool keepAllOld = false;
    if (auto added = addImageNames(keep); !added) {
      // Without knowing what the image uses, removing any old file could
      // break it; a few stale files are the lesser harm.
      internal::log::Debugf("keeping every file in %q: %v", dir_, added.error());
      keepAllOld = true;
    }

    // The version file (staged with the blobs) goes first.
    if (keep.count("version") != 0 && std::find(staged.begin(), staged.end(), "version") != staged.end()) {
      auto moved = moveIntoPlace("version");
      if (!moved) return Errorf("creating version file %q: %w", dir_ + "/version", moved.error());
    }
    std::vector<std::string> signatures;
    bool newTopLevel = false;
    for (const auto& name : staged) {
      if (name == "version") {
        continue;
      } else if (isSignatureName(name)) {
        signatures.push_back(name);
      } else if (name == "manifest.json") {
        newTopLevel = true;
      } else {
        RETURN_IF_ERROR(moveIntoPlace(name));
      }
    }
    ASSIGN_OR_RETURN(std::vector<std::string> old, listDirectory(dir_));
    const std::string stagingName = baseName(staging_);
    for (const auto& name : old)
      if (isSignatureName(name)) RETURN_IF_ERROR(removeAll(dir_ + "/" + name));
    RETURN_IF_ERROR(syncDirectory(dir_));
    if (newTopLevel) RETURN_IF_ERROR(moveIntoPlace("manifest.json"));
    for (const auto& name : signatures) RETURN_IF_ERROR(moveIntoPlace(name));
    RETURN_IF_ERROR(syncDirectory(dir_));

    for (const auto& name : old) {
      if (name == stagingName || keep.count(name) != 0 || isSignatureName(name)) continue;
      if (keepAllOld && !isOurLeftover(dir_, name)) continue;
      RETURN_IF_ERROR(removeAll(dir_ + "/" + name));
    }
    RETURN_IF_ERROR(removeAll(staging_));
    return syncDirectory(dir_);
  }

  // Drops what was not committed and releases the lock, once. A directory
  // this copy created goes too, so a failed copy leaves nothing behind.
  Result<> discard() {
    if (discarded_) return Ok();
    discarded_ = true;
    // Nothing may still be writing into the staging directory.
    (void)waitForFiles();
    Result<> result = Ok();
    if (!committed_) {
      result = removeAll(staging_);
      if (result && created_) {
        // Only when empty: rmdir never removes what someone else put there.
        if (::rmdir(dir_.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
          result = PosixError("removing " + dir_, errno);
      }
    }
    lock_ = lockedDirectory();
    return result;
  }

  std::shared_ptr<const dirReference> ref_;
  const std::string dir_;
  lockedDirectory lock_;
  const bool created_;
  const std::string staging_;
  bool committed_ = false;
  bool discarded_ = false;
  std::mutex mu_;
  // Protects reused_: names of blobs of the old image that this copy reuses.
  std::set<std::string> reused_;
  // Protected by mu_: names of staged files on their way to the disk, with
  // their sizes.
  std::map<std::string, int64_t> finishing_;
  static constexpr int64_t kMaxFinishing = 16;
  internal::sync::WeightedSemaphore finishingSlots_{kMaxFinishing};
  // Guards the group, whose Go and Wait are not for several threads at once.
  // Declared last: the tasks use everything above.
  std::mutex finishingTasksMu_;
  internal::sync::TaskGroup finishingTasks_{Context::Background()};
};
static_assert(!std::is_abstract_v<dirImageDestination>);

}  // namespace

Result<std::unique_ptr<internal::private_::ImageDestination>> dirReference::NewImageDestination(
    const Context& ctx, const types::SystemContext* sys) const {
  if (sys && sys->DirForceCompress && sys->DirForceDecompress)
    return Error("Cannot compress and decompress at the same time", ErrorKind::InvalidArgument);
  const std::string& dir = resolvedPath();
  bool created = false;
  ASSIGN_OR_RETURN(lockedDirectory lock, createAndLock(ctx, dir, created));
  auto removeCreated = [&] {
    if (created) ::rmdir(dir.c_str());
  };
  if (auto checked = checkAndClean(dir); !checked) {
    removeCreated();
    return checked.error();
  }
  std::string tmpl = dir + "/" + std::string(kStagingPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    int err = errno;
    removeCreated();
    return Errorf("creating a staging directory in %q: %w", dir, PosixError("mkdir", err));
  }
  auto self = std::static_pointer_cast<const dirReference>(shared_from_this());
  auto dest = std::make_unique<dirImageDestination>(self, sys, std::move(lock), created, std::move(tmpl));
  if (auto staged = dest->stageVersion(); !staged)
    return Errorf("creating version file %q: %w", dir + "/version", staged.error());
  return std::unique_ptr<internal::private_::ImageDestination>(std::move(dest));
}

}  // namespace imgferry::directory
