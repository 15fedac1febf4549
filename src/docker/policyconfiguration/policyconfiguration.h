// Trust-policy identities and namespaces of registry-style names, shared by
// the transports whose images have such names (registry, Docker engine,
// cluster registry).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "docker/reference/reference.h"
#include "internal/errors/result.h"

namespace imgferry::docker::policyconfiguration {

// The identity under which the trust policy looks the image up first: the
// full name with ":" and the tag, or with "@" and the digest. A name with
// both or with neither is refused (callers make sure it has exactly one).
Result<std::string> DockerReferenceIdentity(const reference::Named& ref);

// The scopes that contain the image, most specific first: the full
// repository name, each parent path up to the registry host (with its port),
// then "*." wildcards of the host's parent domains (port removed).
std::vector<std::string> DockerReferenceNamespaces(const reference::Named& ref);

}  // namespace imgferry::docker::policyconfiguration
