// The process-wide registry of transports, keyed by transport name.
//
// It is filled during start-up, before the command line is parsed (the
// built-in transports are registered by transports/alltransports), and only
// read afterwards; nothing is removed. Every operation locks the registry, so
// lookups from several threads are safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace imgferry::transports {

// A set of transports by name. The process has one (Default()); tests may
// build their own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The transport registered under name, or null.
  const types::ImageTransport* Get(std::string_view name) const;
  // Registers t under t.Name(); t must outlive the registry. A second
  // transport with a name already registered is a programming error: the
  // process stops with "Duplicate image transport name %s".
  void Add(const types::ImageTransport& t);
  // The names of all registered transports that are not hidden, sorted in
  // ascending byte order.
  std::vector<std::string> ListNames() const;

 private:
  mutable std::mutex mu_;
  // Protects transports_.
  std::map<std::string, const types::ImageTransport*, std::less<>> transports_;
};

// The process-wide registry.
Registry& Default();

// Shorthands for Default().Get / Add / ListNames.
const types::ImageTransport* Get(std::string_view name);
void Register(const types::ImageTransport& t);
std::vector<std::string> ListNames();

// True for transports that are registered and usable but left out of
// ListNames.
bool IsHidden(std::string_view name);

// The full image name of ref: its transport's name, ":" and its
// StringWithinTransport. ParseImageName turns it back into an equivalent
// reference.
std::string ImageName(const types::ImageReference& ref);

// A transport that has only a name, for one that this build does not include:
// ParseReference fails with "The transport \"<name>:\" is not supported in
// this build" and every policy scope is accepted.
class StubTransport final : public types::ImageTransport {
 public:
  explicit StubTransport(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override;
  Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override;

 private:
  std::string name_;
};

}  // namespace imgferry::transports
