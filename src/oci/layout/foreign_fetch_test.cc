/*
 * Runs foreignLayerClient against a local Python server that speaks HTTP and, with a certificate
 * made for the run, HTTPS. The suite starts the server once and keeps its ports, process and
 * directory in static members; the tests build their own clients and read what comes back. They
 * cover answers and redirects, streaming, the size limit, cancellation and certificate trust. The
 * test of certificate directory errors stands outside the fixture as it needs no server, and the
 * last test goes through the OCI layout source instead of calling the client.
 */
#include "oci/layout/foreign_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/digest/digest.h"
#include "internal/io/io.h"
#include "internal/private/private.h"
#include "oci/internal/oci_testing.h"
#include "pkg/blobinfocache/none/none.h"
#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::oci::layout {
namespace {

namespace fs = std::filesystem;
using ::imgferry::oci::testing::Bg;
namespace io = ::imgferry::internal::io;
using ::imgferry::internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;

// One loopback server (plain and TLS) for the whole suite.
class ForeignFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    const fs::path d = dir_->path();
    auto gen = testutil::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                              (d / "key.pem").string(), "-out", (d / "cert.pem").string()});
    // A failure here leaves server_ null, and SetUp then skips the tests instead of using a null
    // pointer.
    ASSERT_EQ(gen.status, 0) << gen.err;
    fs::create_directories(d / "certs");
    // Being self-signed, the certificate is its own root; the .crt ending makes setupCertificates
    // add it to the trusted ones.
    fs::copy_file(d / "cert.pem", d / "certs" / "ca.crt");
    httpPort_ = testutil::FreePort();
    httpsPort_ = testutil::FreePort();
    server_ = new testutil::ServerProcess(
        {"python3", (testutil::SourceDir() / "src/oci/layout/testdata/foreign_server.py").string(),
         std::to_string(httpPort_), std::to_string(httpsPort_), (d / "cert.pem").string(), (d / "key.pem").string()},
        d / "server.log");
    // Both ports must answer, since the two listeners may come up at different times.
    ASSERT_TRUE(server_->WaitReady([] { return testutil::TcpReady(httpPort_) && testutil::TcpReady(httpsPort_); }))
        << server_->Log();
  }
  static void TearDownTestSuite() {
    // The server goes first: its log, certificate and key lie in the directory deleted after it.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr || !server_->running()) GTEST_SKIP() << "the loopback HTTP server did not start";
  }

  static std::string url(const std::string& path, bool tls = false) {
    return (tls ? "https://127.0.0.1:" + std::to_string(httpsPort_) : "http://127.0.0.1:" + std::to_string(httpPort_)) +
           path;
  }
  static std::unique_ptr<foreignLayerClient> client(const types::SystemContext* sys = nullptr) {
    auto c = foreignLayerClient::New(sys);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? std::move(*c) : nullptr;
  }
  static std::string body(foreignLayerClient::Response& r) {
    auto all = io::ReadAll(*r.Body.Stream, 16 << 20);
    EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().Text());
    return all ? *all : "";
  }

  static testutil::TempDir* dir_;
  static testutil::ServerProcess* server_;
  static int httpPort_, httpsPort_;
};
testutil::TempDir* ForeignFetchTest::dir_ = nullptr;
testutil::ServerProcess* ForeignFetchTest::server_ = nullptr;
int ForeignFetchTest::httpPort_ = 0;
int ForeignFetchTest::httpsPort_ = 0;

TEST_F(ForeignFetchTest, Answers) {
  auto c = client();
  struct Case {
    std::string path;
    long status;
    int64_t size;
    std::string body;
  };
  // "/nolength" has an unknown length and so yields -1, and "/redirect" shows the values of the
  // page it leads to. The size of the 404 is not compared, because the loop moves on before that
  // check.
  for (const auto& k : std::vector<Case>{{"/ok", 200, 11, "hello layer"},
                                         {"/nolength", 200, -1, "no length here"},
                                         {"/redirect", 200, 11, "hello layer"},
                                         {"/missing", 404, -1, ""}}) {
    SCOPED_TRACE(k.path);
    auto r = c->Get(Bg(), url(k.path), -1);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, k.status);
    if (k.status != 200) {
      EXPECT_EQ(r->Body.Stream, nullptr);
      continue;
    }
    EXPECT_EQ(r->Body.Size, k.size);
    EXPECT_EQ(body(*r), k.body);
  }
}

TEST_F(ForeignFetchTest, LargeBodiesStreamThroughABoundedBuffer) {
  // The temporary client is gone after this statement; the body goes on working because its
  // transfer shares the certificates and owns its connection.
  auto r = client()->Get(Bg(), url("/large"), -1);
  ASSERT_OK(r);
  ASSERT_EQ(r->Body.Size, 5 << 20);
  ::imgferry::internal::digest::DigestingReader d(*r->Body.Stream);
  io::StringWriter sink;
  std::vector<std::byte> buf(1000);  // small reads: the transfer pauses and resumes many times
  uint64_t total = 0;
  for (;;) {
    auto n = d.Read(buf);
    ASSERT_OK(n);
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, 5u << 20);
  std::string pattern;
  // 64 * 5 * 1024 repeats of 16 characters make 5,242,880 bytes, the 5 << 20 expected above.
  // Comparing digests also catches chunks that were damaged or swapped around a pause, which the
  // total alone would miss.
  for (int i = 0; i < 64 * 5 * 1024; ++i) pattern += "0123456789abcdef";
  EXPECT_EQ(d.Finish(), Digest::FromBytes(pattern));
}

TEST_F(ForeignFetchTest, BodiesStopAtTheExpectedSize) {
  // The body has 11 bytes and the limit is 5. Get still succeeds because only received body bytes
  // are counted, so the error comes to the reader.
  auto r = client()->Get(Bg(), url("/ok"), 5);
  ASSERT_OK(r);
  EXPECT_THAT(io::ReadAll(*r->Body.Stream, 100), ErrorIs(ErrorKind::SizeMismatch));
}

TEST_F(ForeignFetchTest, ReadsEndWithTheirContext) {
  auto [ctx, cancel] = ::imgferry::internal::context::WithCancel(Bg());
  auto r = client()->Get(ctx, url("/stall"), -1);
  ASSERT_OK(r);
  std::vector<std::byte> buf(10);
  ASSERT_OK(io::ReadFull(*r->Body.Stream, buf));
  // The lambda keeps its own copy of cancel, and the jthread joins on leaving the test, after the
  // Read below has been released by the cancellation.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // A poll lasts at most 100 ms, so a Read that is waiting here sees the cancellation soon after
  // it.
  EXPECT_THAT(r->Body.Stream->Read(buf), ErrorIs(ErrorKind::Canceled));

  // The stall limit has the same error kind, but at 60 seconds it lies far beyond this 100 ms
  // deadline, so it is the context that ends the read.
  auto [dl, cancelDl] = ::imgferry::internal::context::WithTimeout(Bg(), std::chrono::milliseconds(100));
  auto r2 = client()->Get(dl, url("/stall"), -1);
  ASSERT_OK(r2);
  EXPECT_THAT(io::ReadAll(*r2->Body.Stream, 1 << 20), ErrorIs(ErrorKind::DeadlineExceeded));
  cancelDl();
}

TEST_F(ForeignFetchTest, TLSTrustsTheCertificateDirectory) {
  const std::string certs = (dir_->path() / "certs").string();
  // An existing directory without files sets OCICertPath but adds no root, which separates the
  // effect of the switch from that of the CA.
  const fs::path empty = dir_->path() / "empty";
  fs::create_directories(empty);
  struct Case {
    std::string name;
    std::string certPath;
    bool skipVerify;
    bool ok;
  };
  for (const auto& k : std::vector<Case>{{"system roots only", "", false, false},
                                         {"skip without a directory has no effect", "", true, false},
                                         {"the directory's CA", certs, false, true},
                                         {"skip with a directory", empty.string(), true, true},
                                         {"a directory without the CA", empty.string(), false, false}}) {
    SCOPED_TRACE(k.name);
    types::SystemContext sys;
    sys.OCICertPath = k.certPath;
    sys.OCIInsecureSkipTLSVerify = k.skipVerify;
    auto r = client(&sys)->Get(Bg(), url("/ok", true), -1);
    if (!k.ok) {
      // Verification fails during the handshake, before any headers, so Get itself returns the
      // error.
      EXPECT_THAT(r, ErrorIs(ErrorKind::IO));
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(body(*r), "hello layer");
  }
}

TEST(ForeignLayerCertificates, DirectoryErrors) {
  testutil::TempDir tmp;
  types::SystemContext sys;
  sys.OCICertPath = (tmp.path() / "missing").string();
  EXPECT_OK(foreignLayerClient::New(&sys));
  // The content "x" is not parsed, since the missing partner is reported before either file is
  // read.
  testutil::WriteFile(tmp.path() / "a" / "client.cert", "x");
  sys.OCICertPath = (tmp.path() / "a").string();
  EXPECT_THAT(foreignLayerClient::New(&sys),
              ErrorText("missing key client.key for client certificate client.cert. Note that CA certificates should "
                        "use the extension .crt"));
  testutil::WriteFile(tmp.path() / "b" / "client.key", "x");
  sys.OCICertPath = (tmp.path() / "b").string();
  EXPECT_THAT(foreignLayerClient::New(&sys), ErrorText("missing client certificate client.cert for key client.key"));
}

// Through the layout source: every URL is tried in order, the error names
// each failure (the last first), and a usable answer wins.
TEST_F(ForeignFetchTest, LayoutSourceTriesEveryURL) {
  testutil::TempDir tmp;
  const std::string digest = Digest::FromBytes("hello layer").String();
  testutil::WriteFile(tmp.path() / "index.json",
                      nlohmann::json{{"schemaVersion", 2},
                                     {"manifests", {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                                     {"digest", Digest::FromBytes("m").String()},
                                                     {"size", 1}}}}}
                          .dump());
  auto src = testing::Ref("oci:" + tmp.str())->NewImageSource(Bg(), nullptr);
  ASSERT_OK(src);
  auto& cache = pkg::blobinfocache::none::NoCache();

  // The first URL fails by its scheme, the second by its status and the third succeeds, so a
  // result shows that neither failure ended the search.
  auto got = (*src)->GetBlob(Bg(), types::BlobInfo{.Digest = Digest::FromValidated(digest), .Size = 11,
                                                   .URLs = {"file:///etc/passwd", url("/missing"), url("/ok")}},
                             cache);
  ASSERT_OK(got);
  EXPECT_EQ(*io::ReadAll(*got->Stream, 100), "hello layer");
  EXPECT_EQ(got->Size, 11);

  const std::string refused = "http://127.0.0.1:" + std::to_string(testutil::FreePort()) + "/x";
  auto failed = (*src)->GetBlob(
      Bg(), types::BlobInfo{.Digest = Digest::FromValidated(digest), .URLs = {url("/missing"), refused}}, cache);
  EXPECT_THAT(failed, ErrorIs(ErrorKind::IO));
  // The refused URL is tried last but named first; the wording between the two fixed parts is not
  // checked.
  EXPECT_THAT(failed, ErrorText(::testing::AllOf(
                          ::testing::StartsWith("fetching " + refused + " failed "),
                          ::testing::EndsWith(": fetching " + url("/missing") +
                                              " failed, response code not 200: failed fetching external blob from "
                                              "all urls"))));
  EXPECT_OK((*src)->Close());
}

}  // namespace
}  // namespace imgferry::oci::layout
