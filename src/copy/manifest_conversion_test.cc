/*
 * Runs the two planning functions, determineManifestConversion and determineListConversion, on
 * tables of inputs and compares the plan or the error text with the expected one. Both functions
 * work on plain values, so no destination or registry is set up. A row gives the source type, what
 * the destination accepts and any constraints; the loop under the table feeds it in and names the
 * row on failure. Fallback lists are compared as vectors, so their order is part of what is
 * checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copy/copy_internal.h"
#include "internal/manifest/manifest.h"
#include "tests/testutil/testutil.h"

namespace imgferry::copy {
namespace {

namespace im = internal::manifest;
using testutil::ErrorText;

// Held as std::string so that the tables can put them into type lists and join them with + into
// expected messages.
const std::string kS1 = std::string(im::DockerV2Schema1MediaType);
const std::string kS1Signed = std::string(im::DockerV2Schema1SignedMediaType);
const std::string kS2 = std::string(im::DockerV2Schema2MediaType);
const std::string kOCI = std::string(im::MediaTypeImageManifest);
const std::string kList = std::string(im::DockerV2ListMediaType);
const std::string kIndex = std::string(im::MediaTypeImageIndex);

// Covers inputs that must yield a plan. A row leaves out the inputs it doesn't constrain; those
// keep their defaults, which mean no forced type, no encryption and a manifest that may be
// changed.
TEST(DetermineManifestConversionTest, Plans) {
  struct Case {
    std::string name;
    determineManifestConversionInputs in;
    conversionPlan want;
  };
  // The expected plan reads: first type to try, whether that needs conversion, then fallbacks.
  // Take signed schema 1 with {kOCI, kOCI, kS1, kS2}: the source type isn't accepted, the
  // preferred conversions contribute kS2, then destination order adds kOCI once and kS1, giving
  // kS2 with {kOCI, kS1}.
  const std::vector<Case> cases = {
      {"schema2 kept, OCI as fallback",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {kOCI, kS2}},
       {kS2, false, {kOCI}}},
      {"schema2 converted to the only accepted OCI",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {kOCI}},
       {kOCI, true, {}}},
      {"OCI first, then the preferred conversions",
       {.srcMIMEType = kOCI, .destSupportedManifestMIMETypes = {kS2, kS1Signed, kOCI}},
       {kOCI, false, {kS2, kS1Signed}}},
      {"unknown type is treated as signed schema 1",
       {.srcMIMEType = "application/x-unknown", .destSupportedManifestMIMETypes = {}},
       {kS1Signed, false, {}}},
      {"empty type is treated as signed schema 1",
       {.srcMIMEType = "", .destSupportedManifestMIMETypes = {kS2, kS1Signed}},
       {kS1Signed, false, {kS2}}},
      {"unsigned schema 1 stays itself",
       {.srcMIMEType = kS1, .destSupportedManifestMIMETypes = {}},
       {kS1, false, {}}},
      {"signed schema 1 to a destination without it: schema 2 first",
       {.srcMIMEType = kS1Signed, .destSupportedManifestMIMETypes = {kOCI, kS2}},
       {kS2, true, {kOCI}}},
      {"destination order after the preferred conversions, without duplicates",
       {.srcMIMEType = kS1Signed, .destSupportedManifestMIMETypes = {kOCI, kOCI, kS1, kS2}},
       {kS2, true, {kOCI, kS1}}},
      {"anything accepted: the source as it is",
       {.srcMIMEType = kOCI, .destSupportedManifestMIMETypes = {}},
       {kOCI, false, {}}},
      {"encryption, no destination list, schema2 source: converted to OCI",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {}, .requiresOCIEncryption = true},
       {kOCI, true, {}}},
      {"encryption, no destination list, OCI source: kept",
       {.srcMIMEType = kOCI, .destSupportedManifestMIMETypes = {}, .requiresOCIEncryption = true},
       {kOCI, false, {}}},
      {"encryption filters the destination's types",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {kS2, kOCI}, .requiresOCIEncryption = true},
       {kOCI, true, {}}},
      {"forced type replaces the destination's list",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {kS2, kOCI}, .forceManifestMIMEType = kOCI},
       {kOCI, true, {}}},
      {"forced type equal to the source",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {kOCI}, .forceManifestMIMEType = kS2},
       {kS2, false, {}}},
      {"manifest must not change and the destination lacks the type: still the source alone",
       {.srcMIMEType = kS2,
        .destSupportedManifestMIMETypes = {kOCI},
        .cannotModifyManifestReason = "Would invalidate signatures"},
       {kS2, false, {}}},
      {"manifest must not change, forced to its own type",
       {.srcMIMEType = kS2, .forceManifestMIMEType = kS2, .cannotModifyManifestReason = "Instructed to preserve digests"},
       {kS2, false, {}}},
      {"manifest must not change: no fallbacks even when accepted",
       {.srcMIMEType = kS2,
        .destSupportedManifestMIMETypes = {kS2, kOCI},
        .cannotModifyManifestReason = "Instructed to preserve digests"},
       {kS2, false, {}}},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so a failure could not be told apart by its line without
    // the name.
    SCOPED_TRACE(c.name);
    auto plan = determineManifestConversion(c.in);
    // The plan is dereferenced below, so success has to be established first.
    ASSERT_OK(plan);
    EXPECT_EQ(plan->preferredMIMEType, c.want.preferredMIMEType);
    EXPECT_EQ(plan->preferredMIMETypeNeedsConversion, c.want.preferredMIMETypeNeedsConversion);
    // Vector equality also catches a missing, extra or reordered fallback.
    EXPECT_EQ(plan->otherMIMETypeCandidates, c.want.otherMIMETypeCandidates);
  }
}

// Covers inputs for which no plan may be returned. The last row involves no encryption: it fails
// because a forced type meets a manifest that must stay unchanged.
TEST(DetermineManifestConversionTest, EncryptionFailures) {
  struct Case {
    std::string name;
    determineManifestConversionInputs in;
    // Types and reasons formatted with %q appear in double quotes, hence the escaped quotes in the
    // last row.
    std::string want;
  };
  // In the second row the destination does accept kOCI, but the forced kS2 replaces that list
  // before the encryption filter empties it, so the message names the forced type and not the
  // destination's types.
  const std::vector<Case> cases = {
      {"destination without an encryption-capable type",
       {.srcMIMEType = kS2, .destSupportedManifestMIMETypes = {kS2, kS1Signed}, .requiresOCIEncryption = true},
       "encryption required but the destination only supports MIME types [" + kS2 + ", " + kS1Signed +
           "], none of which support encryption"},
      {"forced type without encryption",
       {.srcMIMEType = kOCI,
        .destSupportedManifestMIMETypes = {kOCI},
        .forceManifestMIMEType = kS2,
        .requiresOCIEncryption = true},
       "encryption required together with format " + kS2 + ", which does not support encryption"},
      // Not quietly written in the source's type instead.
      {"forced conversion of a manifest that must not change",
       {.srcMIMEType = kS2, .forceManifestMIMEType = kOCI, .cannotModifyManifestReason = "Would invalidate signatures"},
       "Manifest must be converted to type \"" + kOCI +
           "\" to be written to destination, but we cannot modify it: \"Would invalidate signatures\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(determineManifestConversion(c.in), ErrorText(c.want));
  }
}

// An empty dest stands for both list types, Docker first, and an empty forced for no forced type.
TEST(DetermineListConversionTest, Choices) {
  struct Case {
    std::string name;
    std::string current;
    std::vector<std::string> dest;
    std::string forced;
    listConversion want;
  };
  // In the third row kList goes first as the current type; then, in destination order, kOCI and
  // kS2 are dropped as single-image types, kIndex is added and the second kList is ignored,
  // leaving kList with {kIndex}.
  const std::vector<Case> cases = {
      {"anything accepted, Docker list", kList, {}, "", {kList, {kIndex}}},
      {"anything accepted, OCI index", kIndex, {}, "", {kIndex, {kList}}},
      {"current type first, others in destination order", kList, {kOCI, kIndex, kS2, kList}, "", {kList, {kIndex}}},
      {"conversion to the only list type", kList, {kS2, kIndex}, "", {kIndex, {}}},
      {"forced list type", kList, {kList, kIndex}, kIndex, {kIndex, {}}},
      {"forced current type", kIndex, {}, kIndex, {kIndex, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = determineListConversion(c.current, c.dest, c.forced);
    ASSERT_OK(res);
    // Compares the selected type and the fallbacks in one step through the equality of
    // listConversion.
    EXPECT_EQ(*res, c.want);
  }
}

TEST(DetermineListConversionTest, NoListType) {
  // The message lists the types the code can write, separated by a space, and not the caller's
  // arguments, so both calls below expect the same text.
  const std::string want = "destination does not support any supported manifest list types ([" + kList + " " +
                           kIndex + "])";
  // Both accepted types describe single images, so the filter on list types leaves no candidate.
  EXPECT_THAT(determineListConversion(kList, {kS2, kOCI}, ""), ErrorText(want));
  // A forced single-image type that nobody mapped to a list type.
  EXPECT_THAT(determineListConversion(kList, {}, "application/x-unknown"), ErrorText(want));
}

}  // namespace
}  // namespace imgferry::copy
