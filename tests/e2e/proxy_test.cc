// The image proxy as a client process meets it: the built binary started by
// a small Python client (tests/e2e/proxy_client.py) with the server end of a
// SOCK_SEQPACKET socketpair as --sockfd, pipes received with SCM_RIGHTS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "copy/copy_testing.h"
#include "internal/digest/digest.h"
#include "internal/gofmt/gofmt.h"
#include "internal/json/json.h"
#include "internal/manifest/manifest.h"
#include "pkg/compression/compression.h"
#include "testutil/testutil.h"

namespace imgferry {
namespace {

namespace fs = std::filesystem;
namespace im = internal::manifest;
namespace json = internal::json;
namespace build = copy::testing;
using internal::digest::Digest;
using internal::gofmt::Sprintf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What the client printed: one record per step, then the server's end.
struct session {
  // Records in step order. Steps marked vanish or send_only add none, so an index here matches the
  // step's own index only while no such step comes before it.
  std::vector<json::Value> steps;
  // The record with the key "exit": the server's exit status, with its error output under
  // "stderr".
  json::Value exit;
};

// A test writes its calls as a JSON list, run hands the list to the Python client, and the client
// prints one JSON line for each step it reports, which the test then checks by index. Every run
// starts a new server, so image handles begin at 1 again each time. Expected digests, sizes and
// contents come from img, the image in memory, and so do not depend on what the server read from
// disk.
class ProxyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HaveProgram("python3")) GTEST_SKIP() << "python3 is needed for the test client";
    // The source is schema 2 while the proxy serves OCI manifests, so the conversion can be seen
    // in the replies. The second layer holds 1 << 20, or 1048576, random bytes, which gzip cannot
    // shrink. Its blob is therefore far larger than a pipe usually holds, and a transfer is still
    // under way when a client stops reading early.
    img = build::BuildImage({.format = build::Format::Schema2,
                             .layers = {build::TarArchive({{"etc/motd", "hello\n"}}),
                                        build::TarArchive({{"big", testutil::RandomBytes(1 << 20, 3)}})},
                             .compression = &pkg::compression::Gzip});
    build::WriteDirImage(tmp.path() / "img", img);
  }

  std::string name() const { return "dir:" + (tmp.path() / "img").string(); }
  // The reference points into img and lasts as long as the fixture. at() throws for a digest the
  // image does not have, where an empty blob would hide the mistake.
  const std::string& blob(const Digest& d) const { return img.blobs.at(d); }

  // Runs the client with steps; globalArgs go before the command name.
  session run(const json::Value& steps, std::vector<std::string> globalArgs = {"--insecure-policy"}) {
    // The order counts: interpreter, client script, server binary, then the global options.
    std::vector<std::string> argv = {"python3", (testutil::SourceDir() / "tests/e2e/proxy_client.py").string(),
                                     testutil::ImgferryBinary()};
    argv.insert(argv.end(), globalArgs.begin(), globalArgs.end());
    testutil::RunResult r = testutil::Run(argv, json::Marshal(steps));
    // EXPECT and ADD_FAILURE are used throughout this method because the ASSERT macros return
    // without a value, which does not compile in a function that returns a session.
    EXPECT_EQ(r.status, 0) << r.err;
    session s;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      auto j = json::Parse(line);
      // A line that does not parse is reported and skipped, so the records after it are still
      // collected for the failure message and the caller.
      if (!j) {
        ADD_FAILURE() << "client output: " << line;
        continue;
      }
      // The key alone tells the two kinds of record apart, so a step's record must not have "exit"
      // at its top level.
      if (j->contains("exit")) {
        s.exit = *j;
      } else {
        s.steps.push_back(std::move(*j));
      }
    }
    size_t printed = 0;
    // The || binds tighter than the ?:, so a step with either key adds 0 and any other adds 1. Six
    // calls followed by a vanish step make 6, not 7.
    for (const auto& step : steps) printed += step.contains("vanish") || step.contains("send_only") ? 0 : 1;
    EXPECT_EQ(s.steps.size(), printed) << r.out << r.err;
    return s;
  }

  // The pipe argument says what the client does with a pipe that arrives with the reply: "read"
  // takes all of it, "keep" holds it unread, and "partial", written out by hand in one test, stops
  // after the given number of bytes.
  static json::Value call(std::string_view method, json::Value args = json::Value::array(),
                          std::string_view pipe = "read") {
    return json::Value{{"call", method}, {"args", std::move(args)}, {"pipe", pipe}};
  }
  // The pipe's id is not known while the steps are being written, so "$pipe" leaves it to the
  // client to fill in.
  static json::Value finish() { return call("FinishPipe", json::Value::array({"$pipe"})); }

  testutil::TempDir tmp;
  // Stays as built, even when a test changes the files on disk, and so serves as the reference for
  // what was stored.
  build::BuiltImage img;
};

// Both fields count: a reply that reports success must also have an empty error. The whole step is
// printed on a mismatch, since the reply alone does not show which call it answers.
void expectSuccess(const json::Value& step) {
  EXPECT_EQ(step["reply"]["success"], true) << step.dump();
  EXPECT_EQ(step["reply"]["error"], "") << step.dump();
}

// A failed reply must carry a null value and pipe id 0 as well. The error is compared in full, so
// rewording a message in the server means changing the tests; where only part of the text matters,
// they match the field themselves.
void expectFailure(const json::Value& step, const std::string& error) {
  EXPECT_EQ(step["reply"]["success"], false) << step.dump();
  EXPECT_EQ(step["reply"]["error"], error) << step.dump();
  EXPECT_EQ(step["reply"]["value"], nullptr) << step.dump();
  EXPECT_EQ(step["reply"]["pipeid"], 0) << step.dump();
}

TEST_F(ProxyE2ETest, ServesManifestConfigAndBlobs) {
  const Digest& small = img.layerDigests[0];
  const Digest& large = img.layerDigests[1];
  // The numbers on the right are the indexes used by the checks below, so a step put in between
  // shifts all that follow. The literal 1 in later calls is the handle that OpenImage returns.
  // Each call that answers through a pipe is followed by finish(), while GetLayerInfo and
  // CloseImage answer in the reply alone.
  json::Value steps = json::Value::array({
      call("Initialize"),                                                       // 0
      call("OpenImage", json::Value::array({name()})),                          // 1
      call("GetManifest", json::Value::array({1})),                             // 2
      finish(),                                                                 // 3
      call("GetConfig", json::Value::array({1})),                               // 4
      finish(),                                                                 // 5
      call("GetFullConfig", json::Value::array({1})),                           // 6
      finish(),                                                                 // 7
      call("GetLayerInfo", json::Value::array({1})),                            // 8
      call("GetBlob", json::Value::array({1, large.String(), blob(large).size()})),  // 9
      finish(),                                                                 // 10
      call("GetBlob", json::Value::array({1, small.String(), blob(small).size() + 7})),  // 11
      finish(),                                                                 // 12
      call("CloseImage", json::Value::array({1})),                              // 13
  });
  session s = run(steps);
  ASSERT_EQ(s.steps.size(), steps.size());
  // Step 12 finishes the GetBlob that asked for seven bytes too many and is the one step meant to
  // fail. Step 11 itself succeeds, because the size is judged only at the end of the transfer.
  for (size_t i = 0; i < s.steps.size(); i++)
    if (i != 12) expectSuccess(s.steps[i]);

  EXPECT_EQ(s.steps[0]["reply"]["value"], "0.2.6");
  EXPECT_EQ(s.steps[1]["reply"]["value"], 1);

  // The manifest: OCI on the wire, the stored schema 2 manifest's digest in
  // the reply.
  EXPECT_EQ(s.steps[2]["reply"]["value"], img.manifestDigest.String());
  EXPECT_NE(s.steps[2]["reply"]["pipeid"], 0);
  auto manifest = json::Parse(s.steps[2]["data"].get<std::string>());
  ASSERT_OK(manifest);
  EXPECT_EQ((*manifest)["mediaType"], im::MediaTypeImageManifest);
  // Conversion changes the manifest alone. It still names the stored configuration and layers by
  // their digests, so those digests can be passed to GetBlob.
  EXPECT_EQ((*manifest)["config"]["digest"], img.configDigest.String());
  EXPECT_EQ((*manifest)["layers"][1]["digest"], large.String());

  auto stored = json::Parse(blob(img.configDigest));
  ASSERT_OK(stored);
  auto config = json::Parse(s.steps[4]["data"].get<std::string>());
  auto full = json::Parse(s.steps[6]["data"].get<std::string>());
  ASSERT_OK(config);
  ASSERT_OK(full);
  // GetConfig returns just the "config" section of what GetFullConfig returns, hence the
  // comparison of one with a part of the other.
  EXPECT_EQ((*full)["config"], *config);
  EXPECT_EQ((*full)["rootfs"], (*stored)["rootfs"]);
  EXPECT_EQ((*full)["architecture"], (*stored)["architecture"]);

  const json::Value& layers = s.steps[8]["reply"]["value"];
  ASSERT_EQ(layers.size(), 2u);
  // The media type remains that of the stored Docker layer, although GetManifest serves an OCI
  // manifest for the same image.
  EXPECT_EQ(json::Marshal(layers[1]), json::Marshal(json::Value{{"digest", large.String()},
                                                                {"size", blob(large).size()},
                                                                {"media_type", im::DockerV2Schema2LayerMediaType}}));

  EXPECT_EQ(s.steps[9]["reply"]["value"], blob(large).size());
  EXPECT_EQ(s.steps[9]["data_len"], blob(large).size());
  // The client hashes what it received, so this covers the content of the transfer where the two
  // lines above cover only its length.
  EXPECT_EQ(s.steps[9]["data_sha256"], large.String());

  // A wrong size still delivers the data; FinishPipe tells.
  EXPECT_EQ(s.steps[11]["data_len"], blob(small).size());
  expectFailure(s.steps[12],
                Sprintf("expected %d bytes in blob, got %d", blob(small).size() + 7, blob(small).size()));

  EXPECT_EQ(s.exit["exit"], 0);
  EXPECT_EQ(s.exit["stderr"], "");
}

TEST_F(ProxyE2ETest, ReportsACorruptedBlobAtFinishPipe) {
  const Digest& layer = img.layerDigests[0];
  std::string tampered = blob(layer);
  // XOR with a mask other than zero always changes the byte, and the length stays the same. The
  // size check therefore passes, and only the digest can give the damage away.
  tampered.back() ^= 0x55;
  // A dir: image keeps each blob in a file named by the bare hexadecimal digits of its digest, so
  // the altered bytes now sit under the old name.
  testutil::WriteFile(tmp.path() / "img" / std::string(layer.Encoded()), tampered);
  session s = run(json::Value::array({
      call("Initialize"),
      call("OpenImage", json::Value::array({name()})),
      call("GetBlob", json::Value::array({1, layer.String(), tampered.size()})),
      finish(),
  }));
  ASSERT_EQ(s.steps.size(), 4u);
  // The client receives all the altered bytes before the error. The digest is known only when the
  // whole blob has passed through, so a client has to wait for FinishPipe before it uses what it
  // read.
  EXPECT_EQ(s.steps[2]["data_sha256"], Digest::FromBytes(tampered).String());
  expectFailure(s.steps[3], "corrupted blob, expecting " + layer.String());
  EXPECT_EQ(s.exit["exit"], 0);
}

TEST_F(ProxyE2ETest, RefusesBadRequestsAndGoesOn) {
  // One server gets all of these in a row, so each reply also shows that the error before it left
  // the session usable. OpenImage comes first because it must meet a server that has not seen
  // Initialize. 32769 spaces are one byte more than the limit of 32768.
  session s = run(json::Value::array({
      call("OpenImage", json::Value::array({name()})),
      call("Initialize"),
      json::Value{{"raw_spaces", 32769}},
      json::Value{{"raw", "{\"method\": \"Initialize\", "}},
      call("FetchEverything"),
      call("GetManifest", json::Value::array({-1})),
      call("GetBlob", json::Value::array({1, img.layerDigests[0].String(), -100})),
      call("GetManifest", json::Value::array({1e17})),
      call("CloseImage", json::Value::array({3})),
      call("FinishPipe", json::Value::array({12345})),
      call("OpenImage", json::Value::array({name()})),
  }));
  ASSERT_EQ(s.steps.size(), 11u);
  expectFailure(s.steps[0], "client error: must invoke Initialize");
  expectSuccess(s.steps[1]);
  expectFailure(s.steps[2], "invalid request: the request is longer than 32768 bytes");
  // Only the beginning is compared, as the rest describes where the JSON broke off.
  EXPECT_THAT(s.steps[3]["reply"]["error"].get<std::string>(), StartsWith("invalid request: "));
  expectFailure(s.steps[4], "unknown method: FetchEverything");
  expectFailure(s.steps[5], "out of range integer for numeric -1.000000");
  // No image is open yet, since step 0 was refused. The missing handle is reported rather than the
  // size of -100 in the same request.
  expectFailure(s.steps[6], "no image 1");
  // 1e17 would fit in a signed 64-bit integer, which reaches about 9.2e18, so the accepted range
  // is narrower than that.
  expectFailure(s.steps[7], "out of range integer for numeric 100000000000000000.000000");
  expectFailure(s.steps[8], "no image 3");
  expectFailure(s.steps[9], "finishpipe: no active pipe 12345");
  expectSuccess(s.steps[10]);
  // The refused OpenImage in step 0 did not use up a handle, so the first image to open gets 1.
  EXPECT_EQ(s.steps[10]["reply"]["value"], 1);
  EXPECT_EQ(s.exit["exit"], 0);
}

TEST_F(ProxyE2ETest, ClientsThatLeaveEarlyDoNotHurtTheServer) {
  const Digest& large = img.layerDigests[1];
  const size_t size = blob(large).size();
  // Closing its end of a pipe mid-blob costs the client that transfer.
  session partial = run(json::Value::array({
      call("Initialize"),
      call("OpenImage", json::Value::array({name()})),
      json::Value{{"call", "GetBlob"}, {"args", json::Value::array({1, large.String(), size})}, {"pipe", "partial"},
                  {"bytes", 1000}},
      finish(),
      call("GetBlob", json::Value::array({1, large.String(), size})),
      finish(),
  }));
  ASSERT_EQ(partial.steps.size(), 6u);
  EXPECT_EQ(partial.steps[2]["data_len"], 1000);
  // The server's write fails once the reading end is closed, and FinishPipe passes that on.
  // Getting this reply at all shows that SIGPIPE, whose default action ends a process, did not
  // stop the server.
  expectFailure(partial.steps[3], "writing to pipe: Broken pipe");
  // The same blob through the same handle arrives whole, so the broken transfer left the open
  // image intact.
  EXPECT_EQ(partial.steps[4]["data_sha256"], large.String());
  expectSuccess(partial.steps[5]);
  EXPECT_EQ(partial.exit["exit"], 0);

  // Vanishing mid-blob, with pipes held unread, ends the server quietly.
  session vanished = run(json::Value::array({
      call("Initialize"),
      call("OpenImage", json::Value::array({name()})),
      call("GetBlob", json::Value::array({1, large.String(), size}), "keep"),
      call("CloseImage", json::Value::array({1})),
      call("OpenImage", json::Value::array({name()})),
      call("GetBlob", json::Value::array({2, large.String(), size}), "keep"),
      json::Value{{"vanish", true}},
  }));
  ASSERT_EQ(vanished.steps.size(), 6u);
  // Closing the image succeeds although its blob is still held unread. The next OpenImage is then
  // addressed as 2, because a closed handle's number is not used again.
  expectSuccess(vanished.steps[3]);
  EXPECT_EQ(vanished.exit["exit"], 0);
  EXPECT_EQ(vanished.exit["stderr"], "");

  // "Shutdown" ends it at once, without a reply.
  session shutdown = run(json::Value::array({
      call("Initialize"),
      call("OpenImage", json::Value::array({name()})),
      call("GetBlob", json::Value::array({1, large.String(), size}), "keep"),
      json::Value{{"send_only", {{"method", "Shutdown"}, {"args", json::Value::array()}}}},
  }));
  EXPECT_EQ(shutdown.exit["exit"], 0);
}

TEST_F(ProxyE2ETest, TrustPolicyApplies) {
  // The policy rejects by default and names no exceptions. Passing --policy to run replaces its
  // default argument, so --insecure-policy is absent here.
  testutil::WriteFile(tmp.path() / "reject.json", R"({"default":[{"type":"reject"}]})");
  session s = run(json::Value::array({call("Initialize"), call("OpenImage", json::Value::array({name()}))}),
                  {"--policy", (tmp.path() / "reject.json").string()});
  ASSERT_EQ(s.steps.size(), 2u);
  expectFailure(s.steps[1], "Running image " + name() + " is rejected by policy.");
  EXPECT_EQ(s.exit["exit"], 0);
}

TEST_F(ProxyE2ETest, ServesEveryTransport) {
  // The same image in each local transport that can hold it, written by the
  // copy command.
  const std::vector<std::string> names = {
      "oci:" + (tmp.path() / "layout").string() + ":v1",
      "oci-archive:" + (tmp.path() / "layout.tar").string(),
      "docker-archive:" + (tmp.path() / "docker.tar").string(),
  };
  // Every destination is written before the first proxy run, because the loop below and the check
  // for a missing tag both read them.
  for (const auto& dest : names) {
    testutil::RunResult copied = testutil::RunImgferry({"--insecure-policy", "copy", name(), dest});
    ASSERT_EQ(copied.status, 0) << dest << ": " << copied.err;
  }
  for (const auto& image : names) {
    SCOPED_TRACE(image);
    // The layer's digest and size are taken from the GetLayerInfo reply through "$value.1...", not
    // from img. A transport may store a layer in another form, which gives it another digest and
    // size.
    session s = run(json::Value::array({
        call("Initialize"),
        call("OpenImage", json::Value::array({image})),
        call("GetManifest", json::Value::array({1})),
        finish(),
        call("GetLayerInfo", json::Value::array({1})),
        call("GetBlob", json::Value::array({1, "$value.1.digest", "$value.1.size"})),
        finish(),
        call("GetFullConfig", json::Value::array({1})),
        finish(),
    }));
    ASSERT_EQ(s.steps.size(), 9u);
    for (const auto& step : s.steps) expectSuccess(step);
    auto manifest = json::Parse(s.steps[2]["data"].get<std::string>());
    ASSERT_OK(manifest);
    EXPECT_EQ((*manifest)["mediaType"], im::MediaTypeImageManifest);
    const json::Value& layers = s.steps[4]["reply"]["value"];
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(s.steps[5]["data_sha256"], layers[1]["digest"]);
    EXPECT_EQ(s.steps[5]["data_len"], layers[1]["size"]);
    auto config = json::Parse(s.steps[7]["data"].get<std::string>());
    ASSERT_OK(config);
    auto stored = json::Parse(blob(img.configDigest));
    ASSERT_OK(stored);
    // diff_ids are digests of the uncompressed layers, so they agree with the original in each
    // transport, whatever form the layer blobs have there.
    EXPECT_EQ((*config)["rootfs"]["diff_ids"], (*stored)["rootfs"]["diff_ids"]);
    EXPECT_EQ(s.exit["exit"], 0);
  }

  // A tag the layout does not have is absent, not an error, when optional.
  const std::string missing = "oci:" + (tmp.path() / "layout").string() + ":v2";
  session optional = run(json::Value::array({
      call("Initialize"),
      call("OpenImageOptional", json::Value::array({missing})),
      call("OpenImage", json::Value::array({missing})),
  }));
  ASSERT_EQ(optional.steps.size(), 3u);
  expectSuccess(optional.steps[1]);
  // Handles start at 1, which leaves 0 free to mean that there is no such image.
  EXPECT_EQ(optional.steps[1]["reply"]["value"], 0);
  EXPECT_EQ(optional.steps[2]["reply"]["success"], false);
  EXPECT_THAT(optional.steps[2]["reply"]["error"].get<std::string>(), HasSubstr("v2"));
}

TEST(ProxyCommand, RefusesWrongUse) {
  testutil::RunResult args = testutil::RunImgferry({"experimental-image-proxy", "docker://example.com/a"});
  EXPECT_EQ(args.status, 1);
  EXPECT_THAT(args.err, HasSubstr("accepts 0 arg(s), received 1"));

  // Standard input, the default, is a pipe here.
  testutil::RunResult notSocket = testutil::RunImgferry({"experimental-image-proxy"});
  EXPECT_EQ(notSocket.status, 1);
  // The descriptor is checked at the start, so the command exits with a reason instead of waiting
  // for requests that cannot arrive.
  EXPECT_THAT(notSocket.err, HasSubstr("socket descriptor 0: getsockopt: Socket operation on non-socket"));

  testutil::RunResult help = testutil::RunImgferry({"--help"});
  EXPECT_EQ(help.status, 0);
  // The command is left out of the general help, yet its own --help below still describes it.
  EXPECT_THAT(help.out, Not(HasSubstr("experimental-image-proxy")));
  testutil::RunResult own = testutil::RunImgferry({"experimental-image-proxy", "--help"});
  EXPECT_EQ(own.status, 0);
  EXPECT_THAT(own.out, HasSubstr("Run imgferry as a proxy, supporting HTTP requests to fetch manifests and blobs."));
  EXPECT_THAT(own.out, HasSubstr("--sockfd int"));
  EXPECT_THAT(own.out, HasSubstr("Serve on opened socket pair (default 0/stdin)"));
}

}  // namespace
}  // namespace imgferry
