/*
 * Checks the order in which Compute tries its sources, and that Get keeps its first answer when
 * the environment changes.
 */
#include "internal/homedir/homedir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include "testutil/testutil.h"

namespace imgferry::internal::homedir {
namespace {

using scopedEnv = testutil::ScopedEnv;

// Looks the account up independently of Compute; a missing one gives an empty string.
std::string passwdHome(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(Homedir, Sources) {
  struct Case {
    const char* name;
    const char* home;
    const char* rootlessUID;
    std::string want;
  };
  // 4123456789 is below the 32-bit limit of 4294967295, so it reaches the lookup unchanged; that
  // case relies on no account having this id.
  std::vector<Case> cases = {
      {"HOME wins", "/some/where", "0", "/some/where"},
      {"empty HOME falls back to the real user", "", nullptr, passwdHome(getuid())},
      {"unset HOME falls back to the real user", nullptr, nullptr, passwdHome(getuid())},
      {"rootless user id names the account", nullptr, "0", passwdHome(0)},
      {"unknown account gives nothing", nullptr, "4123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scopedEnv h("HOME", c.home);
    scopedEnv u("_STOWBOX_ROOTLESS_UID", c.rootlessUID);
    EXPECT_EQ(Compute(), c.want);
  }
}

TEST(Homedir, GetIsStable) {
  // Must come before HOME changes, so that a recomputed value would differ.
  const std::string& first = Get();
  scopedEnv h("HOME", "/changed/later");
  EXPECT_EQ(&Get(), &first);
  EXPECT_EQ(Get(), first);
}

}  // namespace
}  // namespace imgferry::internal::homedir
