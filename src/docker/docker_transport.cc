/*
 * Turns the text after "docker:" into immutable reference objects and answers questions about
 * them: their text form, the scopes used for trust policy, and the tag or digest to request. Text
 * goes through ParseReference, while names that are already parsed come in through NewReference or
 * NewReferenceUnknownDigest. These paths all meet in newReference, which checks that the name's
 * tag or digest agrees with the unknown-digest flag. The dockerReference methods rely on that
 * check instead of repeating it.
 */
#include "docker/docker_transport.h"

#include <cstdio>
#include <cstdlib>

#include "docker/policyconfiguration/policyconfiguration.h"
#include "internal/gofmt/gofmt.h"
#include "internal/image/image.h"
#include "internal/private/private.h"

namespace imgferry::docker {

namespace {

using internal::gofmt::Sprintf;

class dockerTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view reference) const override {
    // The docker:: qualifier picks the free function; an unqualified call would find this member
    // and recurse without end.
    return docker::ParseReference(reference);
  }
  // Any text may be a scope: the trust policy compares registry names by
  // their text, and a scope that matches nothing is harmless.
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override { return Ok(); }
};

// Whether a name has a tag shows in the interfaces its dynamic type implements. Casting a pointer
// gives null on a mismatch, where casting a reference would throw.
bool hasTag(const reference::Named& ref) { return dynamic_cast<const reference::Tagged*>(&ref) != nullptr; }
bool hasDigest(const reference::Named& ref) { return dynamic_cast<const reference::Digested*>(&ref) != nullptr; }

// An identity that cannot be computed means a reference was built around
// the checks of newReference: a programming error, not bad input.
[[noreturn]] void internalInconsistency(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Admits a bare name only with unknownDigest set, and a tagged or digested name only with it
// clear. So "app" passes with true and fails with false, and "app:1" does the reverse. ref must
// not be null, as it is dereferenced at once.
Result<std::shared_ptr<const types::ImageReference>> newReference(std::shared_ptr<const reference::Named> ref,
                                                                  bool unknownDigest) {
  bool tagged = hasTag(*ref), digested = hasDigest(*ref);
  if (!unknownDigest && reference::IsNameOnly(*ref))
    return Error(Sprintf("Docker reference %s is not for an unknown digest case; tag or digest is needed",
                         reference::FamiliarString(*ref)),
                 ErrorKind::InvalidReference);
  if (unknownDigest && !reference::IsNameOnly(*ref))
    return Error(Sprintf("Docker reference %s is for an unknown digest case but reference has a tag or digest",
                         reference::FamiliarString(*ref)),
                 ErrorKind::InvalidReference);
  // A tag and a digest together would leave it open which one a pull means
  // and which one a push updates.
  if (tagged && digested)
    return Error("Docker references with both a tag and digest are currently not supported",
                 ErrorKind::InvalidReference);
  // Shared ownership matters here: NewImage calls shared_from_this, which throws on an object that
  // no shared_ptr owns.
  return std::shared_ptr<const types::ImageReference>(std::make_shared<dockerReference>(std::move(ref), unknownDigest));
}

}  // namespace

const types::ImageTransport& Transport() {
  // Built on first use and never deleted, so references to the transport stay valid even while
  // other statics are being destroyed at exit.
  static const dockerTransport* t = new dockerTransport();
  return *t;
}

// Without docker:: this would call itself, since the member hides the free function.
const types::ImageTransport& dockerReference::Transport() const { return docker::Transport(); }

Result<std::shared_ptr<const types::ImageReference>> ParseReference(std::string_view refString) {
  if (!refString.starts_with("//"))
    return Error(Sprintf("docker: image reference %s does not start with //", refString),
                 ErrorKind::InvalidReference);
  std::string_view nameText = refString.substr(2);
  bool unknownDigest = false;
  // The marker must come off before parsing, as it is not part of the name.
  // "//app@@unknown-digest@@" leaves "app" with the flag set.
  if (nameText.ends_with(kUnknownDigestSuffix)) {
    unknownDigest = true;
    nameText.remove_suffix(kUnknownDigestSuffix.size());
  }
  ASSIGN_OR_RETURN(auto ref, reference::ParseNormalizedNamed(nameText));
  if (unknownDigest) {
    // Catches "//app:1@@unknown-digest@@" ahead of the similar check in newReference, so that the
    // error can quote the text as given, with the marker put back.
    if (!reference::IsNameOnly(*ref))
      return Error(Sprintf("docker: image reference %q has unknown digest set but it contains either a tag or digest",
                           std::string(nameText) + std::string(kUnknownDigestSuffix)),
                   ErrorKind::InvalidReference);
    return newReference(std::move(ref), true);
  }
  // The default tag has to be added first, because newReference rejects a bare name when the flag
  // is clear.
  return newReference(reference::TagNameOnly(std::move(ref)), false);
}

Result<std::shared_ptr<const types::ImageReference>> NewReference(std::shared_ptr<const reference::Named> ref) {
  return newReference(std::move(ref), false);
}

Result<std::shared_ptr<const types::ImageReference>> NewReferenceUnknownDigest(
    std::shared_ptr<const reference::Named> ref) {
  return newReference(std::move(ref), true);
}

std::string dockerReference::StringWithinTransport() const {
  std::string s = "//" + reference::FamiliarString(*ref_);
  // Putting the marker back lets ParseReference restore the flag; without it the bare name would
  // be read as a tagged reference.
  if (isUnknownDigest_) s += kUnknownDigestSuffix;
  return s;
}

std::string dockerReference::PolicyConfigurationIdentity() const {
  if (isUnknownDigest_) return ref_->Name();
  auto identity = policyconfiguration::DockerReferenceIdentity(*ref_);
  // An error and an empty string are both fatal. The error test comes first, so the value is read
  // only when there is one.
  if (!identity || identity->empty())
    internalInconsistency("Internal inconsistency: policyconfiguration.DockerReferenceIdentity returned " +
                          (identity ? internal::gofmt::Quote(*identity) : identity.error().Text()));
  return *identity;
}

std::vector<std::string> dockerReference::PolicyConfigurationNamespaces() const {
  std::vector<std::string> namespaces = policyconfiguration::DockerReferenceNamespaces(*ref_);
  // For an unknown digest the identity already is the bare name.
  if (isUnknownDigest_ && !namespaces.empty() && namespaces.front() == ref_->Name()) namespaces.erase(namespaces.begin());
  return namespaces;
}

Result<std::string> dockerReference::tagOrDigest() const {
  // newReference refuses names with both parts, so this order matters only for an object made
  // directly through the public constructor.
  if (auto* digested = dynamic_cast<const reference::Digested*>(ref_.get())) return digested->Digest();
  if (auto* tagged = dynamic_cast<const reference::Tagged*>(ref_.get())) return tagged->Tag();
  return Error(Sprintf("Docker reference %q is for an unknown digest case, has neither a digest nor a tag",
                       reference::FamiliarString(*ref_)),
               ErrorKind::InvalidReference);
}

Result<std::unique_ptr<types::ImageCloser>> dockerReference::NewImage(const Context& ctx,
                                                                      const types::SystemContext* sys) const {
  return internal::image::FromReference(ctx, sys, shared_from_this());
}

}  // namespace imgferry::docker
