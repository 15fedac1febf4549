// Registry-style image names: repository names with an optional registry
// domain, tags and digests; completing a short name as a user types it to a
// fully qualified one, and shortening it again for display (the "familiar"
// form).
//
// A parsed value is immutable and shared as std::shared_ptr<const Kind>. The
// kinds below are the sets of operations a value offers; callers learn what a
// value carries by asking for a kind:
//
//   if (auto tagged = std::dynamic_pointer_cast<const NamedTagged>(named)) ...
//
// Digest() returns the digest in its text form (algorithm ":" hexadecimal
// value) as a std::string; wrap it with internal::digest::Digest::Parse when a
// Digest value is wanted.
//
// Everything here is pure and safe to call from any thread; the compiled
// expressions are built once, on first use, and only read afterwards.
//
// Errors from the parse functions have ErrorKind::InvalidReference, except the
// digest checks, whose errors (ErrorKind::InvalidArgument) come unchanged from
// internal::digest::Validate.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/result.h"

namespace re2 {
class RE2;
}

namespace imgferry::docker::reference {

// Names without a domain belong to this registry.
inline constexpr std::string_view DefaultDomain = "docker.io";
// Another host name of the default registry; names carrying it are rewritten
// to DefaultDomain.
inline constexpr std::string_view LegacyDefaultDomain = "index.docker.io";
// Single-component names under DefaultDomain live in this namespace.
inline constexpr std::string_view OfficialRepoPrefix = "library";
inline constexpr std::string_view DefaultTag = "latest";
// Maximum length of domain "/" path together.
inline constexpr size_t NameTotalLengthMax = 255;

// Any parsed value.
class Reference {
 public:
  virtual ~Reference() = default;
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // The value in its text form, as it would be parsed back.
  virtual std::string String() const = 0;

 protected:
  Reference() = default;
};

// A value with a repository name.
class Named : public virtual Reference {
 public:
  // domain "/" path, or the path alone when the domain is empty.
  virtual std::string Name() const = 0;
};

// A value with a tag.
class Tagged : public virtual Reference {
 public:
  virtual std::string Tag() const = 0;
};

class NamedTagged : public virtual Named, public virtual Tagged {};

// A value with a digest.
class Digested : public virtual Reference {
 public:
  // Algorithm ":" hexadecimal value.
  virtual std::string Digest() const = 0;
};

class Canonical : public virtual Named, public virtual Digested {};

// Parses text as a reference (name, optional ":" tag, optional "@" digest)
// without normalisation: the first component is the domain when it looks like
// one and a "/" follows it. A bare digest gives a Digested value only.
Result<std::shared_ptr<const Reference>> Parse(std::string_view s);

// Parses a name as a user types it: a missing domain becomes DefaultDomain,
// LegacyDefaultDomain becomes DefaultDomain, and a single component under the
// default domain gains "library/". The entry point for names from the command
// line, configuration files, archives and signatures.
Result<std::shared_ptr<const Named>> ParseNormalizedNamed(std::string_view s);

// Like ParseNormalizedNamed, but fails with "repository name must be
// canonical" unless s is already fully qualified (String() == s).
Result<std::shared_ptr<const Named>> ParseNamed(std::string_view s);

// A bare 64-hex-digit identifier becomes the digest reference "sha256:" + s;
// anything else goes through ParseNormalizedNamed.
Result<std::shared_ptr<const Reference>> ParseAnyReference(std::string_view s);

// The name with the given tag. An existing tag is replaced, an existing
// digest kept. Fails with "invalid tag format" when tag does not match the
// tag grammar.
// REQUIRES: name != nullptr.
Result<std::shared_ptr<const NamedTagged>> WithTag(std::shared_ptr<const Named> name,
                                                   std::string_view tag);

// The name with the given digest (checked against the digest grammar only).
// An existing digest is replaced, an existing tag kept. Fails with "invalid
// digest format".
// REQUIRES: name != nullptr.
Result<std::shared_ptr<const Canonical>> WithDigest(std::shared_ptr<const Named> name,
                                                    std::string_view digest);

// True when the value carries neither a tag nor a digest.
bool IsNameOnly(const Named& name);

// name with DefaultTag when it carries neither tag nor digest; otherwise name
// itself.
// REQUIRES: name != nullptr.
std::shared_ptr<const Named> TagNameOnly(std::shared_ptr<const Named> name);

// The repository name alone, without tag or digest.
// REQUIRES: name != nullptr.
std::shared_ptr<const Named> TrimNamed(std::shared_ptr<const Named> name);

// Name() / String() of the familiar form: DefaultDomain dropped, and
// "library/" dropped from a two-component path under it. Values without a
// familiar form give their plain Name() / String().
std::string FamiliarName(const Named& name);
std::string FamiliarString(const Reference& ref);

// The domain and path of a name. For values made by this module these are
// the stored fields; for other implementations Name() is split with the
// anchored name grammar (no match: empty domain, whole name as path).
std::string Domain(const Named& name);
std::string Path(const Named& name);
std::pair<std::string, std::string> SplitHostname(const Named& name);

// The grammar, for modules that wrap parts of it in their own anchors. The
// Domain, Name, Tag and Digest patterns are unanchored and contain no
// capturing groups. The Reference pattern captures name, tag and digest; the
// AnchoredName pattern captures domain and path; the identifier patterns
// capture the identifier. Use RE2::FullMatch with the compiled forms to test
// a whole text.
const std::string& DomainPattern();
const std::string& NamePattern();
const std::string& TagPattern();
const std::string& DigestPattern();
const std::string& ReferencePattern();
const std::string& AnchoredNamePattern();
const std::string& IdentifierPattern();       // ([a-f0-9]{64})
const std::string& ShortIdentifierPattern();  // ([a-f0-9]{6,64})

const re2::RE2& DomainRegexp();
const re2::RE2& NameRegexp();
const re2::RE2& TagRegexp();
const re2::RE2& DigestRegexp();
const re2::RE2& ReferenceRegexp();
const re2::RE2& AnchoredNameRegexp();
const re2::RE2& IdentifierRegexp();
const re2::RE2& ShortIdentifierRegexp();

}  // namespace imgferry::docker::reference
