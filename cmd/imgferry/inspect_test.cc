#include "cmd/imgferry/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "testutil/testutil.h"

namespace imgferry::cmd {
namespace {

namespace io = internal::io;
using internal::manifest::Time;
using testutil::ErrorText;
using ::testing::HasSubstr;

inspect::Output sample() {
  const auto d1 = *internal::digest::Digest::Parse(
      "sha256:1111111111111111111111111111111111111111111111111111111111111111");
  return inspect::Output{
      .Digest = "sha256:2222222222222222222222222222222222222222222222222222222222222222",
      .Created = *Time::ParseRFC3339("2024-01-02T03:04:05.5Z"),
      .DockerVersion = "20.10.7",
      .Labels = std::map<std::string, std::string>{{"b", "x<y"}, {"a", "1&2"}},
      .Architecture = "amd64",
      .Os = "linux",
      .Layers = {d1},
      .LayersData = {{.MIMEType = "application/vnd.oci.image.layer.v1.tar+gzip", .Digest = d1, .Size = 42}},
      .Env = std::vector<std::string>{"PATH=/bin"},
  };
}

const char* kSampleJSON = R"({
    "Digest": "sha256:2222222222222222222222222222222222222222222222222222222222222222",
    "RepoTags": [],
    "Created": "2024-01-02T03:04:05.5Z",
    "DockerVersion": "20.10.7",
    "Labels": {
        "a": "1\u00262",
        "b": "x\u003cy"
    },
    "Architecture": "amd64",
    "Os": "linux",
    "Layers": [
        "sha256:1111111111111111111111111111111111111111111111111111111111111111"
    ],
    "LayersData": [
        {
            "MIMEType": "application/vnd.oci.image.layer.v1.tar+gzip",
            "Digest": "sha256:1111111111111111111111111111111111111111111111111111111111111111",
            "Size": 42,
            "Annotations": null
        }
    ],
    "Env": [
        "PATH=/bin"
    ]
}
)";

std::string write(const inspect::Output& o, const std::string& format) {
  io::StringWriter out;
  auto j = inspect::ToJSON(o);
  auto v = inspect::ToTemplateValue(o);
  EXPECT_OK(j);
  EXPECT_OK(v);
  auto r = writeOutput(out, format, *j, *v);
  EXPECT_OK(r);
  return out.str();
}

TEST(InspectOutput, DefaultJSON) {
  EXPECT_EQ(write(sample(), ""), kSampleJSON);
  // Formats that ask for json of the whole value give the same bytes.
  for (const char* f : {"json", "  json\n", "{{json}}", "{{ json }}", "{{json.}}", " {{  json. }} ", "{{json .}}",
                        "{{ json . }}", "{{json\t.}}"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(write(sample(), f), kSampleJSON);
  }
}

TEST(InspectOutput, NameAndTagOnlyWhenSet) {
  inspect::Output o;
  o.Name = "registry.example.com/ns/repo";
  o.Tag = "v1";
  o.Digest = "sha256:2222222222222222222222222222222222222222222222222222222222222222";
  o.RepoTags = {"v1", "latest"};
  EXPECT_EQ(write(o, ""), R"({
    "Name": "registry.example.com/ns/repo",
    "Tag": "v1",
    "Digest": "sha256:2222222222222222222222222222222222222222222222222222222222222222",
    "RepoTags": [
        "v1",
        "latest"
    ],
    "Created": null,
    "DockerVersion": "",
    "Labels": null,
    "Architecture": "",
    "Os": "",
    "Layers": [],
    "LayersData": [],
    "Env": null
}
)");
}

TEST(InspectOutput, Templates) {
  struct Case {
    std::string format, want;
  };
  const std::vector<Case> cases = {
      {"{{.Name}} {{.Digest}}", " sha256:2222222222222222222222222222222222222222222222222222222222222222\n"},
      {"{{.Architecture}}/{{.Os}}", "amd64/linux\n"},
      {"{{range .Layers}}{{.}}\\n{{end}}",
       "sha256:1111111111111111111111111111111111111111111111111111111111111111\n\n"},
      {"{{range .LayersData}}{{.Size}} {{.MIMEType}} {{.Annotations}}{{end}}",
       "42 application/vnd.oci.image.layer.v1.tar+gzip map[]\n"},
      {"{{.Labels}}", "map[a:1&2 b:x<y]\n"},
      {"{{index .Labels \"b\"}}", "x<y\n"},
      {"{{json .Labels}}", "{\"a\":\"1&2\",\"b\":\"x<y\"}\n"},
      {"{{.RepoTags}} {{len .RepoTags}}", "[] 0\n"},
      {"{{.Created}}", "2024-01-02 03:04:05.5 +0000 UTC\n"},
      {"{{json .Created}}", "\"2024-01-02T03:04:05.5Z\"\n"},
      {"{{.Env}}", "[PATH=/bin]\n"},
      {"table {{.Architecture}}\\t{{.Os}}", "amd64       linux\n"},
      {"{{json .LayersData}}",
       "[{\"MIMEType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"Digest\":\"sha256:"
       "1111111111111111111111111111111111111111111111111111111111111111\",\"Size\":42,\"Annotations\":null}]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(write(sample(), c.format), c.want);
  }
}

TEST(InspectOutput, TemplateErrors) {
  io::StringWriter out;
  auto o = sample();
  EXPECT_THAT(writeOutput(out, "{{.Name", *inspect::ToJSON(o), *inspect::ToTemplateValue(o)),
              ErrorText(HasSubstr("template: imgferry inspect:1:")));
  EXPECT_THAT(writeOutput(out, "{{.Nope}}", *inspect::ToJSON(o), *inspect::ToTemplateValue(o)),
              ErrorText(HasSubstr("can't evaluate field Nope in type inspect.Output")));
}

TEST(InspectOutput, TemplateTimeText) {
  struct Case {
    std::string rfc, want;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05 +0000 UTC"},
      {"2024-01-02T03:04:05.120Z", "2024-01-02 03:04:05.12 +0000 UTC"},
      {"2024-01-02T03:04:05.000000001+02:00", "2024-01-02 03:04:05.000000001 +0200 +0200"},
      {"2024-01-02T03:04:05-07:30", "2024-01-02 03:04:05 -0730 -0730"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc);
    auto t = Time::ParseRFC3339(c.rfc);
    ASSERT_OK(t);
    auto got = templateTimeText(*t);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(InspectTagListing, RefusalIsRecognised) {
  auto reg = [](std::string code, std::string msg) {
    return Error(code + ": " + msg, ErrorKind::Registry)
        .WithDetail(std::make_shared<pkg::retry::RegistryErrorDetail>(code, msg));
  };
  EXPECT_TRUE(tagListingRefused(reg("DENIED", "requested access to the resource is denied")));
  EXPECT_TRUE(tagListingRefused(Errorf("fetching tags list: %w", reg("DENIED", "x"))));
  EXPECT_TRUE(tagListingRefused(reg("UNKNOWN", "404 page not found")));
  EXPECT_FALSE(tagListingRefused(reg("UNKNOWN", "404 page not found.")));
  EXPECT_FALSE(tagListingRefused(reg("UNAUTHORIZED", "authentication required")));
  EXPECT_FALSE(tagListingRefused(reg("NAME_UNKNOWN", "repository name not known to registry")));
  EXPECT_FALSE(tagListingRefused(Error("DENIED")));
}

TEST(InspectConfig, TemplateFields) {
  internal::manifest::ocispec::Image img;
  img.Created = *Time::ParseRFC3339("2024-01-02T03:04:05Z");
  img.Architecture = "arm64";
  img.OS = "linux";
  img.Variant = "v8";
  img.Config.Env = {"A=1"};
  img.Config.ExposedPorts = {"80/tcp"};
  img.Config.Labels = {{"l", "v"}};
  img.RootFS.Type = "layers";
  img.RootFS.DiffIDs = std::vector<std::string>{"sha256:3333333333333333333333333333333333333333333333333333333333333333"};
  internal::manifest::ocispec::History h;
  h.CreatedBy = "/bin/sh -c true";
  h.EmptyLayer = true;
  img.History = {h};
  auto v = ociImageTemplateValue(img);
  ASSERT_OK(v);
  auto j = internal::manifest::ocispec::ToJSON(img);
  ASSERT_OK(j);
  struct Case {
    std::string format, want;
  };
  const std::vector<Case> cases = {
      {"{{.Architecture}} {{.OS}} {{.Variant}}", "arm64 linux v8\n"},
      {"{{.Config.Env}} {{.Config.ExposedPorts}} {{.Config.Labels}}", "[A=1] map[80/tcp:{}] map[l:v]\n"},
      {"{{.RootFS.Type}} {{len .RootFS.DiffIDs}}", "layers 1\n"},
      {"{{range .History}}{{.CreatedBy}} {{.EmptyLayer}} {{.Created}}{{end}}", "/bin/sh -c true true <nil>\n"},
      {"{{.Created}}", "2024-01-02 03:04:05 +0000 UTC\n"},
      {"{{json .RootFS}}", "{\"type\":\"layers\",\"diff_ids\":[\"sha256:"
                           "3333333333333333333333333333333333333333333333333333333333333333\"]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    io::StringWriter out;
    ASSERT_OK(writeOutput(out, c.format, *j, *v));
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace imgferry::cmd
