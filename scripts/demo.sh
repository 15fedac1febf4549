#!/usr/bin/env bash
# Builds imgferry and runs it on the built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)" imgferry
./build/imgferry --version
./build/imgferry --help
