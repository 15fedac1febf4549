// The HTTP client against a server of our own that records what arrives on
// the wire: streaming bodies, cancellation, redirects and where credentials
// go, request bodies, connection reuse, proxies.
#include "internal/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/sync/pipe.h"
#include "pkg/retry/retry.h"
#include "testutil/http_server.h"
#include "testutil/server.h"
#include "testutil/testutil.h"

namespace imgferry::internal::http {
namespace {

using testutil::HTTPRequest;
using testutil::HTTPResponse;
using testutil::TestHTTPServer;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so url must be well formed. The other fields keep
// their defaults (GET, no body, ContentLength -1), and tests of other methods change them on the
// returned value.
Request get(const std::string& url) {
  Request r;
  r.Url = *URL::Parse(url);
  return r;
}

// Drains the body with a cap of 256 MiB. A read failure comes back as text, so a comparison in a
// test prints the error instead of dereferencing an empty result. Reading to the end also matters
// to the tests that count connections.
std::string readAll(Response& res) {
  auto r = io::ReadAll(*res.Body, 256 << 20);
  return r ? *r : "<error: " + r.error().Text() + ">";
}

TEST(HTTPClient, AnswersCarryStatusHeadersAndBody) {
  TestHTTPServer srv([](const HTTPRequest& req) {
    HTTPResponse r;
    r.Status = req.Path == "/missing" ? 404 : 200;
    r.Body = "hello " + req.Path;
    // The same field twice in different case: the lookup below uses a third spelling and must find
    // both values, in the order sent.
    r.Header("X-Test", "a").Header("x-test", "b");
    return r;
  });
  ASSERT_TRUE(srv.ok()) << srv.Error();
  Client c(Options{});
  auto res = c.Do(Context::Background(), get(srv.URL() + "/path?q=1"));
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Status, "200 OK");
  EXPECT_EQ(res->Proto, "HTTP/1.1");
  // "hello " is 6 bytes and "/path" is 5, which makes 11; the query is not part of the Path that
  // the handler echoes.
  EXPECT_EQ(res->ContentLength, 11);
  EXPECT_EQ(res->Headers.Values("X-TEST"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readAll(*res), "hello /path");
  // Comes after the first body was read to its end. While that body was still open, its connection
  // would be busy and the count below could be 2.
  auto missing = c.Do(Context::Background(), get(srv.URL() + "/missing"));
  ASSERT_OK(missing);
  EXPECT_EQ(missing->Status, "404 Not Found");
  // Both went over one connection.
  EXPECT_EQ(srv.Connections(), 1);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/path?q=1");
  // libcurl's defaults are not sent.
  EXPECT_FALSE(reqs[0].Headers.Has("Accept"));
  EXPECT_FALSE(reqs[0].Headers.Has("Expect"));
  // The request set no Accept-Encoding, so this field was added by the client itself.
  EXPECT_EQ(reqs[0].Headers.Get("Accept-Encoding"), "gzip");
}

TEST(HTTPClient, BodiesAreStreamedWithBoundedBuffering) {
  constexpr int64_t kSize = 256 << 20;
  // Declared before the server, whose callback refers to it, so it is destroyed after the server.
  // It is atomic because the callback need not run on the test's thread.
  std::atomic<int64_t> produced{0};
  TestHTTPServer srv([&](const HTTPRequest&) {
    HTTPResponse r;
    r.BodySize = kSize;
    r.BodyStream = [&](std::string& chunk) {
      // Chunks of 64 KiB divide the 256 MiB evenly, so after 4096 of them the counter stands
      // exactly at kSize and the stream ends with the announced length.
      if (produced >= kSize) return false;
      chunk.assign(64 << 10, 'x');
      produced += static_cast<int64_t>(chunk.size());
      return true;
    };
    return r;
  });
  Client c(Options{});
  auto res = c.Do(Context::Background(), get(srv.URL() + "/blob"));
  ASSERT_OK(res);
  EXPECT_EQ(res->ContentLength, kSize);
  std::array<std::byte, 4096> buf;
  ASSERT_OK(res->Body->Read(buf));
  // The server is held back by the reader: only the buffer and the socket
  // buffers lie between them, nowhere near the whole body.
  std::this_thread::sleep_for(200ms);
  // 32 MiB is an eighth of the body. That leaves ample room for socket buffers on top of the
  // client's default 256 KiB, yet a client that read ahead without limit would soon pass it.
  EXPECT_LT(srv.BytesSent(), 32 << 20);
  int64_t total = 0;
  std::vector<std::byte> big(1 << 20);
  for (;;) {
    auto n = res->Body->Read(big);
    ASSERT_OK(n);
    // A successful read of zero bytes marks the end of the body.
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  // The loop did not see the first small read, which is counted here as a full buffer of 4096
  // bytes.
  EXPECT_EQ(total + 4096, kSize);
}

TEST(HTTPClient, CancellationEndsAWaitingRequestPromptly) {
  TestHTTPServer srv([](const HTTPRequest&) { return HTTPResponse{.Hang = true}; });
  Client c(Options{});
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Cancels from a second thread, because Do() holds the test's own thread until the context ends.
  // The jthread joins when the test leaves its scope, before the context it cancels is destroyed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = c.Do(ctx, get(srv.URL() + "/never"));
  EXPECT_THAT(res, testutil::ErrorIs(ErrorKind::Canceled));
  // The cancellation comes after 200 ms, so the limit leaves about 1.8 s for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(res, testutil::ErrorText("Get \"" + srv.URL() + "/never\": context canceled"));
}

TEST(HTTPClient, DeadlineEndsABodyThatStalls) {
  TestHTTPServer srv([](const HTTPRequest&) {
    HTTPResponse r;
    r.BodySize = 100;
    int calls = 0;
    // The counter is copied into the mutable lambda, so each response counts its own calls. The
    // first call yields 10 of the 100 announced bytes; the second stalls past the client's
    // deadline.
    r.BodyStream = [calls](std::string& chunk) mutable {
      if (calls++ == 0) {
        chunk = "0123456789";
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      return false;
    };
    return r;
  });
  Client c(Options{});
  // One deadline covers both phases: the header fields arrive well within 300 ms, so Do()
  // succeeds, and the time runs out while the body is read.
  auto [ctx, cancel] = context::WithTimeout(Context::Background(), 300ms);
  auto res = c.Do(ctx, get(srv.URL() + "/slow"));
  ASSERT_OK(res);
  const auto start = std::chrono::steady_clock::now();
  auto body = io::ReadAll(*res->Body, 1000);
  EXPECT_THAT(body, testutil::ErrorIs(ErrorKind::DeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel();
}

TEST(HTTPClient, TransportFailuresCarryRetryDetails) {
  TestHTTPServer srv([](const HTTPRequest&) { return HTTPResponse{.NoAnswer = true}; });
  Client c(Options{});
  auto res = c.Do(Context::Background(), get(srv.URL() + "/eof"));
  ASSERT_FALSE(res);
  // A connection closed without any answer is reported as a plain EOF behind the usual method and
  // URL prefix, and it counts as retryable.
  EXPECT_EQ(res.error().Text(), "Get \"" + srv.URL() + "/eof\": EOF");
  EXPECT_TRUE(pkg::retry::IsErrorRetryable(res.error()));

  // The address is put together while the server still runs. Once it has stopped, nothing listens
  // on that port and the kernel refuses the connection.
  const std::string closed = "http://127.0.0.1:" + std::to_string(srv.Port());
  srv.Stop();
  auto refused = c.Do(Context::Background(), get(closed + "/"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), testing::HasSubstr("connect: Connection refused"));
  EXPECT_TRUE(pkg::retry::IsErrorRetryable(refused.error()));
}

TEST(HTTPClient, ASilentTLSPeerMeetsTheHandshakeTimeout) {
  // A socket that listens but never accepts: the kernel completes the TCP
  // handshake, and nobody ever answers the TLS one.
  int port = 0;
  const int fd = testutil::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  Options opts;
  // Far below the default of 10 s, so the 5 s limit further down fails if this option is not
  // honoured.
  opts.TLSHandshakeTimeout = 300ms;
  Client c(std::move(opts));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v2/";
  const auto start = std::chrono::steady_clock::now();
  auto res = c.Do(Context::Background(), get(url));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_THAT(res, testutil::ErrorText("Get \"" + url + "\": net/http: TLS handshake timeout"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(pkg::retry::IsErrorRetryable(res.error()));
  ::close(fd);
}

// An endless upload body.
class zeros final : public io::Reader {
 public:
  // Fills the whole buffer and never reports zero bytes, the mark of the end, so the upload cannot
  // finish by itself: the request ends when the connection fails.
  Result<size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{0});
    return buf.size();
  }
};

TEST(HTTPClient, APeerClosingDuringAnUploadIsAnError) {
  // Reads a little of the request and hangs up: writing on is an error
  // for the request, not a signal that ends the process.
  int port = 0;
  const int fd = testutil::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  // Takes one connection, receives at most 4096 bytes and closes it while the client is still
  // sending.
  std::jthread peer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  Client client(Options{});
  zeros body;
  Request req = get("http://127.0.0.1:" + std::to_string(port) + "/upload");
  req.Method = "PATCH";
  // ContentLength stays -1, so the body goes out in chunks. The request merely borrows the reader,
  // which therefore has to live until Do() returns.
  req.Body = &body;
  auto res = client.Do(Context::Background(), req);
  EXPECT_FALSE(res);
  // The thread uses the listening socket, so it must be done before the descriptor is closed.
  peer.join();
  ::close(fd);
}

TEST(HTTPClient, HugeHeadersAreRefused) {
  TestHTTPServer srv([](const HTTPRequest&) {
    HTTPResponse r;
    // 2000 fields of 1000 bytes each come to 2,000,000 bytes of values, before names and
    // separators.
    for (int i = 0; i < 2000; ++i) r.Header("X-Filler-" + std::to_string(i), std::string(1000, 'y'));
    return r;
  });
  Client c(Options{});
  auto res = c.Do(Context::Background(), get(srv.URL() + "/"));
  ASSERT_FALSE(res);
  // Whichever limit is met first (libcurl's own or ours), the answer is
  // refused rather than held in memory.
  EXPECT_THAT(res.error().Text(), testing::ContainsRegex("[Rr]esponse headers"));
}

// A peer that answers each connection with the next of its canned answers,
// as written, and hangs up.
class cannedPeer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. If any step fails, the constructor returns with an empty URL and no thread, so tests
  // check the URL before using the peer.
  explicit cannedPeer(std::vector<std::string> answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::jthread([this, answers = std::move(answers)] {
      for (const auto& a : answers) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the request's header fields and does not look for a
        // body, so it suits requests without one. Closing before the request was read could reset
        // the connection and lose the answer.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        (void)::send(c, a.data(), a.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Joins before closing, since the thread still accepts on the socket. The join waits until each
  // canned answer has been given to a connection, so a test has to make as many connections as it
  // passed answers.
  ~cannedPeer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& URL() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
  std::jthread thread_;
};

TEST(HTTPClient, AFoldedLineOpeningTheHeadersAfterAnotherAnswer) {
  // The continuation line has no field of its own answer to continue; it
  // must not be joined to a field of the answer before it.
  cannedPeer peer({"HTTP/1.1 200 OK\r\nX-Some: value of the first answer\r\nContent-Length: 5\r\n\r\nfirst",
                   "HTTP/1.1 200 OK\r\n x: y\r\nContent-Length: 6\r\n\r\nsecond",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthird"});
  // An empty URL means the socket set-up failed.
  ASSERT_FALSE(peer.URL().empty());
  Client c(Options{});
  auto first = c.Do(Context::Background(), get(peer.URL() + "/1"));
  ASSERT_OK(first);
  EXPECT_EQ(readAll(*first), "first");
  // Refused, as a malformed answer.
  auto second = c.Do(Context::Background(), get(peer.URL() + "/2"));
  EXPECT_FALSE(second);
  // Goes through the same client, to show that a refused answer leaves it usable.
  auto third = c.Do(Context::Background(), get(peer.URL() + "/3"));
  ASSERT_OK(third);
  EXPECT_EQ(readAll(*third), "third");
}

TEST(HTTPClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  // Two servers running side by side differ at least in their port, and that alone makes this one
  // another origin.
  TestHTTPServer other([](const HTTPRequest&) { return HTTPResponse{.Body = "elsewhere"}; });
  TestHTTPServer srv([&](const HTTPRequest& req) {
    HTTPResponse r;
    if (req.Path == "/away") {
      r.Status = 307;
      r.Header("Location", other.URL() + "/blob");
    } else if (req.Path == "/here") {
      r.Status = 302;
      // A relative target, which Do() has to resolve against the URL of the request.
      r.Header("Location", "/final");
    } else {
      r.Body = "final";
    }
    return r;
  });
  Client c(Options{});
  for (const char* path : {"/away", "/here"}) {
    SCOPED_TRACE(path);
    Request req = get(srv.URL() + path);
    req.Headers.Set("Authorization", "Basic c2VjcmV0");
    req.Headers.Set("X-Other", "kept");
    auto res = c.Do(Context::Background(), req);
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusCode, 200);
  }
  auto far = other.Requests();
  // Just the /away pass leads here, so one request is expected.
  ASSERT_EQ(far.size(), 1u);
  EXPECT_FALSE(far[0].Headers.Has("Authorization"));
  EXPECT_EQ(far[0].Headers.Get("X-Other"), "kept");
  auto near = srv.Requests();
  // The three are /away, /here and /final in that order, so index 2 is the redirected request that
  // stayed within the origin.
  ASSERT_EQ(near.size(), 3u);
  EXPECT_EQ(near[2].Path, "/final");
  EXPECT_EQ(near[2].Headers.Get("Authorization"), "Basic c2VjcmV0");
}

TEST(HTTPClient, RedirectLimitsAndSchemes) {
  TestHTTPServer srv([](const HTTPRequest& req) {
    HTTPResponse r;
    r.Status = 302;
    // Any path but /ftp redirects to /loop, so /loop leads to itself without end.
    r.Header("Location", req.Path == "/ftp" ? "ftp://127.0.0.1/x" : "/loop");
    return r;
  });
  Client c(Options{});
  auto loop = c.Do(Context::Background(), get(srv.URL() + "/loop"));
  EXPECT_THAT(loop, testutil::ErrorText("Get \"" + srv.URL() + "/loop\": stopped after 10 redirects"));
  // The first request plus the 10 redirects followed make 11; the redirect in the eleventh answer
  // is the one refused. The count is taken before the later requests add to it.
  EXPECT_EQ(srv.Requests().size(), 11u);
  auto ftp = c.Do(Context::Background(), get(srv.URL() + "/ftp"));
  // The error names the URL that could not be fetched, the redirect's target, and not the one
  // first asked for.
  EXPECT_THAT(ftp, testutil::ErrorText("Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""));
  // Other methods get the redirect itself.
  Request del = get(srv.URL() + "/loop");
  del.Method = "DELETE";
  auto res = c.Do(Context::Background(), del);
  ASSERT_OK(res);
  EXPECT_EQ(res->StatusCode, 302);
}

TEST(HTTPClient, RequestBodies) {
  TestHTTPServer srv([](const HTTPRequest& req) { return HTTPResponse{.Status = 202, .Body = req.Method}; });
  Client c(Options{});
  struct Case {
    std::string name, method;
    std::string body;
    // Tells a request with no reader at all from one whose length is unknown; both have a length
    // of -1.
    bool hasBody;
    int64_t length;
    // An empty string stands for a field that must not be sent: a body goes out either with its
    // length or in chunks, not both.
    std::string wantLength, wantEncoding;
  };
  const std::vector<Case> cases = {
      {"known length", "PUT", "abcdef", true, 6, "6", ""},
      {"unknown length is chunked", "PATCH", std::string(300000, 'z'), true, -1, "", "chunked"},
      {"no body sends zero length", "PUT", "", false, -1, "0", ""},
      {"POST without body", "POST", "", false, -1, "0", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Leaves just this case's request in the record, so that index 0 below is the right one.
    srv.ClearRequests();
    io::StringReader body(tc.body);
    Request req = get(srv.URL() + "/upload");
    req.Method = tc.method;
    if (tc.hasBody) req.Body = &body;
    req.ContentLength = tc.length;
    auto res = c.Do(Context::Background(), req);
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusCode, 202);
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Method, tc.method);
    EXPECT_EQ(got[0].Body, tc.body);
    EXPECT_EQ(got[0].Headers.Get("Content-Length"), tc.wantLength);
    EXPECT_EQ(got[0].Headers.Get("Transfer-Encoding"), tc.wantEncoding);
    EXPECT_FALSE(got[0].Headers.Has("Expect"));
  }
}

TEST(HTTPClient, UploadFromAPipeAndReaderFailures) {
  TestHTTPServer srv([](const HTTPRequest& req) { return HTTPResponse{.Status = 201, .Body = std::to_string(req.BodySize)}; });
  Client c(Options{});
  auto [reader, writer] = sync::NewPipe(Context::Background(), 64 << 10);
  // The producer needs a thread of its own because Do() reads the pipe on the calling thread. It
  // writes 32 chunks of 1 MiB and closes the pipe, which ends the body of unknown length.
  std::jthread producer([w = std::move(writer)]() mutable {
    std::string chunk(1 << 20, 'p');
    for (int i = 0; i < 32; ++i)
      if (!w->Write(io::AsBytes(chunk))) return;
    (void)w->Close();
  });
  Request req = get(srv.URL() + "/stream");
  req.Method = "PATCH";
  req.Body = reader.get();
  auto res = c.Do(Context::Background(), req);
  ASSERT_OK(res);
  // The server answers with the number of body bytes it received, here "33554432".
  EXPECT_EQ(readAll(*res), std::to_string(32 << 20));

  auto [r2, w2] = sync::NewPipe(Context::Background(), 1024);
  // The failure is set before the request starts, so Do() meets it when it reads the body. Its
  // text must come back unchanged behind the method and URL.
  w2->CloseWithError(Error("source broke", ErrorKind::IO));
  req.Body = r2.get();
  auto failed = c.Do(Context::Background(), req);
  EXPECT_THAT(failed, testutil::ErrorText("Patch \"" + srv.URL() + "/stream\": source broke"));
}

TEST(HTTPClient, ParallelRequestsShareConnections) {
  TestHTTPServer srv([](const HTTPRequest& req) { return HTTPResponse{.Body = req.Path}; });
  Client c(Options{});
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto res = c.Do(Context::Background(), get(srv.URL() + "/t" + std::to_string(t)));
        // Each thread asks for its own path, so an answer handed to the wrong thread is not
        // counted. Reading the body to the end before the next turn keeps it to one transfer per
        // thread, hence at most 4 connections.
        if (res && readAll(*res) == "/t" + std::to_string(t)) ++ok;
      }
    });
  }
  // Destroying the jthreads joins them, so the counter is final when it is read: 4 threads times
  // 25 requests make 100.
  threads.clear();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_LE(srv.Connections(), 4);
}

TEST(HTTPClient, ClientsWithEqualSettingsShareIdleConnections) {
  TestHTTPServer srv([](const HTTPRequest& req) { return HTTPResponse{.Body = req.Path}; });
  ASSERT_TRUE(srv.ok()) << srv.Error();
  for (const char* path : {"/first", "/second"}) {
    // One client after the other, as a run copying image after image makes
    // them: the later one finds the connection the earlier one left idle.
    Client c(Options{});
    auto res = c.Do(Context::Background(), get(srv.URL() + path));
    ASSERT_OK(res);
    EXPECT_EQ(readAll(*res), path);
  }
  EXPECT_EQ(srv.Connections(), 1);
  // Other connection settings never take over those connections.
  Options insecure;
  // The URL is plain http, so this setting has no effect on the exchange itself; a difference in
  // the settings is enough to keep the caches apart.
  insecure.TLS.InsecureSkipVerify = true;
  Client other(std::move(insecure));
  auto res = other.Do(Context::Background(), get(srv.URL() + "/third"));
  ASSERT_OK(res);
  EXPECT_EQ(readAll(*res), "/third");
  EXPECT_EQ(srv.Connections(), 2);
  // Nor does a client with a proxy function of its own.
  Options proxied;
  // An empty optional means a direct connection. The request takes the same route as the earlier
  // ones, yet having a proxy function is what gives this client its own caches.
  proxied.Proxy = [](const URL&) -> Result<std::optional<URL>> { return std::optional<URL>(); };
  Client direct(std::move(proxied));
  auto again = direct.Do(Context::Background(), get(srv.URL() + "/fourth"));
  ASSERT_OK(again);
  EXPECT_EQ(readAll(*again), "/fourth");
  EXPECT_EQ(srv.Connections(), 3);
  EXPECT_EQ(srv.Requests().size(), 4u);
}

TEST(HTTPClient, ProxyIsUsedAsChosen) {
  TestHTTPServer proxy([](const HTTPRequest& req) { return HTTPResponse{.Body = "via proxy " + req.Target}; });
  Options opts;
  opts.Proxy = [&](const URL&) -> Result<std::optional<URL>> { return std::optional<URL>(*URL::Parse(proxy.URL())); };
  Client c(std::move(opts));
  // Names under .invalid are reserved and do not resolve, so this can succeed only if the proxy
  // gets the request without the client looking up the host.
  auto res = c.Do(Context::Background(), get("http://registry.invalid:5000/v2/"));
  ASSERT_OK(res);
  // A plain http request through a proxy carries the whole URL as its target, not just the path.
  EXPECT_EQ(readAll(*res), "via proxy http://registry.invalid:5000/v2/");
}

TEST(HTTPClient, RangeRequestsAreNotCompressedAndGzipIsDecoded) {
  // "hello\n" compressed by gzip -n.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00",
                       26);
  TestHTTPServer srv([&](const HTTPRequest& req) {
    HTTPResponse r;
    // Compresses only when gzip was offered, so the kind of answer shows what the client asked
    // for.
    if (req.Headers.Get("Accept-Encoding") == "gzip") {
      r.Body = gz;
      r.Header("Content-Encoding", "gzip");
    } else {
      r.Status = 206;
      r.Body = "plain";
    }
    return r;
  });
  Client c(Options{});
  auto plain = c.Do(Context::Background(), get(srv.URL() + "/m"));
  ASSERT_OK(plain);
  // The server's length would count the 26 compressed bytes while the reader gets 6, so the length
  // is given as unknown and the Content-Encoding field is removed.
  EXPECT_EQ(plain->ContentLength, -1);
  EXPECT_FALSE(plain->Headers.Has("Content-Encoding"));
  EXPECT_EQ(readAll(*plain), "hello\n");
  Request ranged = get(srv.URL() + "/b");
  // Both ends of a byte range are inclusive, so 0-4 means five bytes, the length of "plain".
  // Offsets refer to the stored bytes, which is why the client must not ask for compression here.
  ranged.Headers.Set("Range", "bytes=0-4");
  auto part = c.Do(Context::Background(), ranged);
  ASSERT_OK(part);
  EXPECT_EQ(part->StatusCode, 206);
  EXPECT_EQ(readAll(*part), "plain");
  EXPECT_FALSE(srv.Requests().back().Headers.Has("Accept-Encoding"));
}

TEST(HTTPClient, HeadReturnsLengthWithoutBody) {
  TestHTTPServer srv([](const HTTPRequest&) { return HTTPResponse{.Body = std::string(1234, 'h')}; });
  Client c(Options{});
  Request req = get(srv.URL() + "/blob");
  req.Method = "HEAD";
  auto res = c.Do(Context::Background(), req);
  ASSERT_OK(res);
  // The length describes the body a GET would have returned. The stream itself is present and ends
  // at once.
  EXPECT_EQ(res->ContentLength, 1234);
  EXPECT_EQ(readAll(*res), "");
}

}  // namespace
}  // namespace imgferry::internal::http
