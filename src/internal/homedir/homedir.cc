/*
 * Tries the environment first and the account database second; Get keeps the first result of
 * Compute.
 */
#include "internal/homedir/homedir.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace imgferry::internal::homedir {

namespace {

std::string accountHome(uid_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  while (true) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles, from 16384 bytes at most six
    // times, up to 1 MiB.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into buf, so the text is copied out before buf goes away.
    return found->pw_dir;
  }
}

}  // namespace

std::string Compute() {
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') return home;
  uid_t uid = getuid();
  if (const char* env = getenv("_STOWBOX_ROOTLESS_UID"); env != nullptr && *env != '\0') {
    std::string_view s(env);
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number: "12x" or an overflowing value keeps the real user id.
    if (ec == std::errc() && end == s.data() + s.size()) uid = static_cast<uid_t>(v);
  }
  return accountHome(uid);
}

const std::string& Get() {
  static const std::string home = Compute();
  return home;
}

}  // namespace imgferry::internal::homedir
