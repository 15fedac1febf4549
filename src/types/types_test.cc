/*
 * Pins the numeric values of the shared enumerations at compile time, then checks the state of a
 * fresh BlobInfo and the way a rejected manifest type is reported. The tests share no state; a
 * moved enumerator stops the build before any of them can run.
 */
#include "types/types.h"

#include "testutil/testutil.h"

namespace imgferry::types {
namespace {

using testutil::ErrorIs;
using testutil::ErrorText;

TEST(TypesTest, EnumerationNumbers) {
  // These numbers are stored and compared; they must never move.
  static_assert(OptionalBoolUnset == 0 && OptionalBoolYes == 1 && OptionalBoolNo == 2);
  static_assert(sizeof(OptionalBool) == 1);
  static_assert(KeepCompression == 0 && DecompressLayer == 1 && CompressLayer == 2);
  static_assert(KeepCrypto == 0 && CryptoEncrypt == 1 && CryptoDecrypt == 2);
  static_assert(ProgressNewArtifact == 0 && ProgressRead == 1 && ProgressDone == 2 && ProgressSkipped == 3);
  static_assert(ShortNameModeInvalid == 0 && ShortNameModeDisabled == 1 && ShortNameModePermissive == 2 &&
                ShortNameModeEnforcing == 3);
  EXPECT_EQ(NewOptionalBool(true), OptionalBoolYes);
  EXPECT_EQ(NewOptionalBool(false), OptionalBoolNo);
}

TEST(TypesTest, BlobInfoDefaults) {
  BlobInfo b;
  EXPECT_TRUE(b.Digest.empty());
  // The unset size is -1 and not 0, because 0 is a size that an empty blob can really have.
  EXPECT_EQ(b.Size, -1);
  EXPECT_EQ(b.CompressionOperation, KeepCompression);
  EXPECT_EQ(b.CompressionAlgorithm, nullptr);
  EXPECT_EQ(b.CryptoOperation, KeepCrypto);
}

TEST(TypesTest, ManifestTypeRejectedKeepsTextAndCause) {
  Error cause("manifest type not allowed", ErrorKind::Unsupported);
  Result<> r = ManifestTypeRejectedError(cause);
  EXPECT_THAT(r, ErrorText("manifest type not allowed"));
  EXPECT_THAT(r, ErrorIs(ErrorKind::ManifestTypeRejected));
  // One error answers to two kinds: its own and the kind of the cause it was built from.
  EXPECT_THAT(r, ErrorIs(ErrorKind::Unsupported));
  // Still recognisable after the copy engine wraps it with context.
  Result<> wrapped = Wrap(r.error(), "writing manifest");
  EXPECT_THAT(wrapped, ErrorIs(ErrorKind::ManifestTypeRejected));
}

}  // namespace
}  // namespace imgferry::types
