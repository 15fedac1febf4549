// The fixture of the tests that sign and verify with real GnuPG: the shared
// test home (tests/testutil/gpg.h) and a mechanism over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "signature/mechanism.h"
#include "testutil/gpg.h"
#include "testutil/testutil.h"

namespace imgferry::signature {

class gpgTest : public ::testing::Test {
 protected:
  // Subclasses call this first and return when it skipped or failed.
  void SetUp() override {
    home = testutil::GPGHome::Shared();
    if (home == nullptr) GTEST_SKIP() << "no GnuPG home";
    auto m = newGPGSigningMechanismInDirectory(home->dir());
    ASSERT_OK(m);
    mech = std::move(*m);
  }
  bool setUpFailed() const { return IsSkipped() || HasFatalFailure(); }

  const testutil::GPGHome* home = nullptr;
  // Signs with every key of the home.
  std::unique_ptr<SigningMechanismWithPassphrase> mech;
};

}  // namespace imgferry::signature
