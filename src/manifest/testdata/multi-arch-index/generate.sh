#!/bin/bash
# Writes a multi-platform image for the instance-choice tests: one small OCI
# image manifest per platform (linux/amd64, linux/arm64/v8, linux/arm/v7,
# linux/arm/v8), an OCI index over them (index.json) and the same entries as
# a Docker schema 2 manifest list (list.json). Every layer is the well-known
# 32-byte gzip stream of an empty tar archive, so nothing else is needed.
#
# Documents are compact JSON, as the program writes them, so that parsing and
# serialising must give the same bytes. Run from anywhere; output lands next
# to this script. Needs bash and coreutils.
set -euo pipefail
cd "$(dirname "$0")"

empty_layer_digest=sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4
# sha256 of 1024 zero bytes: the uncompressed empty layer.
empty_layer_diff_id=sha256:$(head -c 1024 /dev/zero | sha256sum | cut -d' ' -f1)

digest_of() { echo "sha256:$(sha256sum "$1" | cut -d' ' -f1)"; }
size_of() { stat -c %s "$1"; }

index_entries=()
list_entries=()
for platform in amd64 arm64/v8 arm/v7 arm/v8; do
  arch=${platform%%/*}
  variant=""
  [[ $platform == */* ]] && variant=${platform#*/}
  name=${platform//\//-}
  variant_member=""
  [[ -n $variant ]] && variant_member=",\"variant\":\"$variant\""

  printf '{"architecture":"%s","os":"linux"%s,"config":{},"rootfs":{"type":"layers","diff_ids":["%s"]}}' \
    "$arch" "$variant_member" "$empty_layer_diff_id" > "config-$name.json"
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":32}]}' \
    "$(digest_of "config-$name.json")" "$(size_of "config-$name.json")" "$empty_layer_digest" > "manifest-$name.json"

  index_entries+=("$(printf '{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"%s","size":%d,"platform":{"architecture":"%s","os":"linux"%s}}' \
    "$(digest_of "manifest-$name.json")" "$(size_of "manifest-$name.json")" "$arch" "$variant_member")")
  list_entries+=("$(printf '{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":%d,"digest":"%s","platform":{"architecture":"%s","os":"linux"%s}}' \
    "$(size_of "manifest-$name.json")" "$(digest_of "manifest-$name.json")" "$arch" "$variant_member")")
done

join() { local IFS=,; echo "$*"; }
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[%s]}' \
  "$(join "${index_entries[@]}")" > index.json
printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[%s]}' \
  "$(join "${list_entries[@]}")" > list.json

if command -v oci-image-tool > /dev/null; then
  oci-image-tool validate --type imageIndex index.json
  for f in manifest-*.json; do oci-image-tool validate --type manifest "$f"; done
  for f in config-*.json; do oci-image-tool validate --type config "$f"; done
fi
