/*
 * Tests how image names are split and matched to transports. A fake transport stands in for
 * successful parses, while the docker and ostree cases show that the built-in ones are registered
 * as well. The parsing table checks both the text and the kind of errors; the lookup test compares
 * pointers, since the registry hands out the registered object itself.
 */
#include "transports/alltransports/alltransports.h"

#include "internal/faketransport/fake_transport.h"
#include "testutil/testutil.h"
#include "transports/transports.h"

namespace imgferry::transports::alltransports {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(ParseImageNameTest, Cases) {
  // Must come before the table runs, because the built-in set does not include "fake".
  internal::faketransport::Registered();
  struct Case {
    std::string name;
    std::string input;
    std::string wantWithin;  // on success
    std::string wantError;   // whole text; empty for success
    ErrorKind wantKind = ErrorKind::Unknown;
  };
  const std::vector<Case> cases = {
      {"no colon", "busybox", "", "Invalid image name \"busybox\", expected colon-separated transport:reference",
       ErrorKind::InvalidReference},
      {"empty", "", "", "Invalid image name \"\", expected colon-separated transport:reference",
       ErrorKind::InvalidReference},
      {"unknown transport", "foo:bar", "", "Invalid image name \"foo:bar\", unknown transport \"foo\"",
       ErrorKind::UnknownTransport},
      {"empty transport name", ":bar", "", "Invalid image name \":bar\", unknown transport \"\"",
       ErrorKind::UnknownTransport},
      {"transport names are case-sensitive", "FAKE:img", "", "Invalid image name \"FAKE:img\", unknown transport \"FAKE\"",
       ErrorKind::UnknownTransport},
      {"docker name without //", "docker:busybox", "", "docker: image reference busybox does not start with //",
       ErrorKind::InvalidReference},
      {"stub transport", "ostree:/repo:ref", "", "The transport \"ostree:\" is not supported in this build",
       ErrorKind::Unsupported},
      {"registered transport", "fake:img", "img", ""},
      {"only the first colon splits", "fake:/path:tag", "/path:tag", ""},
      {"transport's own error passes through", "fake:", "", "fake image name is empty", ErrorKind::InvalidReference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseImageName(c.input);
    if (c.wantError.empty()) {
      ASSERT_OK(r);
      // Success rows all use the fake transport, so its name can be fixed here; a new row for
      // another transport would need its own expected name.
      EXPECT_EQ((*r)->Transport().Name(), "fake");
      EXPECT_EQ((*r)->StringWithinTransport(), c.wantWithin);
    } else {
      EXPECT_THAT(r, ErrorText(c.wantError));
      EXPECT_THAT(r, ErrorIs(c.wantKind));
    }
  }
}

TEST(TransportFromImageNameTest, Cases) {
  const auto& fake = internal::faketransport::Registered();
  EXPECT_EQ(TransportFromImageName("fake:img"), &fake);
  // Lookup ignores the text after the colon, so "fake:" is found here although ParseImageName
  // refuses it for its empty reference.
  EXPECT_EQ(TransportFromImageName("fake:"), &fake);
  EXPECT_EQ(TransportFromImageName("fake:/a:b"), &fake);
  EXPECT_EQ(TransportFromImageName("fake"), nullptr);
  EXPECT_EQ(TransportFromImageName("foo:bar"), nullptr);
  EXPECT_EQ(TransportFromImageName(""), nullptr);
  // The stub is a registered transport like the others: looking it up succeeds, and only parsing a
  // reference with it fails.
  const types::ImageTransport* ostree = TransportFromImageName("ostree:x");
  // An assertion that ends the test, as the next line dereferences the pointer.
  ASSERT_NE(ostree, nullptr);
  EXPECT_EQ(ostree->Name(), "ostree");
}

}  // namespace
}  // namespace imgferry::transports::alltransports
