// Test doubles shared by the tests of the cache forms.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "types/types.h"

namespace imgferry::pkg::blobinfocache::fakes {

// A transport that has nothing but a name: the caches key locations by the
// transport's name and ask nothing else of it.
class namedTransport final : public types::ImageTransport {
 public:
  explicit namedTransport(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view) const override {
    return Error("not a real transport", ErrorKind::Unsupported);
  }
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }

 private:
  std::string name_;
};

}  // namespace imgferry::pkg::blobinfocache::fakes
