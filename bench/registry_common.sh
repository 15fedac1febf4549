# Shared by the registry benchmarks (sourced, not run): finding the built
# programs, generated test images in the dir transport's layout, throw-away
# docker-registry servers on loopback, pushing with curl, and timing.
# The sourcing script sets `set -euo pipefail`, `here` (its directory) and,
# before make_image, `gen` (imgferry_bench_compression) and `cpus`; every
# process started here is appended to `pids`, which `bench_cleanup` stops.

pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

find_built() {  # name
  for b in "$here"/../build*/"$1" "$here"/../build*/bench/"$1"; do
    if [ -x "$b" ]; then echo "$b"; return; fi
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # description command...: up to 30 s
  local i
  for i in $(seq 300); do
    if "${@:2}" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$1 did not start" >&2
  exit 1
}

# make_image <dir> <MiB per layer> <seeds...>: an image in the layout of the
# dir transport, one gzip'd layer of generated tar data per seed; the
# uncompressed size goes to <dir>.tarbytes.
make_image() {
  local out=$1 mib=$2 layers="" diffs="" sep=""
  shift 2
  if [ -f "$out/manifest.json" ]; then return; fi
  rm -rf "$out" "$out.tmp"
  mkdir -p "$out.tmp"
  echo "generating $out: $# layer(s) of $mib MiB" >&2
  for seed in "$@"; do
    "$gen" generate "$mib" "$seed" >"$out.tmp/layer.tar"
    local diff size digest
    diff=$(sha256sum <"$out.tmp/layer.tar" | cut -d' ' -f1)
    pigz -n -6 -p "$cpus" -c "$out.tmp/layer.tar" >"$out.tmp/layer.tar.gz"
    digest=$(sha256sum <"$out.tmp/layer.tar.gz" | cut -d' ' -f1)
    size=$(stat -c %s "$out.tmp/layer.tar.gz")
    mv "$out.tmp/layer.tar.gz" "$out.tmp/$digest"
    layers="$layers$sep{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$digest\",\"size\":$size}"
    diffs="$diffs$sep\"sha256:$diff\""
    sep=","
  done
  rm -f "$out.tmp/layer.tar"
  printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[%s]}}' "$diffs" >"$out.tmp/config"
  local cdigest csize
  cdigest=$(sha256sum <"$out.tmp/config" | cut -d' ' -f1)
  csize=$(stat -c %s "$out.tmp/config")
  mv "$out.tmp/config" "$out.tmp/$cdigest"
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' \
    "$cdigest" "$csize" "$layers" >"$out.tmp/manifest.json"
  printf 'Directory Transport Version: 1.1\n' >"$out.tmp/version"
  echo $(($# * mib * 1048576)) >"$out.tarbytes"
  mv "$out.tmp" "$out"
}
blobs() { find "$1" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{64}'; }
bytes_of() { blobs "$1" | xargs stat -c %s | awk '{ s += $1 } END { print s }'; }

# start_registry <dir> <variable>: a fresh docker-registry, plain HTTP on a
# free loopback port, storage under <dir>; sets <variable> to its
# "http://127.0.0.1:<port>". (Not in a subshell: the server must be ours.)
start_registry() {
  local d=$1 port
  port=$(free_port)
  rm -rf "$d"
  mkdir -p "$d"
  cat >"$d/config.yml" <<EOC
version: 0.1
log:
  level: error
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $d/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
EOC
  docker-registry serve "$d/config.yml" >"$d/log" 2>&1 &
  pids+=($!)
  wait_for docker-registry curl -sf "http://127.0.0.1:$port/v2/"
  printf -v "$2" '%s' "http://127.0.0.1:$port"
}

# upload_location <registry URL> <repo>: a new upload's URL, ready for
# "digest=..." to be appended.
upload_location() {
  local loc
  loc=$(curl -sf -X POST -D - -o /dev/null "$1/v2/$2/blobs/uploads/" | awk -F': ' 'tolower($1) == "location" { print $2 }' | tr -d '\r')
  case $loc in /*) loc=$1$loc ;; esac
  case $loc in *\?*) loc="$loc&" ;; *) loc="$loc?" ;; esac
  echo "$loc"
}

push_image() {  # dir repo [registry URL, default $reg]
  local f loc r=${3:-$reg}
  for f in $(blobs "$1"); do
    loc=$(upload_location "$r" "$2")
    curl -sf -X PUT -H 'Content-Type: application/octet-stream' -T "$f" "${loc}digest=sha256:$(basename "$f")" -o /dev/null
  done
  curl -sf -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' \
    --data-binary @"$1/manifest.json" "$r/v2/$2/manifests/v1" -o /dev/null
}

now_ns() { date +%s%N; }
wall() {  # command...: its wall time in seconds
  local s e
  s=$(now_ns)
  "$@" >/dev/null
  e=$(now_ns)
  awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
