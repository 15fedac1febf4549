/*
 * Tests the tar entry check, the archive writer and the archive reader, both against each other
 * and against hand-made archives. One path puts an image through testDestination and Writer and
 * reads it back with tarScanner, Reader and Source. The other builds tar bytes with makeTar, for
 * links, directories and inconsistent manifests. Configurations and manifests are computed from
 * the layers' bytes, so digests and sizes agree unless a case breaks them. Error texts are mostly
 * compared in full, so a changed message fails here.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "docker/internal/tarfile/dest.h"
#include "docker/internal/tarfile/entry_check.h"
#include "docker/internal/tarfile/reader.h"
#include "docker/internal/tarfile/src.h"
#include "docker/internal/tarfile/tar_io.h"
#include "docker/internal/tarfile/writer.h"
#include "internal/faketransport/fake_transport.h"
#include "internal/json/json.h"
#include "internal/manifest/manifest.h"
#include "pkg/blobinfocache/none/none.h"
#include "pkg/compression/compression.h"
#include "testutil/testutil.h"

namespace imgferry::docker::internal::tarfile {
namespace {

namespace fs = std::filesystem;
namespace json = ::imgferry::internal::json;
namespace manifestlib = ::imgferry::internal::manifest;
using ::imgferry::internal::digest::Digest;
using ::imgferry::testutil::ErrorIs;
using ::imgferry::testutil::ErrorText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// --- A tar writer of our own, independent of the library under test, so
// that archives can hold what our writer never produces. ---

struct rawEntry {
  // The header field holds 100 bytes and makeTar cuts off the rest, so longer names do not
  // survive.
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' directory
  // Written only for type '0'; for the other types makeTar ignores it and stores size 0.
  std::string data;
  std::string link;
};

// Fills width - 1 digits from the right, pads with zeros on the left and ends with a NUL. For
// width 8 and v 0644 the loop sets 4, 4 and 6, then stops because v is 0, giving "0000644". A
// value too large for the field loses its high digits.
void octal(char* field, size_t width, uint64_t v) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = 0;
}

// Each entry becomes a 512-byte header, followed for files by the data padded to whole blocks.
// Names are stored exactly as given, with no check, which is what lets the tests store "../x" or
// an absolute path.
std::string makeTar(const std::vector<rawEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {0};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    octal(h + 100, 8, e.type == '5' ? 0755 : 0644);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, e.type == '0' ? e.data.size() : 0);
    octal(h + 136, 12, 0);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    // Six bytes take the literal's closing NUL along, which belongs to the magic; the version
    // after it has no NUL.
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined over the header with its own field read as eight spaces, so the
    // field is blanked before summing.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Unsigned, so that name bytes above 127 add their value instead of lowering the sum.
    for (unsigned char c : h) sum += c;
    // Width 7 gives six digits and a NUL at offset 154; the space after it completes the eight
    // bytes of the field.
    octal(h + 148, 7, sum);
    h[155] = ' ';
    out.append(h, 512);
    if (e.type == '0') {
      out += e.data;
      // The outer modulo handles full blocks: 5 bytes of data get 507 of padding, but 512 bytes
      // get none rather than another 512.
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

std::string gzip(const std::string& data) {
  ::imgferry::internal::io::StringWriter sink;
  auto w = pkg::compression::CompressStreamWithMetadata(sink, nullptr, std::nullopt, pkg::compression::Gzip);
  EXPECT_TRUE(w.has_value());
  EXPECT_OK((*w)->Write(io::AsBytes(data)));
  // The compressor must be closed before the sink is taken, because the end of the gzip stream is
  // written only then.
  EXPECT_OK((*w)->Close());
  return sink.Take();
}

// Gives the digest without its algorithm prefix, the form that entry names such as "<hex>.tar" and
// "<hex>.json" use.
std::string hexOf(const Digest& d) { return std::string(d.Encoded()); }

// A small layer (an uncompressed tar with one file) and its digest.
struct layer {
  std::string bytes;
  Digest digest;
};
// The digest is taken over the uncompressed tar, so the same value serves as the blob's digest and
// as its diff ID in the configuration.
layer makeLayer(const std::string& file, const std::string& content) {
  layer l;
  l.bytes = makeTar({{file, '0', content, ""}});
  l.digest = Digest::FromBytes(l.bytes);
  return l;
}

// The order of diffIDs has to match the order of the layers in the manifest, base layer first,
// since the two lists are paired by position.
std::string configFor(const std::vector<Digest>& diffIDs) {
  json::Value c = json::Value::object();
  c["architecture"] = "amd64";
  c["os"] = "linux";
  c["config"] = json::Value::object();
  c["config"]["Cmd"] = json::Value::array({"/bin/true"});
  json::Value ids = json::Value::array();
  for (const auto& d : diffIDs) ids.push_back(d.String());
  c["rootfs"] = json::Value::object();
  c["rootfs"]["type"] = "layers";
  c["rootfs"]["diff_ids"] = std::move(ids);
  return json::Marshal(c);
}

// Sizes and digests are computed from the very strings that putImage stores, so the manifest
// describes exactly the blobs already written.
std::string manifestFor(const std::string& config, const std::vector<layer>& layers,
                        std::string_view layerType = manifestlib::DockerV2SchemaLayerMediaTypeUncompressed) {
  json::Value m = json::Value::object();
  m["schemaVersion"] = 2;
  m["mediaType"] = std::string(manifestlib::DockerV2Schema2MediaType);
  m["config"] = json::Value::object();
  m["config"]["mediaType"] = std::string(manifestlib::DockerV2Schema2ConfigMediaType);
  m["config"]["size"] = config.size();
  m["config"]["digest"] = Digest::FromBytes(config).String();
  m["layers"] = json::Value::array();
  for (const auto& l : layers) {
    json::Value d = json::Value::object();
    d["mediaType"] = std::string(layerType);
    d["size"] = l.bytes.size();
    d["digest"] = l.digest.String();
    m["layers"].push_back(std::move(d));
  }
  return json::Marshal(m);
}

// s must carry a tag, as the cast gives null for a reference without one. Short names are
// completed in parsing: "busybox:latest" becomes "docker.io/library/busybox:latest", the form seen
// in archives and messages.
std::shared_ptr<const reference::NamedTagged> tagged(const std::string& s) {
  auto n = reference::ParseNormalizedNamed(s);
  EXPECT_TRUE(n.has_value());
  return std::dynamic_pointer_cast<const reference::NamedTagged>(*n);
}

// Adds the least that makes Destination usable on its own. Close and Commit do nothing, so a test
// has to close the Writer itself to get a complete archive.
class testDestination final : public Destination {
 public:
  using Destination::Destination;
  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  Result<> Close() override { return Ok(); }
  Result<> Commit(const Context&, types::UnparsedImage&) override { return Ok(); }
};

// The reference a test source reports; its transport names GetBlobAt's refusal.
std::shared_ptr<const types::ImageReference> someRef() {
  // Static, so the transport outlives the references that are parsed from it.
  static const ::imgferry::internal::faketransport::Transport t(
      "docker-archive", nullptr, ::imgferry::internal::faketransport::Flavour::Private);
  return *t.ParseReference("img");
}

// Writes one image through a Destination; returns the manifest written.
Result<> putImage(Destination& d, const std::string& config, const std::vector<layer>& layers) {
  auto& cache = pkg::blobinfocache::none::NoCache();
  // Layers go in first and in order, with digest and size known beforehand.
  for (size_t i = 0; i < layers.size(); ++i) {
    io::StringReader r(layers[i].bytes);
    ASSIGN_OR_RETURN(auto b, d.PutBlobWithOptions(Context::Background(), r,
                                                  {.Digest = layers[i].digest,
                                                   .Size = static_cast<int64_t>(layers[i].bytes.size())},
                                                  {.Cache = &cache, .LayerIndex = static_cast<int>(i)}));
    (void)b;
  }
  io::StringReader cr(config);
  // Neither digest nor size is given for the configuration, so the destination has to work them
  // out itself.
  ASSIGN_OR_RETURN(auto c,
                   d.PutBlobWithOptions(Context::Background(), cr, {}, {.Cache = &cache, .IsConfig = true}));
  (void)c;
  // The manifest comes last because it refers to blobs that must have been put by then.
  return d.PutManifest(Context::Background(), manifestFor(config, layers), std::nullopt);
}

// Every entry of the tar file at path as the library reads it.
std::vector<tarHeader> entriesOf(const std::string& path) {
  std::vector<tarHeader> out;
  auto s = tarScanner::Open(path);
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // result that holds a value.
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return out;
  for (;;) {
    auto h = (*s)->Next();
    EXPECT_TRUE(h.has_value()) << h.error().Text();
    // The first test is a failed scan, the second the end of the archive. Either way the entries
    // read so far are returned.
    if (!h || !*h) return out;
    out.push_back(**h);
  }
}

// Reads a whole blob. On failure it records the error and returns an empty string, leaving *size
// as it was, so callers that reuse one variable may still see the previous blob's size.
std::string readBlob(Source& src, const Digest& d, int64_t* size = nullptr) {
  auto b = src.GetBlob(Context::Background(), {.Digest = d}, pkg::blobinfocache::none::NoCache());
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  if (!b) return "";
  if (size) *size = b->Size;
  // The limit is 16 MiB; the largest layer in these tests is about 100 KB.
  auto all = ::imgferry::internal::io::ReadAll(*b->Stream, 1 << 24);
  EXPECT_TRUE(all.has_value()) << all.error().Text();
  return all ? *all : "";
}

TEST(TarEntryCheck, RefusesNamesAndLinksThatLeaveTheArchive) {
  struct Case {
    std::string name;
    EntryType type;
    std::string link;
    std::string want;  // empty: accepted
  };
  // An entry name may not contain ".." at all, so "a/.." is refused although it stays inside. A
  // symbolic link target may, as long as it does not climb above the root: from "abc/layer.tar",
  // "../def.tar" lands on "def.tar", while from "layer.tar" at the root "../outside" is already
  // out. An empty target is refused as well.
  const std::vector<Case> cases = {
      {"manifest.json", EntryType::Regular, "", ""},
      {"./a//b/", EntryType::Directory, "", ""},
      {"abc/layer.tar", EntryType::Symlink, "../def.tar", ""},
      {"abc/sub/x", EntryType::Symlink, "../../def.tar", ""},
      {"copy", EntryType::Hardlink, "abc/layer.tar", ""},
      {"", EntryType::Regular, "", "invalid tar entry \"\": empty name"},
      {"/etc/passwd", EntryType::Regular, "", "invalid tar entry \"/etc/passwd\": absolute path"},
      {"../x", EntryType::Regular, "", "invalid tar entry \"../x\": path contains \"..\""},
      {"a/../../x", EntryType::Regular, "", "invalid tar entry \"a/../../x\": path contains \"..\""},
      {"a/..", EntryType::Directory, "", "invalid tar entry \"a/..\": path contains \"..\""},
      {"layer.tar", EntryType::Symlink, "../outside",
       "invalid tar entry \"layer.tar\": link target \"../outside\" leads outside the archive"},
      {"a/layer.tar", EntryType::Symlink, "../../outside",
       "invalid tar entry \"a/layer.tar\": link target \"../../outside\" leads outside the archive"},
      {"l", EntryType::Symlink, "/etc/passwd",
       "invalid tar entry \"l\": link target \"/etc/passwd\" leads outside the archive"},
      {"h", EntryType::Hardlink, "../x",
       "invalid tar entry \"h\": link target \"../x\" leads outside the archive"},
      {"h", EntryType::Hardlink, "/etc/shadow",
       "invalid tar entry \"h\": link target \"/etc/shadow\" leads outside the archive"},
      {"l", EntryType::Symlink, "", "invalid tar entry \"l\": link target \"\" leads outside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.link);
    auto r = ValidateTarEntry(c.name, c.type, c.link);
    if (c.want.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, ErrorText(c.want));
      EXPECT_THAT(r, ErrorIs(ErrorKind::CorruptData));
    }
  }
  // In the first call ".." takes back the link's directory "abc"; in the second it takes back "x"
  // within the target itself.
  EXPECT_EQ(SymlinkTargetPath("abc/layer.tar", "../def.tar"), "def.tar");
  EXPECT_EQ(SymlinkTargetPath("layer.tar", "./x/../def.tar"), "def.tar");
}

class TarfileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (tmp_.path() / name).string(); }
  void writeRaw(const std::string& name, const std::vector<rawEntry>& entries) {
    testutil::WriteFile(tmp_.path() / name, makeTar(entries));
  }
  // Writes one image with the given names into an archive at name.
  void writeImage(const std::string& name, const std::string& config, const std::vector<layer>& layers,
                  std::vector<std::shared_ptr<const reference::NamedTagged>> tags) {
    // The leading colons are needed, since the fixture's own open() hides the system call in here.
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::imgferry::internal::io::FdWriter out(fd, /*owned=*/true);
    auto w = std::make_shared<Writer>(out);
    testDestination d(types::DecompressLayer, false, "docker-archive", w, std::move(tags), nullptr);
    // A failed ASSERT leaves only this helper. The calling test runs on and then meets an
    // incomplete archive.
    ASSERT_OK(putImage(d, config, layers));
    // The Writer ends the archive through out, so it has to be closed before the file is.
    ASSERT_OK(w->Close());
    ASSERT_OK(out.Close());
  }
  // Passes no system context. The reader is returned shared, so a Source made with closeArchive
  // set can close it while the test still holds it.
  Result<std::shared_ptr<Reader>> open(const std::string& name) {
    return Reader::NewReaderFromFile(Context::Background(), nullptr, path(name));
  }

  testutil::TempDir tmp_;
};

TEST_F(TarfileTest, WrittenArchiveHasTheFormatsEntriesAndReadsBack) {
  const layer l1 = makeLayer("a.txt", "first layer\n"), l2 = makeLayer("b.txt", "second layer\n");
  const std::string config = configFor({l1.digest, l2.digest});
  const Digest configDigest = Digest::FromBytes(config);
  writeImage("a.tar", config, {l1, l2}, {tagged("busybox:latest"), tagged("example.com/ns/img:v1")});

  auto entries = entriesOf(path("a.tar"));
  // Two layers, the configuration, three legacy entries for each layer, manifest.json and
  // repositories: 2 + 1 + 6 + 2 = 11.
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[0].name, hexOf(l1.digest) + ".tar");
  EXPECT_EQ(entries[1].name, hexOf(l2.digest) + ".tar");
  EXPECT_EQ(entries[2].name, hexOf(configDigest) + ".json");
  // Per layer: the legacy link, VERSION and json, base layer first.
  for (int i = 0; i < 2; ++i) {
    // The groups of three start at 3 for the base layer and at 6 for the top one.
    const tarHeader& link = entries[3 + 3 * i];
    EXPECT_EQ(link.type, EntryType::Symlink);
    EXPECT_THAT(link.name, ::testing::EndsWith("/layer.tar"));
    // The scanner has already resolved the target against the link's directory, so the link
    // compares equal to the layer's entry name at the root.
    EXPECT_EQ(link.linkPath, hexOf(i == 0 ? l1.digest : l2.digest) + ".tar");
    // A legacy ID is 64 characters long, so the first 64 characters of the link's name are the
    // directory that VERSION and json share with it.
    EXPECT_EQ(entries[4 + 3 * i].name, link.name.substr(0, 64) + "/VERSION");
    EXPECT_EQ(entries[5 + 3 * i].name, link.name.substr(0, 64) + "/json");
  }
  EXPECT_EQ(entries[9].name, "manifest.json");
  EXPECT_EQ(entries[10].name, "repositories");

  auto r = open("a.tar");
  ASSERT_OK(r);
  const std::string baseID = entries[3].name.substr(0, 64), topID = entries[6].name.substr(0, 64);
  EXPECT_EQ(*(*r)->readTarComponent(baseID + "/VERSION", 10), "1.0");
  auto baseJSON = json::Parse(*(*r)->readTarComponent(baseID + "/json", 1 << 20));
  ASSERT_OK(baseJSON);
  EXPECT_EQ((*baseJSON)["id"], baseID);
  // The legacy entries form a chain: the base layer names no parent, and the top one names the
  // base. The top one also carries members of the image configuration, such as "os".
  EXPECT_FALSE(baseJSON->contains("parent"));
  auto topJSON = json::Parse(*(*r)->readTarComponent(topID + "/json", 1 << 20));
  ASSERT_OK(topJSON);
  EXPECT_EQ((*topJSON)["parent"], baseID);
  EXPECT_EQ((*topJSON)["os"], "linux");
  EXPECT_TRUE((*topJSON)["container"].is_null());  // missing members are written as null

  // Two names: one item, and two repositories entries for the top layer.
  EXPECT_EQ(*(*r)->readTarComponent("manifest.json", 1 << 20),
            "[{\"Config\":\"" + hexOf(configDigest) +
                ".json\",\"RepoTags\":[\"docker.io/library/busybox:latest\","
                "\"example.com/ns/img:v1\"],\"Layers\":[\"" +
                hexOf(l1.digest) + ".tar\",\"" + hexOf(l2.digest) + ".tar\"]}]");
  EXPECT_EQ(*(*r)->readTarComponent("repositories", 1 << 20),
            "{\"docker.io/library/busybox\":{\"latest\":\"" + topID +
                "\"},\"example.com/ns/img\":{\"v1\":\"" + topID + "\"}}");

  // Selects the image by its second name; both names lead to the same item. The source is told to
  // close the reader, so the Close at the end of the test covers both.
  Source src(someRef(), *r, true, tagged("example.com/ns/img:v1"), -1);
  auto m = src.GetManifest(Context::Background(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->MIMEType, manifestlib::DockerV2Schema2MediaType);
  auto parsed = json::Parse(m->Bytes);
  ASSERT_OK(parsed);
  EXPECT_EQ((*parsed)["config"]["digest"], configDigest.String());
  ASSERT_EQ((*parsed)["layers"].size(), 2u);
  EXPECT_EQ((*parsed)["layers"][1]["digest"], l2.digest.String());
  EXPECT_EQ((*parsed)["layers"][1]["size"], l2.bytes.size());
  // The source generates this manifest anew. Its layer type therefore differs from the
  // uncompressed one that putImage handed in, while size and digest still describe the
  // uncompressed bytes.
  EXPECT_EQ((*parsed)["layers"][1]["mediaType"], manifestlib::DockerV2Schema2LayerMediaType);
  EXPECT_EQ(readBlob(src, l1.digest), l1.bytes);
  EXPECT_EQ(readBlob(src, configDigest), config);
  EXPECT_THAT(src.GetBlob(Context::Background(), {.Digest = Digest::FromBytes("other")},
                          pkg::blobinfocache::none::NoCache()),
              ErrorIs(ErrorKind::NotFound));
  // The digest of an existing blob is used here, which shows that any instance is refused and not
  // just an unknown one.
  EXPECT_THAT(src.GetManifest(Context::Background(), configDigest),
              ErrorText("Manifest lists are not supported by \"docker-daemon:\""));
  EXPECT_OK(src.Close());
}

TEST_F(TarfileTest, ChoosesItemsByNameAndIndex) {
  const layer l = makeLayer("a", "a");
  writeImage("a.tar", configFor({l.digest}), {l}, {tagged("busybox:latest")});
  auto r = open("a.tar");
  ASSERT_OK(r);
  // An index of -1 means that no index was given, so the name alone decides.
  auto byName = (*r)->ChooseManifestItem(tagged("docker.io/library/busybox:latest").get(), -1);
  ASSERT_OK(byName);
  EXPECT_EQ(byName->second, 0);
  EXPECT_THAT((*r)->ChooseManifestItem(tagged("busybox:other").get(), -1),
              ErrorText("Tag \"docker.io/library/busybox:other\" not found"));
  // Indexes start at 0, so with one item 1 is the first that is out of range.
  EXPECT_THAT((*r)->ChooseManifestItem(nullptr, 1),
              ErrorText("Invalid source index @1, only 1 manifest items available"));
  // Each of the two would find the only item by itself; giving both is an error even when they
  // agree.
  EXPECT_THAT(
      (*r)->ChooseManifestItem(tagged("busybox:latest").get(), 0),
      ErrorText("Internal error: Cannot have both ref docker.io/library/busybox:latest and source index @0"));
}

TEST_F(TarfileTest, HostileArchivesAreRefused) {
  const std::string manifest = "[]";
  struct Case {
    std::string name;
    std::vector<rawEntry> entries;
    std::string want;
  };
  // Opening must fail whether the bad entry stands before or after manifest.json, so the reader
  // has to look at the entries behind the manifest too. The manifest itself is a valid empty list,
  // which leaves the entry check as the only source of the expected errors.
  const std::vector<Case> cases = {
      {"dot-dot",
       {{"manifest.json", '0', manifest, ""}, {"../x", '0', "evil", ""}},
       "invalid tar entry \"../x\": path contains \"..\""},
      {"absolute",
       {{"/etc/cron.d/x", '0', "evil", ""}, {"manifest.json", '0', manifest, ""}},
       "invalid tar entry \"/etc/cron.d/x\": absolute path"},
      {"link-out",
       {{"manifest.json", '0', manifest, ""}, {"l/layer.tar", '2', "", "../../etc/passwd"}},
       "invalid tar entry \"l/layer.tar\": link target \"../../etc/passwd\" leads outside the archive"},
      {"absolute-link",
       {{"manifest.json", '2', "", "/etc/passwd"}},
       "invalid tar entry \"manifest.json\": link target \"/etc/passwd\" leads outside the archive"},
      {"hardlink-out",
       {{"manifest.json", '0', manifest, ""}, {"h", '1', "", "../h"}},
       "invalid tar entry \"h\": link target \"../h\" leads outside the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.name + ".tar", c.entries);
    // No Source is made: the refusal comes from opening the archive, before an image is asked for.
    auto r = open(c.name + ".tar");
    EXPECT_THAT(r, ErrorText(c.want));
    EXPECT_THAT(r, ErrorIs(ErrorKind::CorruptData));
  }
}

// The legacy layout points "Layers" at "<id>/layer.tar" links; the data sits
// in the entry the link names, before or after it in the archive.
TEST_F(TarfileTest, LegacyLayerLinksAreFollowedOneLevel) {
  const layer l1 = makeLayer("a", "aaaa"), l2 = makeLayer("b", "bb");
  const std::string config = configFor({l1.digest, l2.digest});
  const std::string cfgName = hexOf(Digest::FromBytes(config)) + ".json";
  // The second path is written "./two//layer.tar" while the entry is called "two/layer.tar"; they
  // meet only because both are cleaned. A null RepoTags is accepted for an image without names.
  const std::string manifest = "[{\"Config\":\"" + cfgName +
                               "\",\"RepoTags\":null,\"Layers\":[\"one/layer.tar\",\"./two//layer.tar\"]}]";
  // The first link stands before its data and the second behind it. "one/layer.tar" with target
  // "../data/first.tar" resolves to "data/first.tar".
  writeRaw("links.tar", {
                            {"manifest.json", '0', manifest, ""},
                            {cfgName, '0', config, ""},
                            {"one/", '5', "", ""},
                            {"one/layer.tar", '2', "", "../data/first.tar"},
                            {"data/first.tar", '0', l1.bytes, ""},
                            {"data/second.tar", '0', l2.bytes, ""},
                            {"two/layer.tar", '2', "", "../data/second.tar"},
                        });
  auto r = open("links.tar");
  ASSERT_OK(r);
  Source src(someRef(), *r, true, nullptr, -1);
  int64_t size = 0;
  EXPECT_EQ(readBlob(src, l1.digest, &size), l1.bytes);
  // The size is that of the entry the link leads to; the link's own header says 0.
  EXPECT_EQ(size, static_cast<int64_t>(l1.bytes.size()));
  EXPECT_EQ(readBlob(src, l2.digest, &size), l2.bytes);
  EXPECT_EQ(size, static_cast<int64_t>(l2.bytes.size()));
  // The blobs were read first, so GetBlob has loaded the image by itself; the two requests may
  // come in either order.
  EXPECT_OK(src.GetManifest(Context::Background(), std::nullopt));

  // A link to a link is not followed further.
  writeRaw("chain.tar", {{"manifest.json", '0', manifest, ""},
                         {"one/layer.tar", '2', "", "../two/layer.tar"},
                         {"two/layer.tar", '2', "", "../x"},
                         {"x", '0', "x", ""}});
  // Opening succeeds because each link stays inside the archive. The chain matters only once the
  // component is opened.
  auto chain = open("chain.tar");
  ASSERT_OK(chain);
  // "one/layer.tar" leads to "two/layer.tar", which is a link itself. That is refused although the
  // file "x" at the end of the chain exists.
  EXPECT_THAT((*chain)->openTarComponent(Context::Background(), "one/layer.tar"),
              ErrorText("Error reading tar archive component one/layer.tar: not a regular file"));
  // The streaming call is checked by its error kind and the reading call by its text, for the same
  // absent name.
  EXPECT_THAT((*chain)->openTarComponent(Context::Background(), "missing"), ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT((*chain)->readTarComponent("missing", 10),
              ErrorText("loading tar component missing: file does not exist"));
}

TEST_F(TarfileTest, CompressedLayerEntriesAreServedUncompressed) {
  // The tar of this layer has a 512-byte header, 100000 bytes padded to 100352 and 1024 bytes of
  // end marker: 101888 in all. The gzip entry is far smaller, so the two sizes cannot be confused.
  const layer l = makeLayer("big.txt", std::string(100000, 'z'));
  const std::string config = configFor({l.digest});
  const std::string cfgName = hexOf(Digest::FromBytes(config)) + ".json";
  writeRaw("gz.tar",
           {{"manifest.json", '0',
             "[{\"Config\":\"" + cfgName + "\",\"RepoTags\":[],\"Layers\":[\"layer.tar.gz\"]}]", ""},
            {cfgName, '0', config, ""},
            {"layer.tar.gz", '0', gzip(l.bytes), ""}});
  auto r = open("gz.tar");
  ASSERT_OK(r);
  Source src(someRef(), *r, true, nullptr, -1);
  auto m = src.GetManifest(Context::Background(), std::nullopt);
  ASSERT_OK(m);
  // The size in the manifest must be that of the uncompressed layer, which the tar header of the
  // compressed entry does not tell.
  EXPECT_EQ((*json::Parse(m->Bytes))["layers"][0]["size"], l.bytes.size());
  int64_t size = 0;
  EXPECT_EQ(readBlob(src, l.digest, &size), l.bytes);
  EXPECT_EQ(size, static_cast<int64_t>(l.bytes.size()));
}

TEST_F(TarfileTest, InconsistentArchivesFailToLoad) {
  const layer l = makeLayer("a", "a"), other = makeLayer("b", "b");
  const std::string config = configFor({l.digest});
  const std::string cfgName = hexOf(Digest::FromBytes(config)) + ".json";
  // Lists two different diff IDs, for the case in which two layers share one path.
  const std::string twoIDs = configFor({l.digest, other.digest});
  const std::string twoName = hexOf(Digest::FromBytes(twoIDs)) + ".json";
  const std::string noRootFS = "{\"os\":\"linux\"}";
  struct Case {
    std::string name;
    std::vector<rawEntry> entries;
    std::string want;
  };
  // The layers argument is ready JSON text, quotes included. The result is a list of one item; the
  // two-items case cuts off the outer brackets with substr and joins two such items into one list.
  auto item = [](const std::string& cfg, const std::string& layers) {
    return "[{\"Config\":\"" + cfg + "\",\"RepoTags\":[],\"Layers\":[" + layers + "]}]";
  };
  // The count case has neither layer file, yet the count is what gets reported, so it is compared
  // before the files are looked for. In shared-path, "l.tar" and "./l.tar" clean to the same path
  // but stand for two diff IDs. In directory-layer the entry exists under the right name and fails
  // only by its type.
  const std::vector<Case> cases = {
      {"missing-layer",
       {{"manifest.json", '0', item(cfgName, "\"l.tar\""), ""}, {cfgName, '0', config, ""}},
       "Some layer tarfiles are missing in the tarball"},
      {"count",
       {{"manifest.json", '0', item(cfgName, "\"l.tar\",\"m.tar\""), ""}, {cfgName, '0', config, ""}},
       "Inconsistent layer count: 2 in manifest, 1 in config"},
      {"no-rootfs",
       {{"manifest.json", '0', item("c.json", "\"l.tar\""), ""}, {"c.json", '0', noRootFS, ""}},
       "Invalid image config (rootFS is not set): c.json"},
      {"shared-path",
       {{"manifest.json", '0', item(twoName, "\"l.tar\",\"./l.tar\""), ""},
        {twoName, '0', twoIDs, ""},
        {"l.tar", '0', l.bytes, ""}},
       "Layer tarfile l.tar used for two different DiffID values"},
      {"two-items",
       {{"manifest.json", '0',
         "[" + item(cfgName, "").substr(1, item(cfgName, "").size() - 2) + "," +
             item(cfgName, "").substr(1, item(cfgName, "").size() - 2) + "]",
         ""}},
       "Unexpected tar manifest.json: expected 1 item, got 2"},
      {"directory-layer",
       {{"manifest.json", '0', item(cfgName, "\"l.tar\""), ""},
        {cfgName, '0', config, ""},
        {"l.tar", '5', "", ""}},
       "Error reading tar archive component l.tar: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(c.name + ".tar", c.entries);
    auto r = open(c.name + ".tar");
    // Each of these archives opens without error, as its entries and JSON are well-formed; the
    // contradiction shows only when the image is loaded.
    ASSERT_OK(r);
    Source src(someRef(), *r, true, nullptr, -1);
    EXPECT_THAT(src.GetManifest(Context::Background(), std::nullopt), ErrorText(c.want));
    // The failure is kept: a second request gets the same answer.
    EXPECT_THAT(src.GetBlob(Context::Background(), {.Digest = l.digest}, pkg::blobinfocache::none::NoCache()),
                ErrorText(c.want));
  }
  // Broken JSON, unlike the cases above, already fails on opening, because the reader decodes
  // manifest.json there.
  testutil::WriteFile(tmp_.path() / "not-json.tar", makeTar({{"manifest.json", '0', "{", ""}}));
  EXPECT_THAT(open("not-json.tar"), ErrorText(HasSubstr("decoding tar manifest.json: ")));
  // With no entries makeTar gives just the 1024 zero bytes of the end marker. That is a valid
  // empty archive, so the error is about the absent manifest.
  testutil::WriteFile(tmp_.path() / "empty.tar", makeTar({}));
  EXPECT_THAT(open("empty.tar"), ErrorText("loading tar component manifest.json: file does not exist"));
}

TEST(TarStreamWriter, AnAbandonedStreamGetsNoEndMarker) {
  // Only whole blocks that were already due reach the output; what was
  // still buffered, and the end of the archive, are dropped (and the
  // writer's buffers freed with it).
  ::imgferry::internal::io::StringWriter out;
  {
    tarStreamWriter w(out);
    // The header and the data padded to 30208 bytes make 30720, three output blocks of 10240. The
    // writer then goes out of scope without Close.
    ASSERT_OK(w.WriteBytes("big", std::string(30000, 'x')));
  }
  ASSERT_FALSE(out.str().empty());
  EXPECT_EQ(out.str().size() % 10240, 0u);
  // The search starts behind the header, which has runs of zeros of its own. The padding after the
  // data is 208 bytes, so a run of 1024 zeros could only be the end marker.
  EXPECT_EQ(out.str().find(std::string(1024, '\0'), 512), std::string::npos);
  ::imgferry::internal::io::StringWriter untouched;
  { tarStreamWriter w(untouched); }
  EXPECT_TRUE(untouched.str().empty());
}

TEST_F(TarfileTest, WriterChecksSizesAndRefusesUseAfterClose) {
  ::imgferry::internal::io::StringWriter out;
  auto w = std::make_shared<Writer>(out);
  testDestination d(types::DecompressLayer, false, "docker-archive", w, {}, nullptr);
  auto& cache = pkg::blobinfocache::none::NoCache();
  const layer l = makeLayer("a", "abc");
  // The layer has 2048 bytes: a header, one data block and the end marker. The claims are 2047 and
  // 2049, and both messages must say 2048, so the stream is read to its end even when it is too
  // long.
  for (int64_t claimed :
       {static_cast<int64_t>(l.bytes.size()) - 1, static_cast<int64_t>(l.bytes.size()) + 1}) {
    // A new reader for each round, since the failed put has used up the previous one.
    io::StringReader r(l.bytes);
    EXPECT_THAT(d.PutBlobWithOptions(Context::Background(), r, {.Digest = l.digest, .Size = claimed},
                                     {.Cache = &cache}),
                ErrorText("Size mismatch when copying " + hexOf(l.digest) + ".tar, expected " +
                          std::to_string(claimed) + ", got " + std::to_string(l.bytes.size())));
  }
  // Unknown size and digest: staged on disk, then written once.
  io::StringReader r(l.bytes);
  // Also shows that the destination still works after the two failed puts.
  auto put = d.PutBlobWithOptions(Context::Background(), r, {}, {.Cache = &cache});
  ASSERT_OK(put);
  EXPECT_EQ(put->Digest, l.digest);
  EXPECT_EQ(put->Size, static_cast<int64_t>(l.bytes.size()));
  // The blob is found by its digest alone, and the size comes from what was recorded when it was
  // put.
  auto reused = d.TryReusingBlobWithOptions(Context::Background(), {.Digest = l.digest}, {.Cache = &cache});
  ASSERT_OK(reused);
  ASSERT_TRUE(reused->has_value());
  EXPECT_EQ((*reused)->Size, static_cast<int64_t>(l.bytes.size()));
  // A missing digest is an error, not the empty answer that would mean the blob is not there.
  EXPECT_THAT(d.TryReusingBlobWithOptions(Context::Background(), {}, {.Cache = &cache}),
              ErrorText("Can not check for a blob with unknown digest"));
  EXPECT_THAT(d.PutManifest(Context::Background(), "{}", Digest::FromBytes("x")),
              ErrorText("Manifest lists are not supported for docker tar files"));
  // This is well-formed JSON, so the failure concerns the content of the manifest and not its
  // syntax.
  EXPECT_THAT(d.PutManifest(Context::Background(), "{\"schemaVersion\":1}", std::nullopt),
              ErrorText(HasSubstr("parsing manifest: ")));
  EXPECT_THAT(d.SupportsSignatures(Context::Background()),
              ErrorText("Storing signatures for docker tar files is not supported"));

  ASSERT_OK(w->Close());
  io::StringReader again(l.bytes);
  // The claimed size of 1 is wrong for this layer, so the text also shows that the closed state is
  // noticed before any size is compared.
  EXPECT_THAT(
      d.PutBlobWithOptions(Context::Background(), again, {.Digest = l.digest, .Size = 1}, {.Cache = &cache}),
      ErrorText("Internal error: trying to use an already closed tarfile.Writer"));
  // Closing the Writer twice is an error, whereas tarStreamWriter::Close returns success the
  // second time.
  EXPECT_THAT(w->Close(), ErrorText("Internal error: trying to use an already closed tarfile.Writer"));
}

TEST_F(TarfileTest, ReadsCompressedArchivesAndPipesThroughATemporaryCopy) {
  const layer l = makeLayer("a", "a");
  writeImage("plain.tar", configFor({l.digest}), {l}, {tagged("busybox:latest")});
  // Here the whole archive is compressed, not a layer inside it, so it cannot be scanned in place.
  testutil::WriteFile(tmp_.path() / "plain.tar.gz", gzip(testutil::ReadFile(tmp_.path() / "plain.tar")));
  types::SystemContext sys;
  // Sends the temporary copy to the fixture's directory.
  sys.BigFilesTemporaryDir = path("");
  auto r = Reader::NewReaderFromFile(Context::Background(), &sys, path("plain.tar.gz"));
  ASSERT_OK(r);
  // A path other than the one opened shows that the reader works on an uncompressed copy.
  EXPECT_NE((*r)->path(), path("plain.tar.gz"));
  EXPECT_TRUE(fs::exists((*r)->path()));
  EXPECT_EQ((*r)->Manifest().size(), 1u);
  // Kept before closing, to look for the file afterwards.
  const std::string copy = (*r)->path();
  ASSERT_OK((*r)->Close());
  EXPECT_FALSE(fs::exists(copy));

  auto inPlace = Reader::NewReaderFromFile(Context::Background(), &sys, path("plain.tar"));
  ASSERT_OK(inPlace);
  // An uncompressed archive is read where it lies. Closing that reader must leave the file alone,
  // as it belongs to the caller and is no temporary copy.
  EXPECT_EQ((*inPlace)->path(), path("plain.tar"));
  ASSERT_OK((*inPlace)->Close());
  EXPECT_TRUE(fs::exists(path("plain.tar")));

  // Only the front of the message is compared, because the rest is the system's own text.
  EXPECT_THAT(Reader::NewReaderFromFile(Context::Background(), &sys, path("missing.tar")),
              ErrorText(HasSubstr("opening file \"" + path("missing.tar") + "\": ")));
}

}  // namespace
}  // namespace imgferry::docker::internal::tarfile
