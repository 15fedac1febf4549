#include "oci/archive/tarfile.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "oci/internal/oci_testing.h"
#include "testutil/testutil.h"

namespace imgferry::oci::archive {
namespace {

namespace fs = std::filesystem;
using ::imgferry::oci::testing::Bg;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::ReadFile;
using testutil::WriteFile;

struct entry {
  std::string path;
  unsigned type = AE_IFREG;
  std::string content;
  std::string link;  // symlink target, or hard link target when hardlink is set
  bool hardlink = false;
  unsigned perm = 0644;
};

// A tar archive of entries, written with libarchive so that any entry,
// however hostile, can be made.
std::string makeTar(const std::vector<entry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.perm);
    if (e.hardlink) {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_hardlink(ae, e.link.c_str());
      archive_entry_set_size(ae, 0);
    } else {
      archive_entry_set_filetype(ae, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
      if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
      archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
    if (!e.hardlink && e.type == AE_IFREG && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class UntarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp.path() / "outside" / "secret", "secret");
    fs::create_directories(dest());
  }
  fs::path dest() const { return tmp.path() / "work" / "dest"; }
  Result<> untar(const std::string& bytes) {
    const fs::path f = tmp.path() / "in.tar";
    WriteFile(f, bytes);
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = Untar(Bg(), fd, dest().string());
    ::close(fd);
    return r;
  }
  // Nothing but the sentinel outside, nothing but directories and regular
  // files inside.
  void expectNothingEscaped() {
    EXPECT_EQ(testing::Tree(tmp.path() / "outside"), (std::map<std::string, std::string>{{"secret", "secret"}}));
    for (const auto& p : {tmp.path() / "work", tmp.path()}) {
      for (const auto& e : fs::directory_iterator(p)) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "outside" || n == "work" || n == "dest" || n == "in.tar") << e.path();
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(dest())) {
      auto st = fs::symlink_status(e.path());
      EXPECT_TRUE(fs::is_directory(st) || fs::is_regular_file(st)) << e.path();
    }
  }

  testutil::TempDir tmp;
};

TEST_F(UntarTest, RefusesHostileEntries) {
  const std::string secret = (tmp.path() / "outside" / "secret").string();
  struct Case {
    std::string name;
    std::vector<entry> entries;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"symlink blobs to /",
       {{.path = "blobs", .type = AE_IFLNK, .link = "/"}, {.path = "blobs/etc/evil", .content = "x"}},
       "refusing archive entry \"blobs\": symbolic link"},
      {"symlink to a sibling outside",
       {{.path = "out", .type = AE_IFLNK, .link = "../../outside"}, {.path = "out/secret", .content = "overwritten"}},
       "refusing archive entry \"out\": symbolic link"},
      {"parent entry", {{.path = "../x", .content = "x"}}, "refusing archive entry \"../x\": path leads outside the archive"},
      {"parent inside a path", {{.path = "blobs/../../x", .content = "x"}},
       "refusing archive entry \"blobs/../../x\": path leads outside the archive"},
      {"absolute path", {{.path = secret, .content = "overwritten"}},
       "refusing archive entry \"" + secret + "\": absolute path"},
      {"hard link out", {{.path = "h", .link = secret, .hardlink = true}}, "refusing archive entry \"h\": hard link"},
      {"hard link inside",
       {{.path = "a", .content = "a"}, {.path = "h", .link = "a", .hardlink = true}},
       "refusing archive entry \"h\": hard link"},
      {"device", {{.path = "null", .type = AE_IFCHR}}, "refusing archive entry \"null\": device"},
      {"fifo", {{.path = "p", .type = AE_IFIFO}}, "refusing archive entry \"p\": neither a regular file nor a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto r = untar(makeTar(c.entries));
    EXPECT_THAT(r, ErrorText(c.why));
    EXPECT_THAT(r, ErrorIs(ErrorKind::InvalidArgument));
    expectNothingEscaped();
  }
}

TEST_F(UntarTest, ExtractsFilesAndDirectories) {
  auto r = untar(makeTar({{.path = "./", .type = AE_IFDIR, .perm = 0755},
                          {.path = "./oci-layout", .content = "layout"},
                          {.path = "blobs/sha256/abc", .content = "implicit parents", .perm = 04755},
                          {.path = "blobs/sha256/", .type = AE_IFDIR, .perm = 0755},
                          {.path = "index.json", .content = "first"},
                          {.path = "index.json", .content = "second"},
                          {.path = "empty", .content = ""}}));
  ASSERT_OK(r);
  EXPECT_EQ(testing::Tree(dest()), (std::map<std::string, std::string>{{"oci-layout", "layout"},
                                                                       {"blobs/sha256/abc", "implicit parents"},
                                                                       {"index.json", "second"},
                                                                       {"empty", ""}}));
  // Permission bits are kept; set-id bits never are.
  EXPECT_EQ(fs::status(dest() / "blobs/sha256/abc").permissions(), fs::perms(0755));
  expectNothingEscaped();
}

TEST_F(UntarTest, ReadsCompressedArchivesAndRefusesGarbage) {
  const std::string plain = makeTar({{.path = "index.json", .content = "{}"}, {.path = "d/f", .content = "f"}});
  WriteFile(tmp.path() / "plain.tar", plain);
  for (const char* tool : {"gzip", "bzip2", "xz", "zstd"}) {
    SCOPED_TRACE(tool);
    auto c = testutil::Run({"bash", "-c", std::string(tool) + " -c < '" + (tmp.path() / "plain.tar").string() + "'"});
    ASSERT_EQ(c.status, 0) << c.err;
    fs::remove_all(dest());
    fs::create_directories(dest());
    ASSERT_OK(untar(c.out));
    EXPECT_EQ(testing::Tree(dest()), (std::map<std::string, std::string>{{"index.json", "{}"}, {"d/f", "f"}}));
  }
  EXPECT_THAT(untar(std::string(5000, 'x')), ErrorIs(ErrorKind::CorruptData));
}

TEST_F(UntarTest, PackedDirectoriesUnpackToTheSameTree) {
  const fs::path src = tmp.path() / "work" / "src";
  WriteFile(src / "oci-layout", "layout");
  WriteFile(src / "index.json", "index");
  WriteFile(src / "blobs" / "sha256" / "b", std::string(300000, 'b'));
  WriteFile(src / "blobs" / "sha256" / "a", "");
  const fs::path out = tmp.path() / "out.tar";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_OK(TarDirectory(Bg(), src.string(), fd));
  ::close(fd);
  // GNU tar reads it as we wrote it: relative paths, lexical order, owner 0.
  auto listing = testutil::Run({"tar", "--numeric-owner", "-tvf", out.string()});
  ASSERT_EQ(listing.status, 0) << listing.err;
  auto names = testutil::Run({"tar", "-tf", out.string()});
  EXPECT_EQ(names.out, "blobs/\nblobs/sha256/\nblobs/sha256/a\nblobs/sha256/b\nindex.json\noci-layout\n");
  EXPECT_NE(listing.out.find(" 0/0 "), std::string::npos) << listing.out;
  ASSERT_OK(untar(ReadFile(out)));
  EXPECT_EQ(testing::Tree(dest()), testing::Tree(src));

  // Anything but files and directories is refused rather than packed.
  fs::create_symlink("/etc/passwd", src / "link");
  int fd2 = ::open((tmp.path() / "out2.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_THAT(TarDirectory(Bg(), src.string(), fd2), ErrorIs(ErrorKind::InvalidArgument));
  ::close(fd2);
}

}  // namespace
}  // namespace imgferry::oci::archive
