#include "transports/transports.h"

#include <cstdlib>

#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"

namespace imgferry::transports {

namespace {

// Registered and usable, but not advertised in help texts.
constexpr std::string_view kHiddenTransports[] = {"kestro"};

}  // namespace

const types::ImageTransport* Registry::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = transports_.find(name);
  return it == transports_.end() ? nullptr : it->second;
}

void Registry::Add(const types::ImageTransport& t) {
  std::string name = t.Name();
  {
    std::lock_guard lock(mu_);
    if (transports_.emplace(name, &t).second) return;
  }
  // Two transports claiming one name can only come from a build mistake; no
  // user input leads here.
  internal::log::Fatalf("Duplicate image transport name %s", name);
  std::abort();
}

std::vector<std::string> Registry::ListNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(transports_.size());
  for (const auto& [name, t] : transports_)  // std::map: already in byte order
    if (!IsHidden(name)) names.push_back(name);
  return names;
}

Registry& Default() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

const types::ImageTransport* Get(std::string_view name) { return Default().Get(name); }
void Register(const types::ImageTransport& t) { Default().Add(t); }
std::vector<std::string> ListNames() { return Default().ListNames(); }

bool IsHidden(std::string_view name) {
  for (auto h : kHiddenTransports)
    if (name == h) return true;
  return false;
}

std::string ImageName(const types::ImageReference& ref) {
  return ref.Transport().Name() + ":" + ref.StringWithinTransport();
}

Result<std::shared_ptr<const types::ImageReference>> StubTransport::ParseReference(std::string_view) const {
  return Error(internal::gofmt::Sprintf("The transport \"%s:\" is not supported in this build", name_),
               ErrorKind::Unsupported);
}

Result<> StubTransport::ValidatePolicyConfigurationScope(std::string_view) const {
  // Scopes of a transport this build lacks cannot be checked; accepting them
  // lets one policy file serve builds with and without the transport.
  return Ok();
}

}  // namespace imgferry::transports
