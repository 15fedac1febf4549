/*
 * Checks the digest types against answers from elsewhere: the system's checksum tools for a stream
 * of several MiB, and well-known SHA-2 values for short input. The large stream goes through
 * Hasher in pieces of different sizes, since the result must not depend on how the input is cut.
 * The other tests cover the message Validate gives for malformed text, and Digester used directly
 * or behind a DigestingReader.
 */
#include "internal/digest/digest.h"

#include <gtest/gtest.h>

#include <vector>

#include "testutil/testutil.h"

namespace imgferry::internal::digest {
namespace {

TEST(DigestHasher, LargeStreamsHashedAsideGiveTheToolsAnswer) {
  // Past the size where hashing moves to a thread of its own, with a tail
  // that fills no whole chunk.
  std::string data((11 << 20) + 12345, '\0');
  uint32_t x = 7;
  // The multiplication wraps modulo 2^32, which unsigned arithmetic defines, so the same bytes
  // come out on every run. The shift keeps the top byte because the low bits of such a generator
  // repeat after short periods.
  for (char& c : data) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  for (std::string_view algorithm : {"sha256", "sha512"}) {
    SCOPED_TRACE(algorithm);
    auto tool = testutil::Run({std::string(algorithm) + "sum"}, data);
    ASSERT_EQ(tool.status, 0);
    const std::string want = tool.out.substr(0, tool.out.find(' '));
    // The data is 11546681 bytes, so 3 MiB + 1 gives three full pieces of 3145729 bytes and a last
    // one of 2109494.
    for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{3 << 20} + 1, data.size()}) {
      auto h = Hasher::New(algorithm);
      ASSERT_NE(h, nullptr);
      for (size_t i = 0; i < data.size(); i += piece)
        h->Update(std::as_bytes(std::span(data.data() + i, std::min(piece, data.size() - i))));
      EXPECT_EQ(h->HexFinal(), want) << piece;
    }
  }
  EXPECT_EQ(Digest::FromBytes(data).Encoded(),
            testutil::Run({"sha256sum"}, data).out.substr(0, 64));
  EXPECT_EQ(Hasher::New("md5"), nullptr);
  // Abandoned halfway: the thread ends with the Hasher.
  auto h = Hasher::New("sha256");
  h->Update(std::as_bytes(std::span(data.data(), data.size())));
  h.reset();
}

TEST(Digest, ValidateMessages) {
  struct Case {
    std::string in, err;  // empty err: valid
  };
  const std::string hex64(64, 'a');
  // Format is judged before the algorithm, and the algorithm before the length: "MD5:abc" fails on
  // its capitals, not as unsupported. The "../" case has 3 + 61 = 64 characters, so its length
  // alone would not give it away.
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
  // Copy drains dr to its end, so the count and the digest then cover the same bytes that reached
  // the sink.
  ASSERT_OK(io::Copy(Context::Background(), sink, dr));
  EXPECT_EQ(dr.Count(), 1u << 20);
  EXPECT_EQ(dr.Finish(), Digest::FromBytes(sink.str()));
}

TEST(Digest, DigesterForOtherAlgorithms) {
  struct Case {
    std::string algorithm, want;
  };
  const std::vector<Case> cases = {
      {"sha256", "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384",
       "sha384:cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512",
       "sha512:ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
       "ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto d = Digester::ForAlgorithm(c.algorithm);
    ASSERT_NE(d, nullptr) << c.algorithm;
    // Splitting "abc" across two calls shows that the hash state carries over between updates.
    d->Update(std::string_view("a"));
    d->Update(std::string_view("bc"));
    EXPECT_EQ(d->Finish().String(), c.want);
  }
  EXPECT_EQ(Digester::ForAlgorithm("md5"), nullptr);
  EXPECT_EQ(Digester::ForAlgorithm(""), nullptr);
}

}  // namespace
}  // namespace imgferry::internal::digest
