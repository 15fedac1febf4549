// The inspect command as users meet it: the built binary reading small
// images in the directory layout, built here from real gzip'd tar layers
// (made with tar and gzip) and hand-written configurations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/digest/digest.h"
#include "internal/gofmt/gofmt.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
using internal::gofmt::Sprintf;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunImgferry;
using testutil::RunResult;

// All nine fractional digits are filled, so a loss of precision would show in the expected output.
constexpr const char* kCreated = "2024-01-02T03:04:05.123456789Z";

// Gives the prefixed form, as manifests and configurations write digests.
std::string sha256(const std::string& bytes) { return internal::digest::Digest::FromBytes(bytes).String(); }
// Drops everything up to the first colon, so "sha256:ab12" gives "ab12". Without a colon, find
// returns npos, adding 1 wraps to 0, and the whole string comes back.
std::string hexOf(const std::string& digest) { return digest.substr(digest.find(':') + 1); }

// The two digests cover different bytes and are not interchangeable: diffID belongs in a
// configuration's diff_ids, digest in a manifest's layers, where it also names the blob file.
struct layer {
  std::string gz;      // the blob
  std::string diffID;  // digest of the uncompressed tar
  std::string digest;  // digest of the blob
};

// A layer holding one file, made by tar and gzip so that it is a real one.
layer makeLayer(const fs::path& work, const std::string& name, const std::string& content) {
  const fs::path src = work / ("layer-" + name);
  fs::create_directories(src);
  testutil::WriteFile(src / name, content);
  // The fixed order, time and owner, together with gzip's -n below, which leaves out the name and
  // time, keep the digests from changing with the moment or the user of the run.
  RunResult tar = testutil::Run({"tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
                                 "-cf", "-", "-C", src.string(), "."});
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // layer is still built from whatever output there was.
  EXPECT_EQ(tar.status, 0) << tar.err;
  // The tar bytes are gzip's standard input, so both digests below describe the same archive
  // before and after compression.
  RunResult gz = testutil::Run({"gzip", "-n", "-c"}, tar.out);
  EXPECT_EQ(gz.status, 0) << gz.err;
  return layer{gz.out, sha256(tar.out), sha256(gz.out)};
}

// An image directory: "version", "manifest.json" and blobs named by the
// hexadecimal part of their digests.
struct imageDir {
  fs::path path;

  // The object holds only the path. Copies of it refer to the same directory, and nothing is
  // removed on destruction; the fixture's temporary directory does that.
  explicit imageDir(fs::path p) : path(std::move(p)) {
    fs::create_directories(path);
    testutil::WriteFile(path / "version", "Directory Transport Version: 1.1\n");
  }
  // Stores bytes as the blob digest (which may differ from the bytes'
  // digest, to tamper) and returns digest.
  std::string putBlob(const std::string& bytes, std::string digest = "") const {
    // With no digest given, the bytes are stored under their own. With one given, the file of that
    // name is overwritten, and manifests that refer to it keep pointing there.
    if (digest.empty()) digest = sha256(bytes);
    testutil::WriteFile(path / hexOf(digest), bytes);
    return digest;
  }
  // The name is fixed, so a later call replaces the directory's manifest.
  void putManifest(const std::string& bytes) const { testutil::WriteFile(path / "manifest.json", bytes); }
  // Manifests that a list refers to are stored by digest with a ".manifest.json" ending, beside
  // the top one. As with putBlob, a digest passed in may disagree with the bytes.
  void putInstance(const std::string& bytes, std::string digest = "") const {
    if (digest.empty()) digest = sha256(bytes);
    testutil::WriteFile(path / (hexOf(digest) + ".manifest.json"), bytes);
  }
  std::string name() const { return "dir:" + path.string(); }
};

std::string schema2Config(const std::string& arch, const std::string& diffID) {
  return Sprintf(
      R"({"architecture":"%s","config":{"Env":["PATH=/usr/bin"],"Labels":{"a":"b<c"}},"created":"%s",)"
      R"("docker_version":"20.10.7","history":[{"created":"%s","created_by":"/bin/sh -c #(nop) ADD file"}],)"
      R"("os":"linux","rootfs":{"type":"layers","diff_ids":["%s"]}})",
      arch, kCreated, kCreated, diffID);
}

// The sizes are those of the actual bytes, so an image built from this agrees with its blobs. The
// configuration has to be stored first, because its digest goes into this text.
std::string schema2Manifest(const std::string& config, const std::string& configDigest, const layer& l) {
  return Sprintf(
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%d,"digest":"%s"},)"
      R"("layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":%d,"digest":"%s"}]})",
      config.size(), configDigest, l.gz.size(), l.digest);
}

// The summary inspect prints for the schema 2 images built here.
std::string schema2Summary(const std::string& manifestDigest, const std::string& arch, const layer& l) {
  return Sprintf(R"({
    "Digest": "%s",
    "RepoTags": [],
    "Created": "%s",
    "DockerVersion": "20.10.7",
    "Labels": {
        "a": "b\u003cc"
    },
    "Architecture": "%s",
    "Os": "linux",
    "Layers": [
        "%s"
    ],
    "LayersData": [
        {
            "MIMEType": "application/vnd.docker.image.rootfs.diff.tar.gzip",
            "Digest": "%s",
            "Size": %d,
            "Annotations": null
        }
    ],
    "Env": [
        "PATH=/usr/bin"
    ]
}
)",
                 manifestDigest, kCreated, arch, l.digest, l.digest, l.gz.size());
}

// SetUp makes the two layers. The helpers then write an image to disk and leave its texts in the
// members, from which the tests work out what to expect. A second call replaces those texts, so a
// test that needs the earlier ones must copy them first.
class InspectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // This comes before the layers are made, since makeLayer would record failures without the
    // programs.
    if (!testutil::HaveProgram("tar") || !testutil::HaveProgram("gzip")) GTEST_SKIP() << "needs tar and gzip";
    l1 = makeLayer(tmp.path(), "hello.txt", "hello\n");
    l2 = makeLayer(tmp.path(), "other.txt", "another layer\n");
  }

  // A schema 2 image in its own directory.
  imageDir schema2(const std::string& dirName) {
    imageDir d(tmp.path() / dirName);
    // The order is fixed by what refers to what: the configuration holds the layer's diff ID, and
    // the manifest holds the configuration's digest and size.
    config = schema2Config("amd64", l1.diffID);
    configDigest = d.putBlob(config);
    d.putBlob(l1.gz);
    manifest = schema2Manifest(config, configDigest, l1);
    d.putManifest(manifest);
    return d;
  }

  // An OCI image of l1 and l2 with the configuration cfg (its diff_ids
  // written in place of the two %s); extra1 and extra2 end the layers'
  // descriptors (",\"annotations\":{...}"). Sets manifest.
  imageDir oci(const std::string& dirName, const std::string& cfgFormat, const std::string& extra1,
               const std::string& extra2) {
    imageDir d(tmp.path() / dirName);
    // cfgFormat is a format string, so it needs exactly two %s, for l1 and then l2, and a literal
    // percent sign would have to be doubled.
    const std::string cfg = Sprintf(cfgFormat, l1.diffID, l2.diffID);
    const std::string cfgDigest = d.putBlob(cfg);
    d.putBlob(l1.gz);
    d.putBlob(l2.gz);
    // extra1 and extra2 follow directly after the size, which is why a non-empty one begins with a
    // comma. An empty one leaves a descriptor without annotations.
    manifest = Sprintf(
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},)"
        R"("layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":%d%s},)"
        R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":%d%s}]})",
        cfgDigest, cfg.size(), l1.digest, l1.gz.size(), extra1, l2.digest, l2.gz.size(), extra2);
    d.putManifest(manifest);
    return d;
  }

  testutil::TempDir tmp;
  layer l1, l2;
  // The texts of the image built last. oci() sets only manifest and leaves the other two as they
  // were.
  std::string config, configDigest, manifest;
};

// The whole output is compared, so a change in field order, indent or escaping fails here. The
// expected digest is computed from the manifest's exact bytes.
TEST_F(InspectE2E, Schema2Summary) {
  imageDir d = schema2("s2");
  RunResult r = RunImgferry({"inspect", d.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, schema2Summary(sha256(manifest), "amd64", l1));
  // --no-tags changes nothing for a transport without tags.
  RunResult n = RunImgferry({"inspect", "--no-tags", d.name()});
  ASSERT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(n.out, r.out);
}

// The image differs from the schema 2 one where the output could go wrong: a time with an offset,
// a label with "&", two layers whose order matters, and an annotation on the first layer only.
TEST_F(InspectE2E, OCISummary) {
  imageDir d = oci("oci",
                   R"({"created":"2023-06-07T08:09:10+02:00","architecture":"arm64","variant":"v8","os":"linux",)"
                   R"("config":{"Labels":{"org.example.flavour":"plain & simple"}},)"
                   R"("rootfs":{"type":"layers","diff_ids":["%s","%s"]}})",
                   R"(,"annotations":{"org.opencontainers.image.title":"hello.tar.gz"})", "");
  const std::string m = manifest;

  RunResult r = RunImgferry({"inspect", d.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Sprintf(R"({
    "Digest": "%s",
    "RepoTags": [],
    "Created": "2023-06-07T08:09:10+02:00",
    "DockerVersion": "",
    "Labels": {
        "org.example.flavour": "plain \u0026 simple"
    },
    "Architecture": "arm64",
    "Os": "linux",
    "Layers": [
        "%s",
        "%s"
    ],
    "LayersData": [
        {
            "MIMEType": "application/vnd.oci.image.layer.v1.tar+gzip",
            "Digest": "%s",
            "Size": %d,
            "Annotations": {
                "org.opencontainers.image.title": "hello.tar.gz"
            }
        },
        {
            "MIMEType": "application/vnd.oci.image.layer.v1.tar+gzip",
            "Digest": "%s",
            "Size": %d,
            "Annotations": null
        }
    ],
    "Env": null
}
)",
                           sha256(m), l1.digest, l2.digest, l1.digest, l1.gz.size(), l2.digest, l2.gz.size()));

  // The time keeps its zone in templates as well.
  RunResult t = RunImgferry({"inspect", "--format", "{{.Created}} {{json .Labels}}", d.name()});
  ASSERT_EQ(t.status, 0) << t.err;
  // Go prints a time with its offset and then the zone's name; a zone without a name repeats the
  // offset, hence +0200 twice. The json function leaves "&" as it is, unlike the default output
  // above.
  EXPECT_EQ(t.out, "2023-06-07 08:09:10 +0200 +0200 {\"org.example.flavour\":\"plain & simple\"}\n");
}

// Present but empty is not absent: an empty annotations object, label map or
// environment prints as {} or [], and only a missing one as null.
TEST_F(InspectE2E, EmptyIsNotAbsent) {
  // The first layer has an empty annotations object and the second an explicit null, which counts
  // as missing. The configuration has no "created", so Created is expected as null.
  imageDir d = oci("empty",
                   R"({"architecture":"amd64","os":"linux","config":{"Labels":{},"Env":[]},)"
                   R"("rootfs":{"type":"layers","diff_ids":["%s","%s"]}})",
                   R"(,"annotations":{})", R"(,"annotations":null)");
  const std::string m = manifest;

  RunResult r = RunImgferry({"inspect", d.name()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Sprintf(R"({
    "Digest": "%s",
    "RepoTags": [],
    "Created": null,
    "DockerVersion": "",
    "Labels": {},
    "Architecture": "amd64",
    "Os": "linux",
    "Layers": [
        "%s",
        "%s"
    ],
    "LayersData": [
        {
            "MIMEType": "application/vnd.oci.image.layer.v1.tar+gzip",
            "Digest": "%s",
            "Size": %d,
            "Annotations": {}
        },
        {
            "MIMEType": "application/vnd.oci.image.layer.v1.tar+gzip",
            "Digest": "%s",
            "Size": %d,
            "Annotations": null
        }
    ],
    "Env": []
}
)",
                           sha256(m), l1.digest, l2.digest, l1.digest, l1.gz.size(), l2.digest, l2.gz.size()));
  RunResult t = RunImgferry(
      {"inspect", "--format", "{{json .Labels}} {{json .Env}} {{range .LayersData}}{{json .Annotations}} {{end}}",
       d.name()});
  ASSERT_EQ(t.status, 0) << t.err;
  // The loop's body ends with a blank, so there is one after "null" as well. In order these are
  // the labels, the environment, and the annotations of the two layers.
  EXPECT_EQ(t.out, "{} [] {} null \n");
}

// A directory holding a manifest list: the summary describes the instance
// for the chosen platform, but Digest is the list's.
TEST_F(InspectE2E, ManifestList) {
  imageDir d(tmp.path() / "list");
  const std::string amdConfig = schema2Config("amd64", l1.diffID);
  const std::string armConfig = schema2Config("arm64", l2.diffID);
  // putBlob stores the configuration and returns its digest in the same step, so the manifest
  // cannot name a blob that was not written.
  const std::string amd = schema2Manifest(amdConfig, d.putBlob(amdConfig), l1);
  const std::string arm = schema2Manifest(armConfig, d.putBlob(armConfig), l2);
  d.putBlob(l1.gz);
  d.putBlob(l2.gz);
  d.putInstance(amd);
  d.putInstance(arm);
  // The list must carry the digests of the exact instance bytes, because the selected instance is
  // checked against them, as the end of this test shows.
  const std::string list = Sprintf(
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[)"
      R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json","size":%d,"digest":"%s",)"
      R"("platform":{"architecture":"amd64","os":"linux"}},)"
      R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json","size":%d,"digest":"%s",)"
      R"("platform":{"architecture":"arm64","os":"linux","variant":"v8"}}]})",
      amd.size(), sha256(amd), arm.size(), sha256(arm));
  d.putManifest(list);

  // Both platform values are given, so the result does not depend on the machine that runs the
  // test.
  RunResult a = RunImgferry({"--override-arch", "amd64", "--override-os", "linux", "inspect", d.name()});
  ASSERT_EQ(a.status, 0) << a.err;
  // Only Digest comes from the list; architecture, layers and sizes are those of the amd64
  // instance.
  EXPECT_EQ(a.out, schema2Summary(sha256(list), "amd64", l1));

  // Global options may follow the command name too.
  RunResult b = RunImgferry({"inspect", "--override-arch", "arm64", "--override-variant", "v8", "--override-os",
                             "linux", d.name()});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, schema2Summary(sha256(list), "arm64", l2));

  RunResult raw = RunImgferry({"inspect", "--raw", d.name()});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // --raw alone selects no instance and prints the list byte for byte.
  EXPECT_EQ(raw.out, list);

  // With --config an instance has to be selected even though the output is raw. The variant is
  // left out here, and the entry marked "v8" is still expected to be chosen.
  RunResult cfg = RunImgferry({"--override-arch", "arm64", "inspect", "--config", "--raw", d.name()});
  ASSERT_EQ(cfg.status, 0) << cfg.err;
  EXPECT_EQ(cfg.out, armConfig);

  // An instance whose bytes do not match the list's digest is refused.
  d.putInstance(arm + " ", sha256(arm));
  RunResult bad = RunImgferry({"--override-arch", "arm64", "inspect", d.name()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error parsing manifest for image: "));
  // The message names the digest the list promised, not that of the altered bytes.
  EXPECT_THAT(bad.err, HasSubstr("does not match selected manifest digest " + sha256(arm)));
  EXPECT_EQ(bad.out, "");
}

TEST_F(InspectE2E, RawAndConfig) {
  imageDir d = schema2("s2");
  RunResult raw = RunImgferry({"inspect", "--raw", d.name()});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The output equals the stored bytes, without even an added newline.
  EXPECT_EQ(raw.out, manifest);

  RunResult rawConfig = RunImgferry({"inspect", "--config", "--raw", d.name()});
  ASSERT_EQ(rawConfig.status, 0) << rawConfig.err;
  EXPECT_EQ(rawConfig.out, config);

  // Without --raw the configuration is not copied but written anew with the OCI fields:
  // docker_version disappears, "created" comes first although the stored text begins with
  // "architecture", and the label is escaped.
  RunResult oci = RunImgferry({"inspect", "--config", d.name()});
  ASSERT_EQ(oci.status, 0) << oci.err;
  EXPECT_EQ(oci.out, Sprintf(R"({
    "created": "%s",
    "architecture": "amd64",
    "os": "linux",
    "config": {
        "Env": [
            "PATH=/usr/bin"
        ],
        "Labels": {
            "a": "b\u003cc"
        }
    },
    "rootfs": {
        "type": "layers",
        "diff_ids": [
            "%s"
        ]
    },
    "history": [
        {
            "created": "%s",
            "created_by": "/bin/sh -c #(nop) ADD file"
        }
    ]
}
)",
                             kCreated, l1.diffID, kCreated));

  // Here the template works on the configuration and not on the summary, so the field is .OS and
  // not .Os, and the environment is reached through .Config.
  RunResult f = RunImgferry({"inspect", "--config", "--format", "{{.Architecture}} {{.OS}} {{.Config.Env}} "
                                                                "{{range .History}}{{.CreatedBy}}{{end}}",
                             d.name()});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "amd64 linux [PATH=/usr/bin] /bin/sh -c #(nop) ADD file\n");
}

TEST_F(InspectE2E, Formats) {
  imageDir d = schema2("s2");
  const std::string md = sha256(manifest);
  struct Case {
    std::string name, format, want;
  };
  // The backslashes are doubled, so the tool receives \t and \n as two characters and has to turn
  // them into a tab and a newline itself. The four whole-value json forms give the indented
  // summary; json on a single field gives compact text without escaping. Name is empty for a
  // directory, hence the leading blank. In the table "amd64" is filled to 12 columns with 7
  // blanks. The loop over layers ends with two newlines, one from the template and one added after
  // the output.
  const std::vector<Case> cases = {
      {"name and digest", "{{.Name}} {{.Digest}}", " " + md + "\n"},
      {"json", "json", schema2Summary(md, "amd64", l1)},
      {"json call on the whole value", "{{ json }}", schema2Summary(md, "amd64", l1)},
      {"json of dot", "{{json .}}", schema2Summary(md, "amd64", l1)},
      {"json of dot with blanks", "{{ json . }}", schema2Summary(md, "amd64", l1)},
      {"table", "table {{.Architecture}}\\t{{.Os}}", "amd64       linux\n"},
      {"range over layers", "{{range .Layers}}{{.}}\\n{{end}}", l1.digest + "\n\n"},
      {"escaped newline", "{{.Os}}\\n{{.Architecture}}", "linux\namd64\n"},
      {"json function does not escape", "{{json .Labels}}", "{\"a\":\"b<c\"}\n"},
      {"own loop", "{{range .}}{{.Architecture}}{{end}}", "amd64\n"},
      {"tags", "{{len .RepoTags}}{{.RepoTags}}", "0[]\n"},
      {"layers data", "{{range .LayersData}}{{.Size}} {{.MIMEType}}{{end}}",
       Sprintf("%d application/vnd.docker.image.rootfs.diff.tar.gzip\n", l1.gz.size())},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failure messages, which would otherwise look alike for all the rows.
    SCOPED_TRACE(c.name);
    RunResult r = RunImgferry({"inspect", "--format", c.format, d.name()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    // The short option must give the same result as the long one.
    RunResult s = RunImgferry({"inspect", "-f", c.format, d.name()});
    EXPECT_EQ(s.out, c.want);
  }
}

// The first two templates fail while being parsed, one for an unclosed action and one for an
// unknown function. The third parses and fails only when it is applied to the output's type.
TEST_F(InspectE2E, TemplateErrors) {
  imageDir d = schema2("s2");
  struct Case {
    std::string format, wantErr;
  };
  const std::vector<Case> cases = {
      {"{{.Name", "template: imgferry inspect:1:"},
      {"{{nosuch .Name}}", "function \\\"nosuch\\\" not defined"},
      {"{{.Nope}}", "can't evaluate field Nope in type inspect.Output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    RunResult r = RunImgferry({"inspect", "--format", c.format, d.name()});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    EXPECT_THAT(r.err, HasSubstr(c.wantErr));
  }
}

TEST_F(InspectE2E, ArgumentErrors) {
  imageDir d = schema2("s2");
  RunResult two = RunImgferry({"inspect", d.name(), d.name()});
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(two.err, HasSubstr("Exactly one argument expected"));
  // Unlike list-tags, a wrong number of arguments is an error here and leaves standard output
  // empty.
  EXPECT_EQ(two.out, "");  // no help text

  RunResult none = RunImgferry({"inspect"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Exactly one argument expected"));

  // Refused before the image is even looked at.
  RunResult raw = RunImgferry({"inspect", "--raw", "--format", "{{.Name}}", "dir:" + (tmp.path() / "missing").string()});
  EXPECT_EQ(raw.status, 1);
  EXPECT_THAT(raw.err, HasSubstr("raw output does not support format option"));

  // An unknown transport fails while the name is parsed. The next case has a valid name whose
  // directory is absent, so it gets further and fails on reading the manifest.
  RunResult badName = RunImgferry({"inspect", "nosuchtransport:x"});
  EXPECT_EQ(badName.status, 1);
  EXPECT_THAT(badName.err, HasSubstr("Error parsing image name"));

  RunResult missing = RunImgferry({"inspect", "dir:" + (tmp.path() / "missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("Error retrieving manifest for image: "));

  // The part before the colon is the username, and here it is empty. The option is checked even
  // though a directory needs no credentials.
  RunResult creds = RunImgferry({"inspect", "--creds", ":x", d.name()});
  EXPECT_EQ(creds.status, 1);
  EXPECT_THAT(creds.err, HasSubstr("username can't be empty"));

  RunResult help = RunImgferry({"inspect", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Return low-level information about"));
  EXPECT_THAT(help.out, HasSubstr("inspect [command options] IMAGE-NAME"));
  EXPECT_THAT(help.out, HasSubstr("--no-tags"));
  EXPECT_THAT(help.out, HasSubstr("--retry-times"));
  EXPECT_THAT(help.out, HasSubstr("dir"));
}

// Every name inside the image directory and the parent's, with sizes, so
// that a test can see that nothing was written anywhere.
std::set<std::string> snapshot(const fs::path& root) {
  // The set sorts the entries, so two snapshots compare equal whatever order the iterator used. A
  // 6-byte file is recorded as its path followed by ":6", a directory as its path alone. New,
  // removed and resized files therefore show, while changed content of the same length does not.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(e.path().string() + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : ""));
  }
  return out;
}

TEST_F(InspectE2E, TamperedConfigBlob) {
  imageDir d = schema2("s2");
  // Same size, other bytes.
  std::string tampered = config;
  // The first "amd64" is the architecture value. Changing one letter keeps the length, so a size
  // check would pass and only the digest can reveal the change.
  tampered[tampered.find("amd64")] = 'A';
  // Stored under the original digest, so the manifest stays valid and leads to the altered bytes.
  d.putBlob(tampered, configDigest);
  // The summary, the rendered configuration and the raw one all read this blob, so all three must
  // refuse it. The first element spells out its type because the type of the list is deduced from
  // it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inspect", d.name()}, {"inspect", "--config", d.name()},
        {"inspect", "--config", "--raw", d.name()}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = RunImgferry(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("does not match expected " + configDigest));
    // Nothing may reach standard output before the digest has been verified, not even with --raw.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(InspectE2E, ConfigOverFourMiB) {
  imageDir d(tmp.path() / "big");
  // The padding alone is 4 << 20 = 4194304 bytes, exactly the limit, so the JSON around it puts
  // the blob just above.
  const std::string big = R"({"architecture":"amd64","os":"linux","x":")" + std::string(4 << 20, 'x') + R"("})";
  const std::string bigDigest = d.putBlob(big);
  d.putBlob(l1.gz);
  // Size and digest in the manifest are the true ones, which leaves the limit as the only reason
  // to refuse.
  d.putManifest(schema2Manifest(big, bigDigest, l1));
  RunResult r = RunImgferry({"inspect", d.name()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("exceeded maximum allowed size of 4194304 bytes"));
  EXPECT_EQ(r.out, "");
  RunResult raw = RunImgferry({"inspect", "--config", "--raw", d.name()});
  EXPECT_EQ(raw.status, 1);
  // The raw path reports the failure under its own prefix, and it must not print the part it had
  // read so far.
  EXPECT_THAT(raw.err, HasSubstr("Error reading configuration blob: "));
  EXPECT_EQ(raw.out, "");
}

// A manifest naming blobs with "../" in the digest must not make the tool
// read (or write) beside the image directory, even where a usable file
// waits there.
TEST_F(InspectE2E, DigestWithParentDirectory) {
  imageDir d(tmp.path() / "evil");
  // This is a complete configuration, and the manifest gives its true size. Were the digest's
  // second part joined to the image directory as a path, it would lead to this file and the
  // summary could be printed.
  const std::string outside = schema2Config("amd64", l1.diffID);
  testutil::WriteFile(tmp.path() / "outside-config", outside);
  d.putBlob(l1.gz);
  const std::string evilDigest = "sha256:../outside-config";
  d.putManifest(Sprintf(
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%d,"digest":"%s"},)"
      R"("layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":%d,"digest":"%s"}]})",
      outside.size(), evilDigest, l1.gz.size(), l1.digest));
  // Taken after all the files are in place and over the whole temporary directory, so that
  // whatever differs at the end was written by the runs below.
  const auto before = snapshot(tmp.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"inspect", d.name()}, {"inspect", "--config", d.name()},
        {"inspect", "--config", "--raw", d.name()}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = RunImgferry(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=fatal"));
    // The architecture occurs in the file outside, so its appearance in the output would show that
    // the file had been read.
    EXPECT_THAT(r.out, Not(HasSubstr("amd64")));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace imgferry
