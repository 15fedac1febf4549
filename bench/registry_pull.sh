#!/usr/bin/env bash
# Times `imgferry copy docker://... dir:...` from Debian's docker-registry on
# loopback against what the machine can do with the same blobs, and against
# containerd's `ctr content fetch` of the same image, all in one run:
#
#   1. An image of 8 gzip'd layers of about 16 MiB each (34 MiB of
#      semi-compressible tar data each):
#      imgferry against the raw limit "6 parallel curl downloads, each
#      through openssl dgst -sha256 into a file, then sync" (the directory
#      destination makes every blob durable, so the limit syncs too).
#      Targets: at most 1.2x the limit's wall time; faster than ctr.
#   2. An image of one gzip'd layer of about 512 MiB (1100 MiB of tar data),
#      the same three ways. Target: at least 0.7 GB/s of uncompressed layer
#      data.
#   3. Peak resident memory (/usr/bin/time -v) of both copies. Target: under
#      64 MiB.
# Everything runs twice: on all CPUs and under `taskset -c 0,1`.
#
#   bench/registry_pull.sh [path to imgferry] [path to imgferry_bench_compression]
#
# Environment: BENCH_DIR (work directory, default
# /tmp/imgferry-bench-registry; it needs about 3 GiB), BENCH_RUNS (best of N,
# default 3). The directory destination flushes every blob to stable storage;
# put BENCH_DIR on a tmpfs (/dev/shm/...) to take the disk out of the
# measurement. containerd runs privately (its own root, state and socket under
# BENCH_DIR) when ctr and containerd are installed and we are root;
# otherwise that column is left out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/registry_common.sh"
imgferry=${1:-$(find_built imgferry)}
gen=${2:-$(find_built imgferry_bench_compression)}
need_built "$imgferry" "$gen"
need_tools docker-registry curl openssl pigz sha256sum awk python3 taskset /usr/bin/time

dir=${BENCH_DIR:-/tmp/imgferry-bench-registry}
runs=${BENCH_RUNS:-3}
cpus=$(nproc)
mkdir -p "$dir"
trap bench_cleanup EXIT

make_image "$dir/small" 34 1 2 3 4 5 6 7 8
make_image "$dir/big" 1100 100

# The registry, plain HTTP on loopback, storage under the work directory.
start_registry "$dir/registry" reg
port=${reg##*:}

echo "pushing the images with curl" >&2
push_image "$dir/small" bench/small
push_image "$dir/big" bench/big

# containerd, privately, when it can run here.
ctr_sock="" ctrd_pid=""
if command -v containerd >/dev/null && command -v ctr >/dev/null && [ "$(id -u)" = 0 ]; then
  rm -rf "$dir/containerd"
  mkdir -p "$dir/containerd"
  ctr_sock=$dir/containerd/containerd.sock
  cat >"$dir/containerd/config.toml" <<EOF
version = 2
root = "$dir/containerd/root"
state = "$dir/containerd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.internal.v1.opt", "io.containerd.tracing.processor.v1.otlp", "io.containerd.internal.v1.tracing"]
[grpc]
  address = "$ctr_sock"
[ttrpc]
  address = "$ctr_sock.ttrpc"
[debug]
  address = ""
[metrics]
  address = ""
[plugins."io.containerd.metadata.v1.bolt"]
  content_sharing_policy = "isolated"
EOF
  containerd --config "$dir/containerd/config.toml" >"$dir/containerd/log" 2>&1 &
  ctrd_pid=$!
  pids+=($ctrd_pid)
  wait_for containerd ctr --address "$ctr_sock" version
fi


# Each way of pulling starts from nothing: no blob info cache, no earlier
# output, no content in containerd.
ours() {  # repo out [prefix...]
  local repo=$1 out=$2
  shift 2
  rm -rf "$out" "$dir/home"
  mkdir -p "$dir/home"
  HOME=$dir/home "$@" "$imgferry" --insecure-policy copy --quiet --src-tls-verify=false \
    "docker://127.0.0.1:$port/$repo:v1" "dir:$out"
}
raw_limit() {  # image-dir repo out [prefix...]
  local img=$1 repo=$2 out=$3
  shift 3
  rm -rf "$out"
  mkdir -p "$out"
  blobs "$img" | xargs -n1 basename | "$@" xargs -P6 -I{} sh -c \
    "curl -sf '$reg/v2/$repo/blobs/sha256:{}' | tee '$out/{}' | openssl dgst -sha256 >/dev/null"
  sync -f "$out"
}
# Each fetch goes into a namespace of its own: with isolated content sharing
# nothing an earlier round fetched counts (removed content lingers on disk
# until containerd collects it, and would be taken as present).
ctr_ns=bench
ctr_clear() { ctr_ns=bench$(date +%s%N); }
ctr_fetch() {  # repo [prefix...]
  local repo=$1
  shift
  "$@" ctr --address "$ctr_sock" -n "$ctr_ns" content fetch --plain-http "127.0.0.1:$port/$repo:v1" >"$dir/ctr.out" 2>&1 ||
    { cat "$dir/ctr.out" >&2; exit 1; }
}
ctr_wall() {  # repo [prefix...]: the fetch alone, from an empty content store
  ctr_clear
  wall ctr_fetch "$@"
}
peak_kib() {  # repo [prefix...]
  local repo=$1
  shift
  rm -rf "$dir/out" "$dir/home"
  mkdir -p "$dir/home"
  HOME=$dir/home "$@" /usr/bin/time -v "$imgferry" --insecure-policy copy --quiet --src-tls-verify=false \
    "docker://127.0.0.1:$port/$repo:v1" "dir:$dir/out" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}

# The raw limit knows the blobs beforehand and reads no manifest. Make sure
# that it and our copies fetch the right bytes before timing anything.
ours bench/small "$dir/out"
for f in $(blobs "$dir/out"); do
  [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$(basename "$f")" ] || { echo "bad blob $f" >&2; exit 1; }
done
cmp "$dir/out/manifest.json" "$dir/small/manifest.json"
raw_limit "$dir/small" bench/small "$dir/out"
[ "$(bytes_of "$dir/out")" = "$(bytes_of "$dir/small")" ] || { echo "the raw limit fetched the wrong bytes" >&2; exit 1; }

report() {  # label prefix...
  local label=$1
  shift
  local img repo
  echo "== $label"
  for img in small big; do
    repo=bench/$img
    local t_ours="" t_raw="" t_ctr="" t
    for _ in $(seq "$runs"); do
      t_ours=$(min "$t_ours" "$(wall ours "$repo" "$dir/out" "$@")")
      t_raw=$(min "$t_raw" "$(wall raw_limit "$dir/$img" "$repo" "$dir/out" "$@")")
      if [ -n "$ctr_sock" ]; then
        t=$(ctr_wall "$repo" "$@")
        t_ctr=$(min "$t_ctr" "$t")
      fi
    done
    local rss gz tar
    rss=$(peak_kib "$repo" "$@")
    gz=$(bytes_of "$dir/$img")
    tar=$(cat "$dir/$img.tarbytes")
    awk -v name="$img" -v o="$t_ours" -v r="$t_raw" -v c="$t_ctr" -v gz="$gz" -v tar="$tar" -v rss="$rss" 'BEGIN {
      printf "%-6s %7.1f MiB gzip (%7.1f MiB tar)\n", name, gz / 1048576, tar / 1048576
      printf "       imgferry %6.3fs  raw limit (6 x curl | openssl dgst, sync) %6.3fs  ratio %4.2fx (target <= 1.2x)\n", o, r, o / r
      if (c != "") printf "       ctr content fetch %6.3fs  imgferry/ctr %4.2fx (target < 1)\n", c, o / c
      printf "       imgferry %6.2f GB/s of tar data, %6.2f GB/s of gzip data   peak RSS %5.1f MiB (target < 64 MiB)\n", tar / o / 1e9, gz / o / 1e9, rss / 1024
    }'
  done
}

load=$(cut -d" " -f1-3 /proc/loadavg)
echo "work directory $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')), $cpus CPUs, load average before timing: $load; best of $runs runs"
report "all $cpus CPUs"
# containerd downloads in its daemon, not in ctr: pin it as well.
if [ -n "$ctr_sock" ]; then taskset -a -p -c 0,1 "$ctrd_pid" >/dev/null; fi
report "taskset -c 0,1" taskset -c 0,1
rm -rf "$dir/out" "$dir/home"
