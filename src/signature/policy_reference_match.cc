// Identity matching: whether the Docker reference that a signature names is
// acceptable for an image. The image side is the image reference's Docker
// reference; the signature side is parsed with the normalising parser. A
// side that is missing or does not parse never matches.

#include <re2/re2.h>

#include "docker/reference/reference.h"
#include "internal/gofmt/gofmt.h"
#include "internal/log/log.h"
#include "signature/policy_types.h"

namespace imgferry::signature {
namespace {

namespace reference = docker::reference;
using NamedPtr = std::shared_ptr<const reference::Named>;

// The test is on the object's dynamic type, so a name-only reference is neither tagged nor
// digested and falls through both branches of matchRepoDigestOrExact.
bool isTagged(const reference::Named& n) { return dynamic_cast<const reference::Tagged*>(&n) != nullptr; }
bool isDigested(const reference::Named& n) { return dynamic_cast<const reference::Digested*>(&n) != nullptr; }

NamedPtr parseSignatureSide(std::string_view s) {
  auto r = reference::ParseNormalizedNamed(s);
  if (!r) return nullptr;
  return *r;
}

// Both sides, or nulls when either is unusable.
std::pair<NamedPtr, NamedPtr> imageAndSignatureSides(const types::UnparsedImage& image, std::string_view s2) {
  auto ref = image.Reference();
  NamedPtr r1 = ref ? ref->DockerReference() : nullptr;
  if (!r1) return {};
  // The image side is resolved first, so the signature text is not parsed at all for an image
  // without a Docker reference.
  NamedPtr r2 = parseSignatureSide(s2);
  if (!r2) return {};
  return {r1, r2};
}

// The tag test comes before the digest test, so an image carrying both must equal the signature's
// full string. With a digest alone only the names are compared: example.com/ns/app@sha256:...
// accepts a signature for example.com/ns/app:5, and the digest itself plays no part here.
bool matchRepoDigestOrExact(const reference::Named& image, const reference::Named& sig) {
  // A signature for a bare repository name would vouch for every tag.
  if (reference::IsNameOnly(sig)) return false;
  if (isTagged(image)) return image.String() == sig.String();
  if (isDigested(image)) return image.Name() == sig.Name();
  // Reached by a name-only image, which gives neither a tag to compare nor a digest to pin it.
  return false;
}

// Two name-only references fail even when they are equal, because a bare name does not say which
// image is meant. A tag against a digest fails through the differing strings.
bool matchExact(const reference::Named& a, const reference::Named& b) {
  if (reference::IsNameOnly(a) || reference::IsNameOnly(b)) return false;
  return a.String() == b.String();
}

// Matches whole path components only. For the 21-character prefix mirror.example.com/ns, the name
// mirror.example.com/ns/app has '/' at index 21 and matches, while mirror.example.com/nsx/app has
// 'x' there and does not. The two size checks also keep that index inside the name.
bool refMatchesPrefix(const reference::Named& ref, std::string_view prefix) {
  std::string name = ref.Name();
  if (name.size() < prefix.size()) return false;
  if (name.size() == prefix.size()) return name == prefix;
  return name.compare(0, prefix.size(), prefix) == 0 && name[prefix.size()] == '/';
}

// Two forms pass: a domain alone, or a repository name in which the domain group captured
// something. FullMatch needs the whole string to fit, so the unanchored domain expression cannot
// accept a mere part of it.
bool validRemapPrefix(const std::string& s) {
  if (RE2::FullMatch(s, reference::DomainRegexp())) return true;
  std::string domain, path;
  return RE2::FullMatch(s, reference::AnchoredNameRegexp(), &domain, &path) && !domain.empty();
}

}  // namespace

bool prmMatchExact::matchesDockerReference(const types::UnparsedImage& image,
                                           std::string_view signatureDockerReference) const {
  auto [r1, r2] = imageAndSignatureSides(image, signatureDockerReference);
  // Both pointers are null or neither is, so testing r1 is enough before r2 is dereferenced too.
  if (!r1) return false;
  return matchExact(*r1, *r2);
}

bool prmMatchRepoDigestOrExact::matchesDockerReference(const types::UnparsedImage& image,
                                                       std::string_view signatureDockerReference) const {
  auto [r1, r2] = imageAndSignatureSides(image, signatureDockerReference);
  if (!r1) return false;
  return matchRepoDigestOrExact(*r1, *r2);
}

bool prmMatchRepository::matchesDockerReference(const types::UnparsedImage& image,
                                                std::string_view signatureDockerReference) const {
  auto [r1, r2] = imageAndSignatureSides(image, signatureDockerReference);
  if (!r1) return false;
  // Tags and digests are ignored on both sides, so even a name-only signature is accepted here,
  // unlike in the two matchers above.
  return r1->Name() == r2->Name();
}

bool prmExactReference::matchesDockerReference(const types::UnparsedImage&,
                                               std::string_view signatureDockerReference) const {
  // The stored text is parsed again on each call, so a record whose field does not parse ends as a
  // non-match instead of a null dereference.
  NamedPtr intended = parseSignatureSide(DockerReference);
  NamedPtr sig = parseSignatureSide(signatureDockerReference);
  if (!intended || !sig) return false;
  return matchExact(*intended, *sig);
}

bool prmExactRepository::matchesDockerReference(const types::UnparsedImage&,
                                                std::string_view signatureDockerReference) const {
  NamedPtr intended = parseSignatureSide(DockerRepository);
  NamedPtr sig = parseSignatureSide(signatureDockerReference);
  if (!intended || !sig) return false;
  return intended->Name() == sig->Name();
}

bool prmRemapIdentity::matchesDockerReference(const types::UnparsedImage& image,
                                              std::string_view signatureDockerReference) const {
  auto [r1, r2] = imageAndSignatureSides(image, signatureDockerReference);
  if (!r1) return false;
  // An image outside Prefix keeps its own reference and is still compared, so other.com/app:1
  // matches a signature for other.com/app:1.
  NamedPtr imageSide = r1;
  // With Prefix mirror.example.com/ns and SignedPrefix example.com/ns, mirror.example.com/ns/app:1
  // becomes example.com/ns/app:1. A signature naming the mirror then no longer matches.
  if (refMatchesPrefix(*r1, Prefix)) {
    std::string original = r1->String();
    std::string rewritten = original;
    // The name begins the string form, so the first occurrence is the prefix
    // that was just matched.
    rewritten.replace(rewritten.find(Prefix), Prefix.size(), SignedPrefix);
    // Two valid prefixes do not guarantee a valid result, since the new name can for instance be
    // too long; the text must therefore be parsed again.
    auto parsed = reference::ParseNamed(rewritten);
    if (!parsed) {
      internal::log::Debugf("%s", Errorf("error rewriting reference from \"%s\" to \"%s\": %v", original,
                                         rewritten, parsed.error())
                                      .Text());
      // The failure ends the match rather than falling back to the unrewritten reference, and as
      // the return type is bool the reason goes only to the debug log.
      return false;
    }
    imageSide = *parsed;
  }
  return matchRepoDigestOrExact(*imageSide, *r2);
}

// These three matchers take no parameters, so there is nothing to validate and no Result to
// return, unlike the constructors below.
std::shared_ptr<const PolicyReferenceMatch> NewPRMMatchExact() { return std::make_shared<prmMatchExact>(); }
std::shared_ptr<const PolicyReferenceMatch> NewPRMMatchRepoDigestOrExact() {
  return std::make_shared<prmMatchRepoDigestOrExact>();
}
std::shared_ptr<const PolicyReferenceMatch> NewPRMMatchRepository() {
  return std::make_shared<prmMatchRepository>();
}

// The parse only validates. The text is stored as given, so busybox:1 stays in its short form and
// is normalised when matching.
Result<std::shared_ptr<const prmExactReference>> NewPRMExactReference(std::string dockerReference) {
  auto ref = reference::ParseNormalizedNamed(dockerReference);
  if (!ref)
    return InvalidPolicyFormatError(
        Errorf("Invalid format of dockerReference %s: %s", dockerReference, ref.error()).Text());
  // matchExact refuses name-only references, so such a record could never match anything; it is
  // rejected while the policy is being built.
  if (reference::IsNameOnly(**ref))
    return InvalidPolicyFormatError(
        Errorf("dockerReference %s contains neither a tag nor digest", dockerReference).Text());
  auto m = std::make_shared<prmExactReference>();
  m->DockerReference = std::move(dockerReference);
  // Converting to a pointer to const here means the checked fields cannot be changed through what
  // the caller receives.
  return std::shared_ptr<const prmExactReference>(std::move(m));
}

Result<std::shared_ptr<const prmExactRepository>> NewPRMExactRepository(std::string dockerRepository) {
  auto ref = reference::ParseNormalizedNamed(dockerRepository);
  if (!ref)
    return InvalidPolicyFormatError(
        Errorf("Invalid format of dockerRepository %s: %s", dockerRepository, ref.error()).Text());
  auto m = std::make_shared<prmExactRepository>();
  m->DockerRepository = std::move(dockerRepository);
  return std::shared_ptr<const prmExactRepository>(std::move(m));
}

Result<std::shared_ptr<const prmRemapIdentity>> NewPRMRemapIdentity(std::string prefix, std::string signedPrefix) {
  if (!validRemapPrefix(prefix)) return InvalidPolicyFormatError(Errorf("prefix %q is not valid", prefix).Text());
  if (!validRemapPrefix(signedPrefix))
    return InvalidPolicyFormatError(Errorf("prefix %q is not valid", signedPrefix).Text());
  auto m = std::make_shared<prmRemapIdentity>();
  m->Prefix = std::move(prefix);
  m->SignedPrefix = std::move(signedPrefix);
  return std::shared_ptr<const prmRemapIdentity>(std::move(m));
}

}  // namespace imgferry::signature
