// The registry image source against registry stand-ins of our own, for what
// a real registry will not do on demand: connections reset in mid-blob,
// answers that ignore Range, wrong Content-Range values, bodies that do not
// match their digest, stalled connections, paginated and looping tag lists,
// mirrors, blocked registries, foreign-layer URLs and signatures.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "copy/copy_testing.h"
#include "docker/body_reader.h"
#include "docker/docker_image.h"
#include "docker/docker_transport.h"
#include "docker/media_type.h"
#include "docker/multipart.h"
#include "internal/digest/digest.h"
#include "internal/manifest/manifest.h"
#include "internal/private/private.h"
#include "oci/internal/oci_testing.h"
#include "pkg/blobinfocache/none/none.h"
#include "pkg/compression/compression.h"
#include "testutil/http_server.h"
#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::docker {
namespace {

namespace fs = std::filesystem;
namespace io = internal::io;
namespace mf = internal::manifest;
using internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;
using testutil::HTTPRequest;
using testutil::HTTPResponse;
using testutil::TestHTTPServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// Builds n bytes in whole 8-byte steps, so when n is not a multiple of 8 the last n % 8 bytes stay
// zero; the callers pass 3 << 20 and 10000, which both divide evenly. A fixed seed gives the same
// bytes in each run, and because they look random gzip cannot shrink them, which keeps a
// compressed layer about as long as its input.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A blob answer of content from offset on; the whole blob for offset 0
// without a Range, else a 206 with its Content-Range.
HTTPResponse blobAnswer(const std::string& content, const HTTPRequest& req) {
  // An absent header reads as an empty string here, so no Range and an empty Range are both
  // answered with the whole blob and status 200.
  const std::string range = req.Headers.Get("Range");
  if (range.empty()) {
    HTTPResponse r;
    r.Body = content;
    r.Header("Content-Type", "application/octet-stream");
    return r;
  }
  // Only the first position is used: stoull stops at the dash, so "bytes=2097152-" gives 2097152,
  // and an end position or a further range would be ignored. That fits the open-ended resume
  // requests. A Range without a number, or one that starts beyond the content, makes the call
  // throw.
  const uint64_t from = std::stoull(range.substr(std::string("bytes=").size()));
  HTTPResponse r;
  r.Status = 206;
  r.Body = content.substr(from);
  // Both positions are inclusive, so the last one is size - 1. For ten bytes of content asked for
  // from 4, the body is six bytes and the header reads "bytes 4-9/10".
  r.Header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                std::to_string(content.size()));
  return r;
}

// The first n bytes of content (from offset from on) as the start of a
// body of all of it, then a reset connection (reset) or a closed one. A
// reset may lose what the client had not read yet; a close loses nothing.
HTTPResponse resetAfter(const std::string& content, size_t n, size_t from = 0, bool reset = true) {
  HTTPResponse r;
  // A resumed transfer has to look like a correct partial answer up to the point where it breaks
  // off, so that the client accepts it and then meets the interruption itself.
  if (from > 0) {
    r.Status = 206;
    r.Header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                  std::to_string(content.size()));
  }
  // The counter lives behind a shared_ptr because the stream function is a closure that cannot
  // change its by-value captures and may be copied; every copy then goes on from the same
  // position. part is captured by value, so it stays valid after this function has returned.
  auto sent = std::make_shared<size_t>(0);
  const std::string part = content.substr(from, n);
  r.BodyStream = [part, sent](std::string& chunk) {
    if (*sent >= part.size()) return false;
    // Hands out at most 64 KiB a call. A part of 100 KiB goes out as 64 KiB and then 36 KiB, and
    // the third call returns false.
    chunk = part.substr(*sent, 64 * 1024);
    *sent += chunk.size();
    return true;
  };
  // Announces the full remaining length although the stream ends after n bytes. The gap between
  // the two is what makes the body an interrupted one; announcing only n would make it a complete,
  // shorter blob and no resume would follow.
  r.BodySize = static_cast<int64_t>(content.size() - from);
  r.ResetConnection = reset;
  // Exactly one of the two flags is set. A caller that clears ResetConnection afterwards is
  // therefore left with a connection that is neither reset nor closed.
  r.CloseConnection = !reset;
  return r;
}

// A registry stand-in serving one image under "app:v1" (and by digest), its
// blobs, and whatever Extra answers first.
class fakeRegistry {
 public:
  // The server's handler captures this, so the object must stay at one address for as long as the
  // server runs; the tests keep it as a local variable and pass it by reference at most.
  explicit fakeRegistry(copy::testing::BuiltImage img)
      : img_(std::move(img)), server_([this](const HTTPRequest& req) { return handle(req); }) {}

  // Asked before every built-in answer, including the one for "/v2/"; std::nullopt falls through
  // to the normal handling. The handler reads it without a lock, so set or replace it only while
  // no request is under way.
  std::function<std::optional<HTTPResponse>(const HTTPRequest&)> Extra;
  // Answers the requests for blob d with f (given the request and how many
  // requests for d came before it); std::nullopt serves the blob.
  void OnBlob(const Digest& d, std::function<std::optional<HTTPResponse>(const HTTPRequest&, int n)> f) {
    // Shared so that copies of the closure count together, and atomic because requests may be
    // handled at the same time. f gets the value from before the increment: 0 for the first
    // request for d, 1 for the usual resume.
    auto count = std::make_shared<std::atomic<int>>(0);
    // This takes the place of an earlier Extra instead of adding to it, so a registry follows
    // either one OnBlob rule or one Extra of its own. Requests for other blobs and for manifests
    // do not count towards n.
    Extra = [d, f = std::move(f), count](const HTTPRequest& req) -> std::optional<HTTPResponse> {
      if (req.Path != "/v2/app/blobs/" + d.String()) return std::nullopt;
      return f(req, (*count)++);
    };
  }
  // Requests for blobs, by digest, in arrival order.
  std::vector<HTTPRequest> BlobRequests(const Digest& d) const {
    std::vector<HTTPRequest> out;
    for (const auto& r : server_.Requests())
      if (r.Path == "/v2/app/blobs/" + d.String()) out.push_back(r);
    return out;
  }

  TestHTTPServer& server() { return server_; }
  const copy::testing::BuiltImage& image() const { return img_; }
  // The argument brings its own separator, ":v1" for a tag or "@..." for a digest, since it is
  // appended directly to the repository name.
  std::string name(const std::string& tagOrDigest = ":v1") const { return "docker://" + server_.HostPort() + "/app" + tagOrDigest; }

 private:
  // Answers in a fixed order: Extra, the "/v2/" check, the manifest by tag or digest, then the
  // blobs. "app" is the one repository it knows, so a path in any other gets the final 404.
  HTTPResponse handle(const HTTPRequest& req) {
    if (Extra)
      if (auto r = Extra(req)) return *r;
    if (req.Path == "/v2/") return HTTPResponse{};
    if (req.Path == "/v2/app/manifests/v1" || req.Path == "/v2/app/manifests/" + img_.manifestDigest.String()) {
      HTTPResponse r;
      r.Body = img_.manifest;
      r.Header("Content-Type", img_.mimeType);
      return r;
    }
    const std::string blobPrefix = "/v2/app/blobs/";
    if (req.Path.starts_with(blobPrefix)) {
      // A digest that does not parse and one that the image does not contain both drop through to
      // the 404 below. blobAnswer serves the rest, which is why an interrupted blob can be resumed
      // without further help from the test.
      auto d = Digest::Parse(req.Path.substr(blobPrefix.size()));
      if (d)
        if (auto it = img_.blobs.find(*d); it != img_.blobs.end()) return blobAnswer(it->second, req);
    }
    // The common answer for anything unknown. Its error code is about manifests even when a blob
    // was asked for, so a test that checks the text for a missing blob supplies its own answer.
    HTTPResponse r;
    r.Status = 404;
    r.Header("Content-Type", "application/json");
    r.Body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})";
    return r;
  }

  // The members are built in the order of their declaration and destroyed in reverse. The server
  // comes last so that Extra and the image exist before its handler can run, and are still there
  // until it has gone.
  copy::testing::BuiltImage img_;
  TestHTTPServer server_;
};

// A system context that reads nothing of the user's configuration.
struct isolatedSystem {
  // Every path below points into this directory, so tests neither see each other's files nor leave
  // any behind in the user's directories.
  testutil::TempDir dir;
  types::SystemContext sys;
  isolatedSystem() {
    // An empty file rather than none: it configures no mirrors and no blocked registries. The
    // registries.conf.d directory and auth.json named further down are not created at all.
    testutil::WriteFile(dir.path() / "registries.conf", "");
    fs::create_directories(dir.path() / "registries.d");
    fs::create_directories(dir.path() / "sigs");
    // Signatures are looked up as files below "sigs", which starts empty. Tests that want another
    // source of signatures overwrite this file, and do so before they open the image.
    testutil::WriteFile(dir.path() / "registries.d" / "default.yaml",
                        "default-docker:\n  lookaside: file://" + (dir.path() / "sigs").string() + "\n");
    sys.SystemRegistriesConfPath = (dir.path() / "registries.conf").string();
    sys.SystemRegistriesConfDirPath = (dir.path() / "registries.conf.d").string();
    sys.RegistriesDirPath = (dir.path() / "registries.d").string();
    sys.AuthFilePath = (dir.path() / "auth.json").string();
    sys.BlobInfoCacheDir = (dir.path() / "cache").string();
    // Needed for access to the test servers without TLS verification. A test that wants the
    // insecure setting in registries.conf to decide has to put this back to unset.
    sys.DockerInsecureSkipTLSVerify = types::OptionalBoolYes;
  }
};

// Each test gets a new fixture object, and with it a new iso_, while the big image is built once
// for the suite because compressing it is the expensive part. Tests must treat that image as
// read-only; each fakeRegistry works on its own copy.
class DockerSourceTest : public testing::Test {
 protected:
  // The replacement sleeper returns at once but still reports ctx.Err(), so a context that has
  // ended stops a reconnection just as it would during a real wait.
  static void SetUpTestSuite() {
    // Reconnections wait a second in real life; here they need not.
    bodyReader::setSleeperForTesting([](const Context& ctx, std::chrono::nanoseconds) { return ctx.Err(); });
    // The 3 MiB of random data stay close to 3 MiB after gzip. The tests depend on this: they cut
    // the blob at 2 << 20, which has to lie well inside the compressed layer, and GetBlobAtAnswers
    // reads 70000 bytes from that offset on.
    bigImage_ = new copy::testing::BuiltImage(copy::testing::BuildImage(
        {.format = copy::testing::Format::Schema2,
         .layers = {copy::testing::TarArchive({{"data", randomBytes(3 << 20, 1)}})},
         .compression = &pkg::compression::Gzip}));
  }
  static void TearDownTestSuite() {
    // The sleeper is a setting for the whole process, so it is put back for whatever runs after
    // this suite in the same program.
    bodyReader::setSleeperForTesting(nullptr);
    delete bigImage_;
    bigImage_ = nullptr;
  }

  static const copy::testing::BuiltImage& bigImage() { return *bigImage_; }
  static Digest bigLayer() { return bigImage_->layerDigests.at(0); }
  // These are the bytes as the registry sends them, that is, the compressed layer, and bigLayer()
  // is the digest of exactly these bytes. Offsets in the tests count in this form, not in the
  // uncompressed archive.
  static const std::string& bigLayerBytes() { return bigImage_->blobs.at(bigLayer()); }

  // Reports a failure as a test failure and returns null instead of stopping, because gtest's
  // ASSERT macros cannot be used in a function that returns a value. Callers therefore check for
  // null before they go on.
  std::unique_ptr<internal::private_::ImageSource> open(const std::string& name) {
    auto ref = oci::testing::Ref(name);
    auto src = ref->NewImageSource(bg(), &iso_.sys);
    EXPECT_OK(src);
    return src ? std::move(*src) : nullptr;
  }

  // The digest of all of a blob as read, or the read error.
  static Result<Digest> readBlob(internal::private_::ImageSource& src, const Digest& d) {
    // Only the digest is filled in; size and URLs stay at their defaults, so the blob comes from
    // the registry itself. The function does not compare the result with d. Callers do, so that
    // they can tell a read that failed from one that gave wrong bytes.
    types::BlobInfo info;
    info.Digest = d;
    ASSIGN_OR_RETURN(types::BlobStream s, src.GetBlob(bg(), info, pkg::blobinfocache::none::NoCache()));
    internal::digest::Digester digester;
    std::vector<std::byte> buf(100 * 1024);
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, s.Stream->Read(buf));
      // A read of zero bytes marks the end of the blob. A broken transfer arrives as an error
      // through the macro above, so the loop cannot mistake it for the end.
      if (n == 0) break;
      digester.Update(std::span<const std::byte>(buf.data(), n));
    }
    return digester.Finish();
  }

  // Runs a whole copy into a "dir:" destination, where a test can look at the files that were
  // left. The result is handed back unchecked, because some callers expect success and others
  // failure.
  Result<std::string> copyToDir(const std::string& name, const fs::path& dest) {
    auto destRef = oci::testing::Ref("dir:" + dest.string());
    copy::Options o;
    o.SourceCtx = &iso_.sys;
    return oci::testing::Copy(*destRef, *oci::testing::Ref(name), iso_.dir.path() / "cache", o);
  }

  isolatedSystem iso_;
  static copy::testing::BuiltImage* bigImage_;
};
copy::testing::BuiltImage* DockerSourceTest::bigImage_ = nullptr;

TEST_F(DockerSourceTest, InterruptedBlobIsResumedWithARange) {
  const std::string& content = bigLayerBytes();
  // A closed connection delivers everything that was sent, so the resume offset is known exactly;
  // a reset may drop bytes, so only a range can be checked. The registry is created anew in each
  // round, which starts the request count at 0 again.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "connection reset" : "connection closed early");
    fakeRegistry reg(bigImage());
    reg.OnBlob(bigLayer(), [&](const HTTPRequest&, int n) -> std::optional<HTTPResponse> {
      if (n == 0) return resetAfter(content, 2 << 20, 0, reset);
      return std::nullopt;
    });
    ASSERT_TRUE(reg.server().ok());
    testutil::TempDir out;
    ASSERT_OK(copyToDir(reg.name(), out.path() / "img"));
    EXPECT_OK(copy::testing::ValidateImage(*oci::testing::Ref("dir:" + (out.path() / "img").string())));
    auto reqs = reg.BlobRequests(bigLayer());
    // One interrupted request and one resume. A third would mean that the client had started over
    // or had reconnected more often than needed.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].Headers.Has("Range"));
    // The resume asks for the rest, from the first byte not yet received
    // (a reset may have dropped some of what was sent).
    const std::string range = reqs[1].Headers.Get("Range");
    ASSERT_THAT(range, StartsWith("bytes="));
    // stoll stops at the dash. Building the header again from the number, as the next check does,
    // shows that nothing follows the dash: the client asks for everything up to the end and not
    // for a bounded range.
    const int64_t from = std::stoll(range.substr(6));
    EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-");
    if (reset) {
      // An offset of 0 would be a fresh start and not a resume; one above 2 << 20 would claim
      // bytes that the server never sent.
      EXPECT_GT(from, 0);
      EXPECT_LE(from, 2 << 20);
    } else {
      EXPECT_EQ(from, 2 << 20);
    }
  }
}

// In each case the first answer breaks off after at most 2 MiB and the resume is then answered in
// a way the client must not accept. It has to give up with an error that names the reason, since
// joining the wrong bytes to those already read would damage the blob.
TEST_F(DockerSourceTest, ResumeFailures) {
  const std::string& content = bigLayerBytes();
  const std::string sizeText = std::to_string(content.size());
  struct Case {
    std::string name;
    // The answer to the resume request at offset from.
    std::function<HTTPResponse(size_t from)> resume;
    std::string wantSuffix;  // of the error text; {from} is the offset
  };
  const std::vector<Case> cases = {
      {"server ignores Range", [&](size_t) { return HTTPResponse{.Body = content}; },
       " (after reconnecting, server did not process a Range: header, status 200)"},
      {"wrong first position",
       [&](size_t) {
         // The answer is a 206 but starts at 0 instead of the offset asked for. Appending it would
         // repeat the first part of the blob, so the status alone is not enough and the first
         // position has to be compared as well.
         HTTPResponse r{.Status = 206, .Body = content};
         r.Header("Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" + sizeText);
         return r;
       },
       " (after reconnecting at offset {from}, got unexpected Content-Range 0-" +
           std::to_string(content.size() - 1) + "/" + sizeText + ")"},
      {"complete length inconsistent",
       [&](size_t from) {
         // The first position is right, but a last position of 99 cannot belong to a range that
         // starts near 2 MiB and runs to the end of the blob.
         HTTPResponse r{.Status = 206, .Body = content.substr(from)};
         r.Header("Content-Range", "bytes " + std::to_string(from) + "-99/" + sizeText);
         return r;
       },
       " (after reconnecting at offset {from}, got unexpected Content-Range {from}-99/" + sizeText + ")"},
      {"last position at the largest number",
       [&](size_t from) {
         // The last position is the largest signed 64-bit number. A check that adds 1 to it, to
         // compare it with the complete length, would overflow; the expected text shows that the
         // header is refused like any other wrong one.
         HTTPResponse r{.Status = 206, .Body = content.substr(from)};
         r.Header("Content-Range", "bytes " + std::to_string(from) + "-9223372036854775807/" + sizeText);
         return r;
       },
       " (after reconnecting at offset {from}, got unexpected Content-Range {from}-9223372036854775807/" + sizeText +
           ")"},
      {"unparsable Content-Range",
       [&](size_t from) {
         HTTPResponse r{.Status = 206, .Body = content.substr(from)};
         r.Header("Content-Range", "items 1-2/3");
         return r;
       },
       " (after reconnecting, invalid Content-Range header: invalid Content-Range: \"items 1-2/3\", missing prefix "
       "\"bytes \")"},
      {"missing Content-Range", [&](size_t from) { return HTTPResponse{.Status = 206, .Body = content.substr(from)}; },
       " (after reconnecting, invalid Content-Range header: missing Content-Range: header)"},
      {"blob gone",
       [&](size_t) {
         HTTPResponse r{.Status = 404, .Body = R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown to registry"}]})"};
         r.Header("Content-Type", "application/json");
         return r;
       },
       " (after reconnecting, fetching blob: blob unknown)"},
      {"second reset soon after the first",
       [&](size_t from) { return resetAfter(content, 10 * 1024, from); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRegistry reg(bigImage());
    // Request 0 is cut short and each later one gets the case's answer. Those later requests must
    // carry a Range header, because its offset is read without a check: substr(6) removes "bytes="
    // and stoull stops at the dash.
    reg.OnBlob(bigLayer(), [&](const HTTPRequest& req, int n) -> std::optional<HTTPResponse> {
      if (n == 0) return resetAfter(content, 2 << 20);
      return c.resume(std::stoull(req.Headers.Get("Range").substr(6)));
    });
    auto src = open(reg.name());
    ASSERT_NE(src, nullptr);
    auto r = readBlob(*src, bigLayer());
    ASSERT_FALSE(r.has_value());
    auto reqs = reg.BlobRequests(bigLayer());
    ASSERT_GE(reqs.size(), 2u);
    // Takes the digits out of "bytes=<digits>-" by removing 6 characters in front and 1 at the
    // end. "bytes=2097152-" has 14 characters, so 14 - 7 = 7 digits remain. The offset is known
    // only now, because a reset may lose some of the bytes sent.
    const std::string from = reqs[1].Headers.Get("Range").substr(6, reqs[1].Headers.Get("Range").size() - 7);
    if (c.wantSuffix.empty()) {
      // The second failure came with too little progress, too soon.
      EXPECT_THAT(r.error().Text(), StartsWith("(heuristic tuning data: total "));
      // Here the resume was accepted and brought at most 10 KiB before it broke off too. That is
      // too little progress for another try, so there is no third request.
      EXPECT_EQ(reqs.size(), 2u);
    } else {
      std::string want = c.wantSuffix;
      // Replaces each {from}, since some of the texts contain it twice. The offset holds only
      // digits, so the replacement cannot create a new placeholder and the loop ends.
      for (size_t p; (p = want.find("{from}")) != std::string::npos;) want.replace(p, 6, from);
      EXPECT_THAT(r.error().Text(), ::testing::EndsWith(want));
    }
    // The read error that caused the reconnection stays reachable.
    EXPECT_THAT(r, ErrorIs(ErrorKind::IO));
    EXPECT_OK(src->Close());
  }
}

// Goes through the complete copy, not only the blob stream, because what matters here is the state
// of the destination: an image that failed must not look like one that was finished.
TEST_F(DockerSourceTest, FailedResumeOrBadBytesCommitNothing) {
  const std::string& content = bigLayerBytes();
  struct Case {
    std::string name;
    std::function<std::optional<HTTPResponse>(const HTTPRequest&, int n)> blob;
  };
  const std::vector<Case> cases = {
      {"resume ignored",
       [&](const HTTPRequest&, int n) -> std::optional<HTTPResponse> {
         // The resume gets the whole blob with status 200. Had it been appended, the result would
         // be about 2 MiB too long and would start twice.
         if (n == 0) return resetAfter(content, 2 << 20);
         return HTTPResponse{.Body = content};
       }},
      {"bytes do not match the digest",
       [&](const HTTPRequest&, int) -> std::optional<HTTPResponse> {
         std::string bad = content;
         // Flips a single bit in the middle. The length stays right and the transfer ends
         // normally, so only the digest check can notice it.
         bad[bad.size() / 2] ^= 1;
         return HTTPResponse{.Body = bad};
       }},
      {"body longer than the blob",
       [&](const HTTPRequest&, int) -> std::optional<HTTPResponse> { return HTTPResponse{.Body = content + "extra"}; }},
      {"body shorter than the blob",
       [&](const HTTPRequest&, int) -> std::optional<HTTPResponse> {
         // Drops the last byte without breaking the connection. The answer is complete in itself,
         // so nothing sets off a resume and the blob has to be rejected for its contents.
         return HTTPResponse{.Body = content.substr(0, content.size() - 1)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRegistry reg(bigImage());
    reg.OnBlob(bigLayer(), [&](const HTTPRequest& req, int n) -> std::optional<HTTPResponse> {
      return c.blob(req, n);
    });
    testutil::TempDir out;
    auto r = copyToDir(reg.name(), out.path() / "img");
    EXPECT_FALSE(r.has_value());
    // Nothing of the image was committed: no manifest, no blob.
    EXPECT_FALSE(fs::exists(out.path() / "img" / "manifest.json"));
    // The "dir:" layout names a blob by the hex part of its digest, without the algorithm, hence
    // Encoded() and not String().
    EXPECT_FALSE(fs::exists(out.path() / "img" / std::string(bigLayer().Encoded())));
  }
}

// A failed resume ends the attempt, and the retry of the copy command then begins again without a
// Range. This runs the command itself, since the retry is chosen by its --retry-times option.
TEST_F(DockerSourceTest, CopyRetryStartsAFailedResumeAgain) {
  const std::string& content = bigLayerBytes();
  fakeRegistry reg(bigImage());
  reg.OnBlob(bigLayer(), [&](const HTTPRequest&, int n) -> std::optional<HTTPResponse> {
    if (n == 0) return resetAfter(content, 2 << 20);
    if (n == 1) return HTTPResponse{.Body = content};  // the resume, answered with the whole blob
    return std::nullopt;
  });
  // An empty home directory keeps the command from picking up the configuration of the user who
  // runs the tests.
  testutil::TempDir home;
  const fs::path out = iso_.dir.path() / "out";
  auto r = testutil::RunImgferry({"--insecure-policy", "--registries.d", iso_.sys.RegistriesDirPath, "copy",
                                  "--retry-times", "1", "--src-tls-verify=false", reg.name(), "dir:" + out.string()},
                                 "", {"HOME=" + home.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The command succeeds in the end, yet the reason for the first failure must still appear on its
  // error output; otherwise a user could not tell why the copy took two attempts.
  EXPECT_THAT(r.err, HasSubstr("after reconnecting, server did not process a Range: header, status 200"));
  EXPECT_OK(copy::testing::ValidateImage(*oci::testing::Ref("dir:" + out.string())));
  // Request 0 is interrupted, request 1 is the resume that gets the whole blob by mistake, and
  // request 2 is the retry, served normally.
  EXPECT_EQ(reg.BlobRequests(bigLayer()).size(), 3u);
}

TEST_F(DockerSourceTest, StalledBodyEndsWithTheContext) {
  const std::string& content = bigLayerBytes();
  fakeRegistry reg(bigImage());
  reg.OnBlob(bigLayer(), [&](const HTTPRequest&, int) -> std::optional<HTTPResponse> {
    HTTPResponse r = resetAfter(content, 100 * 1024);
    // resetAfter has left CloseConnection false, so with the reset turned off too the connection
    // stays open and silent. The client sees neither an end nor an error, and only its own
    // deadline can free it.
    r.ResetConnection = false;
    r.StallAfterBody = true;
    return r;
  });
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  // One deadline covers both the request and the reading of the body. The time for the first 100
  // KiB on the local machine is expected to be far below 300 ms, so the deadline falls into the
  // stall.
  auto [ctx, cancel] = internal::context::WithTimeout(bg(), 300ms);
  types::BlobInfo info;
  info.Digest = bigLayer();
  auto s = src->GetBlob(ctx, info, pkg::blobinfocache::none::NoCache());
  ASSERT_OK(s);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::byte> buf(64 * 1024);
  Result<size_t> n = size_t{0};
  int64_t total = 0;
  while ((n = s->Stream->Read(buf)) && *n > 0) total += static_cast<int64_t>(*n);
  EXPECT_THAT(n, ErrorIs(ErrorKind::DeadlineExceeded));
  // All bytes that arrived before the stall are handed over first; the deadline error comes only
  // after them and does not swallow any.
  EXPECT_EQ(total, 100 * 1024);
  // Destroyed inside the measured time on purpose: the destructor must not wait for the rest of a
  // body that will not come. The bound of 5 s below is generous, so that a slow machine does not
  // fail the test.
  s->Stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
}

TEST_F(DockerSourceTest, DroppingAStreamInMidTransferEndsIt) {
  fakeRegistry reg(bigImage());
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  types::BlobInfo info;
  info.Digest = bigLayer();
  // Each round reads at most 1000 bytes of about 3 MiB and then drops the stream at the closing
  // brace. The source has to cope with the unread rest of the transfer each time.
  for (int i = 0; i < 3; ++i) {
    auto s = src->GetBlob(bg(), info, pkg::blobinfocache::none::NoCache());
    ASSERT_OK(s);
    EXPECT_EQ(s->Size, static_cast<int64_t>(bigLayerBytes().size()));
    std::vector<std::byte> buf(1000);
    ASSERT_OK(s->Stream->Read(buf));
  }
  // A full read from the same source afterwards shows that nothing left over from the dropped
  // transfers got into a later answer.
  EXPECT_EQ(*readBlob(*src, bigLayer()), bigLayer());
  EXPECT_OK(src->Close());
}

TEST_F(DockerSourceTest, StreamsOutliveTheirSource) {
  const std::string& content = bigLayerBytes();
  fakeRegistry reg(bigImage());
  reg.OnBlob(bigLayer(), [&](const HTTPRequest&, int n) -> std::optional<HTTPResponse> {
    // Closes instead of resetting, which delivers all of the first 2 MiB. The blob can then be
    // completed only with a second request, which the stream has to make without its source.
    if (n == 0) return resetAfter(content, 2 << 20, 0, false);
    return std::nullopt;
  });
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  types::BlobInfo info;
  info.Digest = bigLayer();
  auto s = src->GetBlob(bg(), info, pkg::blobinfocache::none::NoCache());
  ASSERT_OK(s);
  // Closing and destroying the source before the body is read is the point of the test: a stream
  // must hold on to whatever it needs for reading and reconnecting, rather than refer back to the
  // source.
  EXPECT_OK(src->Close());
  src.reset();
  // The rest of the blob, including a reconnection, after the source is gone.
  auto bytes = io::ReadAll(*s->Stream, 16 << 20);
  ASSERT_OK(bytes);
  EXPECT_EQ(Digest::FromBytes(*bytes), bigLayer());
  // Proves that a reconnection took place; without it the digest check alone would not show that
  // this path was used.
  EXPECT_EQ(reg.BlobRequests(bigLayer()).size(), 2u);
}

TEST_F(DockerSourceTest, ParallelBlobReads) {
  fakeRegistry reg(bigImage());
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  // HasThreadSafeGetBlob is the promise that allows one source to be used by several threads at
  // once; the threads below put it to the test.
  EXPECT_TRUE(src->HasThreadSafeGetBlob());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      // Each thread only counts its success and leaves the checking to the main thread. The digest
      // would show bytes mixed up between streams, and not just failed reads.
      auto d = readBlob(*src, bigLayer());
      if (d && *d == bigLayer()) good++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
}

TEST_F(DockerSourceTest, OpeningAndManifests) {
  fakeRegistry reg(bigImage());
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->Reference()->StringWithinTransport(), "//" + reg.server().HostPort() + "/app:v1");
  auto m = src->GetManifest(bg(), std::nullopt);
  ASSERT_OK(m);
  EXPECT_EQ(m->Bytes, bigImage().manifest);
  EXPECT_EQ(m->MIMEType, bigImage().mimeType);
  // std::nullopt above asks for the manifest the reference names; a digest asks for a particular
  // one. The registry has the same manifest under both, so the bytes must agree.
  auto byDigest = src->GetManifest(bg(), bigImage().manifestDigest);
  ASSERT_OK(byDigest);
  EXPECT_EQ(byDigest->Bytes, bigImage().manifest);

  // One Accept line per type, in order of preference.
  std::vector<std::string> accept;
  // Keeps the values of the last request for the tag. Values() gives one entry for each header
  // line, so a single line with a comma-separated list would fail the comparison, and so would
  // another order.
  for (const auto& r : reg.server().Requests())
    if (r.Path == "/v2/app/manifests/v1") accept = r.Headers.Values("Accept");
  EXPECT_EQ(accept, (std::vector<std::string>{
                        "application/vnd.oci.image.manifest.v1+json",
                        "application/vnd.docker.distribution.manifest.v2+json",
                        "application/vnd.docker.distribution.manifest.v1+prettyjws",
                        "application/vnd.docker.distribution.manifest.v1+json",
                        "application/vnd.docker.distribution.manifest.list.v2+json",
                        "application/vnd.oci.image.index.v1+json",
                    }));
  EXPECT_OK(src->Close());

  // Opening the source already fetches the manifest, so a missing tag is reported here and not at
  // the first GetManifest.
  auto missing = oci::testing::Ref(reg.name(":nosuchtag"))->NewImageSource(bg(), &iso_.sys);
  EXPECT_THAT(missing, ErrorText("reading manifest nosuchtag in " + reg.server().HostPort() +
                                 "/app: manifest unknown"));

  // Such a reference can be parsed, but it has neither a tag nor a digest to ask a registry for,
  // so it is refused when it is opened.
  auto unknown = oci::testing::Ref("docker://" + reg.server().HostPort() + "/app@@unknown-digest@@");
  EXPECT_THAT(unknown->NewImageSource(bg(), &iso_.sys),
              ErrorText("reading images from docker: reference \"//" + reg.server().HostPort() +
                        "/app@@unknown-digest@@\" without a tag or digest is not supported"));
}

TEST_F(DockerSourceTest, OversizedManifestIsRefused) {
  fakeRegistry reg(bigImage());
  reg.Extra = [](const HTTPRequest& req) -> std::optional<HTTPResponse> {
    if (req.Path != "/v2/app/manifests/v1") return std::nullopt;
    HTTPResponse r;
    r.Header("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    auto sent = std::make_shared<int64_t>(0);
    // No BodySize is set, so the limit has to hold while the body is being read and cannot rest on
    // an announced length.
    r.BodyStream = [sent](std::string& chunk) {
      // The check comes before each chunk: after 80 chunks of 64 KiB exactly 5 MiB are sent, which
      // is not yet more, so an 81st follows. The client must stop earlier, at its limit of 4194304
      // bytes (4 MiB).
      if (*sent > (5 << 20)) return false;
      chunk.assign(64 * 1024, ' ');
      *sent += static_cast<int64_t>(chunk.size());
      return true;
    };
    return r;
  };
  auto src = oci::testing::Ref(reg.name())->NewImageSource(bg(), &iso_.sys);
  EXPECT_THAT(src, ErrorIs(ErrorKind::TooLarge));
  EXPECT_THAT(src, ErrorText(HasSubstr("exceeded maximum allowed size of 4194304 bytes")));
}

TEST_F(DockerSourceTest, ForeignLayerURLsGetNoCredentials) {
  const std::string layer = randomBytes(10000, 3);
  const Digest d = Digest::FromBytes(layer);
  // Stands for the outside host that a foreign layer's URLs point to. It records its requests, so
  // the test can see both how many came and what headers they carried.
  TestHTTPServer external([&](const HTTPRequest& req) {
    if (req.Path == "/missing") return HTTPResponse{.Status = 404};
    return HTTPResponse{.Body = layer};
  });
  fakeRegistry reg(bigImage());
  reg.Extra = [&](const HTTPRequest& req) -> std::optional<HTTPResponse> {
    // The registry insists on credentials for every request, so a source that opens has them and
    // has sent them. Without this, finding none at the external server would prove little.
    if (req.Headers.Get("Authorization") != "Basic dXNlcjpwYXNz") {
      HTTPResponse r{.Status = 401};
      r.Header("WWW-Authenticate", "Basic realm=\"test\"");
      return r;
    }
    // The layer is not part of the image, so the registry's normal handling would answer 404; it
    // has to be served here for the cases that fall back to the registry.
    if (req.Path == "/v2/app/blobs/" + d.String()) return HTTPResponse{.Body = layer};
    return std::nullopt;
  };
  iso_.sys.DockerAuthConfig = types::DockerAuthConfig{"user", "pass", ""};
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);

  struct Case {
    std::string name;
    std::vector<std::string> urls;
    // URLs are tried in order. In the first case ftp is skipped without a request, /missing gives
    // a 404 and /ok answers, which makes 2. In the second only /missing is asked, and the registry
    // then supplies the layer. An unparsable URL is passed over with no request at all.
    int wantExternal;  // requests the external server gets
    bool fromRegistry;
  };
  const std::vector<Case> cases = {
      {"first usable URL", {"ftp://" + external.HostPort() + "/x", external.URL() + "/missing", external.URL() + "/ok"}, 2,
       false},
      {"no URL answers", {"ftp://" + external.HostPort() + "/x", external.URL() + "/missing"}, 1, true},
      {"unparsable URL", {"::not a url::"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are emptied for each case because the servers are shared by all of them, and
    // opening the source has already left requests at the registry.
    external.ClearRequests();
    reg.server().ClearRequests();
    types::BlobInfo info;
    info.Digest = d;
    info.URLs = c.urls;
    auto s = src->GetBlob(bg(), info, pkg::blobinfocache::none::NoCache());
    ASSERT_OK(s);
    auto bytes = io::ReadAll(*s->Stream, 1 << 20);
    ASSERT_OK(bytes);
    EXPECT_EQ(*bytes, layer);
    auto ext = external.Requests();
    EXPECT_EQ(static_cast<int>(ext.size()), c.wantExternal);
    for (const auto& r : ext) EXPECT_FALSE(r.Headers.Has("Authorization")) << r.Path;
    // Checks both directions: the registry must be asked when no URL worked, and must not be asked
    // when one did.
    EXPECT_EQ(!reg.BlobRequests(d).empty(), c.fromRegistry);
  }
  types::BlobInfo info;
  info.Digest = d;
  info.URLs = {external.URL() + "/ok"};
  // Partial reads do not fall back to the registry when the blob has URLs; they are refused
  // outright.
  EXPECT_THAT(src->GetBlobAt(bg(), info, {{0, 10}}), ErrorText("external URLs not supported with GetBlobAt"));
}

// Reads every chunk stream of a GetBlobAt answer.
Result<std::vector<std::string>> readChunks(internal::private_::BlobChunkStreams& streams) {
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(auto s, streams.Next(bg()));
    // A null stream marks the end. Each stream is read completely before Next is called again,
    // since the chunks can all come out of one HTTP body and are then only available one after the
    // other.
    if (!s) return out;
    ASSIGN_OR_RETURN(std::string bytes, io::ReadAll(*s, 16 << 20));
    out.push_back(std::move(bytes));
  }
}

TEST_F(DockerSourceTest, GetBlobAtAnswers) {
  const std::string& content = bigLayerBytes();
  // Each entry is an offset and a length. The chunks rise without overlapping: the first covers 10
  // to 14, the second only 100, and the third is longer than a single 64 KiB buffer.
  const std::vector<internal::private_::ImageSourceChunk> chunks = {{10, 5}, {100, 1}, {2 << 20, 70000}};
  const std::vector<std::string> want = {content.substr(10, 5), content.substr(100, 1), content.substr(2 << 20, 70000)};
  // Builds a multipart answer with any number of parts. The modulo lets parts exceed the number of
  // chunks: with 4 parts the last one repeats the first chunk, which gives a well-formed answer
  // with one part too many.
  auto multipart = [&](const std::string& boundary, const std::string& contentType, size_t parts) {
    HTTPResponse r{.Status = 206};
    r.Header("Content-Type", contentType);
    // Text before the first boundary belongs to no part and has to be skipped by the reader.
    std::string body = "preamble\r\n";
    for (size_t i = 0; i < parts; ++i) {
      const auto& c = chunks[i % chunks.size()];
      body += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
              std::to_string(c.Offset) + "-" + std::to_string(c.Offset + c.Length - 1) + "/" +
              std::to_string(content.size()) + "\r\n\r\n" + content.substr(c.Offset, c.Length) + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    r.Body = body;
    return r;
  };
  struct Case {
    std::string name;
    std::function<HTTPResponse()> answer;
    std::vector<std::string> want;
    std::string wantError;  // from Next or GetBlobAt; empty for success
    ErrorKind wantKind = ErrorKind::Unknown;
  };
  const std::vector<Case> cases = {
      {"whole blob is cut into the chunks", [&] { return HTTPResponse{.Body = content}; }, want, ""},
      {"multipart", [&] { return multipart("sep42", "multipart/byteranges; boundary=sep42", 3); }, want, ""},
      {"multipart with a boundary the grammar refuses",
       [&] { return multipart("a:b", "multipart/byteranges; boundary=a:b", 3); }, want, ""},
      {"multipart without boundary", [&] { return multipart("x", "multipart/byteranges", 3); }, {},
       "could not find boundary"},
      {"too few parts", [&] { return multipart("sep", "multipart/byteranges; boundary=sep", 2); }, {},
       "invalid number of chunks returned by the server"},
      {"too many parts", [&] { return multipart("sep", "multipart/byteranges; boundary=sep", 4); }, {},
       "invalid number of chunks returned by the server"},
      {"single range answer",
       [&] {
         // The server sent only the first of the three ranges. This is not an error: the caller
         // gets the one chunk and then the end, and has to notice for itself that fewer came than
         // it asked for.
         HTTPResponse r{.Status = 206, .Body = want[0]};
         r.Header("Content-Type", "application/octet-stream");
         return r;
       },
       {want[0]}, ""},
      {"refused ranges", [] { return HTTPResponse{.Status = 400, .Reason = "Bad Range"}; }, {}, "400 Bad Range",
       ErrorKind::BadPartialRequest},
      {"other status",
       [] {
         HTTPResponse r{.Status = 404, .Body = R"({"errors":[{"code":"BLOB_UNKNOWN","message":"blob unknown to registry"}]})"};
         r.Header("Content-Type", "application/json");
         return r;
       },
       {}, "fetching partial blob: blob unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRegistry reg(bigImage());
    reg.OnBlob(bigLayer(), [&](const HTTPRequest&, int) -> std::optional<HTTPResponse> {
      return c.answer();
    });
    auto src = open(reg.name());
    ASSERT_NE(src, nullptr);
    EXPECT_TRUE(src->SupportsGetBlobAt());
    types::BlobInfo info;
    info.Digest = bigLayer();
    auto streams = src->GetBlobAt(bg(), info, chunks);
    // A refusal can come from GetBlobAt itself or later from Next. Both end up in got, so the
    // cases need not say which of the two it was.
    Result<std::vector<std::string>> got = streams ? readChunks(**streams) : Result<std::vector<std::string>>(streams.error());
    auto reqs = reg.BlobRequests(bigLayer());
    ASSERT_EQ(reqs.size(), 1u);
    // Ranges are inclusive, so each end is offset + length - 1: 10 + 5 - 1 = 14, 100 + 1 - 1 = 100
    // and 2097152 + 70000 - 1 = 2167151. All chunks travel in one request, and the count checked
    // above shows that none was repeated.
    EXPECT_EQ(reqs[0].Headers.Get("Range"), "bytes=10-14,100-100,2097152-2167151");
    if (c.wantError.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantError);
      // Unknown is the default of the field and means that the case makes no claim about the kind
      // of error.
      if (c.wantKind != ErrorKind::Unknown) {
        EXPECT_THAT(got, ErrorIs(c.wantKind));
      }
    }
  }
}

TEST_F(DockerSourceTest, GetBlobAtRefusesOverlappingChunksOfAWholeBody) {
  fakeRegistry reg(bigImage());
  reg.OnBlob(bigLayer(), [&](const HTTPRequest&, int) -> std::optional<HTTPResponse> {
    return HTTPResponse{.Body = bigLayerBytes()};
  });
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  types::BlobInfo info;
  info.Digest = bigLayer();
  // The first chunk ends at 100 + 50 = 150, and the second wants to start at 120. A whole body is
  // cut up while it streams past, so there is no going back; the request itself succeeds and the
  // error appears only when the second chunk is asked for.
  auto streams = src->GetBlobAt(bg(), info, {{100, 50}, {120, 10}});
  ASSERT_OK(streams);
  EXPECT_THAT(readChunks(**streams), ErrorText("invalid chunk offset specified 120 (expected >= 150)"));
}

// ---- tags ----

// A tag list of the given pages; page i links to page links[i] (-1: none).
TEST_F(DockerSourceTest, TagListPagination) {
  // The tags are out of alphabetical order on purpose, both within a page and across pages, so
  // that a result that had been sorted would fail.
  const std::vector<std::vector<std::string>> pages = {{"c", "a"}, {"b"}, {"z", "y", "x"}};
  struct Case {
    std::string name;
    std::vector<std::string> links;  // Link value of each page ("" for none)
    std::vector<std::string> want;
    std::string wantError;
  };
  // Path and query as the client has to send them. In the case with an absolute Link, the same
  // path is put behind a foreign host name, and the pages must still come from the registry first
  // asked; the host in the Link is not followed.
  const std::string p1 = "/v2/app/tags/list?n=2&last=a", p2 = "/v2/app/tags/list?n=2&last=b";
  const std::vector<Case> cases = {
      {"three pages in page order", {"<" + p1 + ">; rel=\"next\"", "<" + p2 + ">; rel=\"next\"", ""},
       {"c", "a", "b", "z", "y", "x"}, ""},
      {"absolute Link on the same registry", {"<http://elsewhere.invalid" + p1 + ">; rel=\"next\"", "", ""},
       {"c", "a", "b"}, ""},
      {"Link back to the first page",
       {"<" + p1 + ">; rel=\"next\"", "</v2/app/tags/list>; rel=\"next\"", ""},
       {},
       "fetching tags list: the registry's Link header leads back to /v2/app/tags/list, a page already read"},
      {"Link to itself", {"<" + p1 + ">; rel=\"next\"", "<" + p1 + ">; rel=\"next\"", ""}, {},
       "fetching tags list: the registry's Link header leads back to " + p1 + ", a page already read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeRegistry reg(bigImage());
    reg.Extra = [&](const HTTPRequest& req) -> std::optional<HTTPResponse> {
      if (req.Path != "/v2/app/tags/list") return std::nullopt;
      // Path has no query, so the pages are told apart by Target. Anything other than the two
      // known targets counts as the first page, including the plain address that a looping Link
      // leads back to.
      size_t page = req.Target == p1 ? 1 : req.Target == p2 ? 2 : 0;
      HTTPResponse r;
      r.Header("Content-Type", "application/json");
      std::string tags;
      for (const auto& t : pages[page]) tags += (tags.empty() ? "\"" : ",\"") + t + "\"";
      r.Body = R"({"name":"app","tags":[)" + tags + "]}";
      // A page without a Link header is the last one. In the looping cases each page read has one,
      // so only the client's memory of the pages it has read can end the listing.
      if (!c.links[page].empty()) r.Header("Link", c.links[page]);
      return r;
    };
    auto ref = oci::testing::Ref(reg.name());
    auto tags = GetRepositoryTags(bg(), &iso_.sys, *ref);
    if (c.wantError.empty()) {
      ASSERT_OK(tags);
      EXPECT_EQ(*tags, c.want);
    } else {
      EXPECT_THAT(tags, ErrorText(c.wantError));
    }
  }
  auto dirRef = oci::testing::Ref("dir:/tmp");
  EXPECT_THAT(GetRepositoryTags(bg(), &iso_.sys, *dirRef), ErrorText("ref must be a dockerReference"));
}

TEST_F(DockerSourceTest, TagListErrors) {
  fakeRegistry reg(bigImage());
  // Switches the answer from a refusal to an oversized list between the two calls. It is atomic
  // because the handler may run on another thread than the test.
  std::atomic<bool> huge{false};
  reg.Extra = [&](const HTTPRequest& req) -> std::optional<HTTPResponse> {
    if (req.Path != "/v2/app/tags/list") return std::nullopt;
    if (huge) {
      HTTPResponse r;
      r.Header("Content-Type", "application/json");
      // The one tag is already as long as the page limit, so the JSON around it pushes the body
      // over that limit.
      r.Body = R"({"tags":[")" + std::string(kMaxTagsListPageSize, 'a') + R"("]})";
      return r;
    }
    HTTPResponse r{.Status = 403};
    r.Header("Content-Type", "application/json");
    r.Body = R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"}]})";
    return r;
  };
  auto ref = oci::testing::Ref(reg.name());
  auto denied = GetRepositoryTags(bg(), &iso_.sys, *ref);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().Text(), "fetching tags list: denied");
  EXPECT_THAT(denied, ErrorIs(ErrorKind::Registry));
  huge = true;
  EXPECT_THAT(GetRepositoryTags(bg(), &iso_.sys, *ref), ErrorIs(ErrorKind::TooLarge));
}

// ---- mirrors and blocking ----

TEST_F(DockerSourceTest, MirrorsInOrderAndBlockedRegistries) {
  fakeRegistry origin(bigImage());
  fakeRegistry emptyMirror(bigImage());
  // Only manifests are missing; the "/v2/" check and the blobs still answer. The client must
  // therefore move on because the image is not there, and not because the mirror seems to be down.
  emptyMirror.Extra = [](const HTTPRequest& req) -> std::optional<HTTPResponse> {
    if (req.Path.find("/manifests/") == std::string::npos) return std::nullopt;
    HTTPResponse r{.Status = 404};
    r.Header("Content-Type", "application/json");
    r.Body = R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})";
    return r;
  };
  fakeRegistry goodMirror(bigImage());
  // A port where no server of this test listens, so a connection to it should be refused, which is
  // a different failure from a mirror that answers 404.
  const int deadPort = testutil::FreePort();
  const std::string deadMirror = "127.0.0.1:" + std::to_string(deadPort);

  auto writeConf = [&](const std::string& body) { testutil::WriteFile(iso_.sys.SystemRegistriesConfPath, body); };
  // The configuration is cached per set of paths for the life of the
  // process: each case gets a file of its own.
  int confNo = 0;
  auto useConf = [&](const std::string& body) {
    iso_.sys.SystemRegistriesConfPath = (iso_.dir.path() / ("registries-" + std::to_string(confNo++) + ".conf")).string();
    writeConf(body);
  };
  // Left to registries.conf, where each entry says insecure = true for itself. This also tests
  // that the setting of a mirror is applied to that mirror.
  iso_.sys.DockerInsecureSkipTLSVerify = types::OptionalBoolUnset;

  {
    SCOPED_TRACE("dead mirror, mirror without the image, then a mirror that has it");
    useConf("[[registry]]\nlocation = \"" + origin.server().HostPort() + "\"\ninsecure = true\n" +
            "[[registry.mirror]]\nlocation = \"" + deadMirror + "\"\ninsecure = true\n" +
            "[[registry.mirror]]\nlocation = \"" + emptyMirror.server().HostPort() + "\"\ninsecure = true\n" +
            "[[registry.mirror]]\nlocation = \"" + goodMirror.server().HostPort() + "\"\ninsecure = true\n");
    auto src = open(origin.name());
    ASSERT_NE(src, nullptr);
    // The source keeps naming the registry that the user asked for, even though a mirror serves
    // the image.
    EXPECT_EQ(src->Reference()->StringWithinTransport(), "//" + origin.server().HostPort() + "/app:v1");
    EXPECT_EQ(*readBlob(*src, bigLayer()), bigLayer());
    EXPECT_FALSE(emptyMirror.server().Requests().empty());
    // Once a mirror has the image, the registry itself is not contacted at all, neither for the
    // manifest nor for the blobs.
    EXPECT_TRUE(origin.server().Requests().empty());
    EXPECT_FALSE(goodMirror.BlobRequests(bigLayer()).empty());
    EXPECT_OK(src->Close());
  }
  {
    SCOPED_TRACE("every mirror fails: the registry itself");
    goodMirror.server().ClearRequests();
    useConf("[[registry]]\nlocation = \"" + origin.server().HostPort() + "\"\ninsecure = true\n" +
            "[[registry.mirror]]\nlocation = \"" + deadMirror + "\"\ninsecure = true\n" +
            "[[registry.mirror]]\nlocation = \"" + emptyMirror.server().HostPort() + "\"\ninsecure = true\n");
    auto src = open(origin.name());
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(*readBlob(*src, bigLayer()), bigLayer());
    EXPECT_FALSE(origin.BlobRequests(bigLayer()).empty());
  }
  {
    SCOPED_TRACE("everything fails: every attempt is reported");
    // The registry now gives the same 404 for manifests as the mirror, which leaves no place with
    // the image. The message has to list the failed mirror first and then the registry's own
    // failure.
    origin.Extra = emptyMirror.Extra;
    useConf("[[registry]]\nlocation = \"" + origin.server().HostPort() + "\"\ninsecure = true\n" +
            "[[registry.mirror]]\nlocation = \"" + emptyMirror.server().HostPort() + "\"\ninsecure = true\n");
    auto src = oci::testing::Ref(origin.name())->NewImageSource(bg(), &iso_.sys);
    const std::string m = emptyMirror.server().HostPort() + "/app:v1", o = origin.server().HostPort() + "/app:v1";
    EXPECT_THAT(src, ErrorText("(Mirrors also failed: [" + m + ": reading manifest v1 in " +
                               emptyMirror.server().HostPort() + "/app: manifest unknown]): " + o +
                               ": reading manifest v1 in " + origin.server().HostPort() + "/app: manifest unknown"));
    // Puts the normal answers back, so that the refusal in the next block can only come from the
    // configuration.
    origin.Extra = nullptr;
  }
  {
    SCOPED_TRACE("a blocked registry is refused before any connection");
    origin.server().ClearRequests();
    // Connections are compared with an earlier count, because the blocks before have already made
    // some. The same number at the end means that not even a connection was opened, for the image
    // or for the tag list.
    const int before = origin.server().Connections();
    useConf("[[registry]]\nlocation = \"" + origin.server().HostPort() + "\"\nblocked = true\n");
    auto ref = oci::testing::Ref(origin.name());
    auto src = ref->NewImageSource(bg(), &iso_.sys);
    EXPECT_THAT(src, ErrorText("registry " + origin.server().HostPort() + " is blocked in " +
                               iso_.sys.SystemRegistriesConfPath + " or " + iso_.sys.SystemRegistriesConfDirPath));
    EXPECT_THAT(src, ErrorIs(ErrorKind::PermissionDenied));
    EXPECT_THAT(GetRepositoryTags(bg(), &iso_.sys, *ref), ErrorIs(ErrorKind::PermissionDenied));
    EXPECT_EQ(origin.server().Connections(), before);
  }
}

TEST_F(DockerSourceTest, ExplicitCredentialsStayWithTheirRegistry) {
  fakeRegistry origin(bigImage());
  fakeRegistry mirror(bigImage());
  // Written before anything is opened, since the configuration is cached by its path. The path is
  // new for this test, so no other test can have loaded it.
  testutil::WriteFile(iso_.sys.SystemRegistriesConfPath,
                      "[[registry]]\nlocation = \"" + origin.server().HostPort() + "\"\ninsecure = true\n" +
                          "[[registry.mirror]]\nlocation = \"" + mirror.server().HostPort() + "\"\ninsecure = true\n");
  // Ask for credentials, so that any client that has some would send them.
  for (auto* reg : {&origin, &mirror})
    reg->Extra = [](const HTTPRequest& req) -> std::optional<HTTPResponse> {
      // Only the "/v2/" check is challenged, and only when it comes without credentials; all else
      // is served either way. A client without credentials for the mirror can therefore still get
      // the image.
      if (req.Path != "/v2/" || req.Headers.Has("Authorization")) return std::nullopt;
      HTTPResponse r{.Status = 401};
      r.Header("WWW-Authenticate", "Basic realm=\"test\"");
      return r;
    };
  iso_.sys.DockerAuthConfig = types::DockerAuthConfig{"user", "secret", ""};
  auto src = open(origin.name());
  ASSERT_NE(src, nullptr);
  // Makes sure that the mirror was asked at all; with no requests the loop below would pass
  // without checking anything.
  EXPECT_FALSE(mirror.server().Requests().empty());
  for (const auto& r : mirror.server().Requests())
    EXPECT_NE(r.Headers.Get("Authorization"), "Basic dXNlcjpzZWNyZXQ=") << r.Path;
}

// ---- signatures ----

TEST_F(DockerSourceTest, LookasideSignatures) {
  const Digest md = bigImage().manifestDigest;
  const fs::path dir = iso_.dir.path() / "sigs" / "app@sha256=" / "";
  // The directory is named after the repository and the digest, with "=" in the place of the
  // digest's colon.
  const fs::path sigDir = iso_.dir.path() / "sigs" / ("app@sha256=" + std::string(md.Encoded()));
  fs::create_directories(sigDir);
  fakeRegistry reg(bigImage());
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  auto none = src->GetSignaturesWithFormat(bg(), std::nullopt);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The numbers start at 1 and have no gaps. 127 is the largest number accepted, and the next step
  // adds one more to cross the limit. Index 126 of the result must be number 127, so the order is
  // by number and not by name, where 10 would come before 2.
  for (int i = 1; i <= 127; ++i) testutil::WriteFile(sigDir / ("signature-" + std::to_string(i)), "\xa3sig " + std::to_string(i));
  auto sigs = src->GetSignatures(bg(), std::nullopt);
  ASSERT_OK(sigs);
  ASSERT_EQ(sigs->size(), 127u);
  EXPECT_EQ((*sigs)[0], "\xa3sig 1");
  EXPECT_EQ((*sigs)[126], "\xa3sig 127");
  testutil::WriteFile(sigDir / "signature-128", "\xa3sig 128");
  EXPECT_THAT(src->GetSignaturesWithFormat(bg(), std::nullopt),
              ErrorText("server provided 128 signatures, assuming that's unreasonable and a server error"));
  // All 128 files are still there, yet the error is now about the first one: the files are read in
  // order of their numbers, and one that cannot be parsed ends the reading before the count is
  // reached.
  testutil::WriteFile(sigDir / "signature-1", "");
  EXPECT_THAT(src->GetSignaturesWithFormat(bg(), std::nullopt),
              ErrorText(StartsWith("parsing signature \"" + (sigDir / "signature-1").string() + "\": ")));
}

TEST_F(DockerSourceTest, HTTPLookasideSignatures) {
  const Digest md = bigImage().manifestDigest;
  TestHTTPServer sigServer([&](const HTTPRequest& req) {
    const std::string base = "/sigs/app@sha256=" + std::string(md.Encoded()) + "/signature-";
    // The literal is split because "f" is a hex digit: written in one piece, the escape would run
    // on into the word "first".
    if (req.Path == base + "1") return HTTPResponse{.Body = "\xa3" "first"};
    if (req.Path == base + "2") {
      HTTPResponse r{.Body = "\xa3" "second"};
      // A content type that does not fit a signature does not keep it from being accepted.
      r.Header("Content-Type", "text/html");
      return r;
    }
    // The 404 for number 3 ends the search, just as a missing file does in a directory; it is not
    // an error.
    return HTTPResponse{.Status = 404};
  });
  testutil::WriteFile(iso_.dir.path() / "registries.d" / "default.yaml",
                      "default-docker:\n  lookaside: " + sigServer.URL() + "/sigs\n");
  fakeRegistry reg(bigImage());
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  auto sigs = src->GetSignatures(bg(), std::nullopt);
  ASSERT_OK(sigs);
  EXPECT_EQ(*sigs, (std::vector<std::string>{"\xa3" "first", "\xa3" "second"}));
  for (const auto& r : sigServer.Requests()) EXPECT_FALSE(r.Headers.Has("Authorization"));
}

TEST_F(DockerSourceTest, ExtensionAndSigstoreSignatures) {
  const Digest md = bigImage().manifestDigest;
  const std::string payload = R"({"critical":{}})";
  const Digest payloadDigest = Digest::FromBytes(payload);
  // A tag cannot contain a colon, so the digest is written with a dash between the algorithm and
  // the hex part, followed by ".sig".
  const std::string attachTag = "sha256-" + std::string(md.Encoded()) + ".sig";
  // An image manifest whose single layer is the signed payload, with the signature itself in an
  // annotation. Its config digest is computed from "{}", but no handler serves that blob, so
  // reading the signatures has to manage without it.
  const std::string attachManifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      Digest::FromBytes("{}").String() +
      R"(","size":2},"layers":[{"mediaType":"application/vnd.dev.cosign.simplesigning.v1+json","digest":")" +
      payloadDigest.String() + R"(","size":)" + std::to_string(payload.size()) +
      R"(,"annotations":{"dev.cosignproject.cosign/signature":"c2ln"}}]})";
  fakeRegistry reg(bigImage());
  reg.Extra = [&](const HTTPRequest& req) -> std::optional<HTTPResponse> {
    if (req.Path == "/v2/") {
      HTTPResponse r;
      // This header on the "/v2/" answer tells the client that the registry has the signature
      // extension; the extension's address is served in the next branch.
      r.Header("X-Registry-Supports-Signatures", "1");
      return r;
    }
    if (req.Path == "/extensions/v2/app/signatures/" + md.String()) {
      HTTPResponse r;
      r.Header("Content-Type", "application/json");
      // Of the three entries only the first counts: the second has an older schemaVersion and the
      // third another type. Both are passed over silently and do not cause an error.
      r.Body = R"({"signatures":[{"schemaVersion":2,"name":"a","type":"kestro","content":"ZXh0LXNpZw=="},)"
               R"({"schemaVersion":1,"name":"b","type":"kestro","content":"b2xk"},)"
               R"({"schemaVersion":2,"name":"c","type":"other","content":"b3RoZXI="}]})";
      return r;
    }
    if (req.Path == "/v2/app/manifests/" + attachTag) {
      HTTPResponse r{.Body = attachManifest};
      r.Header("Content-Type", "application/vnd.oci.image.manifest.v1+json");
      return r;
    }
    if (req.Path == "/v2/app/blobs/" + payloadDigest.String()) return HTTPResponse{.Body = payload};
    return std::nullopt;
  };
  // Replaces the fixture's lookaside setting and must be written before the source is opened.
  testutil::WriteFile(iso_.dir.path() / "registries.d" / "default.yaml",
                      "default-docker:\n  use-sigstore-attachments: true\n");
  auto src = open(reg.name());
  ASSERT_NE(src, nullptr);
  auto sigs = src->GetSignaturesWithFormat(bg(), std::nullopt);
  ASSERT_OK(sigs);
  // One signature from the extension and one from the attachment, in that order. The casts below
  // rely on the order, and each of them gives null if the signature is of another kind.
  ASSERT_EQ(sigs->size(), 2u);
  auto* simple = dynamic_cast<const internal::signature::SimpleSigning*>((*sigs)[0].get());
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->UntrustedSignature(), "ext-sig");
  auto* sigstore = dynamic_cast<const internal::signature::Sigstore*>((*sigs)[1].get());
  ASSERT_NE(sigstore, nullptr);
  EXPECT_EQ(sigstore->UntrustedMIMEType(), "application/vnd.dev.cosign.simplesigning.v1+json");
  EXPECT_EQ(sigstore->UntrustedPayload(), payload);
  EXPECT_EQ(sigstore->UntrustedAnnotations().at("dev.cosignproject.cosign/signature"), "c2ln");
}

// ---- small parsers ----

TEST(ParseContentRangeTest, Cases) {
  // With want set, the values must parse to it; otherwise wantError is the exact text. A complete
  // length of "*" is stored as -1. Two header values are refused even when they are equal, and so
  // is a single blank after the number.
  struct Case {
    std::vector<std::string> values;
    std::optional<contentRange> want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {{"bytes 1-2/3"}, contentRange{1, 2, 3}, ""},
      {{"bytes 0-99/*"}, contentRange{0, 99, -1}, ""},
      {{}, {}, "missing Content-Range: header"},
      {{"bytes 1-2/3", "bytes 1-2/3"}, {}, "ambiguous Content-Range:, 2 header values"},
      {{"items 1-2/3"}, {}, "invalid Content-Range: \"items 1-2/3\", missing prefix \"bytes \""},
      {{"bytes -2/3"}, {}, "invalid Content-Range: \"bytes -2/3\", parsing first-pos: missing decimal number"},
      {{"bytes 1/3"}, {}, "invalid Content-Range: \"bytes 1/3\": missing expected \"-\""},
      {{"bytes 1-/3"}, {}, "invalid Content-Range: \"bytes 1-/3\", parsing last-pos: missing decimal number"},
      {{"bytes 1-2"}, {}, "invalid Content-Range: \"bytes 1-2\": missing expected \"/\""},
      {{"bytes 1-2/x"}, {}, "invalid Content-Range: \"bytes 1-2/x\", parsing complete-length: missing decimal number"},
      {{"bytes 1-2/3 "}, {}, "invalid Content-Range: \"bytes 1-2/3 \", unexpected trailing content"},
      {{"bytes 99999999999999999999-2/3"},
       {},
       "invalid Content-Range: \"bytes 99999999999999999999-2/3\", parsing first-pos: parsing number: "
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "none" : c.values[0]);
    internal::http::Header h;
    // Add keeps every value under the same name, which the case with two headers needs; a call
    // that replaced the old value would hide the duplicate.
    for (const auto& v : c.values) h.Add("Content-Range", v);
    auto r = parseContentRange(h);
    if (c.want) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
    }
  }
}

TEST(MediaTypeTest, Cases) {
  // simplifyContentType cuts off the parameters and puts the type in lower case. For anything it
  // cannot parse it returns an empty string, and a broken parameter is enough for that even if the
  // type in front of it is fine.
  EXPECT_EQ(simplifyContentType("application/vnd.oci.image.manifest.v1+json; charset=utf-8"),
            "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(simplifyContentType("Application/JSON"), "application/json");
  EXPECT_EQ(simplifyContentType(""), "");
  EXPECT_EQ(simplifyContentType("not a type"), "");
  EXPECT_EQ(simplifyContentType("text/html; broken"), "");
  // A quoted value may contain a blank and loses its quotes. Parameter names are put in lower
  // case, so X is found as x.
  auto mt = parseMediaType("multipart/byteranges; boundary=\"a b\"; X=1");
  ASSERT_OK(mt);
  EXPECT_EQ(mt->type, "multipart/byteranges");
  EXPECT_EQ(mt->params, (std::map<std::string, std::string>{{"boundary", "a b"}, {"x", "1"}}));
  // The type is handed out through this pointer even though the parameters fail to parse. That
  // lets a caller still recognise a multipart answer whose boundary breaks the grammar, such as
  // the a:b one in GetBlobAtAnswers.
  std::string typeOnly;
  EXPECT_THAT(parseMediaType("multipart/byteranges; boundary=a:b", &typeOnly),
              ErrorText("mime: invalid media parameter"));
  EXPECT_EQ(typeOnly, "multipart/byteranges");
}

TEST(MultipartReaderTest, PartsAndTruncation) {
  // The line break before a boundary belongs to the boundary, so the first part keeps just one of
  // its two. The second part has no headers and no content. A blank after "--b" is allowed, and
  // "--b" behind "third" is content because it does not start a line. The epilogue after "--b--"
  // is ignored.
  const std::string body = "--b\r\nX: 1\r\n\r\nfirst\r\n\r\n--b\r\n\r\n\r\n--b \r\n\r\nthird--b\r\n--b--\r\nepilogue";
  multipartReader r(std::make_unique<io::StringReader>(body), "b");
  std::vector<std::string> parts;
  for (;;) {
    auto p = r.NextPart();
    ASSERT_OK(p);
    // A null part is the regular end, reached only through the closing "--b--"; input that stops
    // earlier gives an error instead.
    if (!*p) break;
    auto bytes = io::ReadAll(**p, 1000);
    ASSERT_OK(bytes);
    parts.push_back(*bytes);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"first\r\n", "", "third--b"}));

  // The part opens normally because its headers are complete. The missing boundary shows only when
  // the content is read, and it must be an error there, or a cut-off part would pass for a whole
  // one.
  multipartReader truncated(std::make_unique<io::StringReader>("--b\r\n\r\nsome data"), "b");
  auto p = truncated.NextPart();
  ASSERT_OK(p);
  ASSERT_NE(*p, nullptr);
  EXPECT_THAT(io::ReadAll(**p, 1000), ErrorIs(ErrorKind::IO));
  // Input in which no boundary occurs fails at the first NextPart and is not reported as an empty
  // list of parts.
  multipartReader noBoundary(std::make_unique<io::StringReader>("no boundary here\r\n"), "b");
  EXPECT_THAT(noBoundary.NextPart(), ErrorIs(ErrorKind::IO));
}

}  // namespace
}  // namespace imgferry::docker
