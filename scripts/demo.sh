#!/usr/bin/env bash
# Builds imgferry and runs it on the built-in example: converts the example
# image (examples/hello, a Docker schema 2 image in a directory) to an OCI
# image in a fresh directory and shows what inspect reads from the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)" imgferry
./build/imgferry --version
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
./build/imgferry --insecure-policy copy --format oci dir:examples/hello "dir:$out/hello-oci"
./build/imgferry inspect "dir:$out/hello-oci"
