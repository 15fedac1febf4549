/*
 * Turns "path", "path:name:tag" and "path:@index" strings into archive references and back, and
 * lists the references an archive offers. Parsing, the public constructors and the listing all go
 * through newReference, which checks the parts against each other before it builds the object. A
 * reference that comes from a listing or from NewReaderForReference shares the open tar reader, so
 * later reads through it need no second opening. An index of -1 means "no index" throughout, which
 * is why a parsed negative index has to be refused early.
 */
#include "docker/archive/transport.h"

#include <sys/stat.h>

#include <cerrno>

#include "directory/explicitfilepath/explicit_file_path.h"
#include "internal/gofmt/gofmt.h"
#include "internal/image/image.h"
#include "internal/strconv/strconv.h"
#include "transports/transports.h"

namespace imgferry::docker::archive {

namespace {

using ::imgferry::internal::gofmt::Sprintf;

class archiveTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker-archive"; }
  Result<std::shared_ptr<const types::ImageReference>> ParseReference(
      std::string_view reference) const override;
  Result<> ValidatePolicyConfigurationScope(std::string_view) const override {
    // Archives have no identity the policy could scope by.
    return Error("docker-archive: does not support any scopes except the default \"\" one",
                 ErrorKind::InvalidArgument);
  }
};

// Shared checks for references by name, by position or to the archive as a whole. ref may be null,
// sourceIndex is -1 when unused, and archiveReader and writer are null for a reference that is not
// bound to an open archive.
Result<std::shared_ptr<const types::ImageReference>> newReference(
    std::string path, std::shared_ptr<const reference::NamedTagged> ref, int sourceIndex,
    std::shared_ptr<internal::tarfile::Reader> archiveReader, std::shared_ptr<Writer> writer) {
  // ParseReference splits at the first colon, so a path holding one could not be read back from
  // its own string form.
  if (path.find(':') != std::string::npos)
    return Errorf("Invalid docker-archive: reference: colon in path %q is not supported", path)
        .WithKind(ErrorKind::InvalidReference);
  if (ref && sourceIndex != -1)
    return Error("Invalid docker-archive: reference: cannot use both a tag and a source index",
                 ErrorKind::InvalidReference);
  // A name can carry a tag and a digest at once, so being NamedTagged does not rule this out.
  if (ref && std::dynamic_pointer_cast<const reference::Digested>(ref))
    return Errorf("docker-archive doesn't support digest references: %s", ref->String())
        .WithKind(ErrorKind::InvalidReference);
  // -1 passes as "no index"; -2 and below are refused.
  if (sourceIndex != -1 && sourceIndex < 0)
    return Errorf("Invalid docker-archive: reference: index @%d must not be negative", sourceIndex)
        .WithKind(ErrorKind::InvalidReference);
  return std::shared_ptr<const types::ImageReference>(std::make_shared<archiveReference>(
      std::move(path), std::move(ref), sourceIndex, std::move(archiveReader), std::move(writer)));
}

Result<std::shared_ptr<const types::ImageReference>> archiveTransport::ParseReference(
    std::string_view reference) const {
  if (reference.empty())
    return Errorf("docker-archive reference %s isn't of the form <path>[:<reference>]", reference)
        .WithKind(ErrorKind::InvalidReference);
  // The first colon ends the path, later ones belong to the image name: "a.tar:busybox:1.0" gives
  // path "a.tar" and rest "busybox:1.0". Without a colon the string is a path and no image is
  // chosen.
  size_t colon = reference.find(':');
  if (colon == std::string_view::npos)
    return newReference(std::string(reference), nullptr, -1, nullptr, nullptr);
  std::string path(reference.substr(0, colon));
  std::string_view rest = reference.substr(colon + 1);

  if (rest.starts_with("@")) {
    // The 32-bit limit makes the later cast to int lossless; a larger index fails here as a parse
    // error.
    auto index = ::imgferry::internal::strconv::ParseInt(rest.substr(1), 10, 32);
    if (!index) {
      // The message of the decimal parse that callers of this syntax know.
      std::string text = index.error().Text();
      // 16 is the length of "strconv.ParseInt", so just the function name is swapped and the rest
      // of the message is kept.
      if (text.starts_with("strconv.ParseInt")) text = "strconv.Atoi" + text.substr(16);
      return Errorf("Invalid source index %s: %w", rest.substr(1), Error(text, index.error().Kind()))
          .WithKind(ErrorKind::InvalidReference);
    }
    // This check cannot be left to newReference: it would take -1 as "no index", and "a.tar:@-1"
    // would quietly name the archive without choosing an image.
    if (*index < 0)
      return Errorf("Invalid source index @%d: must not be negative", *index)
          .WithKind(ErrorKind::InvalidReference);
    return newReference(std::move(path), nullptr, static_cast<int>(*index), nullptr, nullptr);
  }

  auto named = reference::ParseNormalizedNamed(rest);
  if (!named) return Errorf("docker-archive parsing reference: %w", named.error());
  // A bare name gets the default tag here. A name with a digest but no tag stays untagged, so the
  // cast below yields null and the reference is refused.
  auto completed = reference::TagNameOnly(*named);
  auto tagged = std::dynamic_pointer_cast<const reference::NamedTagged>(completed);
  if (!tagged)
    return Errorf("reference does not include a tag: %s", completed->String())
        .WithKind(ErrorKind::InvalidReference);
  return newReference(std::move(path), std::move(tagged), -1, nullptr, nullptr);
}

}  // namespace

const types::ImageTransport& Transport() {
  // Allocated once and not deleted, so references can still return the transport while the program
  // shuts down.
  static const archiveTransport* t = new archiveTransport();
  return *t;
}

const types::ImageTransport& archiveReference::Transport() const { return archive::Transport(); }

// Gives back what ParseReference accepts: path "a.tar" with index 2 becomes "a.tar:@2". The name
// is written in its normalized form, which can be longer than the one parsed.
std::string archiveReference::StringWithinTransport() const {
  if (ref_) return path_ + ":" + ref_->String();
  if (sourceIndex_ == -1) return path_;
  return Sprintf("%s:@%d", path_, sourceIndex_);
}

Result<std::unique_ptr<types::ImageCloser>> archiveReference::NewImage(
    const Context& ctx, const types::SystemContext* sys) const {
  return ::imgferry::internal::image::FromReference(ctx, sys, shared_from_this());
}

Result<> archiveReference::DeleteImage(const Context&, const types::SystemContext*) const {
  return Error("Deleting images not implemented for docker-archive: images", ErrorKind::Unsupported);
}

Result<bool> archiveReference::OverwritesSource(const types::ImageReference& source) const {
  // Writing never touches an existing archive (a non-empty file is refused)
  // other than the file itself; a file that does not exist yet holds no
  // source.
  const auto* src = dynamic_cast<const archiveReference*>(&source);
  // A source of another transport is reported as not overwritten, without comparing files.
  if (src == nullptr) return false;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    // Other failures are returned as errors, since they leave open whether the two paths meet.
    if (errno == ENOENT) return false;
    return ::imgferry::internal::errors::PosixError("stat " + path_, errno);
  }
  return directory::explicitfilepath::IsSameOrInside(src->path(), path_);
}

Result<std::shared_ptr<const types::ImageReference>> NewReference(
    const std::string& path, std::shared_ptr<const reference::NamedTagged> ref) {
  return newReference(path, std::move(ref), -1, nullptr, nullptr);
}

Result<std::shared_ptr<const types::ImageReference>> NewIndexReference(const std::string& path,
                                                                       int sourceIndex) {
  return newReference(path, nullptr, sourceIndex, nullptr, nullptr);
}

// --- Listing ---

Result<std::unique_ptr<Reader>> Reader::NewReader(const types::SystemContext* sys, const std::string& path) {
  // Listing takes no context: it cannot be cancelled.
  ASSIGN_OR_RETURN(auto archive, internal::tarfile::Reader::NewReaderFromFile(Context::Background(), sys, path));
  return std::make_unique<Reader>(path, std::move(archive));
}

Result<std::pair<std::unique_ptr<Reader>, std::shared_ptr<const types::ImageReference>>>
NewReaderForReference(const types::SystemContext* sys, const types::ImageReference& ref) {
  const auto* ar = dynamic_cast<const archiveReference*>(&ref);
  if (ar == nullptr)
    return Errorf("Internal error: NewReaderForReference called for a non-docker/archive ImageReference %s",
                  transports::ImageName(ref))
        .WithKind(ErrorKind::Internal);
  // A bound reference already has an open reader, and binding it again would open the same archive
  // twice.
  if (ar->archiveReader())
    return Errorf("Internal error: NewReaderForReference called for a reader-bound reference %s",
                  ar->StringWithinTransport())
        .WithKind(ErrorKind::Internal);
  ASSIGN_OR_RETURN(auto reader, Reader::NewReader(sys, ar->path()));
  // Name and index are carried over unchanged; a writer held by ref is not, so the result is for
  // reading.
  auto bound = newReference(ar->path(), ar->ref(), ar->sourceIndex(), reader->archive(), nullptr);
  // The reader is not handed out on this path, so it is closed here; the error from newReference
  // takes precedence over one from the close.
  if (!bound) {
    (void)reader->Close();
    return bound.error();
  }
  return std::make_pair(std::move(reader), std::move(*bound));
}

// Position i of the result belongs to manifest item i. The first name that fails to parse or has
// no tag makes the whole listing fail instead of being skipped.
Result<std::vector<std::vector<std::shared_ptr<const types::ImageReference>>>> Reader::List() const {
  std::vector<std::vector<std::shared_ptr<const types::ImageReference>>> res;
  const auto& items = archive_->Manifest();
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<std::shared_ptr<const types::ImageReference>> refs;
    for (const auto& tag : items[i].RepoTags) {
      auto parsed = reference::ParseNormalizedNamed(tag);
      if (!parsed) return Errorf("Invalid tag %#v in manifest item @%d: %w", tag, i, parsed.error());
      auto tagged = std::dynamic_pointer_cast<const reference::NamedTagged>(*parsed);
      // No default tag is added here, unlike in ParseReference: a recorded name has to bring its
      // own.
      if (!tagged)
        return Errorf("Invalid tag %s (%s): does not contain a tag", tag, (*parsed)->String())
            .WithKind(ErrorKind::InvalidReference);
      auto r = newReference(path_, std::move(tagged), -1, archive_, nullptr);
      if (!r) return Errorf("creating a reference for tag %#v in manifest item @%d: %w", tag, i, r.error());
      refs.push_back(std::move(*r));
    }
    // An image without names would otherwise be unreachable. If the second item has no tags, it is
    // listed as "path:@1".
    if (refs.empty()) {
      auto r = newReference(path_, nullptr, static_cast<int>(i), archive_, nullptr);
      if (!r) return Errorf("creating a reference for manifest item @%d: %w", i, r.error());
      refs.push_back(std::move(*r));
    }
    res.push_back(std::move(refs));
  }
  return res;
}

Result<std::vector<std::string>> Reader::ManifestTagsForReference(const types::ImageReference& ref) const {
  const auto* ar = dynamic_cast<const archiveReference*>(&ref);
  if (ar == nullptr)
    return Errorf(
               "Internal error: ManifestTagsForReference called for a non-docker/archive ImageReference %s",
               transports::ImageName(ref))
        .WithKind(ErrorKind::Internal);
  ASSIGN_OR_RETURN(auto chosen, archive_->ChooseManifestItem(ar->ref().get(), ar->sourceIndex()));
  // A negative second value means no particular name was matched, so the full list is returned.
  // With tags {"a:1", "a:2"} and a second value of 1, the result is {"a:2"}.
  if (chosen.second < 0) return chosen.first->RepoTags;
  return std::vector<std::string>{chosen.first->RepoTags[chosen.second]};
}

}  // namespace imgferry::docker::archive
