#!/usr/bin/env bash
# Builds the tiny example image in examples/hello/ (the layout of the "dir"
# transport: a version file, manifest.json and every blob named by the hex
# part of its digest).
#
#   bash examples/make-example-image.sh [output directory]
#
# The result is byte-for-byte the same on every run and machine: the layer
# tars have fixed names, owners, modes and mtimes and are sorted, gzip is
# run with -n (no name, no time stamp), and the JSON documents are written
# compactly by hand. Running it again over the committed copy must leave
# `git status` clean.
set -euo pipefail
export LC_ALL=C TZ=UTC

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/hello}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mtime='2024-01-01 00:00:00 UTC'
epoch=1704067200

# make_layer <tree directory> <output .tar.gz>
make_layer() {
  find "$1" -exec touch -h -d "@$epoch" {} +
  tar --create --format=ustar --sort=name --numeric-owner --owner=0 --group=0 \
      --mtime="$mtime" --directory="$1" . | gzip -n -9 >"$2"
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }

# Layer 1: a small file-system skeleton.
mkdir -p "$work/l1/etc" "$work/l1/usr/share/hello"
printf 'NAME="imgferry example"\nID=imgferry-example\nVERSION_ID=1\n' >"$work/l1/etc/os-release"
printf 'This image was made by examples/make-example-image.sh.\n' >"$work/l1/usr/share/hello/README"
chmod 0755 "$work/l1" "$work/l1/etc" "$work/l1/usr" "$work/l1/usr/share" "$work/l1/usr/share/hello"
chmod 0644 "$work/l1/etc/os-release" "$work/l1/usr/share/hello/README"
make_layer "$work/l1" "$work/layer1.tar.gz"

# Layer 2: the greeting.
mkdir -p "$work/l2"
printf 'Hello from the imgferry example image!\n' >"$work/l2/hello.txt"
chmod 0755 "$work/l2"
chmod 0644 "$work/l2/hello.txt"
make_layer "$work/l2" "$work/layer2.tar.gz"

# DiffIDs are the digests of the uncompressed tars.
diff1=$(gzip -dc "$work/layer1.tar.gz" | sha256sum | cut -d' ' -f1)
diff2=$(gzip -dc "$work/layer2.tar.gz" | sha256sum | cut -d' ' -f1)

printf '%s' \
  '{"architecture":"amd64","config":{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],' \
  '"Cmd":["/bin/cat","/hello.txt"],"WorkingDir":"/","Labels":{"org.example.title":"hello"}},' \
  '"created":"2024-01-01T00:00:00Z","history":[' \
  '{"created":"2024-01-01T00:00:00Z","created_by":"make-example-image.sh: file-system skeleton"},' \
  '{"created":"2024-01-01T00:00:00Z","created_by":"make-example-image.sh: hello.txt"}],' \
  '"os":"linux","rootfs":{"type":"layers","diff_ids":[' \
  "\"sha256:$diff1\",\"sha256:$diff2\"]}}" >"$work/config.json"

printf '%s' \
  '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",' \
  "\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+json\",\"size\":$(size "$work/config.json"),\"digest\":\"sha256:$(sha "$work/config.json")\"}," \
  '"layers":[' \
  "{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\",\"size\":$(size "$work/layer1.tar.gz"),\"digest\":\"sha256:$(sha "$work/layer1.tar.gz")\"}," \
  "{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\",\"size\":$(size "$work/layer2.tar.gz"),\"digest\":\"sha256:$(sha "$work/layer2.tar.gz")\"}" \
  ']}' >"$work/manifest.json"

rm -rf "$out"
mkdir -p "$out"
printf 'Directory Transport Version: 1.1\n' >"$out/version"
for blob in config.json layer1.tar.gz layer2.tar.gz; do
  cp "$work/$blob" "$out/$(sha "$work/$blob")"
done
cp "$work/manifest.json" "$out/manifest.json"
chmod 0644 "$out"/*
echo "wrote $out (manifest sha256:$(sha "$out/manifest.json"))"
