#!/usr/bin/env bash
# Builds imgferry and runs it on the built-in example (examples/hello, a
# Docker schema 2 image in a directory):
#   1. converts it to an OCI image in a fresh directory and inspects that;
#   2. starts a throw-away docker-registry on a free loopback port, pushes the
#      example to it, inspects it there (with the repository's tags), copies it
#      back into a directory and checks that every file came back unchanged.
# The registry and every temporary file go away on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)" imgferry
imgferry=./build/imgferry
$imgferry --version

out=$(mktemp -d)
registry_pid=""
cleanup() {
  if [ -n "$registry_pid" ]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The demo's own configuration and caches, not the user's.
export HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share"
mkdir -p "$HOME"

echo "== dir -> OCI"
$imgferry --insecure-policy copy --format oci dir:examples/hello "dir:$out/hello-oci"
$imgferry inspect "dir:$out/hello-oci"

echo "== a registry on loopback"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
registry=127.0.0.1:$port
cat >"$out/registry.yml" <<EOF
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $out/registry
  delete:
    enabled: true
http:
  addr: $registry
EOF
docker-registry serve "$out/registry.yml" >"$out/registry.log" 2>&1 &
registry_pid=$!
for _ in $(seq 1 300); do
  if curl -fsS -o /dev/null "http://$registry/v2/" 2>/dev/null; then break; fi
  if ! kill -0 "$registry_pid" 2>/dev/null; then
    echo "docker-registry did not start:" >&2
    cat "$out/registry.log" >&2
    exit 1
  fi
  sleep 0.1
done
curl -fsS -o /dev/null "http://$registry/v2/"

echo "== dir -> docker://$registry/examples/hello:v1"
$imgferry --insecure-policy copy --dest-tls-verify=false dir:examples/hello "docker://$registry/examples/hello:v1"
$imgferry inspect --tls-verify=false "docker://$registry/examples/hello:v1"

echo "== docker://$registry/examples/hello:v1 -> dir"
$imgferry --insecure-policy copy --src-tls-verify=false "docker://$registry/examples/hello:v1" "dir:$out/hello-back"
diff -r examples/hello "$out/hello-back"
echo "the image came back byte for byte"
