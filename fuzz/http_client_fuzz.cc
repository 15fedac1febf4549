// Answers the HTTP client's requests with arbitrary bytes and reads the
// response the way the registry client does: status, header fields, body.
// The input is one or more answers separated by "\n%%\n"; connection k gets
// answer k, the last one repeating (so redirects come back to it), and the
// client asks again, on the same client, until each answer was served once.
// Every connection goes to a Unix-domain socket of this process, whatever
// host a redirect names, so nothing leaves the machine. Checks that the
// request's credentials never reach a server of another origin and that
// bodies end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "internal/http/client.h"

namespace http = imgferry::internal::http;
using imgferry::Context;
using imgferry::fuzz::Check;

namespace {

constexpr const char* kTarget = "http_client_fuzz";
constexpr std::string_view kOrigin = "registry.example:5000";

// A server that answers each connection with the next of the current
// answers and keeps the request header sections it read.
class server {
 public:
  server() {
    char d[] = "/tmp/http-client-fuzz-XXXXXX";
    Check(::mkdtemp(d) != nullptr, kTarget, "cannot make a scratch directory");
    path_ = std::string(d) + "/sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    Check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0,
          kTarget, "cannot listen");
    std::thread([this] { loop(); }).detach();
  }

  const std::string& path() const { return path_; }

  void setAnswers(std::vector<std::string> a) {
    std::lock_guard lock(mu_);
    answers_ = std::move(a);
    served_ = 0;
    requests_.clear();
  }
  bool allServed() {
    std::lock_guard lock(mu_);
    return served_ >= answers_.size();
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    std::string a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.substr(0, req.find("\r\n\r\n")));
      a = answers_[std::min(served_, answers_.size() - 1)];
      ++served_;
    }
    for (size_t off = 0; off < a.size();) {
      ssize_t n = ::send(c, a.data() + off, a.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(c, SHUT_WR);
  }

  std::string path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> answers_;
  size_t served_ = 0;
  std::vector<std::string> requests_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of a header field of a request's header section, lower case.
std::string field(const std::string& req, std::string_view name) {
  const std::string l = lower(req);
  const std::string key = "\r\n" + std::string(name) + ":";
  size_t at = l.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = l.find("\r\n", start);
  std::string v = l.substr(start, end - start);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static server* srv = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new server();
  }();
  static http::Client* client = [] {
    http::Options o;
    o.UnixSocketPath = srv->path();
    o.DialTimeout = std::chrono::milliseconds(2000);
    o.Proxy = [](const http::URL&) -> imgferry::Result<std::optional<http::URL>> { return std::nullopt; };
    return new http::Client(std::move(o));
  }();
  std::vector<std::string> answers;
  for (auto piece : imgferry::fuzz::SplitPieces(imgferry::fuzz::AsText(data, size), "%%", 4))
    answers.emplace_back(piece);
  srv->setAnswers(std::move(answers));

  auto [ctx, cancel] = imgferry::internal::context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  http::Request req;
  auto url = http::URL::Parse("http://" + std::string(kOrigin) + "/v2/app/manifests/latest");
  Check(url.has_value(), kTarget, "the request URL does not parse");
  req.Url = *url;
  req.Headers.Set("Authorization", "Bearer secret-token");
  for (int round = 0; round < 4 && (round == 0 || !srv->allServed()); ++round) {
    auto res = client->Do(ctx, req);
    if (!res) continue;
    Check(res->Body != nullptr, kTarget, "a response without a body stream");
    std::vector<std::byte> buf(1000);
    size_t total = 0;
    for (;;) {
      auto n = res->Body->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      Check(total <= size + 1024 * 1024, kTarget, "a body longer than anything the server could have sent");
    }
  }
  cancel();
  for (const auto& r : srv->requests()) {
    // The origin the request went to, its port as a number.
    std::string host = field(r, "host");
    std::string port = "80";
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = host.substr(colon + 1);
      host.resize(colon);
      port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    }
    // A redirect target may carry credentials of its own in its user
    // information, which are sent as Basic ones; the request's never leave
    // its origin.
    if (host + ":" + port != kOrigin)
      Check(field(r, "authorization").find("secret-token") == std::string::npos, kTarget,
            "credentials were sent to another origin");
  }
  return 0;
}
