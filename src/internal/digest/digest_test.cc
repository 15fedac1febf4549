#include "internal/digest/digest.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace imgferry::internal::digest {
namespace {

TEST(Digest, ValidateMessages) {
  struct Case {
    std::string in, err;  // empty err: valid
  };
  const std::string hex64(64, 'a');
  std::vector<Case> cases = {
      {"sha256:" + hex64, ""},
      {"sha512:" + std::string(128, '0'), ""},
      {"sha256:" + std::string(63, 'a'), "invalid checksum digest length"},
      {"sha256:" + std::string(65, 'a'), "invalid checksum digest length"},
      {"sha256:" + std::string(64, 'A'), "invalid checksum digest format"},
      {"sha256:" + std::string(63, 'a') + "g", "invalid checksum digest format"},
      {"", "invalid checksum digest format"},
      {":abc", "invalid checksum digest format"},
      {"sha256:", "invalid checksum digest format"},
      {"md5:" + std::string(32, 'a'), "unsupported digest algorithm"},
      {"MD5:abc", "invalid checksum digest format"},
      {"sha256+b64u:LCa0a2j_xo_5m0U8HTBBNBNCLXBkg7-g-YpeiGJm564", "unsupported digest algorithm"},
      {"../../etc/passwd", "invalid checksum digest format"},
      {"sha256:../" + std::string(61, 'a'), "invalid checksum digest format"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.in);
    if (c.err.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_THAT(r, testutil::ErrorText(c.err)) << c.in;
    }
  }
}

TEST(Digest, SHA256OfKnownValues) {
  EXPECT_EQ(Digest::FromBytes(std::string_view()).String(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest::FromBytes(std::string_view("abc")).String(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  io::StringReader src(std::string(1 << 20, 'x'));
  DigestingReader dr(src);
  io::StringWriter sink;
  ASSERT_OK(io::Copy(Context::Background(), sink, dr));
  EXPECT_EQ(dr.Count(), 1u << 20);
  EXPECT_EQ(dr.Finish(), Digest::FromBytes(sink.str()));
}

}  // namespace
}  // namespace imgferry::internal::digest
