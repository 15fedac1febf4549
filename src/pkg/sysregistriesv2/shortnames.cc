// Validating short-name aliases: keys must be short names, values fully
// qualified names.
#include "docker/reference/reference.h"
#include "pkg/sysregistriesv2/system_registries_v2_internal.h"

namespace imgferry::pkg::sysregistriesv2 {

namespace {

namespace reference = docker::reference;

// Whether a domain part names a registry rather than a first path component.
bool looksLikeRegistry(std::string_view domain) {
  return domain.find_first_of(".:") != std::string_view::npos || domain == "localhost";
}

// Returns the first rule that `name` breaks. Digest and tag are looked at before the name part, so
// "fedora:39" is refused for its tag. A slash is not enough to be refused: "library/fedora" has
// the domain part "library", which holds no "." or ":", while "localhost/fedora" fails.
Result<> validateShortName(const std::string& name) {
  auto parsed = reference::Parse(name);
  if (!parsed) return Errorf("cannot parse short name: %q: %w", name, parsed.error());
  const auto& ref = *parsed;
  if (std::dynamic_pointer_cast<const reference::Digested>(ref))
    return Errorf("invalid short name %q: must not contain digest", name);
  if (std::dynamic_pointer_cast<const reference::Tagged>(ref))
    return Errorf("invalid short name %q: must not contain tag", name);
  auto named = std::dynamic_pointer_cast<const reference::Named>(ref);
  if (!named) return Errorf("invalid short name %q: no name", name);
  if (looksLikeRegistry(reference::Domain(*named)))
    return Errorf("invalid short name %q: must not contain registry", name);
  return Ok();
}

Result<std::shared_ptr<const reference::Named>> parseShortNameValue(const std::string& alias) {
  auto parsed = reference::Parse(alias);
  if (!parsed) return Errorf("parsing alias %q: %w", alias, parsed.error());
  const auto& ref = *parsed;
  if (std::dynamic_pointer_cast<const reference::Digested>(ref))
    return Errorf("invalid alias %q: must not contain digest", alias);
  if (std::dynamic_pointer_cast<const reference::Tagged>(ref))
    return Errorf("invalid alias %q: must not contain tag", alias);
  auto named = std::dynamic_pointer_cast<const reference::Named>(ref);
  if (!named || !looksLikeRegistry(reference::Domain(*named)))
    return Errorf("invalid alias %q: must contain registry and repository", alias);
  // The checks above need the plain parse, because normalizing "fedora" would fill in a default
  // registry and hide that none was written.
  return reference::ParseNormalizedNamed(alias);
}

}  // namespace

// Bad entries do not stop the loop, so one run reports them together; a single failure still means
// that no cache is returned.
Result<shortNameAliasCache> newShortNameAliasCache(const std::string& origin,
                                                   const std::map<std::string, std::string>& aliases) {
  shortNameAliasCache res;
  std::optional<Error> errs;
  auto collect = [&errs](Error e) {
    // The newest failure first, each earlier one after a line break.
    errs = errs ? Errorf("%v\n: %w", e, *errs) : std::move(e);
  };
  for (const auto& [name, value] : aliases) {
    if (auto r = validateShortName(name); !r) {
      collect(std::move(r).error());
      continue;
    }
    // An empty value is kept as an entry with a null `value` instead of being dropped, so that it
    // can replace an alias of the same name from an earlier file when files are merged.
    alias a{nullptr, origin};
    if (!value.empty()) {
      auto named = parseShortNameValue(value);
      if (!named) {
        collect(std::move(named).error());
        continue;
      }
      a.value = std::move(*named);
    }
    res.namedAliases[name] = std::move(a);
  }
  if (errs) return *errs;
  return res;
}

}  // namespace imgferry::pkg::sysregistriesv2
