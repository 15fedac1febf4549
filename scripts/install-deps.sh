#!/usr/bin/env bash
# Installs every Debian package that building and testing imgferry needs.
# Idempotent: it asks apt only about what is missing, and runs `apt-get update`
# only when there is something to install.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev pkg-config git
  # libraries
  libexpected-dev nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
  libarchive-dev zlib1g-dev libisal-dev libzstd-dev liblzma-dev libbz2-dev
  libgpgme-dev libsqlite3-dev libsodium-dev libre2-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # static archives that the libraries above need when linked into the program
  nettle-dev libxml2-dev libicu-dev
  # peers and tools the tests and benchmarks run
  oci-image-tool pigz zstd xz-utils gzip bzip2 sqlite3 gnupg util-linux bsdextrautils time
  python3 curl openssl ca-certificates procps iproute2 hyperfine
  # servers the tests start on loopback (never as system services)
  docker-registry apache2-utils nginx-light umoci containerd docker.io siftool
  golang-docker-credential-helpers pass
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
# The servers among the packages are started by the tests on loopback ports of
# their own; keep apt from starting them as system services.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
