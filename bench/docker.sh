#!/usr/bin/env bash
# Times the docker-daemon transport against the engine's own client, with a
# private engine (dockerd, vfs storage, its own data root) started for the
# run, all in one run:
#
#   1. dir -> docker-daemon of an image with one 512 MiB layer (streamed into
#      the engine's load), against `docker load -i` of the same image as an
#      archive file. Target: imgferry's wall time at most 1.3x docker load's.
#   2. docker-daemon -> dir of that image (the engine saves it into a
#      temporary file, then imgferry stores it as a directory, flushing every
#      blob), against what that takes at least with the peer: `docker save
#      -o` followed by copying the file and flushing it (cp + sync). Target:
#      at most 1.2x that. Plain `docker save -o` is shown beside it.
#   3. Peak resident memory (/usr/bin/time) of both copies. Target: under
#      64 MiB each, whatever the layer size.
#
# Each figure is measured on all cores and again under `taskset -c 0,1`.
#
#   bench/docker.sh [path to imgferry]
#
# Needs root (dockerd). Environment: BENCH_DIR (work directory, default
# /var/tmp/imgferry-bench-docker; it needs about 3 GiB), BENCH_RUNS (best of
# N, default 3), BENCH_MIB (layer size, default 512).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
imgferry=${1:-$(find_built imgferry)}
need_built "$imgferry"
[ "$(id -u)" -eq 0 ] || { echo "the engine needs root" >&2; exit 1; }
docker=/usr/bin/docker
for tool in /usr/sbin/dockerd "$docker" /usr/bin/time taskset curl sha256sum awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

dir=${BENCH_DIR:-/var/tmp/imgferry-bench-docker}
runs=${BENCH_RUNS:-3}
mib=${BENCH_MIB:-512}
rm -rf "$dir"
mkdir -p "$dir"
# The socket lives in a short private directory: Unix socket paths are short.
sockdir=$(mktemp -d /tmp/dkb-XXXXXX)
sock=$sockdir/s.sock
host=unix://$sock

echo '{}' >"$dir/daemon.json"
setsid /usr/sbin/dockerd --config-file "$dir/daemon.json" --storage-driver vfs --iptables=false \
  --ip-forward=false --ip-masq=false --bridge=none --data-root "$dir/data" --exec-root "$sockdir/x" \
  --pidfile "$dir/dockerd.pid" -H "$host" >"$dir/dockerd.log" 2>&1 &
engine=$!
cleanup() {
  kill -TERM -- "-$engine" 2>/dev/null || kill -TERM "$engine" 2>/dev/null || true
  wait "$engine" 2>/dev/null || true
  rm -rf "$dir" "$sockdir"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  curl -sf --unix-socket "$sock" http://localhost/_ping >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf --unix-socket "$sock" http://localhost/_ping >/dev/null || { tail "$dir/dockerd.log" >&2; exit 1; }
export DOCKER_CONFIG=$dir/client

# The image: one layer of incompressible data, as an image directory.
img=$dir/img
mkdir -p "$img" "$dir/tree"
head -c "$((mib << 20))" /dev/urandom >"$dir/tree/blob"
tar -C "$dir/tree" -cf "$dir/layer.tar" blob
rm -rf "$dir/tree"
ldigest=$(sha256sum <"$dir/layer.tar" | cut -d' ' -f1)
lsize=$(stat -c %s "$dir/layer.tar")
mv "$dir/layer.tar" "$img/$ldigest"
printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' "$ldigest" >"$img/config"
cdigest=$(sha256sum <"$img/config" | cut -d' ' -f1)
csize=$(stat -c %s "$img/config")
mv "$img/config" "$img/$cdigest"
printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":%s,"digest":"sha256:%s"},"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar","size":%s,"digest":"sha256:%s"}]}' \
  "$csize" "$cdigest" "$lsize" "$ldigest" >"$img/manifest.json"
printf 'Directory Transport Version: 1.1\n' >"$img/version"
"$imgferry" --insecure-policy copy --quiet "dir:$img" "docker-archive:$dir/img.tar:bench/img:v1"

now_ns() { date +%s%N; }
wall() {  # command...: prints the wall time in seconds
  local s e
  s=$(now_ns)
  "$@" >/dev/null 2>&1
  e=$(now_ns)
  awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
best() {  # command...: the best wall time of $runs runs; removes the image between runs
  local b="" t
  for _ in $(seq 1 "$runs"); do
    t=$(wall "$@")
    b=$(awk -v a="$b" -v t="$t" 'BEGIN { if (a == "" || t + 0 < a + 0) print t; else print a }')
  done
  echo "$b"
}

ours_load() { $pin "$docker" -H "$host" rmi -f bench/img:v1 >/dev/null 2>&1 || true
  $pin "$imgferry" --insecure-policy --tmpdir "$dir" copy --quiet --dest-daemon-host "$host" "dir:$img" docker-daemon:bench/img:v1; }
peer_load() { $pin "$docker" -H "$host" rmi -f bench/img:v1 >/dev/null 2>&1 || true
  $pin "$docker" -H "$host" load -i "$dir/img.tar"; }
ours_save() { rm -rf "$dir/back"
  $pin "$imgferry" --insecure-policy --tmpdir "$dir" copy --quiet --src-daemon-host "$host" docker-daemon:bench/img:v1 "dir:$dir/back"; }
peer_save() { rm -f "$dir/saved.tar"; $pin "$docker" -H "$host" save -o "$dir/saved.tar" bench/img:v1; }
peer_save_store() { peer_save; rm -rf "$dir/stored"; mkdir -p "$dir/stored"
  $pin cp "$dir/saved.tar" "$dir/stored/" && sync "$dir/stored/saved.tar"; }

rss() {  # command...: peak resident set size in KiB
  /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null 2>&1
  cat "$dir/rss"
}

report() {  # label ours peer limit
  awk -v l="$1" -v o="$2" -v p="$3" -v lim="$4" -v mib="$mib" 'BEGIN {
    r = o / p
    verdict = lim == "-" ? "(for reference)" : sprintf("target <= %.1f  %s", lim, (r <= lim ? "ok" : "MISSED"))
    printf "  %-36s imgferry %6.2f s (%6.0f MiB/s)  peer %6.2f s (%6.0f MiB/s)  ratio %.2f  %s\n",
      l, o, mib / o, p, mib / p, r, verdict
  }'
}

for mode in all "taskset -c 0,1"; do
  if [ "$mode" = all ]; then pin=""; echo "all $(nproc) cores:"; else pin="taskset -c 0,1"; echo "under $mode:"; fi
  report "dir -> docker-daemon vs docker load" "$(best ours_load)" "$(best peer_load)" 1.3
  ours=$(best ours_save)
  report "docker-daemon -> dir vs save+cp+sync" "$ours" "$(best peer_save_store)" 1.2
  report "docker-daemon -> dir vs docker save" "$ours" "$(best peer_save)" -
done

pin=""
"$docker" -H "$host" rmi -f bench/img:v1 >/dev/null 2>&1 || true
load_rss=$(rss "$imgferry" --insecure-policy --tmpdir "$dir" copy --quiet --dest-daemon-host "$host" "dir:$img" docker-daemon:bench/img:v1)
rm -rf "$dir/back"
save_rss=$(rss "$imgferry" --insecure-policy --tmpdir "$dir" copy --quiet --src-daemon-host "$host" docker-daemon:bench/img:v1 "dir:$dir/back")
peer_rss=$(rss "$docker" -H "$host" save -o "$dir/saved.tar" bench/img:v1)
awk -v a="$load_rss" -v b="$save_rss" -v p="$peer_rss" -v mib="$mib" 'BEGIN {
  printf "peak RSS with a %d MiB layer: dir -> docker-daemon %.1f MiB, docker-daemon -> dir %.1f MiB (docker save client: %.1f MiB); target < 64 MiB  %s\n",
    mib, a / 1024, b / 1024, p / 1024, (a < 65536 && b < 65536 ? "ok" : "MISSED")
}'
