// Manifest lists (Docker schema 2 lists and OCI indexes) for image users:
// parsing, instance choice, editing and conversion. The types are those of
// internal/manifest, shared with the copy engine and the image views.
#pragma once

#include "internal/manifest/docker_schema2_list.h"
#include "internal/manifest/list.h"
#include "internal/manifest/oci_index.h"
#include "internal/manifest/platform.h"

namespace imgferry::manifest {

using internal::manifest::List;
using ListPublic = internal::manifest::List;
using internal::manifest::ListEdit;
using internal::manifest::ListFromBlob;
using internal::manifest::ListOp;
using internal::manifest::ListUpdate;
using internal::manifest::AddListInstance;
using internal::manifest::UpdateListInstance;

using internal::manifest::OCI1Index;
using internal::manifest::OCI1IndexFromManifest;
using internal::manifest::OCI1IndexPublic;
using internal::manifest::OCI1IndexPublicFromComponents;
using internal::manifest::Schema2List;
using internal::manifest::Schema2ListFromManifest;
using internal::manifest::Schema2ListPublic;
using internal::manifest::Schema2ListPublicFromComponents;
using internal::manifest::Schema2ManifestDescriptor;
using internal::manifest::Schema2PlatformSpec;

using internal::manifest::MatchesPlatform;
using internal::manifest::WantedPlatforms;

}  // namespace imgferry::manifest
