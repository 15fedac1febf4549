#include "docker/policyconfiguration/policyconfiguration.h"

#include "internal/gofmt/gofmt.h"

namespace imgferry::docker::policyconfiguration {

Result<std::string> DockerReferenceIdentity(const reference::Named& ref) {
  std::string res = ref.Name();
  auto* tagged = dynamic_cast<const reference::Tagged*>(&ref);
  auto* digested = dynamic_cast<const reference::Digested*>(&ref);
  if (tagged != nullptr && digested != nullptr)
    return Error(internal::gofmt::Sprintf("Unexpected Docker reference %s with both a name and a digest",
                                          reference::FamiliarString(ref)),
                 ErrorKind::InvalidReference);
  if (tagged != nullptr) return res + ":" + tagged->Tag();
  if (digested != nullptr) return res + "@" + digested->Digest();
  return Error(internal::gofmt::Sprintf("Internal inconsistency: Docker reference %s with neither a tag nor a digest",
                                        reference::FamiliarString(ref)),
               ErrorKind::Internal);
}

std::vector<std::string> DockerReferenceNamespaces(const reference::Named& ref) {
  // Repository paths, then the host, then the host's parent domains: the
  // trust policy walks from the most specific scope to the widest.
  std::string name = ref.Name();
  std::vector<std::string> res = {name};
  for (size_t slash; (slash = name.rfind('/')) != std::string::npos;) {
    name.resize(slash);
    res.push_back(name);
  }
  // name is now the host, possibly with a port, which wildcards never carry.
  if (size_t port = name.find(':'); port != std::string::npos) name.resize(port);
  for (size_t dot; (dot = name.find('.')) != std::string::npos;) {
    name.erase(0, dot + 1);
    res.push_back("*." + name);
  }
  return res;
}

}  // namespace imgferry::docker::policyconfiguration
