#!/bin/bash
# Writes a Docker schema 2 image whose history has empty-layer steps:
# config.json (five history entries, three of them "empty_layer") and
# manifest.json (its two layers). Layer 1 is a gzip-compressed tar with one
# file, layer 2 the 32-byte gzip stream of an empty tar archive. Both are made
# reproducibly (fixed times and owners, gzip -n) and kept in blobs/ so that
# sizes and digests can be checked.
#
# Documents are compact JSON, the form the program writes. Needs bash,
# coreutils, GNU tar and gzip.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p blobs

digest_of() { echo "sha256:$(sha256sum "$1" | cut -d' ' -f1)"; }
size_of() { stat -c %s "$1"; }

mkdir "$work/root"
printf 'hello from layer 1\n' > "$work/root/hello.txt"
tar --format=ustar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$work/root" -cf "$work/layer1.tar" hello.txt
gzip -n -9 -c "$work/layer1.tar" > blobs/layer1.tar.gz
printf '\x1f\x8b\x08\x00\x00\x09\x6e\x88\x00\xff\x62\x18\x05\xa3\x60\x14\x8c\x58\x00\x08\x00\x00\xff\xff\x2e\xaf\xb5\xef\x00\x04\x00\x00' > blobs/empty.tar.gz
head -c 1024 /dev/zero > "$work/empty.tar"

diff1=$(digest_of "$work/layer1.tar")
diff2=$(digest_of "$work/empty.tar")

printf '{"architecture":"amd64","config":{"Env":["PATH=/usr/bin:/bin","GREETING=hi"],"Cmd":["/bin/cat","/hello.txt"],"Labels":{"org.example.fixture":"schema2-empty-layers"}},"created":"2024-05-01T12:00:04.123456789Z","docker_version":"24.0.7","author":"Fixture Maker \\u003cfixtures@example.com\\u003e","history":[{"created":"2024-05-01T12:00:00Z","created_by":"/bin/sh -c #(nop) ADD file:hello.txt in /"},{"created":"2024-05-01T12:00:01Z","created_by":"/bin/sh -c #(nop)  ENV GREETING=hi","empty_layer":true},{"created":"2024-05-01T12:00:02Z","created_by":"/bin/sh -c #(nop)  LABEL org.example.fixture=schema2-empty-layers","empty_layer":true},{"created":"2024-05-01T12:00:03Z","created_by":"/bin/sh -c true"},{"created":"2024-05-01T12:00:04.123456789Z","created_by":"/bin/sh -c #(nop)  CMD [\\"/bin/cat\\" \\"/hello.txt\\"]","empty_layer":true}],"os":"linux","rootfs":{"type":"layers","diff_ids":["%s","%s"]}}' \
  "$diff1" "$diff2" > config.json

printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%d,"digest":"%s"},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":%d,"digest":"%s"},{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":%d,"digest":"%s"}]}' \
  "$(size_of config.json)" "$(digest_of config.json)" \
  "$(size_of blobs/layer1.tar.gz)" "$(digest_of blobs/layer1.tar.gz)" \
  "$(size_of blobs/empty.tar.gz)" "$(digest_of blobs/empty.tar.gz)" > manifest.json

gzip -t blobs/*.tar.gz
