// Stopping and refusing as users meet it: the built binary interrupted by a
// timeout or a signal in the middle of a long copy, and given directories
// whose files are pipes, devices or larger than their manifests say.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/digest/digest.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using internal::digest::Digest;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Bounds for "stopped at once". They are correctness bounds, not speed
// measurements: far below what the full work takes (many seconds for the
// copy, forever for a pipe), and generous enough not to fail on a loaded
// two-core machine.
constexpr auto kPromptly = std::chrono::seconds(3);

constexpr const char* kVersion = "Directory Transport Version: 1.1\n";

struct blobFile {
  Digest digest;
  int64_t size = 0;
};

blobFile putBlob(const fs::path& dir, const std::string& data) {
  blobFile b{Digest::FromBytes(data), static_cast<int64_t>(data.size())};
  testutil::WriteFile(dir / std::string(b.digest.Encoded()), data);
  return b;
}

// A directory image of one layer of the given size and digest (the layer
// file itself is the caller's business), with an OCI manifest.
void writeImage(const fs::path& dir, const blobFile& layer, const std::string& layerType) {
  fs::create_directories(dir);
  testutil::WriteFile(dir / "version", kVersion);
  json config = {{"architecture", "amd64"}, {"os", "linux"},
                 {"rootfs", {{"type", "layers"}, {"diff_ids", {layer.digest.String()}}}}};
  blobFile c = putBlob(dir, config.dump());
  json m = {{"schemaVersion", 2},
            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
            {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"size", c.size},
                        {"digest", c.digest.String()}}},
            {"layers", {{{"mediaType", layerType}, {"size", layer.size}, {"digest", layer.digest.String()}}}}};
  testutil::WriteFile(dir / "manifest.json", m.dump());
}

// The temporary files and directories of a copy anywhere below dir.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find("put-blob") != std::string::npos || name.find("staging") != std::string::npos ||
        name.rfind(".tmp", 0) == 0)
      found.push_back(it->path().lexically_relative(dir).string());
  }
  return found;
}

// A copy that takes many seconds: a 512 MiB layer of random bytes,
// compressed with zstd at the highest level on the way. Built once for the
// suite.
class E2ELongCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir();
    const fs::path src = tmp_->path() / "big";
    fs::create_directories(src);
    const fs::path layerPath = src / "layer.tmp";
    int in = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    int out = ::open(layerPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    internal::digest::Digester digester;
    std::vector<std::byte> buf(1 << 20);
    blobFile layer;
    for (int i = 0; i < 512; ++i) {
      size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = ::read(in, buf.data() + got, buf.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
      digester.Update(std::span<const std::byte>(buf));
      ASSERT_EQ(::write(out, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
      layer.size += static_cast<int64_t>(buf.size());
    }
    ::close(in);
    ASSERT_EQ(::close(out), 0);
    layer.digest = digester.Finish();
    fs::rename(layerPath, src / std::string(layer.digest.Encoded()));
    // The copy never looks inside a layer, so it need not be a real tar.
    writeImage(src, layer, "application/vnd.oci.image.layer.v1.tar");
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }

  static std::vector<std::string> copyArgs(const fs::path& dst) {
    return {"copy",           "--dest-compress",
            "--dest-compress-format", "zstd",
            "--dest-compress-level",  "20",
            "dir:" + (tmp_->path() / "big").string(), "dir:" + dst.string()};
  }
  static fs::path dest(const std::string& name) { return tmp_->path() / name; }

  static testutil::TempDir* tmp_;
};
testutil::TempDir* E2ELongCopy::tmp_ = nullptr;

TEST_F(E2ELongCopy, TimeoutStopsItAtOnce) {
  const fs::path dst = dest("timeout");
  std::vector<std::string> args = {"--insecure-policy", "--command-timeout", "100ms"};
  for (auto& a : copyArgs(dst)) args.push_back(a);
  const auto start = Clock::now();
  testutil::RunResult r = testutil::RunImgferry(args);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("context deadline exceeded"));
  EXPECT_LT(took, kPromptly);
  EXPECT_THAT(leftovers(dst), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(dst / "manifest.json"));
}

TEST_F(E2ELongCopy, SignalStopsItAndEndsTheProcessBySignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dst = dest("signal-" + std::to_string(sig));
    std::vector<std::string> args = {"--insecure-policy"};
    for (auto& a : copyArgs(dst)) args.push_back(a);
    pid_t pid = testutil::SpawnImgferry(args);
    ASSERT_GT(pid, 0);
    // Signal once the layer is being written, so that there is a temporary
    // file to remove.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool writing = false;
    while (!writing && Clock::now() < deadline) {
      for (const auto& f : leftovers(dst)) writing = writing || f.find("put-blob") != std::string::npos;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(writing) << "the copy never started writing the layer";
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_LT(Clock::now() - signalled, kPromptly);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_THAT(leftovers(dst), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(dst / "manifest.json"));
  }
}

// Runs imgferry with a guard: a command that hangs is killed after 60 s
// (status 124) instead of hanging the test.
testutil::RunResult runGuarded(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", "60", testutil::ImgferryBinary(), "--insecure-policy"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv);
}

TEST(E2EHostileDirectory, PipesAndDevicesAreRefusedAtOnce) {
  testutil::TempDir tmp;
  const std::string layerData = "not really a tar, but never looked into";
  struct Case {
    std::string name;
    std::string file;  // "manifest.json", "config" or "layer"
    bool fifo;         // else a link to /dev/zero
    bool inspectReads;
  } cases[] = {
      {"manifest is a pipe", "manifest.json", true, true},
      {"manifest is a device", "manifest.json", false, true},
      {"config is a pipe", "config", true, true},
      {"config is a device", "config", false, true},
      {"layer is a pipe", "layer", true, false},
      {"layer is a device", "layer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = tmp.path() / ("src-" + std::to_string(&c - cases));
    blobFile layer = putBlob(src.parent_path(), layerData);  // digest and size only
    fs::create_directories(src);
    putBlob(src, layerData);
    writeImage(src, layer, "application/vnd.oci.image.layer.v1.tar");
    fs::path victim;
    if (c.file == "manifest.json") {
      victim = src / "manifest.json";
    } else if (c.file == "layer") {
      victim = src / std::string(layer.digest.Encoded());
    } else {
      for (const auto& e : fs::directory_iterator(src)) {
        const std::string n = e.path().filename().string();
        if (n.size() == 64 && n != layer.digest.Encoded()) victim = e.path();
      }
    }
    ASSERT_FALSE(victim.empty());
    fs::remove(victim);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(victim.c_str(), 0644), 0);
    } else {
      fs::create_symlink("/dev/zero", victim);
    }
    const std::string want = victim.string() + " is not a regular file (" +
                             (c.fifo ? "a named pipe" : "a character device") + ")";

    std::vector<std::vector<std::string>> commands = {
        {"copy", "dir:" + src.string(), "dir:" + (tmp.path() / "dst").string()}};
    if (c.inspectReads) {
      commands.push_back({"inspect", "dir:" + src.string()});
      if (c.file == "config") commands.push_back({"inspect", "--config", "dir:" + src.string()});
    }
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      const auto start = Clock::now();
      testutil::RunResult r = runGuarded(args);
      EXPECT_LT(Clock::now() - start, kPromptly);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr(want));
    }
    EXPECT_THAT(leftovers(tmp.path() / "dst"), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(tmp.path() / "dst" / "manifest.json"));
  }
}

TEST(E2EHostileDirectory, OversizedBlobIsRefusedWithoutReadingIt) {
  testutil::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  const std::string layerData = "declared layer bytes";
  fs::create_directories(src);
  blobFile layer = putBlob(src, layerData);
  writeImage(src, layer, "application/vnd.oci.image.layer.v1.tar");
  // The file goes on for 64 GiB (sparse, so cheap to make, and very slow to
  // read to its end).
  const fs::path layerPath = src / std::string(layer.digest.Encoded());
  fs::resize_file(layerPath, uint64_t(64) << 30);

  const auto start = Clock::now();
  testutil::RunResult r = runGuarded({"copy", "dir:" + src.string(), "dir:" + (tmp.path() / "dst").string()});
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("reading blob " + layer.digest.String() + ": the source holds " +
                               std::to_string(uint64_t(64) << 30) + " bytes, the image declares " +
                               std::to_string(layerData.size())));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Digest did not match")));
  EXPECT_THAT(leftovers(tmp.path() / "dst"), ::testing::IsEmpty());
}

TEST(E2EHostileDirectory, AFailedWriteNamesTheFile) {
  testutil::TempDir tmp;
  const fs::path src = tmp.path() / "src", dst = tmp.path() / "dst";
  fs::create_directories(src);
  blobFile layer = putBlob(src, std::string(1 << 20, 'x'));
  writeImage(src, layer, "application/vnd.oci.image.layer.v1.tar");
  // A file size limit stands in for a full disk: the write fails part-way.
  testutil::RunResult r = testutil::Run(
      {"bash", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$0\" \"$@\"", testutil::ImgferryBinary(),
       "--insecure-policy", "copy", "dir:" + src.string(), "dir:" + dst.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::ContainsRegex("writing blob: write [^ ]*/dst/[^ ]*dir-put-blob[^ :]*: File too large"));
  EXPECT_THAT(leftovers(dst), ::testing::IsEmpty());
}

}  // namespace
}  // namespace imgferry
