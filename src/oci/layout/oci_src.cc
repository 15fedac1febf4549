// Reading an image from an OCI layout.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/imagesource/impl/impl.h"
#include "internal/imagesource/stubs/stubs.h"
#include "internal/manifest/manifest.h"
#include "oci/layout/foreign_fetch.h"
#include "oci/layout/layout_internal.h"

namespace imgferry::oci::layout {

namespace {

namespace digest = ::imgferry::internal::digest;
namespace errors = ::imgferry::internal::errors;
namespace manifest = ::imgferry::internal::manifest;
namespace private_ = ::imgferry::internal::private_;
namespace srcimpl = ::imgferry::internal::imagesource::impl;
namespace srcstubs = ::imgferry::internal::imagesource::stubs;

// Whether url parses and is an http or https URL.
bool usableURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      std::string s(scheme);
      ok = s == "http" || s == "https";
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return ok;
}

// Blob reads open a file of their own each time, so they may run on several
// threads at once.
class ociImageSource final : public srcimpl::PropertyMethods,
                             public srcimpl::DoesNotAffectLayerInfosForCopy,
                             public srcimpl::NoSignatures,
                             public srcimpl::Compat,
                             public srcstubs::NoGetBlobAt {
 public:
  ociImageSource(std::shared_ptr<const ociReference> ref, blobRoot root, ocispec::Index index,
                 ocispec::Descriptor descriptor, std::unique_ptr<foreignLayerClient> client)
      : PropertyMethods({.HasThreadSafeGetBlob = true}),
        NoGetBlobAt(*ref),
        ref_(std::move(ref)),
        root_(std::move(root)),
        index_(std::move(index)),
        descriptor_(std::move(descriptor)),
        client_(std::move(client)) {}

  std::shared_ptr<const types::ImageReference> Reference() const override { return ref_; }
  // Every fetch of a foreign layer has its own connection, closed with it.
  Result<> Close() override { return Ok(); }

  // Without an instance this serves the manifest chosen at opening. An instance is read by its
  // digest, and its type is taken from the entry of index_ with that digest; one listed only
  // inside a nested image index has no entry there, so mime stays empty and is guessed from the
  // bytes.
  Result<types::RawManifest> GetManifest(const Context&, const std::optional<digest::Digest>& instance) override {
    std::string digestText;
    std::string mime;
    if (!instance) {
      digestText = descriptor_.Digest;
      mime = descriptor_.MediaType;
    } else {
      digestText = instance->String();
      for (const auto& d : index_.Manifests) {
        if (d.Digest == digestText) {
          mime = d.MediaType;
          break;
        }
      }
    }
    ASSIGN_OR_RETURN(std::string bytes, readBlobDocument(root_, digestText, manifest::MaxManifestBodySize));
    if (mime.empty()) mime = manifest::GuessMIMEType(bytes);
    return types::RawManifest{std::move(bytes), std::move(mime)};
  }

  // URLs come before the local file. The file is read only when there is no usable URL; once a
  // fetch has been tried and has failed, its error is returned and the local file is not
  // consulted.
  Result<types::BlobStream> GetBlob(const Context& ctx, const types::BlobInfo& info, types::BlobInfoCache&) override {
    if (!info.URLs.empty()) {
      ASSIGN_OR_RETURN(std::optional<types::BlobStream> external, getExternalBlob(ctx, info));
      if (external) return std::move(*external);
    }
    ASSIGN_OR_RETURN(std::string rel, BlobRelPath(info.Digest, root_.shared));
    const std::string display = root_.Display(rel);
    ASSIGN_OR_RETURN(auto f, internal::OpenRegularFileBeneath(root_.fd.get(), rel, display));
    struct stat st;
    // The size is taken from the open descriptor, so it belongs to the very file that is streamed.
    if (::fstat(f->fd(), &st) != 0) return errors::PosixError("stat " + display, errno);
    return types::BlobStream{std::move(f), static_cast<int64_t>(st.st_size)};
  }

 private:
  // The blob from the first of info.URLs that answers 200; std::nullopt
  // when none of them is an http or https URL (read the local file then).
  Result<std::optional<types::BlobStream>> getExternalBlob(const Context& ctx, const types::BlobInfo& info) {
    // Each failure wraps the one before, so the text runs from the last URL back to this message.
    // If the first URL answers 404 and the second refuses the connection, the second is named
    // first, then the first, then this text.
    Error err("failed fetching external blob from all urls");
    bool tried = false;
    for (const std::string& url : info.URLs) {
      if (!usableURL(url)) continue;
      tried = true;
      auto resp = client_->Get(ctx, url, info.Size);
      if (!resp) {
        err = Errorf("fetching %s failed %s: %w", url, resp.error().Text(), err);
        // Another URL cannot help a cancelled copy.
        if (resp.error().Is(ErrorKind::Canceled) || resp.error().Is(ErrorKind::DeadlineExceeded))
          return err.WithKind(resp.error().Kind());
        continue;
      }
      // Only a plain 200 will do; a 206, for one, is refused and the next URL gets its turn.
      if (resp->Status != 200) {
        err = Errorf("fetching %s failed, response code not 200: %w", url, err);
        continue;
      }
      // From here on the caller reads the body, and a failure while reading it no longer leads to
      // another URL.
      return std::optional<types::BlobStream>(std::move(resp->Body));
    }
    if (!tried) return std::optional<types::BlobStream>();
    return err.WithKind(ErrorKind::IO);
  }

  std::shared_ptr<const ociReference> ref_;
  blobRoot root_;
  // Read once at opening, so a later replacement of "index.json" does not change what this source
  // serves.
  ocispec::Index index_;
  ocispec::Descriptor descriptor_;
  std::unique_ptr<foreignLayerClient> client_;
};
static_assert(!std::is_abstract_v<ociImageSource>);

}  // namespace

// The image name is resolved once, here, and the source keeps the descriptor found; a missing
// index or name fails now and not at the first read. layoutFd closes on return, which does no harm
// because openBlobRoot gives root a descriptor of its own.
Result<std::unique_ptr<private_::ImageSource>> ociReference::NewImageSource(const Context&,
                                                                            const types::SystemContext* sys) const {
  ASSIGN_OR_RETURN(auto client, foreignLayerClient::New(sys));
  ASSIGN_OR_RETURN(internal::UniqueFd layoutFd, internal::OpenDirectory(path_));
  ASSIGN_OR_RETURN(ocispec::Index index, readIndex(layoutFd.get(), path_));
  ASSIGN_OR_RETURN(auto found, getManifestDescriptor(index, image_));
  ASSIGN_OR_RETURN(blobRoot root, openBlobRoot(*this, sys, layoutFd.get()));
  auto self = std::static_pointer_cast<const ociReference>(shared_from_this());
  return std::unique_ptr<private_::ImageSource>(std::make_unique<ociImageSource>(
      std::move(self), std::move(root), std::move(index), std::move(found.first), std::move(client)));
}

}  // namespace imgferry::oci::layout
