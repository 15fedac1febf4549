// The proxy's request loop, driven over a real socketpair by a client in
// this file: images in the directory layout built by the copy engine's test
// helpers, data read from the passed pipes, and the descriptors of the
// process counted before and after the conversations that go wrong.
#include "cmd/imgferry/proxy_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "copy/copy_testing.h"
#include "internal/digest/digest.h"
#include "internal/json/json.h"
#include "internal/manifest/manifest.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "pkg/compression/compression.h"
#include "pkg/retry/retry.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "tests/testutil/testutil.h"
#include "transports/transports.h"

namespace imgferry::cmd {
namespace {

namespace fs = std::filesystem;
namespace im = internal::manifest;
namespace json = internal::json;
namespace build = copy::testing;
using internal::digest::Digest;
using testutil::ErrorIs;
using testutil::ErrorText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long a test waits for any one answer of the server before it gives
// up, so that a broken server fails the test instead of hanging it.
constexpr int answerTimeoutMs = 20000;

// The directory being iterated is itself open, so the count is one higher than what was open
// before the call. That extra one is in each result, so compare two counts with each other and
// don't read one as an absolute number.
size_t countOpenDescriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// One answer of the server: the decoded reply and the pipe it passed, if
// any (owned; closed when the answer goes away unless taken).
struct answer {
  json::Value reply;
  // -1 means that no pipe came with the reply, or that it has been closed or taken.
  int pipe = -1;

  answer() = default;
  // Leaves -1 in the source, so exactly one destructor closes the descriptor.
  answer(answer&& o) noexcept : reply(std::move(o.reply)), pipe(std::exchange(o.pipe, -1)) {}
  // Swapping hands the old pipe to the source, whose destructor closes it. Assigning a temporary,
  // as in "heldToo = answer{}", therefore closes the old pipe at the end of that statement.
  answer& operator=(answer&& o) noexcept {
    std::swap(reply, o.reply);
    std::swap(pipe, o.pipe);
    return *this;
  }
  ~answer() {
    if (pipe >= 0) ::close(pipe);
  }

  // A reply without the member counts as a failure.
  bool success() const { return reply.value("success", false); }
  std::string error() const { return reply.value("error", std::string("<no error member>")); }
  uint32_t pipeID() const { return reply.value("pipeid", 0u); }

  // Reads the pipe to its end and closes it.
  std::string data() {
    // Works once per pipe: the descriptor is -1 afterwards, and a second call fails the test.
    // pipeID() stays usable, because the id comes from the reply and not from the descriptor.
    std::string out;
    if (pipe < 0) {
      ADD_FAILURE() << "no pipe was passed with " << json::Marshal(reply);
      return out;
    }
    char buf[65536];
    for (;;) {
      // The timeout covers one wait, not the whole transfer. poll also wakes when the writer
      // closes its end, although POLLHUP isn't asked for.
      pollfd p{pipe, POLLIN, 0};
      if (::poll(&p, 1, answerTimeoutMs) != 1) {
        ADD_FAILURE() << "the pipe did not end";
        break;
      }
      // A read may return less than the buffer holds, so the loop goes on until 0, which means
      // that no write end is open any more. A read error other than EINTR also ends the loop, and
      // the caller gets what had arrived by then.
      const ssize_t n = ::read(pipe, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    ::close(std::exchange(pipe, -1));
    return out;
  }
};

// The client's end of a conversation.
class client {
 public:
  // Takes ownership of fd.
  explicit client(int fd) : fd_(fd) {}
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // May be called more than once: stop() closes early and the destructor then finds -1.
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd() const { return fd_; }

  // Sends msg as one message, since one sendmsg on a SOCK_SEQPACKET socket is one message, even
  // when it is empty. With attach >= 0 a duplicate of that descriptor travels along; the caller
  // still has to close its own.
  void sendRaw(std::string_view msg, int attach = -1) {
    iovec iov{const_cast<char*>(msg.data()), msg.size()};
    // CMSG_FIRSTHDR returns a cmsghdr pointer into this buffer, so the bytes need that type's
    // alignment. CMSG_SPACE includes the padding, which CMSG_LEN leaves out.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    if (attach >= 0) {
      h.msg_control = control;
      // Has to be set before CMSG_FIRSTHDR, which returns null when the control length is too
      // short for a header.
      h.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &attach, sizeof attach);
    }
    // A fatal assertion leaves just this function, and gtest allows it only where the return type
    // is void. After a failed send, call() still goes on to receive().
    ASSERT_EQ(::sendmsg(fd_, &h, MSG_NOSIGNAL), ssize_t(msg.size())) << std::strerror(errno);
  }

  // Takes one reply off the socket. On failure it records a test failure and returns an answer
  // without a reply, because ASSERT_* can't be used in a function that returns a value.
  answer receive() {
    answer a;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, answerTimeoutMs) != 1) {
      ADD_FAILURE() << "no reply from the server";
      return a;
    }
    // A message has to fit in one receive: on a SOCK_SEQPACKET socket, what is beyond the buffer
    // is discarded and not left for the next call.
    std::string buf(65536, '\0');
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    // The passed descriptor becomes this process's own from here on. The flag sets close-on-exec
    // on it at the moment it is installed.
    const ssize_t n = ::recvmsg(fd_, &h, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
      ADD_FAILURE() << "the server closed the conversation";
      return a;
    }
    // recvmsg has cut msg_controllen down to what arrived, so a reply without a pipe skips the
    // loop and leaves a.pipe at -1. The descriptor is stored before the JSON is parsed, so a parse
    // failure still closes it through the destructor of the answer.
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&a.pipe, CMSG_DATA(c), sizeof(int));
    // Parse just the n bytes received; the rest of buf is NUL padding.
    auto parsed = json::Parse(std::string_view(buf.data(), size_t(n)));
    if (!parsed) {
      ADD_FAILURE() << parsed.error().Text();
      return a;
    }
    a.reply = std::move(*parsed);
    return a;
  }

  // Sends a request and takes the next reply as its answer, which holds only if no earlier reply
  // is still waiting. A request that gets no reply, such as "Shutdown", has to go through sendRaw.
  // A braced list passed as args, such as {1, "x"}, becomes a JSON array.
  answer call(std::string_view method, json::Value args = json::Value::array()) {
    json::Value req = json::Value::object();
    req["method"] = method;
    req["args"] = std::move(args);
    sendRaw(json::Marshal(req));
    return receive();
  }

  // A data request whose pipe is read whole and finished; returns the data
  // and checks that both replies succeeded.
  std::string fetch(std::string_view method, json::Value args, json::Value* value = nullptr) {
    // The order matters: the pipe is read to its end and closed before "FinishPipe" is sent. For
    // data larger than the pipe holds, the writer couldn't finish while nobody reads.
    answer a = call(method, std::move(args));
    EXPECT_TRUE(a.success()) << method << ": " << a.error();
    if (value) *value = a.reply["value"];
    std::string data = a.pipe >= 0 ? a.data() : std::string();
    answer done = call("FinishPipe", {a.pipeID()});
    EXPECT_TRUE(done.success()) << method << " FinishPipe: " << done.error();
    return data;
  }

 private:
  int fd_;
};

// A transport whose images never exist, in the ways a source can say so.
class absentTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "proxytest-absent"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override;
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }
};

// A reference whose NewImageSource fails, with an error chosen by the name. The other ways to use
// it are refused as unsupported, so a test that sees one of the NewImageSource errors knows that
// the open went through there.
class absentReference final : public types::ImageReference {
 public:
  // Keeps a plain reference to the transport, which therefore has to outlive it;
  // registeredAbsentTransport never frees its object.
  absentReference(const absentTransport& t, std::string name) : transport_(t), name_(std::move(name)) {}
  const types::ImageTransport& Transport() const override { return transport_; }
  std::string StringWithinTransport() const override { return name_; }
  std::shared_ptr<const docker::reference::Named> DockerReference() const override { return nullptr; }
  std::string PolicyConfigurationIdentity() const override { return name_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  Result<std::unique_ptr<types::ImageCloser>> NewImage(const Context&, const types::SystemContext*) const override {
    return Error("no views", ErrorKind::Unsupported);
  }
  // "image-not-found": a layout without the image; "manifest-unknown": a
  // registry without the tag, wrapped as a registry source wraps it; any
  // other name: a failure that says nothing about existence.
  Result<std::unique_ptr<internal::private_::ImageSource>> NewImageSource(const Context&,
                                                                          const types::SystemContext*) const override {
    if (name_ == "image-not-found") return Error("no image " + name_ + " in the layout", ErrorKind::ImageNotFound);
    if (name_ == "manifest-unknown") {
      // This error is given no kind that says "not found". What identifies it is the registry code
      // in its detail, one %w wrap below the error that is returned.
      Error registry = Error("manifest unknown").WithDetail(
          std::make_shared<pkg::retry::RegistryErrorDetail>("MANIFEST_UNKNOWN", "manifest unknown"));
      return Errorf("reading manifest latest in example.com/repo: %w", registry);
    }
    // "secret", for example, gives "access to secret denied", the text a test expects back word
    // for word.
    return Error("access to " + name_ + " denied", ErrorKind::PermissionDenied);
  }
  Result<std::unique_ptr<internal::private_::ImageDestination>> NewImageDestination(
      const Context&, const types::SystemContext*) const override {
    return Error("read only", ErrorKind::Unsupported);
  }
  Result<> DeleteImage(const Context&, const types::SystemContext*) const override {
    return Error("read only", ErrorKind::Unsupported);
  }
  Result<bool> OverwritesSource(const types::ImageReference&) const override { return false; }

 private:
  const absentTransport& transport_;
  std::string name_;
};

// Accepts any text, since the name is judged when the image is opened. Defined down here because
// it needs the complete absentReference.
Result<std::shared_ptr<const types::ImageReference>> absentTransport::ParseReference(std::string_view reference) const {
  return std::shared_ptr<const types::ImageReference>(std::make_shared<absentReference>(*this, std::string(reference)));
}

// SetUp runs this for each test, but the static initializer registers the transport once per
// process. The object is never deleted, so references that point at it stay valid until exit.
const absentTransport& registeredAbsentTransport() {
  static const absentTransport* t = [] {
    auto* absent = new absentTransport();
    transports::Register(*absent);
    return absent;
  }();
  return *t;
}

// Builds a fresh context on each call, as the server destroys each one it gets. Text that doesn't
// parse comes back as an error, which the server turns into the failure of that one open.
Result<std::shared_ptr<signature::PolicyContext>> policyFrom(std::string_view policyJSON) {
  ASSIGN_OR_RETURN(auto policy, signature::NewPolicyFromBytes(policyJSON));
  ASSIGN_OR_RETURN(std::unique_ptr<signature::PolicyContext> pc, signature::NewPolicyContext(std::move(policy)));
  return std::shared_ptr<signature::PolicyContext>(std::move(pc));
}

constexpr std::string_view acceptAnything = R"({"default":[{"type":"insecureAcceptAnything"}]})";

// Runs the server on its own thread against one end of a socketpair while the test plays the
// client on the other. A conversation goes start(), requests through conn, stop(), and may be
// repeated within a test. ctx and options have to be set before start(). policy may change between
// requests, because the server thread is then waiting for a message.
class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a "proxytest-absent:" name needs the transport in the registry first.
    registeredAbsentTransport();
    // A small image: two gzip'd layers in schema 2.
    small = build::BuildImage({.format = build::Format::Schema2,
                               .layers = {build::TarArchive({{"etc/hello.txt", "hello\n"}}),
                                          build::TarArchive({{"usr/data", testutil::RandomBytes(1000, 1)}})},
                               .compression = &pkg::compression::Gzip});
    build::WriteDirImage(tmp.path() / "small", small);
    // One uncompressed layer of 2 MiB: far more than a pipe holds.
    big = build::BuildImage({.format = build::Format::OCI, .layers = {build::TarArchive({{"big", testutil::RandomBytes(2 << 20, 2)}})}});
    build::WriteDirImage(tmp.path() / "big", big);
  }

  // Tests that care check stop() themselves; here it only cleans up.
  void TearDown() override { (void)stop(); }

  std::string dirName(const std::string& name) const { return "dir:" + (tmp.path() / name).string(); }

  // Starts the server on a fresh socketpair; the test talks through conn.
  void start() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // The client owns fds[0] from here. fds[1] stays with the fixture, because the server merely
    // borrows it.
    conn.emplace(fds[0]);
    serverFd = fds[1];
    // result is written on the server thread without a lock, so it may be read only after the
    // join.
    server = std::jthread([this] { result = serveImageProxy(ctx, serverFd, options); });
  }

  // Closes the client's end and returns what the server returned.
  Result<> stop() {
    // Closing the client's end comes first, because it is what ends the server's loop; joining
    // before that would wait forever on a server still expecting requests.
    if (conn) conn->close();
    if (server.joinable()) server.join();
    // Closed after the join, since the server uses the descriptor until it returns.
    if (serverFd >= 0) ::close(std::exchange(serverFd, -1));
    conn.reset();
    // The result of the last conversation. Calling stop() again is harmless and returns the same
    // value, which lets TearDown follow a test that has already stopped.
    return result;
  }

  // Initialize and open name; returns the image id.
  uint64_t openImage(const std::string& name) {
    // Good for one use per conversation, because a second "Initialize" is refused. Further images
    // are opened with a plain call.
    answer init = conn->call("Initialize");
    EXPECT_TRUE(init.success()) << init.error();
    answer open = conn->call("OpenImage", {name});
    EXPECT_TRUE(open.success()) << open.error();
    return open.reply.value("value", uint64_t(0));
  }

  std::string blobOf(const build::BuiltImage& img, const Digest& d) { return img.blobs.at(d); }

  // The layer of the big image, far larger than a pipe holds.
  const Digest& bigLayer() const { return big.layerDigests[0]; }
  const std::string& bigLayerBytes() const { return big.blobs.at(bigLayer()); }
  // Asks image 1 (the big one) for its layer; its writer soon waits on the
  // full pipe.
  answer requestBigLayer() {
    // The arguments are image id, digest and expected size. The id 1 is fixed, so the big image
    // has to be the first one opened in the conversation. The pipe comes back unread, and the
    // writer stays blocked for as long as the caller leaves it so.
    answer a = conn->call("GetBlob", {1, bigLayer().String(), bigLayerBytes().size()});
    EXPECT_TRUE(a.success()) << a.error();
    return a;
  }

  testutil::TempDir tmp;
  build::BuiltImage small, big;
  // Parsed anew each time the server asks for a policy context, so a change takes effect at the
  // next open.
  std::string policy = std::string(acceptAnything);
  // The cache is a new one in memory; leaving newCache unset would select the default cache
  // instead.
  proxyServerOptions options{
      .newSystemContext = [] { return Result<types::SystemContext>(types::SystemContext{}); },
      .getPolicyContext = [this] { return policyFrom(policy); },
      .newCache = [](const types::SystemContext*) { return pkg::blobinfocache::memory::New(); },
  };
  Context ctx = Context::Background();
  std::optional<client> conn;
  int serverFd = -1;
  // Valid after the server thread has been joined; Ok before the first start().
  Result<> result = Ok();
  // Declared last and so destroyed first: jthread joins in its destructor while the members its
  // thread uses are still alive.
  std::jthread server;
};

// Walks one image through a whole conversation, from "Initialize" to "CloseImage". Small answers
// come in the reply itself and without a pipe; manifests, configurations and blobs come through
// one.
TEST_F(ProxyServerTest, ServesManifestConfigLayersAndBlobs) {
  start();
  answer init = conn->call("Initialize");
  ASSERT_TRUE(init.success()) << init.error();
  EXPECT_EQ(init.reply["value"], "0.2.6");
  EXPECT_EQ(init.pipe, -1);
  answer open = conn->call("OpenImage", {dirName("small")});
  ASSERT_TRUE(open.success()) << open.error();
  EXPECT_EQ(open.reply["value"], 1);

  // A schema 2 image is sent as OCI, under the digest of what is stored.
  json::Value digest;
  std::string manifest = conn->fetch("GetManifest", {1}, &digest);
  EXPECT_EQ(digest, small.manifestDigest.String());
  auto oci = json::Parse(manifest);
  ASSERT_OK(oci);
  EXPECT_EQ((*oci)["mediaType"], im::MediaTypeImageManifest);
  // The conversion renames media types but leaves the content alone, so the configuration and
  // layers keep their digests.
  EXPECT_EQ((*oci)["config"]["digest"], small.configDigest.String());
  ASSERT_EQ((*oci)["layers"].size(), small.layerDigests.size());
  for (size_t i = 0; i < small.layerDigests.size(); i++) {
    EXPECT_EQ((*oci)["layers"][i]["digest"], small.layerDigests[i].String());
    EXPECT_EQ((*oci)["layers"][i]["mediaType"], im::MediaTypeImageLayerGzip);
  }

  auto full = json::Parse(conn->fetch("GetFullConfig", {1}));
  ASSERT_OK(full);
  auto stored = json::Parse(blobOf(small, small.configDigest));
  ASSERT_OK(stored);
  // Members are compared one at a time, so the configuration sent need not match the stored one
  // byte for byte.
  EXPECT_EQ((*full)["architecture"], (*stored)["architecture"]);
  EXPECT_EQ((*full)["rootfs"]["diff_ids"], (*stored)["rootfs"]["diff_ids"]);
  auto config = json::Parse(conn->fetch("GetConfig", {1}));
  ASSERT_OK(config);
  // "GetConfig" answers just the "config" member of what "GetFullConfig" sends.
  EXPECT_EQ(*config, (*full)["config"]);

  answer layers = conn->call("GetLayerInfo", {1});
  ASSERT_TRUE(layers.success()) << layers.error();
  EXPECT_EQ(layers.pipe, -1);
  const json::Value& list = layers.reply["value"];
  ASSERT_EQ(list.size(), small.layerDigests.size());
  for (size_t i = 0; i < list.size(); i++) {
    const Digest& d = small.layerDigests[i];
    // Comparing the marshalled text checks the whole object, so an extra member would fail too.
    // The media type is the stored Docker one, although "GetManifest" reported the same layer
    // under its OCI type.
    EXPECT_EQ(json::Marshal(list[i]),
              json::Marshal(json::Value{{"digest", d.String()},
                                        {"size", blobOf(small, d).size()},
                                        {"media_type", im::DockerV2Schema2LayerMediaType}}));
    json::Value size;
    // The size passed is that of the stored, compressed blob, and the bytes arrive as stored, not
    // decompressed.
    EXPECT_EQ(conn->fetch("GetBlob", {1, d.String(), blobOf(small, d).size()}, &size), blobOf(small, d));
    EXPECT_EQ(size, blobOf(small, d).size());
  }

  EXPECT_TRUE(conn->call("CloseImage", {1}).success());
  // A closed id is answered like one that was never given out.
  EXPECT_EQ(conn->call("GetManifest", {1}).error(), "no image 1");
  EXPECT_OK(stop());
}

// Three images share one conversation and get the ids 1, 2 and 3 in the order they are opened: the
// OCI image, the list and the schema 1 image.
TEST_F(ProxyServerTest, ManifestsOfEachKind) {
  // An OCI image is sent as stored.
  // A list is resolved to the instance for the platform choice.
  auto list = build::BuildList(im::DockerV2ListMediaType,
                               {{.format = build::Format::Schema2, .layers = {build::TarArchive({{"a", "amd64"}})}},
                                {.format = build::Format::OCI,
                                 .layers = {build::TarArchive({{"b", "arm64"}})},
                                 .architecture = "arm64"}});
  build::WriteDirList(tmp.path() / "list", list);
  auto schema1 = build::BuildImage({.format = build::Format::Schema1, .layers = {build::TarArchive({{"c", "1"}})}});
  build::WriteDirImage(tmp.path() / "schema1", schema1);
  // Read at "Initialize", so it has to be set before the conversation begins. arm64 is the second
  // instance of the list; a server that simply took the first would fail below.
  options.newSystemContext = [] {
    types::SystemContext sys;
    sys.ArchitectureChoice = "arm64";
    sys.OSChoice = "linux";
    return Result<types::SystemContext>(sys);
  };
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);

  json::Value digest;
  EXPECT_EQ(conn->fetch("GetManifest", {1}, &digest), big.manifest);
  EXPECT_EQ(digest, big.manifestDigest.String());

  answer openList = conn->call("OpenImage", {dirName("list")});
  ASSERT_TRUE(openList.success()) << openList.error();
  EXPECT_EQ(openList.reply["value"], 2);
  EXPECT_EQ(conn->fetch("GetManifest", {2}, &digest), list.instances[1].manifest);
  EXPECT_EQ(digest, list.instances[1].manifestDigest.String());
  answer layers = conn->call("GetLayerInfo", {2});
  ASSERT_TRUE(layers.success());
  ASSERT_EQ(layers.reply["value"].size(), 1u);
  EXPECT_EQ(layers.reply["value"][0]["digest"], list.instances[1].layerDigests[0].String());

  answer openSchema1 = conn->call("OpenImage", {dirName("schema1")});
  ASSERT_TRUE(openSchema1.success()) << openSchema1.error();
  // Opening a schema 1 image succeeds; the refusal comes when its manifest is asked for, and
  // without a pipe.
  answer legacy = conn->call("GetManifest", {3});
  EXPECT_FALSE(legacy.success());
  EXPECT_EQ(legacy.error(), "unsupported legacy manifest MIME type: application/vnd.docker.distribution.manifest.v1+prettyjws");
  EXPECT_EQ(legacy.pipe, -1);
  EXPECT_OK(stop());
}

// A wrong size or digest doesn't fail "GetBlob" itself. Its reply goes out before the data has
// been checked, so the client gets all the bytes and learns the verdict from "FinishPipe".
TEST_F(ProxyServerTest, FinishPipeReportsWrongSizesAndDigests) {
  // A blob stored under a digest its bytes do not have.
  const Digest& layer = small.layerDigests[0];
  const std::string genuine = blobOf(small, layer);
  std::string tampered = genuine;
  // Flips one bit and keeps the length, so the size check can't notice and the digest check has
  // to.
  tampered[tampered.size() / 2] ^= 1;
  testutil::WriteFile(tmp.path() / "small" / std::string(layer.Encoded()), tampered);
  start();
  ASSERT_EQ(openImage(dirName("small")), 1u);

  struct Case {
    std::string name;
    json::Value args;
    size_t dataSize;  // the client gets all the data there is
    std::string finishError;
  };
  const Digest& intact = small.layerDigests[1];
  const size_t intactSize = blobOf(small, intact).size();
  // With an intact blob of 1000 bytes, asking for 1001 gives "expected 1001 bytes in blob, got
  // 1000", and asking for 999 still delivers all 1000. In the last case both the size, 3, and the
  // digest are wrong, which settles which error is reported.
  const std::vector<Case> cases = {
      {"size too large", {1, intact.String(), intactSize + 1}, intactSize,
       internal::gofmt::Sprintf("expected %d bytes in blob, got %d", intactSize + 1, intactSize)},
      {"size too small", {1, intact.String(), intactSize - 1}, intactSize,
       internal::gofmt::Sprintf("expected %d bytes in blob, got %d", intactSize - 1, intactSize)},
      {"digest", {1, layer.String(), genuine.size()}, tampered.size(), "corrupted blob, expecting " + layer.String()},
      {"both: the digest wins", {1, layer.String(), 3}, tampered.size(), "corrupted blob, expecting " + layer.String()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = conn->call("GetBlob", c.args);
    ASSERT_TRUE(a.success()) << a.error();
    // Reads the pipe to its end before "FinishPipe" and closes it; the id is still available from
    // the reply.
    EXPECT_EQ(a.data().size(), c.dataSize);
    answer done = conn->call("FinishPipe", {a.pipeID()});
    EXPECT_FALSE(done.success());
    EXPECT_EQ(done.error(), c.finishError);
    // The pipe is gone after its FinishPipe.
    EXPECT_EQ(conn->call("FinishPipe", {a.pipeID()}).error(),
              internal::gofmt::Sprintf("finishpipe: no active pipe %d", a.pipeID()));
  }
  EXPECT_OK(stop());
}

// Each refusal is a reply, and the same conversation goes on after it, so one server run serves
// both tables.
TEST_F(ProxyServerTest, RefusesBadRequestsAndKeepsServing) {
  start();
  struct Case {
    std::string name;
    std::string raw;  // the message as sent
    std::string error;
  };
  auto req = [](std::string_view method, json::Value args) {
    return json::Marshal(json::Value{{"method", method}, {"args", std::move(args)}});
  };
  const std::string digest = small.layerDigests[0].String();
  // An empty error here means any text that starts with "invalid request: ", since the parser's
  // wording isn't pinned down. Unknown methods and wrong argument counts are reported even before
  // "Initialize". The empty message reads as zero bytes, as a closed socket does, yet it has to be
  // answered.
  const std::vector<Case> beforeInitialize = {
      {"open before initialize", req("OpenImage", {dirName("small")}), "client error: must invoke Initialize"},
      {"manifest before initialize", req("GetManifest", {1}), "client error: must invoke Initialize"},
      {"blob before initialize", req("GetBlob", {1, digest, 1}), "client error: must invoke Initialize"},
      {"unknown method", req("GetSignatures", {1}), "unknown method: GetSignatures"},
      {"no method", R"({"args":[]})", "unknown method: "},
      {"method names are exact", req("initialize", json::Value::array()), "unknown method: initialize"},
      {"not JSON", "{", ""},
      {"trailing data", req("Initialize", json::Value::array()) + "x", ""},
      {"not an object", "[1,2]", ""},
      {"method not a string", R"({"method":7})", ""},
      {"args not a list", R"({"method":"Initialize","args":{}})", ""},
      {"empty message", "", ""},
      {"initialize with arguments", req("Initialize", {1}), "invalid request, expecting zero arguments"},
      {"finish without a pipe", req("FinishPipe", json::Value::array()), "invalid request, expecting one argument (the pipe id)"},
  };
  for (const auto& c : beforeInitialize) {
    SCOPED_TRACE(c.name);
    // Sent raw, because several cases aren't requests that call() could build.
    conn->sendRaw(c.raw);
    answer a = conn->receive();
    EXPECT_FALSE(a.success());
    if (c.error.empty()) {
      EXPECT_THAT(a.error(), StartsWith("invalid request: "));
    } else {
      EXPECT_EQ(a.error(), c.error);
    }
    EXPECT_EQ(a.reply["value"], nullptr);
    EXPECT_EQ(a.pipeID(), 0u);
  }

  // Succeeds only if the refused "Initialize" with an argument above left the server
  // uninitialized.
  ASSERT_EQ(openImage(dirName("small")), 1u);
  // Numbers are range-checked before they are cut to integers: -0.5 is out of range, not zero, and
  // 2^53 itself is already refused. A pipe id of 4294967296 + 99 passes that check and is then cut
  // to 32 bits, giving 99. The bad digest has the right length, 3 + 61 = 64 characters, so its
  // characters must give it away. The last case has a valid request in front, which a server that
  // cut long messages would have accepted.
  const std::vector<Case> afterInitialize = {
      {"second initialize", req("Initialize", json::Value::array()), "already initialized"},
      {"open without name", req("OpenImage", json::Value::array()), "invalid request, expecting one argument"},
      {"open with a number", req("OpenImage", {1}), "expecting string imageref, not float64"},
      {"open with a list", R"({"method":"OpenImageOptional","args":[[]]})",
       "expecting string imageref, not []interface {}"},
      {"open with an object", R"({"method":"OpenImage","args":[{}]})",
       "expecting string imageref, not map[string]interface {}"},
      {"negative image", req("GetManifest", {-1}), "out of range integer for numeric -1.000000"},
      {"negative fraction", req("GetLayerInfo", {-0.5}), "out of range integer for numeric -0.500000"},
      {"image beyond 2^53", req("GetManifest", {9007199254740992.0}),
       "out of range integer for numeric 9007199254740992.000000"},
      {"huge image", R"({"method":"CloseImage","args":[1e20]})",
       "out of range integer for numeric 100000000000000000000.000000"},
      {"image as text", req("GetManifest", {"1"}), "expecting numeric, not string"},
      {"image as null", req("GetFullConfig", {nullptr}), "expecting numeric, not <nil>"},
      {"image as bool", req("CloseImage", {true}), "expecting numeric, not bool"},
      {"image zero", req("GetManifest", {0}), "Invalid imageid value of zero"},
      {"unknown image", req("GetManifest", {5}), "no image 5"},
      {"config without image", req("GetConfig", json::Value::array()), "invalid request, expecting: [imgid]"},
      {"layers with two", req("GetLayerInfo", {1, 2}), "found 2 args, expecting (imgid)"},
      {"blob without size", req("GetBlob", {1, digest}), "found 2 args, expecting (imgid, digest, size)"},
      {"blob digest as number", req("GetBlob", {1, 5, 1}), "expecting string blobid"},
      {"blob bad digest", req("GetBlob", {1, "sha256:../" + std::string(61, 'a'), 1}), "invalid checksum digest format"},
      {"blob negative size", req("GetBlob", {1, digest, -5}), "out of range integer for numeric -5.000000"},
      {"blob size beyond 2^53", req("GetBlob", {1, digest, 1e16}),
       "out of range integer for numeric 10000000000000000.000000"},
      {"negative pipe", req("FinishPipe", {-1}), "out of range integer for numeric -1.000000"},
      {"unknown pipe", req("FinishPipe", {99}), "finishpipe: no active pipe 99"},
      {"pipe cut to 32 bits", req("FinishPipe", {4294967296.0 + 99}), "finishpipe: no active pipe 99"},
      {"too long", std::string(proxyMaxRequestSize + 1, ' '), "invalid request: the request is longer than 32768 bytes"},
      {"too long but valid in front", req("Initialize", json::Value::array()) + std::string(proxyMaxRequestSize, ' '),
       "invalid request: the request is longer than 32768 bytes"},
  };
  for (const auto& c : afterInitialize) {
    SCOPED_TRACE(c.name);
    conn->sendRaw(c.raw);
    answer a = conn->receive();
    EXPECT_FALSE(a.success());
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.pipe, -1);
  }

  // A fraction names the image it cuts down to; a request of exactly the
  // limit is served.
  std::string exact = req("GetLayerInfo", {1.5});
  // Trailing spaces are JSON whitespace, so the request stays valid while it grows to exactly
  // 32768 bytes. The 1.5 in it is cut to image 1.
  exact += std::string(proxyMaxRequestSize - exact.size(), ' ');
  conn->sendRaw(exact);
  answer a = conn->receive();
  EXPECT_TRUE(a.success()) << a.error();
  EXPECT_EQ(a.reply["value"].size(), small.layerDigests.size());

  // Descriptors attached to a request are not kept.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Both ends of the pipe are in this count. Closing p[0] below should lower it by one; a
  // duplicate kept by the server would hold it at the old number.
  const size_t before = countOpenDescriptors();
  conn->sendRaw(req("GetLayerInfo", {1}), p[0]);
  // Waiting for the reply makes sure that the server has received the message before the
  // descriptors are counted again.
  EXPECT_TRUE(conn->receive().success());
  ::close(p[0]);
  EXPECT_EQ(countOpenDescriptors(), before - 1);
  ::close(p[1]);
  EXPECT_OK(stop());
}

// For an image that doesn't exist, "OpenImageOptional" succeeds with the value 0, where
// "OpenImage" fails. Any other failure is an error for both.
TEST_F(ProxyServerTest, OpenImageOptionalTellsAbsenceFromFailure) {
  start();
  ASSERT_TRUE(conn->call("Initialize").success());
  // The two names stand for the two forms of absence: one told by the error's kind, the other by a
  // registry code inside a wrapped error.
  for (const std::string name : {"image-not-found", "manifest-unknown"}) {
    SCOPED_TRACE(name);
    answer optional = conn->call("OpenImageOptional", {"proxytest-absent:" + name});
    EXPECT_TRUE(optional.success()) << optional.error();
    EXPECT_EQ(optional.reply["value"], 0);
    answer required = conn->call("OpenImage", {"proxytest-absent:" + name});
    EXPECT_FALSE(required.success());
  }
  answer denied = conn->call("OpenImageOptional", {"proxytest-absent:secret"});
  EXPECT_EQ(denied.error(), "access to secret denied");
  answer badName = conn->call("OpenImage", {"nosuchtransport:x"});
  EXPECT_FALSE(badName.success());
  // Present images get serial numbers from 1, absent ones none.
  answer present = conn->call("OpenImageOptional", {dirName("small")});
  // Six opens came before this one and none gave out an id, so the first image that really opens
  // is number 1.
  EXPECT_EQ(present.reply["value"], 1);
  EXPECT_OK(stop());
}

// The policy is asked for at each open and not once per conversation, so the same image is
// refused, fails and opens in turn as the text changes.
TEST_F(ProxyServerTest, TrustPolicyDecidesWhatOpens) {
  policy = R"({"default":[{"type":"reject"}]})";
  start();
  ASSERT_TRUE(conn->call("Initialize").success());
  answer rejected = conn->call("OpenImage", {dirName("small")});
  EXPECT_FALSE(rejected.success());
  EXPECT_EQ(rejected.error(), "Running image " + dirName("small") + " is rejected by policy.");
  policy = "not a policy";
  // Text that doesn't parse fails this request alone; the next open works again.
  answer broken = conn->call("OpenImage", {dirName("small")});
  EXPECT_FALSE(broken.success());
  policy = acceptAnything;
  answer accepted = conn->call("OpenImage", {dirName("small")});
  EXPECT_TRUE(accepted.success()) << accepted.error();
  // Neither the rejected nor the failed open used up an id.
  EXPECT_EQ(accepted.reply["value"], 1);
  EXPECT_OK(stop());
}

TEST_F(ProxyServerTest, CloseImageDuringATransferLeavesTheStreamAlive) {
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);
  answer a = requestBigLayer();
  // The writer is stuck on the full pipe; closing the image must not wait
  // for it, nor cut the stream.
  answer closed = conn->call("CloseImage", {1});
  EXPECT_TRUE(closed.success()) << closed.error();
  // The id is gone at once, although a blob of that image is still being sent.
  EXPECT_EQ(conn->call("GetManifest", {1}).error(), "no image 1");
  const uint32_t id = a.pipeID();
  // All 2 MiB and more have to arrive after the close, so the transfer can't depend on the image
  // still being open.
  EXPECT_EQ(a.data(), bigLayerBytes());
  answer done = conn->call("FinishPipe", {id});
  EXPECT_TRUE(done.success()) << done.error();
  EXPECT_OK(stop());
}

TEST_F(ProxyServerTest, ClientClosingItsPipeEarlyCostsOnlyThatTransfer) {
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);
  answer a = requestBigLayer();
  char some[1000];
  // Takes 1000 bytes and leaves the rest, so the writer still has data to send when the read end
  // goes away.
  ASSERT_EQ(::read(a.pipe, some, sizeof some), ssize_t(sizeof some));
  ::close(std::exchange(a.pipe, -1));
  // Closing the pipe doesn't replace "FinishPipe", which still has to be sent and reports how the
  // write failed.
  answer done = conn->call("FinishPipe", {a.pipeID()});
  EXPECT_FALSE(done.success());
  EXPECT_EQ(done.error(), "writing to pipe: Broken pipe");
  // The server goes on.
  EXPECT_EQ(conn->fetch("GetManifest", {1}), big.manifest);
  // The same blob of the same image can be fetched again through a new pipe.
  EXPECT_EQ(conn->fetch("GetBlob", {1, bigLayer().String(), bigLayerBytes().size()}), bigLayerBytes());
  EXPECT_OK(stop());
}

TEST_F(ProxyServerTest, VanishingClientsLeakNothing) {
  // A first conversation opens whatever the process opens once.
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);
  EXPECT_EQ(conn->fetch("GetManifest", {1}), big.manifest);
  EXPECT_OK(stop());

  // Taken while no conversation is running, and so are the counts compared with it below. Any
  // difference is a descriptor that a conversation left open.
  const size_t before = countOpenDescriptors();

  // Gone mid-blob, with the pipe: the writer meets a broken pipe.
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);
  {
    // The inner block ends before stop(), so the destructor of the answer closes the pipe while
    // the server is still running.
    answer a = requestBigLayer();
    char some[4096];
    ASSERT_GT(::read(a.pipe, some, sizeof some), 0);
  }
  EXPECT_OK(stop());
  EXPECT_EQ(countOpenDescriptors(), before);

  // Gone from the socket while still holding an unread pipe: the writer is
  // stuck on the full pipe until the server stops it.
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);
  // Two transfers, so that two writers are blocked at the same time when the client leaves.
  answer held = requestBigLayer();
  answer heldToo = requestBigLayer();
  // stop() joins the server, which joins its writers first. If the blocked writers weren't woken,
  // this call would hang, because the test still holds both read ends.
  EXPECT_OK(stop());
  // What the server wrote before it stopped is all there is.
  std::string partial = held.data();
  EXPECT_LT(partial.size(), bigLayerBytes().size());
  // A stopped transfer is cut short but never altered: what did arrive is a prefix of the blob.
  EXPECT_EQ(partial, bigLayerBytes().substr(0, partial.size()));
  // The swap in the move assignment puts the old pipe into the temporary, which closes it;
  // otherwise it would show up in the count.
  heldToo = answer{};
  EXPECT_EQ(countOpenDescriptors(), before);

  // Done sending, and gone once the replies (a pipe among them) are there,
  // unread.
  start();
  ASSERT_TRUE(conn->call("Initialize").success());
  conn->sendRaw(R"({"method":"OpenImage","args":[")" + dirName("big") + R"("]})");
  conn->sendRaw(R"({"method":"GetManifest","args":[1]})");
  // Closes just the sending direction. The server still finds the queued requests, then the end of
  // input, and can go on sending replies.
  ASSERT_EQ(::shutdown(conn->fd(), SHUT_WR), 0);
  // Joining before stop() lets the server send its replies while the client's end is still open.
  // stop() then closes that end with them unread, the pipe included.
  server.join();
  EXPECT_OK(stop());
  EXPECT_EQ(countOpenDescriptors(), before);

  // Gone with a reply unread, while the server waits for the next request.
  start();
  conn->sendRaw(R"({"method":"Initialize","args":[]})");
  pollfd p{conn->fd(), POLLIN, 0};
  // Waits until the reply is there but doesn't take it. On Linux, closing a Unix socket with
  // unread data can show up at the peer as a connection reset instead of a plain end, and the
  // server has to count that as success too.
  ASSERT_EQ(::poll(&p, 1, answerTimeoutMs), 1);
  EXPECT_OK(stop());
  EXPECT_EQ(countOpenDescriptors(), before);
}

TEST_F(ProxyServerTest, ShutdownEndsWithoutReply) {
  start();
  ASSERT_EQ(openImage(dirName("small")), 1u);
  // sendRaw and not call(), which would wait for a reply that never comes.
  conn->sendRaw(R"({"method":"Shutdown","args":[]})");
  // The client's end is still open here, so "Shutdown" alone must have ended the server.
  server.join();
  EXPECT_OK(result);
  char c;
  // EAGAIN means that nothing is queued and the other end is still open. Had the server closed its
  // borrowed descriptor, recv would return 0 instead.
  EXPECT_EQ(::recv(conn->fd(), &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ProxyServerTest, EndsWithTheContext) {
  auto withCancel = internal::context::WithCancel(Context::Background());
  // Has to happen before start(), which hands ctx to the server thread.
  ctx = withCancel.first;
  start();
  ASSERT_EQ(openImage(dirName("big")), 1u);
  answer a = requestBigLayer();
  // The socket is open and the pipe unread, so the cancellation alone has to end both the waiting
  // loop and the blocked writer.
  withCancel.second();
  server.join();
  EXPECT_THAT(result, ErrorIs(ErrorKind::Canceled));
}

TEST(ProxyServerSocket, RefusesWhatIsNoMessageSocket) {
  // newCache stays unset, which is allowed. These calls run on the test's own thread and return at
  // once, because the refusal comes before anything is read.
  proxyServerOptions opts{
      .newSystemContext = [] { return Result<types::SystemContext>(types::SystemContext{}); },
      .getPolicyContext = [] { return policyFrom(acceptAnything); },
  };
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_THAT(serveImageProxy(Context::Background(), p[0], opts),
              ErrorText(internal::gofmt::Sprintf("socket descriptor %d: getsockopt: Socket operation on non-socket", p[0])));
  ::close(p[0]);
  ::close(p[1]);
  int s[2];
  // A stream socket of the right family, so what is refused here is its type.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  EXPECT_THAT(serveImageProxy(Context::Background(), s[0], opts),
              ErrorText(internal::gofmt::Sprintf(
                  "socket descriptor %d does not keep message boundaries (SOCK_SEQPACKET is needed)", s[0])));
  ::close(s[0]);
  ::close(s[1]);
  // This socket is wrong in both family and type; the expected error names the family, so that is
  // reported first.
  const int inet = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(inet, 0);
  EXPECT_THAT(serveImageProxy(Context::Background(), inet, opts),
              ErrorText(internal::gofmt::Sprintf("socket descriptor %d is not a Unix-domain socket", inet)));
  ::close(inet);
}

}  // namespace
}  // namespace imgferry::cmd
