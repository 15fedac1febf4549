/*
 * Gives tests a short way to parse image names, run a whole copy and compare the resulting
 * directories. Copy builds its own policy and system contexts for each call, so calls share no
 * state through these helpers apart from the directories the caller names.
 */
#include "oci/internal/oci_testing.h"

#include <gtest/gtest.h>

#include "signature/policy_config.h"
#include "signature/policy_eval.h"
#include "testutil/testutil.h"
#include "transports/alltransports/alltransports.h"

namespace imgferry::oci::testing {

namespace fs = std::filesystem;

const Context& Bg() {
  static const Context c = Context::Background();
  return c;
}

// EXPECT_TRUE does not end the test, so a caller continues with null after a failure and must not
// dereference it blindly.
std::shared_ptr<const types::ImageReference> Ref(const std::string& imageName) {
  auto r = transports::alltransports::ParseImageName(imageName);
  EXPECT_TRUE(r.has_value()) << imageName << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

Result<std::string> Copy(const types::ImageReference& dest, const types::ImageReference& src,
                         const fs::path& cacheDir, copy::Options options, const types::SystemContext* destSys) {
  auto policy = signature::NewPolicyFromBytes(R"({"default":[{"type":"insecureAcceptAnything"}]})");
  if (!policy) return policy.error();
  ASSIGN_OR_RETURN(auto pc, signature::NewPolicyContext(*policy));
  // Both contexts are local copies, so the caller's stay unchanged while the cache directory is
  // replaced. The pointers set in options need to last only until copy::Image returns. A
  // DestinationCtx already in options is overwritten; destSys is the way to pass one.
  types::SystemContext srcCtx;
  if (options.SourceCtx) srcCtx = *options.SourceCtx;
  srcCtx.BlobInfoCacheDir = cacheDir.string();
  types::SystemContext destCtx;
  if (destSys) destCtx = *destSys;
  destCtx.BlobInfoCacheDir = cacheDir.string();
  options.SourceCtx = &srcCtx;
  options.DestinationCtx = &destCtx;
  auto r = copy::Image(Context::Background(), *pc, dest, src, &options);
  // Destroy runs after a failed copy as well, and its own error takes precedence over the copy's
  // result.
  RETURN_IF_ERROR(pc->Destroy());
  return r;
}

std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing directory yields an empty map, just like an empty one.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so the second test is what keeps links to files out of the
    // result.
    if (e.is_regular_file() && !e.is_symlink())
      out[fs::relative(e.path(), dir).string()] = testutil::ReadFile(e.path());
  }
  return out;
}

}  // namespace imgferry::oci::testing
