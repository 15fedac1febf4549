/*
 * Exercises the directory transport from outside with GoogleTest: images are written into
 * temporary directories, then read back or compared with the file names they should leave. A
 * destination is opened, given blobs, manifests and signatures, then committed and closed, in that
 * order, and the tests look at the directory between these steps as well as after them. putImage
 * writes a small image and imageFiles works out its file names on its own, so both must build the
 * same configuration text: a blob's file is named by the digest of its content. Other tests cover
 * two writers on one path, leftovers of broken-off copies, oversized files and paths that must not
 * leave the directory.
 */
#include "directory/directory_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/blobinfocache/blobinfocache.h"
#include "pkg/blobinfocache/none/none.h"
#include "internal/private/private.h"
#include "internal/signature/signature.h"
#include "internal/log/log.h"
#include "testutil/bind_mount.h"
#include "testutil/testutil.h"

namespace imgferry::directory {
namespace {

namespace fs = std::filesystem;
using internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::ReadFile;
using testutil::WriteFile;

// Built on first use and kept until the program ends, so the returned reference stays valid. The
// language guarantees a single initialization even when OneCopyAtATimeWritesADirectory calls this
// from two threads.
const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

std::shared_ptr<const types::ImageReference> mustRef(const std::string& path) {
  auto r = NewReference(path);
  // EXPECT instead of ASSERT, because GoogleTest's ASSERT macros return without a value and so do
  // not compile in a function that returns something. The same holds for putBlob and putImage.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return *r;
}

// Commit ignores its argument; this stands in for the source's image.
class unusedImage final : public types::UnparsedImage {
 public:
  std::shared_ptr<const types::ImageReference> Reference() const override { return nullptr; }
  // An error instead of an empty manifest: a Commit that started to read its argument would run
  // into a failure rather than work on made-up data.
  Result<types::RawManifest> Manifest(const Context&) override { return Error("not used"); }
  Result<std::vector<std::string>> Signatures(const Context&) override { return Error("not used"); }
};

// One instance can serve all tests since the class holds no state.
types::UnparsedImage& noImage() {
  static unusedImage img;
  return img;
}

// Sends data with size -1, which leaves the length open, so the destination has to count the bytes
// itself. Returns the digest the destination computed, or an empty string after recording a test
// failure.
std::string putBlob(internal::private_::ImageDestination& dest, const std::string& data) {
  internal::private_::PutBlobOptions opts{.Cache = &pkg::blobinfocache::none::NoCache()};
  internal::io::StringReader in(data);
  auto up = dest.PutBlobWithOptions(bg(), in, types::BlobInfo{.Size = -1}, opts);
  EXPECT_TRUE(up.has_value()) << (up ? "" : up.error().Text());
  return up ? up->Digest.String() : "";
}

// Cuts off the algorithm: for "sha256:ab12" find gives 6 and the result is "ab12". Without a colon
// find gives npos, npos + 1 wraps to 0 and the whole string comes back, so the empty string from a
// failed putBlob stays empty.
std::string hex(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

// The data is hashed and measured but not embedded. The JSON is put together without any escaping,
// so mediaType must not contain quotes or backslashes.
std::string descriptor(const std::string& mediaType, const std::string& data) {
  return R"({"mediaType":")" + mediaType + R"(","digest":")" + Digest::FromBytes(data).String() +
         R"(","size":)" + std::to_string(data.size()) + "}";
}

// A small OCI manifest of a configuration and layers (blob contents).
std::string ociManifest(const std::string& config, const std::vector<std::string>& layers) {
  std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":)" +
                  descriptor("application/vnd.oci.image.config.v1+json", config) + R"(,"layers":[)";
  // The comma goes in front of each layer but the first, so no layers give "layers":[] and two
  // give one comma. The loop leaves the array and the object open; the return closes both.
  for (size_t i = 0; i < layers.size(); i++)
    m += (i ? "," : "") + descriptor("application/vnd.oci.image.layer.v1.tar", layers[i]);
  return m + "]}";
}

// Writes an image of the given layers (and a configuration naming them)
// through dest, without committing it; returns its manifest.
std::string putImage(internal::private_::ImageDestination& dest, const std::vector<std::string>& layers,
                     const std::optional<Digest>& instance = std::nullopt) {
  // The configuration holds just the number of layers, so images with equally many layers share
  // one configuration blob. imageFiles repeats this text and must stay identical byte for byte, or
  // the digest, and with it the expected file name, differs.
  std::string config = R"({"architecture":"amd64","os":"linux","layers":)" + std::to_string(layers.size()) + "}";
  putBlob(dest, config);
  for (const auto& l : layers) putBlob(dest, l);
  std::string m = ociManifest(config, layers);
  EXPECT_OK(dest.PutManifest(bg(), m, instance));
  return m;
}

// The names in dir, sorted.
std::vector<std::string> names(const fs::path& dir) {
  // Directory iteration has no defined order, hence the sort before comparing. Subdirectories are
  // listed by name but not entered, so a staging directory left behind would show up here.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every file in dir (recursively), relative name -> content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Directories are recorded with a marker, so an empty directory that appears or vanishes also
  // changes the snapshot. Permissions and times are not part of it.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
  return files;
}

// The files an image of the given layers made by putImage consists of.
std::vector<std::string> imageFiles(const std::vector<std::string>& layers, std::vector<std::string> extra = {}) {
  std::string config = R"({"architecture":"amd64","os":"linux","layers":)" + std::to_string(layers.size()) + "}";
  std::vector<std::string> out = {"manifest.json", "version", hex(Digest::FromBytes(config).String())};
  for (const auto& l : layers) out.push_back(hex(Digest::FromBytes(l).String()));
  out.insert(out.end(), extra.begin(), extra.end());
  std::sort(out.begin(), out.end());
  // Blobs with equal content share one file: layers {"a", "a"} add a single name. std::unique
  // removes neighbouring duplicates, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Opens a destination, writes an image of layers and commits it.
void writeImage(const std::string& path, const std::vector<std::string>& layers) {
  // The ASSERTs below leave this helper but not the test that called it; the caller carries on
  // after a failure.
  auto dest = mustRef(path)->NewImageDestination(bg(), nullptr);
  ASSERT_OK(dest);
  putImage(**dest, layers);
  ASSERT_OK((*dest)->Commit(bg(), noImage()));
  // Committing does not yet let go of the directory. Closing does, and the next writer to the same
  // path waits for that.
  ASSERT_OK((*dest)->Close());
}

TEST(DirTransport, ScopesAndNamespaces) {
  const auto& t = Transport();
  EXPECT_EQ(t.Name(), "dir");
  EXPECT_OK(t.ValidatePolicyConfigurationScope("/a/b"));
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("a/b"), ErrorText("Invalid scope a/b: Must be an absolute path"));
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("/"),
              ErrorText("Invalid scope \"/\": Use the generic default scope \"\""));
  // Cleaning the path lets ".." cancel "a" and drops the trailing slash, which leaves the
  // suggested "/b".
  EXPECT_THAT(t.ValidatePolicyConfigurationScope("/a/../b/"),
              ErrorText("Invalid scope /a/../b/: Uses non-canonical format, perhaps try /b"));

  testutil::TempDir tmp;
  // The temporary directory may itself be reached through a symbolic link. The policy identity is
  // the resolved path while StringWithinTransport keeps the path as given, so the two are compared
  // with different strings.
  std::string real = fs::canonical(tmp.path()).string();
  auto ref = mustRef(tmp.str() + "/img");
  EXPECT_EQ(ref->StringWithinTransport(), tmp.str() + "/img");
  EXPECT_EQ(ref->PolicyConfigurationIdentity(), real + "/img");
  auto ns = ref->PolicyConfigurationNamespaces();
  ASSERT_FALSE(ns.empty());
  EXPECT_EQ(ns.front(), real);
  // Namespaces run from the parent up to the topmost directory and leave out "/". For a real path
  // of "/tmp/t1" the front is "/tmp/t1" and the back "/tmp": begin() is the root and the increment
  // steps to "tmp". That is also why "/x" has none.
  EXPECT_EQ(ns.back(), "/" + (++fs::path(real).begin())->string());
  EXPECT_EQ(ref->DockerReference(), nullptr);
  EXPECT_TRUE(mustRef("/x")->PolicyConfigurationNamespaces().empty());

  // The image directory itself need not exist, as "/img" above shows, but its parent must.
  EXPECT_THAT(NewReference(tmp.str() + "/missing/img"), ErrorIs(ErrorKind::NotFound));
  EXPECT_THAT(ref->DeleteImage(bg(), nullptr), ErrorText("Deleting images not implemented for dir: images"));
}

TEST(DirTransport, DestinationRefusesForeignDirectoriesAndReplacesOurs) {
  testutil::TempDir tmp;
  // A directory with other content is never touched.
  WriteFile(tmp.path() / "foreign" / "precious.txt", "keep me");
  auto foreign = mustRef(tmp.str() + "/foreign");
  EXPECT_THAT(foreign->NewImageDestination(bg(), nullptr),
              ErrorText("not a stowbox image directory, don't want to overwrite important data"));
  EXPECT_EQ(ReadFile(tmp.path() / "foreign" / "precious.txt"), "keep me");

  // A version file that differs even slightly is not ours either.
  for (std::string bad : {"Directory Transport Version: 1.0\n", "Directory Transport Version: 1.1"}) {
    // The first value has another number and the second lacks just the final newline, so the file
    // must match as a whole; trimming or comparing a prefix would let one through.
    WriteFile(tmp.path() / "v" / "version", bad);
    EXPECT_THAT(mustRef(tmp.str() + "/v")->NewImageDestination(bg(), nullptr), ErrorIs(ErrorKind::Conflict));
  }

  // An empty existing directory is used; it gets the version file when the
  // image commits.
  fs::create_directory(tmp.path() / "empty");
  {
    auto dest = mustRef(tmp.str() + "/empty")->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    putImage(**dest, {"layer"});
    ASSERT_OK((*dest)->Commit(bg(), noImage()));
    ASSERT_OK((*dest)->Close());
  }
  EXPECT_EQ(ReadFile(tmp.path() / "empty" / "version"), "Directory Transport Version: 1.1\n");

  types::SystemContext both;
  // The two flags contradict each other, so opening the destination already fails, before any blob
  // is sent.
  both.DirForceCompress = both.DirForceDecompress = true;
  EXPECT_THAT(mustRef(tmp.str() + "/new")->NewImageDestination(bg(), &both),
              ErrorText("Cannot compress and decompress at the same time"));
}

TEST(DirTransport, BlobsManifestsAndSignaturesRoundTrip) {
  testutil::TempDir tmp;
  auto ref = mustRef(tmp.str() + "/img");
  auto destR = ref->NewImageDestination(bg(), nullptr);
  ASSERT_OK(destR);
  auto& dest = **destR;
  auto& cache = pkg::blobinfocache::none::NoCache();
  internal::private_::PutBlobOptions opts{.Cache = &cache};

  // A wrong size fails and leaves no temporary file behind.
  internal::io::StringReader in2("other");
  // The stream has 5 bytes but 99 are announced. The message names a digest although none was
  // passed in, so the check comes after the bytes have been read and hashed.
  EXPECT_THAT(dest.PutBlobWithOptions(bg(), in2, types::BlobInfo{.Size = 99}, opts),
              ErrorText(testing::HasSubstr("Size mismatch when copying sha256:")));
  // Recursive, because temporary blob files can also lie inside a staging subdirectory, as the
  // leftovers test lays them out.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "img"))
    EXPECT_EQ(e.path().filename().string().find("dir-put-blob"), std::string::npos) << e.path();

  const std::string blob = "layer bytes";
  const Digest d = Digest::FromBytes(blob);
  internal::io::StringReader in(blob);
  auto up = dest.PutBlobWithOptions(bg(), in, types::BlobInfo{.Size = -1}, opts);
  ASSERT_OK(up);
  EXPECT_EQ(up->Digest, d);
  EXPECT_EQ(up->Size, static_cast<int64_t>(blob.size()));
  // Nothing is in place before the image commits.
  std::string blobPath = tmp.str() + "/img/" + std::string(d.Encoded());
  EXPECT_FALSE(fs::exists(blobPath));

  internal::private_::TryReusingBlobOptions ropts{.Cache = &cache};
  // The blob is found although it is not at its final path yet, so the lookup also covers blobs
  // still waiting for the commit. No size is passed in; the answer supplies it.
  auto reused = dest.TryReusingBlobWithOptions(bg(), types::BlobInfo{.Digest = d}, ropts);
  ASSERT_OK(reused);
  ASSERT_TRUE(reused->has_value());
  EXPECT_EQ((*reused)->Size, static_cast<int64_t>(blob.size()));
  // A blob that is not there is no error: the call succeeds with an empty optional. Errors are
  // kept for requests that cannot be answered, such as the missing digest below.
  auto missing = dest.TryReusingBlobWithOptions(bg(), types::BlobInfo{.Digest = Digest::FromBytes("x")}, ropts);
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_THAT(dest.TryReusingBlobWithOptions(bg(), types::BlobInfo{}, ropts),
              ErrorText("Can not check for a blob with unknown digest"));

  // This manifest names no configuration and no layers, yet the blob put above is expected after
  // the commit: what this copy wrote itself stays even when no manifest refers to it.
  const std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  ASSERT_OK(dest.PutManifest(bg(), manifest, std::nullopt));
  const Digest inst = Digest::FromBytes(manifest);
  // The same bytes are stored twice under different names: manifest.json for the image, and the
  // digest followed by .manifest.json for the instance.
  ASSERT_OK(dest.PutManifest(bg(), manifest, inst));
  // A hex escape in C++ swallows all hex digits that follow it, so the text after \xa3 must not
  // start with 0-9 or a-f. Here the "s" ends it.
  internal::private_::SignatureList sigs = {internal::signature::SimpleSigningFromBlob("\xa3sig-one"),
                                            internal::signature::SimpleSigningFromBlob("\xa3sig-two")};
  ASSERT_OK(dest.PutSignaturesWithFormat(bg(), sigs, std::nullopt));
  ASSERT_OK(dest.Commit(bg(), noImage()));
  ASSERT_OK(dest.Close());
  EXPECT_EQ(names(tmp.path() / "img"),
            (std::vector<std::string>{std::string(d.Encoded()), std::string(inst.Encoded()) + ".manifest.json",
                                      "manifest.json", "signature-1", "signature-2", "version"}));
  EXPECT_EQ(ReadFile(blobPath), blob);
  for (const auto& e : fs::directory_iterator(tmp.path() / "img")) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the nine permission bits. Every file must end up
    // readable for others, the blobs that began as temporary files included.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << e.path();
  }

  auto srcR = ref->NewImageSource(bg(), nullptr);
  ASSERT_OK(srcR);
  auto& src = **srcR;
  auto m = src.GetManifest(bg(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, manifest);
  // The type is not stored anywhere in the directory; the source derives it from the manifest's
  // own bytes.
  EXPECT_EQ(m->MIMEType, "application/vnd.oci.image.manifest.v1+json");
  auto b = src.GetBlob(bg(), types::BlobInfo{.Digest = d}, cache);
  ASSERT_OK(b);
  EXPECT_EQ(b->Size, static_cast<int64_t>(blob.size()));
  EXPECT_EQ(*internal::io::ReadAll(*b->Stream, 100), blob);

  // Reading signatures stops at the first gap.
  WriteFile(tmp.path() / "img" / "signature-4", "after a gap");
  // Index i reads signature-(i + 1). Indexes 0 and 1 succeed, index 2 looks for signature-3, gets
  // NotFound and ends the loop, so the text in signature-4 is never parsed.
  auto got = src.GetSignaturesWithFormat(bg(), std::nullopt);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  auto* first = dynamic_cast<const internal::signature::SimpleSigning*>((*got)[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->UntrustedSignature(), "\xa3sig-one");
  // Signatures belong to one manifest. None were written for this instance, so the very first
  // lookup finds nothing and the result is an empty list, not an error and not the image's two
  // signatures.
  auto none = src.GetSignaturesWithFormat(bg(), inst);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_OK(src.Close());
}

TEST(DirTransport, OldImageStaysUntilTheNewOneCommits) {
  testutil::TempDir tmp;
  const std::string img = tmp.str() + "/img";
  {
    auto dest = mustRef(img)->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    putImage(**dest, {"a", "b"});
    internal::private_::SignatureList sigs = {internal::signature::SimpleSigningFromBlob("\xa3one"),
                                              internal::signature::SimpleSigningFromBlob("\xa3two")};
    ASSERT_OK((*dest)->PutSignaturesWithFormat(bg(), sigs, std::nullopt));
    ASSERT_OK((*dest)->Commit(bg(), noImage()));
    ASSERT_OK((*dest)->Close());
  }
  ASSERT_EQ(names(img), imageFiles({"a", "b"}, {"signature-1", "signature-2"}));
  const auto before = snapshot(img);

  // Everything short of Commit leaves the image as it was: closed, or just
  // dropped.
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "dropped");
    auto dest = mustRef(img)->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    putImage(**dest, {"c"});
    ASSERT_OK((*dest)->PutSignaturesWithFormat(bg(), {internal::signature::SimpleSigningFromBlob("\xa3new")},
                                               std::nullopt));
    if (close) ASSERT_OK((*dest)->Close());
    // Destroys the destination. In the dropped round the clean-up must happen here without Close;
    // in the closed round the destructor runs after Close and must change nothing more.
    dest->reset();
    EXPECT_EQ(snapshot(img), before);
  }

  // A directory that an uncommitted copy created goes away again.
  {
    auto dest = mustRef(tmp.str() + "/new")->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    putImage(**dest, {"c"});
    ASSERT_OK((*dest)->Close());
    // Checked while dest is still alive, so it is Close that removes the directory, not the
    // destructor.
    EXPECT_FALSE(fs::exists(tmp.path() / "new"));
  }

  // Committing replaces the image: a reused blob stays, the rest of the old
  // image, signatures included, goes.
  auto dest = mustRef(img)->NewImageDestination(bg(), nullptr);
  ASSERT_OK(dest);
  internal::private_::TryReusingBlobOptions ropts{.Cache = &pkg::blobinfocache::none::NoCache()};
  auto reused = (*dest)->TryReusingBlobWithOptions(bg(), types::BlobInfo{.Digest = Digest::FromBytes("a")}, ropts);
  ASSERT_OK(reused);
  ASSERT_TRUE(reused->has_value());
  // The same text putImage makes for two layers, which lets imageFiles({"a", "c"}) below predict
  // the configuration's file name.
  std::string config = R"({"architecture":"amd64","os":"linux","layers":2})";
  putBlob(**dest, config);
  putBlob(**dest, "c");
  const std::string m = ociManifest(config, {"a", "c"});
  ASSERT_OK((*dest)->PutManifest(bg(), m, std::nullopt));
  ASSERT_OK((*dest)->Commit(bg(), noImage()));
  ASSERT_OK((*dest)->Close());
  EXPECT_EQ(names(img), imageFiles({"a", "c"}));
  EXPECT_EQ(ReadFile(img + "/manifest.json"), m);
}

TEST(DirTransport, InstancesNotWrittenAgainAreKeptWithTheirBlobs) {
  // A list copy that finds an instance already present writes only the list
  // and the other instances; the present one must survive the commit.
  testutil::TempDir tmp;
  const std::string img = tmp.str() + "/img";
  struct instance {
    std::string config, manifest;
    std::vector<std::string> layers;
  };
  auto makeInstance = [](const std::string& name, std::vector<std::string> layers) {
    // The variant gives each instance its own configuration, and so its own manifest digest. The
    // manifest is filled in afterwards because it is computed from the other two fields.
    instance i{R"({"architecture":"amd64","os":"linux","variant":")" + name + R"("})", "", std::move(layers)};
    i.manifest = ociManifest(i.config, i.layers);
    return i;
  };
  // One and two have the layer "shared" in common: a single file that two manifests refer to.
  const instance one = makeInstance("one", {"shared", "one"}), two = makeInstance("two", {"shared", "two"}),
                 three = makeInstance("three", {"three"});
  // Writes a list of instances; those in written are written again.
  auto writeList = [&](const std::vector<const instance*>& instances, const std::vector<const instance*>& written) {
    auto dest = mustRef(img)->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
    for (size_t i = 0; i < instances.size(); i++)
      index += (i ? "," : "") + descriptor("application/vnd.oci.image.manifest.v1+json", instances[i]->manifest);
    // Each instance's blobs go first, then its manifest under its own digest; the list follows
    // last, without a digest, as the image's manifest.
    for (const instance* w : written) {
      putBlob(**dest, w->config);
      for (const auto& l : w->layers) putBlob(**dest, l);
      ASSERT_OK((*dest)->PutManifest(bg(), w->manifest, Digest::FromBytes(w->manifest)));
    }
    ASSERT_OK((*dest)->PutManifest(bg(), index + "]}", std::nullopt));
    ASSERT_OK((*dest)->Commit(bg(), noImage()));
    ASSERT_OK((*dest)->Close());
  };
  auto filesOf = [](const std::vector<const instance*>& instances) {
    std::vector<std::string> out = {"manifest.json", "version"};
    for (const instance* i : instances) {
      out.push_back(hex(Digest::FromBytes(i->manifest).String()) + ".manifest.json");
      out.push_back(hex(Digest::FromBytes(i->config).String()));
      for (const auto& l : i->layers) out.push_back(hex(Digest::FromBytes(l).String()));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  writeList({&one, &two, &three}, {&one, &two, &three});
  ASSERT_EQ(names(img), filesOf({&one, &two, &three}));
  const std::string oneManifest = hex(Digest::FromBytes(one.manifest).String()) + ".manifest.json";

  // Instance one is present and not written again; three is dropped.
  writeList({&one, &two}, {&two});
  // The configuration of one and its layer "one" are named neither by the list nor by two's
  // manifest, just by one's own manifest already in the directory. A commit that looked no further
  // than the new list would lose them. The manifest, configuration and layer of three are gone.
  EXPECT_EQ(names(img), filesOf({&one, &two}));
  EXPECT_EQ(ReadFile(img + "/" + oneManifest), one.manifest);
}

TEST(DirTransport, LeftoversOfUnfinishedCopiesAreCleaned) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // "<dir>" marks a directory
    bool accepted;
  };
  // A familiar name is not enough; the kind of entry counts too. A staging directory may hold
  // plain files but no directory, the other temporary names must be files, and a single foreign
  // file has the whole directory refused.
  const std::vector<Case> cases = {
      {"only our temporary files", {{"dir-staging-a1b2c3/dir-put-blobXYZ", "partial"}, {"dir-staging-a1b2c3/" + std::string(64, 'a'), "blob"}, {"dir-put-blob123", "partial"}, {".tmp-dir-456", "m"}}, true},
      {"an empty staging directory", {{"dir-staging-zz/", "<dir>"}}, true},
      {"our image and leftovers", {{"version", "Directory Transport Version: 1.1\n"}, {"manifest.json", "{}"}, {"dir-staging-q/x", "y"}}, true},
      {"a staging name holding a directory", {{"dir-staging-q/sub/x", "y"}}, false},
      {"leftovers beside a foreign file", {{"dir-put-blob1", "p"}, {"notes.txt", "keep me"}}, false},
      {"a directory under a temporary name", {{"dir-put-blob1/x", "p"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const fs::path dir = tmp.path() / "img";
    fs::create_directory(dir);
    for (const auto& [name, content] : c.files) {
      if (content == "<dir>") {
        fs::create_directories(dir / name);
      } else {
        WriteFile(dir / name, content);
      }
    }
    const auto before = snapshot(dir);
    auto dest = mustRef(dir.string())->NewImageDestination(bg(), nullptr);
    if (!c.accepted) {
      EXPECT_THAT(dest, ErrorText("not a stowbox image directory, don't want to overwrite important data"));
      // Refusal is all or nothing: dir-put-blob1 would count as a leftover by itself, but beside
      // notes.txt it must stay as well.
      EXPECT_EQ(snapshot(dir), before);
      continue;
    }
    ASSERT_OK(dest);
    for (const auto& [name, content] : c.files) {
      // rfind with position 0 can match at the start alone, so this tests for a prefix.
      if (name.rfind("dir-", 0) == 0 || name.rfind(".tmp-dir-", 0) == 0) {
        // Looks at the first path component: for "dir-staging-a1b2c3/dir-put-blobXYZ" the whole
        // directory "dir-staging-a1b2c3" must be gone, and already on opening, before anything is
        // written.
        EXPECT_FALSE(fs::exists(dir / fs::path(name).begin()->string())) << name;
      } else {
        // Files of the existing image are still untouched at this point; they are replaced at the
        // commit below.
        EXPECT_EQ(ReadFile(dir / name), content);
      }
    }
    putImage(**dest, {"layer"});
    ASSERT_OK((*dest)->Commit(bg(), noImage()));
    ASSERT_OK((*dest)->Close());
    EXPECT_EQ(names(dir), imageFiles({"layer"}));
  }
}

TEST(DirTransport, OneCopyAtATimeWritesADirectory) {
  testutil::TempDir tmp;
  const std::string img = tmp.str() + "/img";
  writeImage(img, {"old"});
  auto first = mustRef(img)->NewImageDestination(bg(), nullptr);
  ASSERT_OK(first);

  // A second copy waits, and gives up when its context ends.
  {
    std::string logs;
    internal::log::SetSinkForTesting(&logs);
    auto [ctx, cancel] = internal::context::WithTimeout(bg(), std::chrono::milliseconds(100));
    EXPECT_THAT(mustRef(img)->NewImageDestination(ctx, nullptr), ErrorIs(ErrorKind::DeadlineExceeded));
    // The sink points at the local string, so it has to be reset before logs goes out of scope.
    internal::log::SetSinkForTesting(nullptr);
    EXPECT_THAT(logs, testing::HasSubstr("Another copy is writing into"));
  }

  // Once the first one is done, the second proceeds and sees its image.
  std::atomic<bool> opened = false;
  // Starts as an error, so the check after the join fails if the thread never assigned a result.
  // The variable is not atomic and must not be read before the join; opened is atomic because it
  // is read while the thread runs.
  Result<std::unique_ptr<internal::private_::ImageDestination>> second = Error("not run");
  std::thread t([&] {
    second = mustRef(img)->NewImageDestination(bg(), nullptr);
    opened = true;
  });
  putImage(**first, {"first"});
  ASSERT_OK((*first)->Commit(bg(), noImage()));
  // Gives a second destination that wrongly opens after Commit time to show itself. The wait must
  // last until Close.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(opened) << "opened while another destination held the directory";
  ASSERT_OK((*first)->Close());
  t.join();
  ASSERT_OK(second);
  // The second destination is open but has written nothing, so the directory shows the first one's
  // image and no longer "old".
  EXPECT_EQ(ReadFile(img + "/manifest.json"), ociManifest(R"({"architecture":"amd64","os":"linux","layers":1})", {"first"}));
  putImage(**second, {"second"});
  ASSERT_OK((*second)->Commit(bg(), noImage()));
  ASSERT_OK((*second)->Close());
  EXPECT_EQ(names(img), imageFiles({"second"}));

  // A waiting copy whose directory disappears (the holder created it and
  // failed) starts again on a fresh one.
  const std::string fresh = tmp.str() + "/fresh";
  auto creator = mustRef(fresh)->NewImageDestination(bg(), nullptr);
  ASSERT_OK(creator);
  Result<std::unique_ptr<internal::private_::ImageDestination>> waiter = Error("not run");
  std::thread w([&] { waiter = mustRef(fresh)->NewImageDestination(bg(), nullptr); });
  // Time for the other thread to start waiting on the directory. Closing without a commit then
  // removes the directory from under it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_OK((*creator)->Close());
  w.join();
  ASSERT_OK(waiter);
  putImage(**waiter, {"w"});
  ASSERT_OK((*waiter)->Commit(bg(), noImage()));
  ASSERT_OK((*waiter)->Close());
  EXPECT_EQ(names(fresh), imageFiles({"w"}));
}

TEST(DirTransport, OverwritesSourcesInTheDirectoryUnderAnyName) {
  testutil::TempDir tmp;
  writeImage(tmp.str() + "/img", {"a"});
  writeImage(tmp.str() + "/img/inner", {"b"});
  writeImage(tmp.str() + "/other", {"c"});
  fs::create_directory_symlink(tmp.path() / "img", tmp.path() / "link");
  const std::string img = tmp.str() + "/img";
  struct Case {
    std::string dest, src;
    bool want;
  };
  // The answer depends on the direction: a source inside the destination would be overwritten,
  // while a destination inside the source leaves the source's own directory alone. A destination
  // that does not exist yet gives false, not an error.
  for (const auto& c : std::vector<Case>{
           {img, img, true},
           {img, tmp.str() + "/link", true},
           {tmp.str() + "/link", img, true},
           {img, img + "/inner", true},
           {img + "/inner", img, false},
           {img, tmp.str() + "/other", false},
           {tmp.str() + "/new", img, false},
       }) {
    SCOPED_TRACE(c.dest + " <- " + c.src);
    auto got = mustRef(c.dest)->OverwritesSource(*mustRef(c.src));
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  fs::create_directory(tmp.path() / "alias");
  // A bind mount shows the same directory under a second path that resolving links does not
  // reveal, so comparing resolved paths would miss it. Where mounting is not possible the test is
  // skipped from here on, after the cases above have run.
  testutil::BindMount mount(tmp.path() / "img", tmp.path() / "alias");
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  auto got = mustRef(tmp.str() + "/alias")->OverwritesSource(*mustRef(img));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
}

TEST(DirTransport, OversizedOrEndlessDocumentsFailInsteadOfFillingMemory) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "img";
  fs::create_directory(dir);
  auto ref = mustRef(dir.string());
  // Opening a source reads nothing: the directory is still empty and this succeeds. Problems
  // surface in the calls that read files, which is why one source can serve all the cases below.
  auto srcR = ref->NewImageSource(bg(), nullptr);
  ASSERT_OK(srcR);
  auto& src = **srcR;

  // Just at the limit is fine; one byte more is not.
  const size_t limit = 4 << 20;
  WriteFile(dir / "manifest.json", std::string(limit, ' '));
  EXPECT_OK(src.GetManifest(bg(), std::nullopt));
  WriteFile(dir / "manifest.json", std::string(limit + 1, ' '));
  EXPECT_THAT(src.GetManifest(bg(), std::nullopt), ErrorIs(ErrorKind::TooLarge));

  // Links to a device that never ends, as a hostile directory may hold:
  // refused before anything is read.
  fs::remove(dir / "manifest.json");
  fs::create_symlink("/dev/zero", dir / "manifest.json");
  EXPECT_THAT(src.GetManifest(bg(), std::nullopt), ErrorIs(ErrorKind::InvalidArgument));
  fs::create_symlink("/dev/zero", dir / "signature-1");
  // Only NotFound ends the list of signatures. Another error at signature-1 must reach the caller
  // instead of looking like an image without signatures.
  EXPECT_THAT(src.GetSignaturesWithFormat(bg(), std::nullopt), ErrorIs(ErrorKind::InvalidArgument));
  // A missing manifest still reports the file system's error.
  fs::remove(dir / "manifest.json");
  EXPECT_THAT(src.GetManifest(bg(), std::nullopt), ErrorIs(ErrorKind::NotFound));
}

TEST(DirTransport, DigestsNeverEscapeTheDirectory) {
  testutil::TempDir tmp;
  // The path methods belong to dirReference and not to the general reference interface, hence the
  // cast.
  auto ref = std::dynamic_pointer_cast<const dirReference>(mustRef(tmp.str() + "/img"));
  ASSERT_NE(ref, nullptr);
  // A digest that did not come through validation is refused before it
  // becomes a path.
  auto hostile = Digest::FromValidated("sha256:../../../../etc/passwd");
  // Appended to the directory as it stands, the part after the colon would climb out of it through
  // "..". All three path methods take a digest, so each has to refuse it.
  EXPECT_THAT(ref->layerPath(hostile), ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_THAT(ref->manifestPath(hostile), ErrorIs(ErrorKind::InvalidArgument));
  EXPECT_THAT(ref->signaturePath(0, hostile), ErrorIs(ErrorKind::InvalidArgument));
}

TEST(DirTransport, EmptyPathIsTheWorkingDirectory) {
  testutil::TempDir tmp;
  const fs::path saved = fs::current_path();
  struct restore {
    fs::path dir;
    // Also runs when an ASSERT leaves the test early. Being declared after tmp, it is destroyed
    // first, so the process has left the temporary directory before that is cleaned up.
    ~restore() { fs::current_path(dir); }
  } restoreCwd{saved};
  fs::current_path(tmp.path());

  auto ref = std::dynamic_pointer_cast<const dirReference>(mustRef(""));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->StringWithinTransport(), "");
  EXPECT_EQ(ref->PolicyConfigurationIdentity(), fs::canonical(tmp.path()).string());
  const auto d = Digest::FromBytes("x");
  // The empty path is treated as ".". Simply joining "" and "/version" would name a file in the
  // root directory.
  EXPECT_EQ(ref->versionPath(), "./version");
  EXPECT_EQ(*ref->manifestPath(std::nullopt), "./manifest.json");
  EXPECT_EQ(*ref->layerPath(d), "./" + std::string(d.Encoded()));
  EXPECT_EQ(*ref->signaturePath(0, std::nullopt), "./signature-1");

  // Writing works in the working directory, not in "/".
  {
    auto dest = ref->NewImageDestination(bg(), nullptr);
    ASSERT_OK(dest);
    auto& cache = pkg::blobinfocache::none::NoCache();
    internal::io::StringReader in("x");
    ASSERT_OK((*dest)->PutBlobWithOptions(bg(), in, types::BlobInfo{.Size = -1},
                                          internal::private_::PutBlobOptions{.Cache = &cache}));
    ASSERT_OK((*dest)->Close());
  }
  // Lists just the top level of "/", which is where a blob's temporary file would land if the
  // empty path were joined as it is.
  for (const auto& e : fs::directory_iterator("/"))
    EXPECT_EQ(e.path().filename().string().find("dir-put-blob"), std::string::npos) << e.path();

  WriteFile(tmp.path() / "manifest.json", "{}");
  auto src = ref->NewImageSource(bg(), nullptr);
  ASSERT_OK(src);
  auto m = (*src)->GetManifest(bg(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, "{}");
  ASSERT_OK((*src)->Close());
}

}  // namespace
}  // namespace imgferry::directory
