// Sends arbitrary bytes to the image proxy as a conversation: messages
// separated by "%%" lines, each one SEQPACKET message, each passed pipe read
// to its end. Checks that every request gets a reply (except "Shutdown"),
// that the server ends when the client goes, and that no descriptor outlives
// the conversation. Images are opened only by the names of the fixture (a
// small image in a directory layout, an absent one); a message that would
// open anything else is not sent, so that the fuzzer never reaches the
// network or big files.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/imgferry/proxy_server.h"
#include "fuzz/fuzz_util.h"
#include "internal/digest/digest.h"
#include "internal/json/json.h"
#include "pkg/blobinfocache/memory/memory.h"
#include "signature/policy_config.h"
#include "signature/policy_eval.h"

namespace fs = std::filesystem;
namespace json = imgferry::internal::json;
namespace signature = imgferry::signature;
using imgferry::Context;
using imgferry::Result;
using imgferry::fuzz::Check;
using imgferry::internal::digest::Digest;

namespace {

constexpr const char* kTarget = "proxy_request_fuzz";
constexpr int kAnswerTimeoutMs = 20000;

void writeFile(const fs::path& p, std::string_view data) {
  FILE* f = std::fopen(p.c_str(), "wb");
  Check(f != nullptr, kTarget, "cannot write the fixture");
  Check(std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fclose(f) == 0, kTarget,
        "cannot write the fixture");
}

// A directory image in a scratch directory, which seeds name as "dir:img"
// (the name is rewritten to the image's path before a message is sent).
const std::string& fixture() {
  static const std::string img = [] {
    char d[] = "/tmp/proxy-request-fuzz-XXXXXX";
    Check(::mkdtemp(d) != nullptr, kTarget, "cannot make a scratch directory");
    const fs::path dir = fs::path(d) / "img";
    fs::create_directory(dir);
    const std::string layer = "not really a tar file, but a blob all the same";
    const std::string config =
        R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[")" +
        Digest::FromBytes(layer).String() + R"("]},"config":{"Labels":{"a":"b"}}})";
    const Digest ld = Digest::FromBytes(layer), cd = Digest::FromBytes(config);
    const std::string manifest =
        R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
        R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
        std::to_string(config.size()) + R"(,"digest":")" + cd.String() +
        R"("},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":)" +
        std::to_string(layer.size()) + R"(,"digest":")" + ld.String() + R"("}]})";
    writeFile(dir / "version", "Directory Transport Version: 1.1\n");
    writeFile(dir / "manifest.json", manifest);
    writeFile(dir / std::string(ld.Encoded()), layer);
    writeFile(dir / std::string(cd.Encoded()), config);
    ::signal(SIGPIPE, SIG_IGN);
    return "dir:" + dir.string();
  }();
  return img;
}

std::string withFixture(std::string_view msg) {
  std::string out(msg);
  for (size_t at = 0; (at = out.find("dir:img", at)) != std::string::npos; at += fixture().size())
    out.replace(at, 7, fixture());
  return out;
}

Result<std::shared_ptr<signature::PolicyContext>> acceptAnything() {
  ASSIGN_OR_RETURN(auto policy, signature::NewPolicyFromBytes(R"({"default":[{"type":"insecureAcceptAnything"}]})"));
  ASSIGN_OR_RETURN(std::unique_ptr<signature::PolicyContext> pc, signature::NewPolicyContext(std::move(policy)));
  return std::shared_ptr<signature::PolicyContext>(std::move(pc));
}

// Whether the message may be sent: it opens no image, or one of the
// fixture's.
bool allowed(std::string_view msg) {
  auto v = json::Parse(msg);
  if (!v || !v->is_object()) return true;
  auto m = v->find("method");
  if (m == v->end() || !m->is_string()) return true;
  const std::string method = m->get<std::string>();
  if (method != "OpenImage" && method != "OpenImageOptional") return true;
  auto a = v->find("args");
  if (a == v->end() || !a->is_array()) return true;
  for (const auto& arg : *a) {
    if (!arg.is_string()) continue;
    const std::string name = arg.get<std::string>();
    if (name != fixture() && name != "dir:/nonexistent" && name != "oci:/nonexistent:latest") return false;
  }
  return true;
}

size_t openDescriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

void readPipe(int fd) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    Check(::poll(&p, 1, kAnswerTimeoutMs) == 1, kTarget, "a passed pipe did not end");
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

// The reply to the last message, if one comes before the server ends;
// passed pipes are read and closed.
bool receive(int fd, const std::atomic<bool>& serverDone) {
  for (int waited = 0; waited < kAnswerTimeoutMs; waited += 10) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 10);
    if (r == 1) {
      std::string buf(65536, '\0');
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
      if (n <= 0) return false;
      Check((h.msg_flags & MSG_TRUNC) == 0, kTarget, "a reply longer than the client's buffer");
      auto reply = json::Parse(std::string_view(buf.data(), size_t(n)));
      Check(reply.has_value() && reply->is_object(), kTarget, "a reply that is not a JSON object");
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int pipe = -1;
        std::memcpy(&pipe, CMSG_DATA(c), sizeof pipe);
        readPipe(pipe);
      }
      return true;
    }
    if (serverDone) return false;
  }
  Check(false, kTarget, "no reply within the time limit");
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> messages;
  for (auto msg : imgferry::fuzz::SplitPieces(imgferry::fuzz::AsText(data, size), "%%", 32)) {
    messages.push_back(withFixture(msg.substr(0, imgferry::cmd::proxyMaxRequestSize + 16)));
    if (!allowed(messages.back())) return -1;  // not kept in the corpus
  }

  const size_t before = openDescriptors();
  int s[2];
  Check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) == 0, kTarget, "socketpair failed");
  imgferry::cmd::proxyServerOptions opts{
      .newSystemContext = [] { return Result<imgferry::types::SystemContext>(imgferry::types::SystemContext{}); },
      .getPolicyContext = acceptAnything,
      .newCache = [](const imgferry::types::SystemContext*) { return imgferry::pkg::blobinfocache::memory::New(); },
  };
  std::atomic<bool> serverDone = false;
  std::thread server([&] {
    (void)imgferry::cmd::serveImageProxy(Context::Background(), s[0], opts);
    serverDone = true;
  });
  for (const auto& msg : messages) {
    if (::send(s[1], msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) break;
    if (!receive(s[1], serverDone)) break;
  }
  ::close(s[1]);
  server.join();
  ::close(s[0]);
  Check(openDescriptors() == before, kTarget, "a descriptor outlived the conversation");
  return 0;
}
