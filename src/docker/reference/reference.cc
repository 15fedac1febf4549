/*
 * Parses image names into const values, and completes, shortens, extends and splits them. Patterns
 * are put together from small pieces and compiled on first use. Parse matches a string against
 * them, collects the pieces in a parts record and lets makeNamed pick the class;
 * ParseNormalizedNamed first completes a user's short name, and ParseNamed and ParseAnyReference
 * build on that. Whether a value has a tag or a digest is told by its dynamic type, so later
 * functions ask with dynamic_cast. Adding or removing a tag or digest makes a new value through
 * makeNamed.
 */
#include "docker/reference/reference.h"

#include <re2/re2.h>

#include <cstdlib>
#include <initializer_list>

#include "internal/digest/digest.h"
#include "internal/log/log.h"
#include "internal/strings/strings.h"

namespace imgferry::docker::reference {

namespace {

using internal::errors::ErrorKind;

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::InvalidReference); }

// ---- The grammar ----------------------------------------------------------
//
// RE2 is linear in the input, so even hostile names of any length cost
// little; its leftmost-first submatch rule gives the same splits a
// backtracking engine would (the longest earlier part wins).

// Plain literals only: the patterns below are built on first use, which may
// happen during another file's static initialisation.
constexpr std::string_view kAlphanumeric = "[a-z0-9]+";
// One period, one or two underscores, or any number of dashes (none too,
// which lets alphanumeric runs follow each other).
constexpr std::string_view kSeparator = "(?:[._]|__|[-]*)";
// A dash may stand only between letters or digits: "a-b" matches, "a-" and "-a" do not.
constexpr std::string_view kDomainComponent = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

const std::string& pathPattern() {
  // A separator must have an alphanumeric run on both sides, so "a__b" and "a--b" match but
  // "a..b", "a___b" and "a-" do not.
  static const std::string component = cat({kAlphanumeric, "(?:", kSeparator, kAlphanumeric, ")*"});
  static const std::string p = cat({component, "(?:/", component, ")*"});
  return p;
}

const std::string& domainPattern() {
  static const std::string p = cat({kDomainComponent, "(?:\\.", kDomainComponent, ")*(?::[0-9]+)?"});
  return p;
}
const std::string& tagPattern() {
  // One to 128 characters, the first of which may not be a period or a dash.
  static const std::string p = "[\\w][\\w.-]{0,127}";
  return p;
}
const std::string& digestPattern() {
  // The algorithm part may have several components joined by "-", "_", "+" or ".". At least 32
  // hexadecimal digits must follow the colon; whether the length suits the algorithm is left to
  // the digest module, which Parse asks afterwards.
  static const std::string p = "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}";
  return p;
}
const std::string& namePattern() {
  // Only non-capturing groups may be used here and in the pieces it is made of. referencePattern
  // embeds this text, and Parse relies on groups 1, 2 and 3 being name, tag and digest; an extra
  // group would shift them.
  static const std::string p = cat({"(?:", domainPattern(), "/)?", pathPattern()});
  return p;
}
const std::string& anchoredNamePattern() {
  // Same language as namePattern, but with the domain and the path captured. The optional domain
  // is tried first, so "team/app" splits into "team" and "app", and "app" has a path only.
  static const std::string p = cat({"(?:(", domainPattern(), ")/)?(", pathPattern(), ")"});
  return p;
}
const std::string& referencePattern() {
  static const std::string p =
      cat({"(", namePattern(), ")(?::(", tagPattern(), "))?(?:@(", digestPattern(), "))?"});
  return p;
}

// Latin-1 keeps matching byte-wise: the grammar is pure ASCII, and arbitrary
// bytes (not valid UTF-8) must simply fail to match.
const re2::RE2& compile(const std::string& pattern) {
  // Intentionally leaked: the expressions live as long as the process and
  // may be used from other statics' destructors.
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  // The check below reports a bad pattern itself, with the pattern in the message.
  opts.set_log_errors(false);
  auto* re = new re2::RE2(pattern, opts);
  if (!re->ok()) {
    internal::log::Fatalf("compiling reference expression %q: %s", pattern, re->error());
    std::abort();
  }
  return *re;
}

// The whole of s must match, which is why the patterns carry no "^" or "$".
bool fullMatch(std::string_view s, const re2::RE2& re) { return re2::RE2::FullMatch(s, re); }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Records ----------------------------------------------------------------

// Values made here carry their domain and path separately.
class namedRepository : public virtual Named {
 public:
  virtual const std::string& domain() const = 0;
  virtual const std::string& path() const = 0;
};

// Values that have a familiar (shortened) form.
class normalizedNamed : public virtual Named {
 public:
  virtual std::shared_ptr<const Named> Familiar() const = 0;
};

// The pieces of one name. An empty string means that the piece is absent; makeNamed chooses the
// class by that.
struct parts {
  std::string domain, path, tag, digest;
};

// Declared ahead since record::Familiar calls it, while its body needs the classes derived from
// record.
std::shared_ptr<const Named> makeNamed(parts p);

// Shared state and behaviour of the four named records; they differ only in
// which kinds they admit to.
class record : public namedRepository, public normalizedNamed {
 public:
  explicit record(parts p) : p_(std::move(p)) {}

  std::string Name() const final {
    if (p_.domain.empty()) return p_.path;
    return p_.domain + "/" + p_.path;
  }
  std::string String() const final {
    std::string s = Name();
    if (!p_.tag.empty()) s += ":" + p_.tag;
    if (!p_.digest.empty()) s += "@" + p_.digest;
    return s;
  }
  const std::string& domain() const final { return p_.domain; }
  const std::string& path() const final { return p_.path; }

  // Turns "docker.io/library/busybox:1" into "busybox:1" and "docker.io/team/app" into "team/app".
  // Names on other registries come back with the same text. Tag and digest are carried along, so
  // the result has the same class as this value.
  std::shared_ptr<const Named> Familiar() const final {
    parts f = p_;
    if (f.domain == DefaultDomain) {
      f.domain.clear();
      // Official images show without their namespace, but only when that
      // leaves a single component: library/a/b must stay as it is.
      size_t slash = f.path.find('/');
      // Cutting "library/a/b" to "a/b" would name a different repository once it is completed
      // again.
      if (slash != std::string::npos && f.path.find('/', slash + 1) == std::string::npos &&
          std::string_view(f.path).substr(0, slash) == OfficialRepoPrefix)
        f.path = f.path.substr(slash + 1);
    }
    return makeNamed(std::move(f));
  }

 protected:
  parts p_;
};

class repository final : public record {
 public:
  using record::record;
};

class taggedReference final : public record, public NamedTagged {
 public:
  using record::record;
  std::string Tag() const override { return p_.tag; }
};

class canonicalReference final : public record, public Canonical {
 public:
  using record::record;
  std::string Digest() const override { return p_.digest; }
};

// Answers to both the Tagged and the Digested cast. Code that tests for just one of them also gets
// these values, so callers that need exactly one must test both.
class fullReference final : public record, public NamedTagged, public Canonical {
 public:
  using record::record;
  std::string Tag() const override { return p_.tag; }
  std::string Digest() const override { return p_.digest; }
};

// A bare digest without a repository. It is not a Named, so casts to Named yield null.
class digestReference final : public Digested {
 public:
  explicit digestReference(std::string d) : digest_(std::move(d)) {}
  std::string String() const override { return digest_; }
  std::string Digest() const override { return digest_; }

 private:
  std::string digest_;
};

// Compilation stops here if a class leaves an inherited pure virtual function without a
// definition.
static_assert(!std::is_abstract_v<repository>);
static_assert(!std::is_abstract_v<taggedReference>);
static_assert(!std::is_abstract_v<canonicalReference>);
static_assert(!std::is_abstract_v<fullReference>);
static_assert(!std::is_abstract_v<digestReference>);

// The one place where a class is chosen for a named value. It keeps the rule that a value casts to
// Tagged or Digested exactly when that piece is non-empty, on which IsNameOnly, tagOf and digestOf
// depend.
std::shared_ptr<const Named> makeNamed(parts p) {
  bool tagged = !p.tag.empty(), digested = !p.digest.empty();
  if (tagged && digested) return std::make_shared<const fullReference>(std::move(p));
  if (tagged) return std::make_shared<const taggedReference>(std::move(p));
  if (digested) return std::make_shared<const canonicalReference>(std::move(p));
  return std::make_shared<const repository>(std::move(p));
}

std::string tagOf(const Named& n) {
  if (auto* t = dynamic_cast<const Tagged*>(&n)) return t->Tag();
  return {};
}
std::string digestOf(const Named& n) {
  if (auto* d = dynamic_cast<const Digested*>(&n)) return d->Digest();
  return {};
}

// Completes a name as users type it: the first component is a registry only
// when it looks like a host (has "." or ":", or is "localhost"); otherwise
// the default registry is meant.
std::pair<std::string, std::string> splitDockerDomain(std::string_view name) {
  std::string domain, remainder;
  size_t i = name.find('/');
  std::string_view first = i == std::string_view::npos ? name : name.substr(0, i);
  // Without a slash the whole text is the repository, so the colon in "busybox:latest" starts a
  // tag and not a port. "localhost:5000/app" has its colon in the first component and is split
  // there; "team/app" goes to the default registry.
  if (i == std::string_view::npos ||
      (first.find_first_of(".:") == std::string_view::npos && first != "localhost")) {
    domain = DefaultDomain;
    remainder = name;
  } else {
    domain = first;
    remainder = name.substr(i + 1);
  }
  // Must come before the next test, so that single-component names on the legacy host get the
  // official namespace as well.
  if (domain == LegacyDefaultDomain) domain = DefaultDomain;
  if (domain == DefaultDomain && remainder.find('/') == std::string::npos)
    remainder = std::string(OfficialRepoPrefix) + "/" + remainder;
  return {std::move(domain), std::move(remainder)};
}

}  // namespace

// ---- Grammar accessors ------------------------------------------------------

const std::string& DomainPattern() { return domainPattern(); }
const std::string& NamePattern() { return namePattern(); }
const std::string& TagPattern() { return tagPattern(); }
const std::string& DigestPattern() { return digestPattern(); }
const std::string& ReferencePattern() { return referencePattern(); }
const std::string& AnchoredNamePattern() { return anchoredNamePattern(); }
const std::string& IdentifierPattern() {
  static const std::string p = "([a-f0-9]{64})";
  return p;
}
const std::string& ShortIdentifierPattern() {
  static const std::string p = "([a-f0-9]{6,64})";
  return p;
}

// The function-local static makes the first call compile the pattern, once even with several
// threads; later calls return the same object. The accessors below work alike.
const re2::RE2& DomainRegexp() {
  static const re2::RE2& re = compile(DomainPattern());
  return re;
}
const re2::RE2& NameRegexp() {
  static const re2::RE2& re = compile(NamePattern());
  return re;
}
const re2::RE2& TagRegexp() {
  static const re2::RE2& re = compile(TagPattern());
  return re;
}
const re2::RE2& DigestRegexp() {
  static const re2::RE2& re = compile(DigestPattern());
  return re;
}
const re2::RE2& ReferenceRegexp() {
  static const re2::RE2& re = compile(ReferencePattern());
  return re;
}
const re2::RE2& AnchoredNameRegexp() {
  static const re2::RE2& re = compile(AnchoredNamePattern());
  return re;
}
const re2::RE2& IdentifierRegexp() {
  static const re2::RE2& re = compile(IdentifierPattern());
  return re;
}
const re2::RE2& ShortIdentifierRegexp() {
  static const re2::RE2& re = compile(ShortIdentifierPattern());
  return re;
}

// ---- Parsing ------------------------------------------------------------------

Result<std::shared_ptr<const Reference>> Parse(std::string_view s) {
  re2::StringPiece name, tag, digest;
  if (!re2::RE2::FullMatch(s, ReferenceRegexp(), &name, &tag, &digest)) {
    if (s.empty()) return invalid("repository name must have at least one component");
    // A second try in lower case only selects the clearer message: "example.com/App" would match
    // then, "a..b" would not.
    if (fullMatch(asciiLower(s), ReferenceRegexp())) return invalid("repository name must be lowercase");
    return invalid("invalid reference format");
  }
  // Only domain and path count towards the limit, not the tag or the digest.
  if (name.size() > NameTotalLengthMax)
    return Errorf("repository name must not be more than %v characters", NameTotalLengthMax)
        .WithKind(ErrorKind::InvalidReference);

  parts p;
  re2::StringPiece domain, path;
  // The first component becomes the domain whatever it looks like: "team/app" gives domain "team".
  // Short names as users type them belong in ParseNormalizedNamed.
  if (re2::RE2::FullMatch(name, AnchoredNameRegexp(), &domain, &path)) {
    p.domain = std::string(domain);
    p.path = std::string(path);
  } else {
    p.path = std::string(name);
  }
  p.tag = std::string(tag);
  if (!digest.empty()) {
    RETURN_IF_ERROR(internal::digest::Validate(digest));
    p.digest = std::string(digest);
  }

  if (p.path.empty() && p.domain.empty()) {
    if (p.digest.empty()) return invalid("repository name must have at least one component");
    return std::shared_ptr<const Reference>(std::make_shared<const digestReference>(std::move(p.digest)));
  }
  return std::shared_ptr<const Reference>(makeNamed(std::move(p)));
}

Result<std::shared_ptr<const Named>> ParseNormalizedNamed(std::string_view s) {
  // Such a string would otherwise pass as an ordinary repository name. ParseAnyReference takes it
  // as a digest before it gets here.
  if (fullMatch(s, IdentifierRegexp()))
    return Errorf("invalid repository name (%s), cannot specify 64-byte hexadecimal strings", s)
        .WithKind(ErrorKind::InvalidReference);
  auto [domain, remainder] = splitDockerDomain(s);
  // The registry host may be written in any case; the repository may not,
  // in no script: a capital beyond ASCII is a capital too.
  std::string_view repo = remainder;
  // Stops at the first colon, so capitals in a tag such as "app:V1" are allowed.
  repo = repo.substr(0, repo.find(':'));
  if (internal::strings::HasUpper(repo)) return invalid("invalid reference format: repository name must be lowercase");

  // The domain is now always written out, so Parse cannot mistake the first path component of
  // "team/app" for a host.
  ASSIGN_OR_RETURN(auto ref, Parse(domain + "/" + remainder));
  auto named = std::dynamic_pointer_cast<const Named>(ref);
  if (!named)
    return Errorf("reference %s has no name", ref->String()).WithKind(ErrorKind::InvalidReference);
  return named;
}

Result<std::shared_ptr<const Named>> ParseNamed(std::string_view s) {
  ASSIGN_OR_RETURN(auto named, ParseNormalizedNamed(s));
  // Accepts only text that completion leaves unchanged: "busybox" becomes
  // "docker.io/library/busybox" and is refused.
  if (named->String() != s) return invalid("repository name must be canonical");
  return named;
}

Result<std::shared_ptr<const Reference>> ParseAnyReference(std::string_view s) {
  // A bare 64-digit lower-case hexadecimal string is read as a SHA-256 digest; this test must come
  // first, as ParseNormalizedNamed refuses it.
  if (fullMatch(s, IdentifierRegexp()))
    return std::shared_ptr<const Reference>(
        std::make_shared<const digestReference>(std::string(internal::digest::kSHA256) + ":" + std::string(s)));
  ASSIGN_OR_RETURN(auto named, ParseNormalizedNamed(s));
  return std::shared_ptr<const Reference>(std::move(named));
}

// ---- Building and inspecting ------------------------------------------------

Result<std::shared_ptr<const NamedTagged>> WithTag(std::shared_ptr<const Named> name, std::string_view tag) {
  if (!fullMatch(tag, TagRegexp())) return invalid("invalid tag format");
  auto [domain, path] = SplitHostname(*name);
  // Replaces a tag the name already has and keeps its digest, so the result may have both.
  parts p{std::move(domain), std::move(path), std::string(tag), digestOf(*name)};
  // The cast cannot give null: the pattern wants at least one character, so makeNamed sees a tag.
  auto out = std::dynamic_pointer_cast<const NamedTagged>(makeNamed(std::move(p)));
  return out;
}

Result<std::shared_ptr<const Canonical>> WithDigest(std::shared_ptr<const Named> name, std::string_view digest) {
  if (!fullMatch(digest, DigestRegexp())) return invalid("invalid digest format");
  auto [domain, path] = SplitHostname(*name);
  // The mirror of WithTag: the old digest is replaced and the tag is kept.
  parts p{std::move(domain), std::move(path), tagOf(*name), std::string(digest)};
  auto out = std::dynamic_pointer_cast<const Canonical>(makeNamed(std::move(p)));
  return out;
}

bool IsNameOnly(const Named& name) {
  return dynamic_cast<const Tagged*>(&name) == nullptr && dynamic_cast<const Digested*>(&name) == nullptr;
}

std::shared_ptr<const Named> TagNameOnly(std::shared_ptr<const Named> name) {
  // A name with a digest but no tag also comes back unchanged, since the digest already selects
  // the image.
  if (!IsNameOnly(*name)) return name;
  auto tagged = WithTag(name, DefaultTag);
  if (!tagged.ok()) {
    // DefaultTag is a valid tag; failing here means the grammar is broken.
    internal::log::Fatalf("adding the default tag to %s: %v", name->String(), tagged.error());
    std::abort();
  }
  return *std::move(tagged);
}

std::shared_ptr<const Named> TrimNamed(std::shared_ptr<const Named> name) {
  if (IsNameOnly(*name)) return name;
  auto [domain, path] = SplitHostname(*name);
  // Drops tag and digest together; the result is name-only.
  return makeNamed(parts{std::move(domain), std::move(path), {}, {}});
}

std::string FamiliarName(const Named& name) {
  if (auto* n = dynamic_cast<const normalizedNamed*>(&name)) return n->Familiar()->Name();
  return name.Name();
}

std::string FamiliarString(const Reference& ref) {
  // Values without a familiar form, such as a bare digest, are shown in full.
  if (auto* n = dynamic_cast<const normalizedNamed*>(&ref)) return n->Familiar()->String();
  return ref.String();
}

std::pair<std::string, std::string> SplitHostname(const Named& name) {
  // Values made here keep the split they were built with. Other implementations of Named have
  // their full name matched again, and if it does not fit the grammar, the domain is empty and the
  // path is the whole name.
  if (auto* r = dynamic_cast<const namedRepository*>(&name)) return {r->domain(), r->path()};
  std::string full = name.Name();
  re2::StringPiece domain, path;
  if (re2::RE2::FullMatch(full, AnchoredNameRegexp(), &domain, &path))
    return {std::string(domain), std::string(path)};
  return {std::string(), std::move(full)};
}

std::string Domain(const Named& name) { return SplitHostname(name).first; }
std::string Path(const Named& name) { return SplitHostname(name).second; }

}  // namespace imgferry::docker::reference
