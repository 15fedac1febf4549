/*
 * Exercises the transport registry's lookup, listing and duplicate check, the round trip between
 * references and full image names, and the stub transport's answers. The first three tests fill
 * local registries with fake transports, which keeps their entries out of the process-wide one.
 * The last test works on the process-wide registry, where nothing is ever removed, so what it
 * registers stays for later tests in the same process.
 */
#include "transports/transports.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/faketransport/fake_transport.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::transports {
namespace {

using internal::faketransport::Flavour;
using internal::faketransport::Store;
using internal::faketransport::Transport;
using testutil::ErrorIs;
using testutil::ErrorText;

TEST(TransportRegistryTest, GetAndListNames) {
  auto store = std::make_shared<Store>();
  std::vector<std::unique_ptr<Transport>> ts;
  // Declared after ts so that it is destroyed first, since it holds bare pointers to the
  // transports.
  Registry reg;
  // Registration order does not matter; names come out in byte order, and
  // hidden transports stay usable but unlisted.
  for (const char* name : {"tarball", "docker-archive", "kestro", "docker", "Dir", "oci-archive", "oci"}) {
    ts.push_back(std::make_unique<Transport>(name, store, Flavour::Private));
    // Growing ts moves the unique_ptrs, not the transports, so addresses already registered stay
    // valid.
    reg.Add(*ts.back());
  }
  EXPECT_EQ(reg.ListNames(),
            (std::vector<std::string>{"Dir", "docker", "docker-archive", "oci", "oci-archive", "tarball"}));
  EXPECT_EQ(reg.Get("kestro"), ts[2].get());
  EXPECT_EQ(reg.Get("docker"), ts[3].get());
  // Lookup is case-sensitive: "Dir" was added, "dir" was not.
  EXPECT_EQ(reg.Get("dir"), nullptr);
  EXPECT_EQ(reg.Get(""), nullptr);
  EXPECT_TRUE(IsHidden("kestro"));
  EXPECT_FALSE(IsHidden("docker"));
}

TEST(TransportRegistryDeathTest, DuplicateNameStopsTheProcess) {
  auto store = std::make_shared<Store>();
  Transport a("dup", store, Flavour::Public);
  Transport b("dup", store, Flavour::Private);
  // The statement runs in a child process, so the abort does not end the test run.
  EXPECT_DEATH(
      {
        Registry reg;
        reg.Add(a);
        reg.Add(b);
      },
      "Duplicate image transport name dup");
}

TEST(TransportRegistryTest, ConcurrentLookups) {
  auto store = std::make_shared<Store>();
  Transport t("concurrent", store, Flavour::Private);
  Registry reg;
  reg.Add(t);
  std::vector<std::jthread> threads;
  std::atomic<int> found = 0;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; j++) {
        if (reg.Get("concurrent") == &t) found++;
        (void)reg.ListNames();
      }
    });
  // Destroying the jthreads joins them, so found is final when read: 4 threads times 1000 lookups.
  threads.clear();
  EXPECT_EQ(found, 4000);
}

TEST(TransportRegistryTest, ImageNameRoundTrips) {
  const auto& fake = internal::faketransport::Registered();
  auto ref = fake.ParseReference("/some/path:with:colons");
  ASSERT_OK(ref);
  std::string name = ImageName(**ref);
  EXPECT_EQ(name, "fake:/some/path:with:colons");
  // Only the first colon separates the transport name; the later ones belong to the reference.
  auto back = alltransports::ParseImageName(name);
  ASSERT_OK(back);
  EXPECT_EQ(&(*back)->Transport(), &fake);
  EXPECT_EQ((*back)->StringWithinTransport(), "/some/path:with:colons");
}

TEST(TransportRegistryTest, StubTransport) {
  StubTransport stub("ostree");
  EXPECT_EQ(stub.Name(), "ostree");
  auto r = stub.ParseReference("/repo:ref");
  EXPECT_THAT(r, ErrorText("The transport \"ostree:\" is not supported in this build"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::Unsupported));
  EXPECT_OK(stub.ValidatePolicyConfigurationScope(""));
  EXPECT_OK(stub.ValidatePolicyConfigurationScope("anything/at:all"));
}

TEST(TransportRegistryTest, DefaultHasTheBuiltins) {
  alltransports::RegisterBuiltins();
  alltransports::RegisterBuiltins();  // repeated calls are harmless
  ASSERT_NE(Get("ostree"), nullptr);
  EXPECT_EQ(Get("ostree")->Name(), "ostree");
  auto names = ListNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, ::testing::Contains("ostree"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("kestro")));
}

}  // namespace
}  // namespace imgferry::transports
