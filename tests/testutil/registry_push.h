// Pushing test images to a registry with curl, through the registry's upload
// API (a POST that opens an upload, a PUT with the bytes and their digest,
// a PUT of the manifest), so that tests of reading need nothing of our own
// writing code. Works in every mode of RegistryServer: TLS with the test CA,
// client certificates, Basic credentials or a bearer token.
#pragma once

#include <map>
#include <string>

#include "internal/digest/digest.h"
#include "testutil/registry.h"

namespace imgferry::testutil {

struct PushCredentials {
  std::string User, Password;  // Basic
  std::string BearerToken;     // sent as "Authorization: Bearer ..."
};

class RegistryPusher {
 public:
  RegistryPusher(const RegistryServer& r, PushCredentials creds = {});

  // Each returns "" on success, else what went wrong.
  // content as a blob of repo.
  std::string PushBlob(const std::string& repo, const std::string& content);
  // The file at path as a blob of repo with the given digest (large blobs).
  std::string PushBlobFile(const std::string& repo, const std::string& path, const internal::digest::Digest& d);
  // A manifest under ref (a tag or a digest) with its media type.
  std::string PushManifest(const std::string& repo, const std::string& ref, const std::string& mediaType,
                           const std::string& manifest);
  // Every blob, then the manifest under tag.
  std::string PushImage(const std::string& repo, const std::string& tag,
                        const std::map<internal::digest::Digest, std::string>& blobs, const std::string& mediaType,
                        const std::string& manifest);

 private:
  std::vector<std::string> curl() const;

  std::string url_;
  std::string caFile_, certFile_, keyFile_;
  PushCredentials creds_;
  TempDir tmp_;
};

}  // namespace imgferry::testutil
