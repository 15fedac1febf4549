#include "version/version.h"

#include "internal/gofmt/gofmt.h"

namespace imgferry::version {

namespace {
constexpr int kMajor = 5, kMinor = 29, kPatch = 2;
constexpr const char* kDev = "";
// Where to read about the library; shown in the default user agent only.
constexpr const char* kProjectAddress = "https://imgferry.invalid/stowbox";
}  // namespace

const std::string& ProgramVersion() {
  static const std::string v = IMGFERRY_VERSION;
  return v;
}

const std::string& Version() {
  static const std::string v = internal::gofmt::Sprintf("%d.%d.%d%s", kMajor, kMinor, kPatch, kDev);
  return v;
}

const std::string& DefaultUserAgent() {
  static const std::string ua = "stowbox/" + Version() + " (" + kProjectAddress + ")";
  return ua;
}

const std::string& ProgramUserAgent() {
  static const std::string ua = "imgferry/" + ProgramVersion();
  return ua;
}

}  // namespace imgferry::version
