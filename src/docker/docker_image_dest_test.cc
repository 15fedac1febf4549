// The registry destination against stand-in registries of our own, for the
// protocol details a real registry will not vary on demand: where upload
// locations point, which status ends which step, how a mount that turns
// into an upload is cancelled, and what each refusal says.
#include "docker/docker_image_dest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "copy/copy.h"
#include "copy/copy_testing.h"
#include "docker/docker_transport.h"
#include "internal/digest/digest.h"
#include "internal/io/io.h"
#include "internal/json/json.h"
#include "internal/manifest/json_codec.h"
#include "internal/signature/signature.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "pkg/compression/compression.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

namespace io = internal::io;
namespace private_ = internal::private_;
namespace sig = internal::signature;
using internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::HTTPRequest;
using testutil::HTTPResponse;
using testutil::TestHTTPServer;

// Builds the JSON error envelope that a registry sends with a refusal. The code and message are
// pasted in without escaping, so neither may hold a quote or a backslash. For example,
// registryError(403, "DENIED", "no pushing here") has the body
// {"errors":[{"code":"DENIED","message":"no pushing here"}]}.
HTTPResponse registryError(int status, const std::string& code, const std::string& message) {
  HTTPResponse r{.Status = status};
  r.Header("Content-Type", "application/json");
  r.Body = R"({"errors":[{"code":")" + code + R"(","message":")" + message + R"("}]})";
  return r;
}

// Requests other than the ping, as "METHOD target".
std::vector<std::string> exchanges(const TestHTTPServer& s) {
  std::vector<std::string> out;
  // The ping is recognised by Path, but Target is what gets reported, so query strings such as
  // "?_state=s1&a=1" show up in the expected lists and are checked too.
  for (const auto& r : s.Requests())
    if (r.Path != "/v2/") out.push_back(r.Method + " " + r.Target);
  return out;
}

// A stand-in registry at 127.0.0.1:<port>: the ping answers 200, every
// other request goes to the test's handler.
class DockerImageDestStandIn : public testing::Test {
 protected:
  DockerImageDestStandIn()
      : server_([this](const HTTPRequest& r) {
          if (r.Path == "/v2/") {
            HTTPResponse ok;
            // pingHeaders_ is read here without mu_, so a test has to fill it before its first
            // request goes out.
            for (const auto& [k, v] : pingHeaders_) ok.Header(k, v);
            return ok;
          }
          TestHTTPServer::Handler h;
          {
            // The handler is copied under the lock and called after the lock is released. Holding
            // mu_ during the call would run the handlers one at a time, and LayersUploadInParallel
            // could then never see more than one PATCH in flight.
            std::lock_guard lock(mu_);
            h = handler_;
          }
          return h(r);
        }) {
    // An empty registries.conf, and paths inside the temporary directory for the other settings,
    // keep the configuration of the machine running the tests from changing the results.
    testutil::WriteFile(tmp_.path() / "registries.conf", "");
    sys_.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
    sys_.SystemRegistriesConfPath = (tmp_.path() / "registries.conf").string();
    sys_.SystemRegistriesConfDirPath = (tmp_.path() / "registries.conf.d").string();
    sys_.RegistriesDirPath = (tmp_.path() / "registries.d").string();
    sys_.DockerAuthConfig = types::DockerAuthConfig{};
  }

  // The check sits here and not in the constructor because ASSERT_TRUE returns from the function
  // on failure, which GoogleTest does not allow in a constructor. A failure here also keeps the
  // test body from running.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.Error(); }

  // Replaces the answer to everything but the ping, under the mutex because the server callback
  // may be copying handler_ at that moment. The handler stays installed until the next call or the
  // end of the fixture, so locals it captures by reference must outlive the last request.
  void handle(TestHTTPServer::Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  std::string host() const { return server_.HostPort(); }

  std::shared_ptr<const types::ImageReference> ref(const std::string& tail) {
    auto r = ParseReference("//" + host() + "/" + tail);
    // The streamed text is evaluated only when the expectation fails, so r.error() is not touched
    // for a reference that parsed.
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return *r;
  }

  // Opens a new destination with the current sys_ on each call, so a test changes sys_ first and
  // calls this afterwards. A failure to open is recorded as a test failure and gives a null
  // pointer.
  std::unique_ptr<private_::ImageDestination> dest(const std::string& tail = "repo:tag") {
    const Context ctx = Context::Background();
    auto d = ref(tail)->NewImageDestination(ctx, &sys_);
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }

  testutil::TempDir tmp_;
  types::SystemContext sys_;
  std::vector<std::pair<std::string, std::string>> pingHeaders_;
  std::mutex mu_;
  // Until a test installs its own handler, everything but the ping gets a 500, so a forgotten
  // handler shows up as a failure and not as an accidental success.
  TestHTTPServer::Handler handler_ = [](const HTTPRequest&) { return HTTPResponse{.Status = 500}; };
  // Must stay below pingHeaders_, mu_ and handler_. Members are built in declaration order and
  // destroyed in reverse, so what the server callback reads exists before the server starts and is
  // still there while it shuts down.
  TestHTTPServer server_;
  // GoogleTest builds a new fixture for each test, so the locations and compressor names recorded
  // here carry over between destinations of one test but not between tests.
  std::shared_ptr<internal::blobinfocache::BlobInfoCache2> cache_ = pkg::blobinfocache::memory::New();
};

TEST_F(DockerImageDestStandIn, Properties) {
  auto d = dest();
  ASSERT_NE(d, nullptr);
  // The vectors are compared element by element, so the order of the types is checked as well as
  // their presence.
  EXPECT_EQ(d->SupportedManifestMIMETypes(),
            (std::vector<std::string>{"application/vnd.oci.image.manifest.v1+json",
                                      "application/vnd.docker.distribution.manifest.v2+json",
                                      "application/vnd.oci.image.index.v1+json",
                                      "application/vnd.docker.distribution.manifest.list.v2+json",
                                      "application/vnd.docker.distribution.manifest.v1+prettyjws",
                                      "application/vnd.docker.distribution.manifest.v1+json"}));
  EXPECT_EQ(d->DesiredLayerCompression(), types::CompressLayer);
  EXPECT_TRUE(d->AcceptsForeignLayerURLs());
  EXPECT_FALSE(d->MustMatchRuntimeOS());
  EXPECT_FALSE(d->IgnoresEmbeddedDockerReference());
  EXPECT_TRUE(d->HasThreadSafePutBlob());
  EXPECT_FALSE(d->SupportsPutBlobPartial());
  // The exchanges helper leaves out the ping, so a ping sent while opening would not be noticed
  // here.
  EXPECT_EQ(exchanges(server_).size(), 0u) << "opening makes no request";

  // This drops the two v1 types, prettyjws and json, which leaves four of the six. It takes a
  // second destination to see the effect, opened after the option is set.
  sys_.DockerDisableDestSchema1MIMETypes = true;
  EXPECT_EQ(dest()->SupportedManifestMIMETypes().size(), 4u);
}

TEST(DockerUploadCommitURL, SetsDigestAndSortsQuery) {
  // The query has three traps. The escaped plus in "a%2Bb" must come out escaped again, the stale
  // digest must be replaced and not joined by a second one, and the keys must be sorted by byte:
  // "Z" (0x5A) before "_" (0x5F) before "d" (0x64).
  auto u = internal::http::URL::Parse("https://r.example/up/1?_state=a%2Bb&digest=sha256%3Astale&Z=1");
  ASSERT_TRUE(u.has_value());
  const Digest d = Digest::FromBytes("x");
  EXPECT_EQ(uploadCommitURL(*u, d).String(),
            "https://r.example/up/1?Z=1&_state=a%2Bb&digest=" + std::string("sha256%3A") + std::string(d.Encoded()));
}

// The full protocol, with the upload locations the registry hands out
// relative and absolute, with and without a digest known up front.
TEST_F(DockerImageDestStandIn, UploadFollowsLocationsAndCommitsWithDigest) {
  const std::string content(300 * 1024, 'q');
  const Digest contentDigest = Digest::FromBytes(content);
  for (bool digestKnown : {true, false}) {
    SCOPED_TRACE(digestKnown ? "digest known" : "digest computed");
    server_.ClearRequests();
    handle([&](const HTTPRequest& r) {
      if (r.Method == "HEAD") return HTTPResponse{.Status = 404};
      // The POST answers with a path alone and the PATCH with a full URL, so both forms of
      // Location have to be resolved. The state moves from s1 to s2 between them, which shows in
      // the expected targets whether a step used the newest location or an older one.
      if (r.Method == "POST")
        return HTTPResponse{.Status = 202}.Header("Location", "/v2/repo/blobs/uploads/u1?_state=s1&a=1");
      if (r.Method == "PATCH")
        return HTTPResponse{.Status = 202}.Header("Location",
                                                  "http://" + host() + "/v2/repo/blobs/uploads/u1?_state=s2&a=1");
      if (r.Method == "PUT") return HTTPResponse{.Status = 201};
      return HTTPResponse{.Status = 500};
    });
    auto d = dest();
    io::StringReader body{content};
    types::BlobInfo info{.Size = static_cast<int64_t>(content.size())};
    // Without this the destination has to work out the digest from the stream. The result is
    // compared with contentDigest in both rounds.
    if (digestKnown) info.Digest = contentDigest;
    const Context ctx = Context::Background();
    auto up = d->PutBlobWithOptions(ctx, body, info, private_::PutBlobOptions{.Cache = cache_.get()});
    ASSERT_TRUE(up.has_value()) << up.error().Text();
    EXPECT_EQ(up->Digest, contentDigest);
    EXPECT_EQ(up->Size, static_cast<int64_t>(content.size()));

    std::vector<std::string> want;
    // With no digest up front there is nothing to ask the registry about, so the second round
    // starts directly with the POST and has three requests, not four.
    if (digestKnown) want.push_back("HEAD /v2/repo/blobs/" + contentDigest.String());
    want.push_back("POST /v2/repo/blobs/uploads/");
    want.push_back("PATCH /v2/repo/blobs/uploads/u1?_state=s1&a=1");
    // The query re-encoded with keys in byte order ("_state" < "a" < "digest").
    want.push_back("PUT /v2/repo/blobs/uploads/u1?_state=s2&a=1&digest=sha256%3A" +
                   std::string(contentDigest.Encoded()));
    EXPECT_EQ(exchanges(server_), want);
    for (const auto& r : server_.Requests()) {
      if (r.Method == "PATCH") {
        EXPECT_EQ(r.Headers.Get("Content-Type"), "application/octet-stream");
        // The content is 300 * 1024 = 307200 bytes, and this header must give that number: the
        // PATCH goes out with a known length, and its body holds the whole blob.
        EXPECT_EQ(r.Headers.Get("Content-Length"), std::to_string(content.size()));
        EXPECT_EQ(r.Body, content);
      }
      if (r.Method == "PUT") {
        EXPECT_EQ(r.Headers.Get("Content-Type"), "application/octet-stream");
        // The bytes have already travelled in the PATCH, so the PUT that commits them has an empty
        // body and names the blob by the digest in its query.
        EXPECT_EQ(r.BodySize, 0);
      }
    }
    auto candidates = cache_->CandidateLocations(Transport(), {host()}, contentDigest, false);
    // The cache is shared by both rounds, yet one candidate is expected each time: recording the
    // same location again in the second round adds no second entry.
    ASSERT_EQ(candidates.size(), 1u);
    // The location is the repository without its tag, host:port/repo, so other tags and
    // repositories of this registry can make use of the record.
    EXPECT_EQ(candidates[0].Location.Opaque, host() + "/repo");
  }
}

// A stream that is shorter or longer than the size it was given for fails
// the write before anything is committed.
TEST_F(DockerImageDestStandIn, StreamOfTheWrongSizeIsNotCommitted) {
  handle([](const HTTPRequest& r) {
    if (r.Method == "POST") return HTTPResponse{.Status = 202}.Header("Location", "/up/1");
    if (r.Method == "PATCH") return HTTPResponse{.Status = 202}.Header("Location", "/up/2");
    // A PUT would be answered with success, so the failure expected below has to come from the
    // client noticing the size and not from a refusal.
    return HTTPResponse{.Status = 201};
  });
  const std::string content(1000, 'c');
  // The stream holds 1000 bytes. With 999 declared there is one byte too many, and with 1001 the
  // stream ends one byte early.
  for (int64_t declared : {999, 1001}) {
    SCOPED_TRACE(declared);
    server_.ClearRequests();
    auto d = dest();
    io::StringReader body{content};
    const Context ctx = Context::Background();
    auto up = d->PutBlobWithOptions(ctx, body, {.Size = declared}, private_::PutBlobOptions{.Cache = cache_.get()});
    EXPECT_FALSE(up.has_value());
    // The PUT is what turns an upload into a blob, so its absence shows that the wrong content was
    // never committed.
    for (const auto& r : server_.Requests()) EXPECT_NE(r.Method, "PUT");
  }
}

// Layers go up in parallel (six at a time), each in one streamed PATCH.
TEST_F(DockerImageDestStandIn, LayersUploadInParallel) {
  std::vector<std::string> layers;
  // Each layer is filled with a different letter, 'a' to 'h', so the eight digests differ. Eight
  // is also more than the limit of six, so the limit has something to hold back.
  for (int i = 0; i < 8; ++i) layers.push_back(copy::testing::TarArchive({{"f", std::string(20000, 'a' + i)}}));
  auto img = copy::testing::BuildImage(
      {.format = copy::testing::Format::OCI, .layers = layers, .compression = &pkg::compression::Gzip});
  // The in-memory source hands out blobs to several threads at once (a
  // directory source does not, and would serialise the copy).
  auto store = std::make_shared<internal::faketransport::Store>();
  copy::testing::PutFakeImage(*store, "img", img);
  internal::faketransport::Transport fake("fake", store, internal::faketransport::Flavour::Private);

  // These are atomic because several handler calls run at the same time on different server
  // threads.
  std::atomic<int> next{0}, inFlight{0}, maxInFlight{0};
  handle([&](const HTTPRequest& r) {
    if (r.Method == "HEAD") return HTTPResponse{.Status = 404};
    if (r.Method == "POST")
      return HTTPResponse{.Status = 202}.Header("Location", "/up/" + std::to_string(next++));
    if (r.Method == "PATCH") {
      const int now = ++inFlight;
      // Raises maxInFlight to now unless it is already as high. When the exchange fails, m is
      // reloaded with the current value and the test runs again. If one thread has stored 4 and
      // another arrives with 3, the second sees m = 4 and leaves it alone.
      for (int m = maxInFlight.load(); now > m && !maxInFlight.compare_exchange_weak(m, now);) {
      }
      // Holds the PATCH open long enough for the others to arrive. Without the pause a small layer
      // could finish before the next one starts, and the maximum would stay below six.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      --inFlight;
      // Hands back the path the PATCH came in on, so the PUT that follows goes to the same upload.
      return HTTPResponse{.Status = 202}.Header("Location", r.Path);
    }
    if (r.Method == "PUT") return HTTPResponse{.Status = 201};
    return HTTPResponse{.Status = 500};
  });
  // The test image carries no signature, and this policy lets the copy go ahead without one.
  auto policy = signature::NewPolicyFromBytes(R"({"default":[{"type":"insecureAcceptAnything"}]})");
  ASSERT_TRUE(policy.has_value());
  auto pc = signature::NewPolicyContext(*policy);
  ASSERT_TRUE(pc.has_value());
  auto src = fake.ParseReference("img");
  ASSERT_TRUE(src.has_value());
  // The copy is not given cache_. Its cache directory is put inside the temporary directory, so
  // the test starts with no known locations and leaves nothing behind.
  sys_.BlobInfoCacheDir = (tmp_.path() / "cache").string();
  copy::Options o{.DestinationCtx = &sys_};
  auto copied = copy::Image(Context::Background(), **pc, *ref("repo:v1"), **src, &o);
  ASSERT_TRUE(copied.has_value()) << copied.error().Text();
  // An exact match checks both sides: fewer than six would mean that uploads wait for no reason,
  // more than six that the limit is not kept.
  EXPECT_EQ(maxInFlight.load(), 6);
  int patches = 0;
  for (const auto& r : server_.Requests()) {
    if (r.Method != "PATCH") continue;
    ++patches;
    EXPECT_EQ(r.BodySize, std::stoll(r.Headers.Get("Content-Length")));
  }
  EXPECT_EQ(patches, 9) << "eight layers and the config, one PATCH each";
}

TEST_F(DockerImageDestStandIn, BlobTheRepositoryHasIsNotUploaded) {
  handle([](const HTTPRequest& r) {
    // The size 1234 differs on purpose from the 13 bytes that the caller declares. The expectation
    // on up->Size then shows that the result comes from the Content-Length of the answer and not
    // from the caller.
    if (r.Method == "HEAD") return HTTPResponse{.Status = 200}.Header("Content-Length", "1234");
    // A POST or a later step would be refused, so a success below also means that nothing beyond
    // the HEAD was needed.
    return HTTPResponse{.Status = 500};
  });
  auto d = dest();
  const std::string content = "already there";
  io::StringReader body{content};
  const Context ctx = Context::Background();
  auto up = d->PutBlobWithOptions(ctx, body, {.Digest = Digest::FromBytes(content), .Size = 13},
                                  private_::PutBlobOptions{.Cache = cache_.get()});
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->Size, 1234);
  EXPECT_EQ(exchanges(server_), std::vector<std::string>{"HEAD /v2/repo/blobs/" + Digest::FromBytes(content).String()});
}

// Which status ends which step, and that the registry's own words reach the
// user.
TEST_F(DockerImageDestStandIn, RefusalsCarryTheRegistryError) {
  // Ten bytes, matching the Size of 10 passed below. Another length would fail the size check and
  // hide the refusal under test.
  const std::string content = "some layer";
  const Digest cd = Digest::FromBytes(content);
  struct Case {
    std::string name;
    std::string failing;  // the method that is refused
    HTTPResponse answer;
    std::string want;     // %H stands for host:port, %D for the digest
  };
  const std::vector<Case> cases = {
      {"POST denied", "POST", registryError(403, "DENIED", "no pushing here"),
       "initiating layer upload to /v2/repo/blobs/uploads/ in %H: denied: no pushing here"},
      {"POST answers 201", "POST", HTTPResponse{.Status = 201},
       "initiating layer upload to /v2/repo/blobs/uploads/ in %H: received unexpected HTTP status: 201 Created"},
      {"PATCH upload unknown", "PATCH", registryError(404, "BLOB_UPLOAD_UNKNOWN", "upload u1 expired"),
       "uploading layer chunked: blob upload unknown: upload u1 expired"},
      {"PUT digest invalid", "PUT", registryError(400, "DIGEST_INVALID", "content does not match"),
       "uploading layer to http://%H/up/2?digest=%D: digest invalid: content does not match"},
      {"PUT answers 204", "PUT", HTTPResponse{.Status = 204},
       "uploading layer to http://%H/up/2?digest=%D: received unexpected HTTP status: 204 No Content"},
      // A HEAD answer has no body to say more.
      {"HEAD unauthorized", "HEAD", HTTPResponse{.Status = 401},
       "checking whether a blob %D exists in %H/repo: authentication required"},
      {"HEAD server error", "HEAD", HTTPResponse{.Status = 503},
       "checking whether a blob %D exists in %H/repo: received unexpected HTTP status: 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle([&](const HTTPRequest& r) {
      // The refused method is tested first, so it overrides the normal answer further down, while
      // the steps before it still succeed and the upload gets as far as the case wants.
      if (r.Method == c.failing) return c.answer;
      if (r.Method == "HEAD") return HTTPResponse{.Status = 404};
      if (r.Method == "POST") return HTTPResponse{.Status = 202}.Header("Location", "/up/1");
      // The PATCH answers 204 here and 202 in the other tests, and both must count as success. The
      // PUT is stricter, as one of the cases above has its 204 refused.
      if (r.Method == "PATCH") return HTTPResponse{.Status = 204}.Header("Location", "/up/2");
      return HTTPResponse{.Status = 201};
    });
    auto d = dest();
    io::StringReader body{content};
    const Context ctx = Context::Background();
    auto up = d->PutBlobWithOptions(ctx, body, {.Digest = cd, .Size = 10}, private_::PutBlobOptions{.Cache = cache_.get()});
    std::string want = c.want;
    for (size_t p; (p = want.find("%H")) != std::string::npos;) want.replace(p, 2, host());
    std::string escaped = "sha256%3A" + std::string(cd.Encoded());
    // In a URL the colon of the digest is written as %3A, elsewhere it stays a colon. The one
    // after "digest=" therefore has to be filled in before the general loop below, which would put
    // the plain form there. The offset of 7 skips "digest=" and leaves the two characters of the
    // placeholder.
    if (auto p = want.find("digest=%D"); p != std::string::npos) want.replace(p + 7, 2, escaped);
    for (size_t p; (p = want.find("%D")) != std::string::npos;) want.replace(p, 2, cd.String());
    EXPECT_THAT(up, ErrorText(want));
  }
}

// A connection the registry drops during the PATCH fails the write; the
// caller's stream is never read again after the call returned.
TEST_F(DockerImageDestStandIn, DroppedUploadFails) {
  handle([](const HTTPRequest& r) {
    if (r.Method == "POST") return HTTPResponse{.Status = 202}.Header("Location", "/up/1");
    // Closes the connection without sending a status, so the client gets a transport error and has
    // no registry message to report.
    if (r.Method == "PATCH") return HTTPResponse{.CloseConnection = true, .NoAnswer = true};
    return HTTPResponse{.Status = 201};
  });
  auto d = dest();
  const std::string content(2 << 20, 'z');
  // The stream and its content are declared after d and so are destroyed before it. A read still
  // running after the call returned would touch an object that no longer exists.
  io::StringReader body{content};
  const Context ctx = Context::Background();
  auto up = d->PutBlobWithOptions(ctx, body, {.Size = static_cast<int64_t>(content.size())},
                                  private_::PutBlobOptions{.Cache = cache_.get()});
  ASSERT_FALSE(up.has_value());
  for (const auto& r : server_.Requests()) EXPECT_NE(r.Method, "PUT");
}

// Mounts: a registry that opens an upload instead has it cancelled and the
// next candidate is tried; a candidate in another registry is never asked.
TEST_F(DockerImageDestStandIn, MountFallsBackAndCancelsInadvertentUploads) {
  const Digest d = Digest::FromBytes("shared layer");
  // The calls below name no compression, so this record is where the gzip in the expected result
  // comes from.
  cache_->RecordDigestCompressorName(d, "gzip");
  // "second" is recorded before "first", yet the expected requests ask "first" first: the location
  // recorded later is tried earlier.
  cache_->RecordKnownLocation(Transport(), {host()}, d, {host() + "/second"});
  cache_->RecordKnownLocation(Transport(), {host()}, d, {host() + "/first"});
  // Recorded in this registry's scope but naming another registry.
  cache_->RecordKnownLocation(Transport(), {host()}, d, {"other.example/elsewhere"});
  handle([&](const HTTPRequest& r) {
    const std::string blob = "/blobs/" + d.String();
    // The target itself must not have the blob, or the search would end here. The next line lets
    // the other repositories of this registry report it as present with 12 bytes, the length of
    // "shared layer".
    if (r.Method == "HEAD" && r.Path == "/v2/target/blobs/" + d.String()) return HTTPResponse{.Status = 404};
    if (r.Method == "HEAD") return HTTPResponse{.Status = 200}.Header("Content-Length", "12");
    // For a mount request, 201 means that the blob was mounted and 202 that the registry opened an
    // ordinary upload instead. The mount from "first" gets the 202, which makes the destination
    // cancel that upload and go on to "second".
    if (r.Method == "POST" && r.Query.find("from=first") != std::string::npos)
      return HTTPResponse{.Status = 202}.Header("Location", "/v2/target/blobs/uploads/inadvertent");
    if (r.Method == "POST") return HTTPResponse{.Status = 201};
    if (r.Method == "DELETE") return HTTPResponse{.Status = 204};
    return HTTPResponse{.Status = 500};
  });
  auto dst = dest("target:tag");
  const Context ctx = Context::Background();
  // Substitution is not asked for, and the same digest may still be taken from another repository,
  // because a mount does not change the blob.
  auto reused = dst->TryReusingBlobWithOptions(ctx, {.Digest = d, .Size = 12},
                                               private_::TryReusingBlobOptions{.Cache = cache_.get()});
  ASSERT_TRUE(reused.has_value()) << reused.error().Text();
  ASSERT_TRUE(reused->has_value());
  EXPECT_EQ((*reused)->Digest, d);
  EXPECT_EQ((*reused)->Size, 12);
  EXPECT_EQ((*reused)->CompressionOperation, types::CompressLayer);
  EXPECT_EQ((*reused)->CompressionAlgorithm, &pkg::compression::Gzip);
  const std::string enc = "mount=sha256%3A" + std::string(d.Encoded());
  // The exact list also proves what is missing: there is no request for "elsewhere", the DELETE
  // comes before the next candidate is tried, and nothing follows the successful mount.
  EXPECT_EQ(exchanges(server_), (std::vector<std::string>{
                                    "HEAD /v2/target/blobs/" + d.String(),
                                    "HEAD /v2/first/blobs/" + d.String(),
                                    "POST /v2/target/blobs/uploads/?from=first&" + enc,
                                    "DELETE /v2/target/blobs/uploads/inadvertent",
                                    "HEAD /v2/second/blobs/" + d.String(),
                                    "POST /v2/target/blobs/uploads/?from=second&" + enc,
                                }));
  // The target now knows the blob.
  bool recorded = false;
  // The cache still lists the repositories recorded at the start, so the target is searched for
  // among the candidates and no particular position is expected.
  for (const auto& c : cache_->CandidateLocations(Transport(), {host()}, d, false))
    recorded |= c.Location.Opaque == host() + "/target";
  EXPECT_TRUE(recorded);
}

TEST_F(DockerImageDestStandIn, ReuseRefusesUnknownDigestAndHonoursRequiredCompression) {
  auto dst = dest();
  const Context ctx = Context::Background();
  EXPECT_THAT(dst->TryReusingBlobWithOptions(ctx, {}, private_::TryReusingBlobOptions{.Cache = cache_.get()}),
              ErrorText("Can not check for a blob with unknown digest"));

  // The source is gzip, zstd is required: the exact blob is not even asked
  // about, and a zstd candidate is.
  const Digest gz = Digest::FromBytes("gzip form"), zs = Digest::FromBytes("zstd form"),
               raw = Digest::FromBytes("raw");
  // Tying both compressed forms to the same uncompressed digest is what makes one a possible
  // substitute for the other. Without these two pairs the cache would have no link from gz to zs.
  cache_->RecordDigestUncompressedPair(gz, raw);
  cache_->RecordDigestUncompressedPair(zs, raw);
  cache_->RecordDigestCompressorName(gz, "gzip");
  cache_->RecordDigestCompressorName(zs, "zstd");
  // The candidate lies in the destination's own repository, so a HEAD is enough and no mount is
  // needed. The handler would answer a mount POST with 500.
  cache_->RecordKnownLocation(Transport(), {host()}, zs, {host() + "/repo"});
  server_.ClearRequests();
  handle([](const HTTPRequest& r) {
    if (r.Method == "HEAD") return HTTPResponse{.Status = 200}.Header("Content-Length", "7");
    return HTTPResponse{.Status = 500};
  });
  auto reused = dst->TryReusingBlobWithOptions(
      ctx, {.Digest = gz},
      private_::TryReusingBlobOptions{.Cache = cache_.get(),
                                      .CanSubstitute = true,
                                      .RequiredCompression = &pkg::compression::Zstd,
                                      .OriginalCompression = &pkg::compression::Gzip});
  ASSERT_TRUE(reused.has_value()) << reused.error().Text();
  ASSERT_TRUE(reused->has_value());
  // The caller asked for gz and gets zs back, so it has to use the returned digest from here on
  // and not its own.
  EXPECT_EQ((*reused)->Digest, zs);
  EXPECT_EQ((*reused)->CompressionAlgorithm, &pkg::compression::Zstd);
  EXPECT_EQ(exchanges(server_), std::vector<std::string>{"HEAD /v2/repo/blobs/" + zs.String()});
}

TEST_F(DockerImageDestStandIn, ManifestsByTagByDigestAndRefused) {
  const std::string m =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000","size":2},"layers":[]})";
  const Digest md = Digest::FromBytes(m);
  // The handler reads this by reference, so assigning to it later changes the answers without
  // installing a new handler.
  std::string refusal;  // "" accepts
  handle([&](const HTTPRequest& r) {
    if (r.Method != "PUT") return HTTPResponse{.Status = 500};
    if (refusal == "invalid") return registryError(400, "MANIFEST_INVALID", "manifest invalid");
    if (refusal == "denied") return registryError(403, "DENIED", "no push for you");
    return HTTPResponse{.Status = 201}.Header("Docker-Content-Digest", md.String());
  });
  const Context ctx = Context::Background();

  // Three ways to name the upload target: with no digest passed the tag is used, with a digest
  // passed that digest replaces the tag, and a reference of unknown digest uses the digest
  // computed from the manifest.
  auto d = dest("repo:v1");
  ASSERT_TRUE(d->PutManifest(ctx, m, std::nullopt).has_value());
  ASSERT_TRUE(d->PutManifest(ctx, m, md).has_value());
  auto unknown = dest("repo" + std::string(kUnknownDigestSuffix));
  ASSERT_TRUE(unknown->PutManifest(ctx, m, std::nullopt).has_value());
  EXPECT_EQ(exchanges(server_), (std::vector<std::string>{"PUT /v2/repo/manifests/v1",
                                                          "PUT /v2/repo/manifests/" + md.String(),
                                                          "PUT /v2/repo/manifests/" + md.String()}));
  for (const auto& r : server_.Requests()) {
    if (r.Method != "PUT") continue;
    EXPECT_EQ(r.Headers.Get("Content-Type"), "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(r.Body, m);
  }
  // Without a top-level manifest written, an unknown-digest destination
  // cannot sign.
  EXPECT_THAT(unknown->PutSignaturesWithFormat(ctx, {sig::SimpleSigningFromBlob("s")}, std::nullopt),
              ErrorText("Unknown manifest digest, can't add signatures"));

  const Digest other = Digest::FromBytes("other");
  EXPECT_THAT(d->PutManifest(ctx, m, other),
              ErrorText("Attempted to PutManifest using an explicitly specified digest (\"" + other.String() +
                        "\") that didn't match the manifest's digest (\"" + md.String() + "\")"));

  refusal = "invalid";
  auto r = d->PutManifest(ctx, m, std::nullopt);
  // Two refusals are told apart by kind. MANIFEST_INVALID becomes ManifestTypeRejected, while
  // DENIED further down stays outside that kind, so a caller can distinguish an unwelcome format
  // from a lack of permission.
  EXPECT_THAT(r, ErrorIs(ErrorKind::ManifestTypeRejected));
  // The message of this refusal repeats its code in words, so "manifest invalid" is expected once.
  // The denial below has a different message and shows both parts, "denied: no push for you".
  EXPECT_THAT(r, ErrorText("uploading manifest v1 to " + host() + "/repo: manifest invalid"));
  refusal = "denied";
  r = d->PutManifest(ctx, m, std::nullopt);
  EXPECT_THAT(r, ErrorText("uploading manifest v1 to " + host() + "/repo: denied: no push for you"));
  EXPECT_FALSE(r.error().Is(ErrorKind::ManifestTypeRejected));
}

// A registry with the signature API extension gets simple signatures there:
// one already stored is not sent again; a new one gets a fresh name.
TEST_F(DockerImageDestStandIn, SignaturesGoToTheAPIExtension) {
  // Has to be set before the first request, because the ping answer is how the destination learns
  // that the registry takes signatures.
  pingHeaders_ = {{"X-Registry-Supports-Signatures", "1"}};
  const std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  const Digest md = Digest::FromBytes(m);
  const std::string existing = "old signature bytes";
  std::vector<std::string> putBodies;
  handle([&](const HTTPRequest& r) {
    // Manifest uploads are also PUTs, so they are answered first. What reaches the PUT branch
    // further down is a signature, and putBodies holds nothing else.
    if (r.Method == "PUT" && r.Path.starts_with("/v2/")) return HTTPResponse{.Status = 201};
    if (r.Method == "GET" && r.Path == "/extensions/v2/repo/signatures/" + md.String()) {
      HTTPResponse res;
      res.Body = R"({"signatures":[{"schemaVersion":2,"name":")" + md.String() +
                 R"(@0123","type":"kestro","content":")" +
                 internal::manifest::codec::Base64Encode(existing) + R"("}]})";
      return res;
    }
    if (r.Method == "PUT") {
      putBodies.push_back(r.Body);
      return HTTPResponse{.Status = 201};
    }
    return HTTPResponse{.Status = 500};
  });
  auto d = dest();
  const Context ctx = Context::Background();
  // The signatures are added below without a digest, so they depend on this upload to settle which
  // manifest they belong to.
  ASSERT_TRUE(d->PutManifest(ctx, m, std::nullopt).has_value());
  auto put = d->PutSignaturesWithFormat(
      ctx, {sig::SimpleSigningFromBlob(existing), sig::SimpleSigningFromBlob("new signature")}, std::nullopt);
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  // Two signatures are passed in and one body arrives: the one whose content is already in the
  // registry's list is skipped.
  ASSERT_EQ(putBodies.size(), 1u);
  auto j = internal::json::Value::parse(putBodies[0]);
  EXPECT_EQ(j["schemaVersion"], 2);
  EXPECT_EQ(j["type"], "kestro");
  EXPECT_EQ(j["content"], internal::manifest::codec::Base64Encode("new signature"));
  const std::string name = j["name"];
  EXPECT_TRUE(name.starts_with(md.String() + "@")) << name;
  // The name is the digest, "@" and 32 more characters. A sha256 digest is written with 7 + 64 =
  // 71 characters, so the whole name has 71 + 1 + 32 = 104.
  EXPECT_EQ(name.size(), md.String().size() + 1 + 32);
  // A parsed object does not show the order of its members in the text, so the raw body is
  // checked. The 17 characters are the opening brace, the quoted name and the colon.
  EXPECT_EQ(putBodies[0].substr(0, 17), R"({"schemaVersion":)") << "members in declared order";

  // A sigstore signature is not for the extension; without attachments
  // enabled it is refused.
  EXPECT_THAT(d->PutSignaturesWithFormat(ctx, {sig::SigstoreFromComponents("text/plain", "p", {})}, std::nullopt),
              ErrorText("writing sigstore attachments is disabled by configuration"));
}

TEST(DockerLookasideWrite, WritesThenRemovesStaleUpToTheFirstMissing) {
  testutil::TempDir tmp;
  const LookasideURL base = LookasideURL::FromFilePath((tmp.path() / "sigs" / "repo").string());
  const Digest md = Digest::FromBytes("manifest");
  // The digest becomes part of the directory name with "=" in place of the colon, as in
  // repo@sha256=<hex>.
  const std::string dir = (tmp.path() / "sigs" / ("repo@sha256=" + std::string(md.Encoded()))).string();
  std::filesystem::create_directories(dir);
  // Number 4 is left out on purpose, to show where the removal of old signatures stops.
  for (int i : {1, 2, 3, 5}) testutil::WriteFile(dir + "/signature-" + std::to_string(i), "old");

  ASSERT_TRUE(putSignaturesToLookaside(base, md, {sig::SimpleSigningFromBlob("\x89one"), sig::SimpleSigningFromBlob("\x89two")})
                  .has_value());
  // The first byte, 0x89, is not ASCII, so this also checks that signature bytes reach the disk
  // unchanged.
  EXPECT_EQ(testutil::ReadFile(dir + "/signature-1"), "\x89one");
  EXPECT_EQ(testutil::ReadFile(dir + "/signature-2"), "\x89two");
  EXPECT_FALSE(std::filesystem::exists(dir + "/signature-3"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/signature-5")) << "deletion stops at the missing signature-4";
  // The mask keeps the nine permission bits and drops special ones such as set-group-ID. What
  // remains must be exactly 0644, so other users can read the signature.
  EXPECT_EQ(std::filesystem::status(dir + "/signature-1").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  // Nothing but the signatures is left in the directory.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  // The three are signature-1, signature-2 and the untouched signature-5. A leftover temporary
  // file would make it four.
  EXPECT_EQ(files, 3);

  // A sigstore signature is written in the stored form too.
  auto sigstore = sig::SigstoreFromComponents("text/plain", "payload", {{"k", "v"}});
  ASSERT_TRUE(putSignaturesToLookaside(base, md, {sigstore}).has_value());
  EXPECT_EQ(testutil::ReadFile(dir + "/signature-1"), *sig::Blob(*sigstore));
  // The list is now one signature long, so the second file of the earlier write counts as stale
  // and is removed.
  EXPECT_FALSE(std::filesystem::exists(dir + "/signature-2"));

  auto web = LookasideURL::Parse("https://sigs.example/repo");
  ASSERT_TRUE(web.has_value());
  EXPECT_THAT(putSignaturesToLookaside(*web, md, {sig::SimpleSigningFromBlob("x")}),
              ErrorText("Writing directly to a https lookaside https://sigs.example/repo@sha256=" +
                        std::string(md.Encoded()) +
                        "/signature-1 is not supported. Configure a lookaside-staging: location"));
  auto ftp = LookasideURL::Parse("ftp://sigs.example/repo");
  EXPECT_THAT(putSignaturesToLookaside(*ftp, md, {sig::SimpleSigningFromBlob("x")}),
              ErrorText("Unsupported scheme when writing signature to ftp://sigs.example/repo@sha256=" +
                        std::string(md.Encoded()) + "/signature-1"));
  // The index counts from zero and the file names from one, so index 0 is reported as signature-1.
  EXPECT_THAT(deleteLookasideSignatures(*ftp, md, 0),
              ErrorText("Unsupported scheme when deleting signature from ftp://sigs.example/repo@sha256=" +
                        std::string(md.Encoded()) + "/signature-1"));
  EXPECT_TRUE(putSignaturesToLookaside(*web, md, {}).has_value()) << "an empty list changes nothing";
}

TEST_F(DockerImageDestStandIn, DeleteResolvesTheDigestAndDeletesByIt) {
  const std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
  const Digest md = Digest::FromBytes(m);
  // Captured by reference, so the test can switch from accepting deletions to refusing them
  // without a new handler.
  int deleteStatus = 202;
  handle([&](const HTTPRequest& r) {
    if (r.Method == "GET" && r.Path == "/v2/repo/manifests/gone") return HTTPResponse{.Status = 404};
    // The answer carries no digest header, so the digest used in the DELETE has to be computed
    // from the body. The tag "gone" is handled above, before this branch can catch it.
    if (r.Method == "GET") {
      HTTPResponse res;
      res.Header("Content-Type", "application/vnd.oci.image.manifest.v1+json");
      res.Body = m;
      return res;
    }
    if (r.Method == "DELETE") {
      if (deleteStatus == 202) return HTTPResponse{.Status = 202};
      return registryError(deleteStatus, "UNSUPPORTED", "deletion is disabled");
    }
    return HTTPResponse{.Status = 500};
  });
  // A lookaside signature of the manifest, which goes with it.
  testutil::WriteFile(tmp_.path() / "registries.d" / "sigs.yaml",
                      "default-docker:\n  lookaside: file://" + (tmp_.path() / "sigs").string() + "\n");
  const std::string sigDir = (tmp_.path() / "sigs" / ("repo@sha256=" + std::string(md.Encoded()))).string();
  std::filesystem::create_directories(sigDir);
  testutil::WriteFile(sigDir + "/signature-1", "sig");

  const Context ctx = Context::Background();
  ASSERT_TRUE(ref("repo:v1")->DeleteImage(ctx, &sys_).has_value());
  // The tag is resolved to a digest first, and the DELETE names that digest. The tag itself does
  // not appear in the second request.
  EXPECT_EQ(exchanges(server_), (std::vector<std::string>{"GET /v2/repo/manifests/v1",
                                                          "DELETE /v2/repo/manifests/" + md.String()}));
  for (const auto& r : server_.Requests()) {
    if (r.Path == "/v2/") continue;
    // Six values, as many as the manifest types the destination lists, are expected on the GET and
    // on the DELETE alike.
    EXPECT_EQ(r.Headers.Values("Accept").size(), 6u);
  }
  EXPECT_FALSE(std::filesystem::exists(sigDir + "/signature-1"));

  EXPECT_THAT(ref("repo:gone")->DeleteImage(ctx, &sys_),
              ErrorText("Unable to delete " + host() +
                        "/repo:gone. Image may not exist or is not stored with a v2 Schema in a v2 registry"));
  deleteStatus = 405;
  EXPECT_THAT(ref("repo:v1")->DeleteImage(ctx, &sys_),
              ErrorText("deleting " + host() + "/repo:v1: unsupported: deletion is disabled"));
  // A registry that answers a digest with another manifest is not obeyed.
  const Digest wrong = Digest::FromBytes("another manifest");
  server_.ClearRequests();
  // The handler still returns m for this reference, and its digest is md, not the one asked for.
  // The mismatch has to be found before the DELETE, which would be refused with 405 and give a
  // different error.
  EXPECT_THAT(ref("repo@" + wrong.String())->DeleteImage(ctx, &sys_), ErrorIs(ErrorKind::DigestMismatch));
  for (const auto& r : server_.Requests()) EXPECT_NE(r.Method, "DELETE");
  // Such a reference parses without trouble but names neither a tag nor a digest, so there is
  // nothing to resolve and the refusal comes from DeleteImage.
  auto unknownDigest = ParseReference("//" + host() + "/repo" + std::string(kUnknownDigestSuffix));
  ASSERT_TRUE(unknownDigest.has_value());
  EXPECT_THAT((*unknownDigest)->DeleteImage(ctx, &sys_),
              ErrorText("Docker reference without a tag or digest cannot be deleted"));
}

}  // namespace
}  // namespace imgferry::docker
