#!/usr/bin/env bash
# Times `imgferry copy` between directories against what the shell can do
# with the same blobs, and measures its memory, all in one run:
#
#   1. dir:A -> dir:B of an image of 8 layers of 16 MiB (semi-compressible
#      tar data, gzip'd), against the shell limit "for each blob: cp +
#      sha256sum, all blobs in parallel". Target: imgferry's wall time at
#      most 1.3x the limit's.
#   2. The same image recompressed gzip -> zstd (--dest-compress
#      --dest-compress-format zstd), against `pigz -dc | zstd -T0` on the same
#      blobs (all blobs in parallel, as imgferry does). Target: at least 0.8x
#      their throughput.
#   3. Peak resident memory (/usr/bin/time -v) of copying an image with one
#      512 MiB layer, beside that of the 8 x 16 MiB image. Target: under
#      64 MiB, and not growing with the layer size.
#
#   bench/copy.sh [path to imgferry] [path to imgferry_bench_compression]
#
# Environment: BENCH_DIR (work directory, default /tmp/imgferry-bench-copy;
# it needs about 2.5 GiB), BENCH_RUNS (best of N, default 3).
# The directory destination flushes every blob to stable storage before
# renaming it into place; the shell limit does not, so a line with "cp +
# sha256sum + sync" is shown for reference too. Put BENCH_DIR on a tmpfs
# (e.g. /dev/shm/...) to take the disk out of the measurement.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
imgferry=${1:-$(find_built imgferry)}
gen=${2:-$(find_built imgferry_bench_compression)}
if [ -z "$imgferry" ] || [ ! -x "$imgferry" ]; then
  echo "imgferry not found; build it or pass its path" >&2
  exit 1
fi
if [ -z "$gen" ] || [ ! -x "$gen" ]; then
  echo "imgferry_bench_compression not found; build it or pass its path" >&2
  exit 1
fi
for tool in pigz zstd sha256sum awk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

dir=${BENCH_DIR:-/tmp/imgferry-bench-copy}
runs=${BENCH_RUNS:-3}
cpus=$(nproc)
mkdir -p "$dir"

make_image "$dir/small" 16 1 2 3 4 5 6 7 8
make_image "$dir/big" 512 100

layers_of() {  # the gzip'd layers: every blob but the (small) config
  find "$1" -maxdepth 1 -type f -size +1M -regextype egrep -regex '.*/[0-9a-f]{64}'
}
bytes_of() { layers_of "$1" | xargs stat -c %s | awk '{ s += $1 } END { print s }'; }


ours_copy() {  # src dst [flags...]
  local src=$1 dst=$2
  shift 2
  rm -rf "$dst"
  "$imgferry" --insecure-policy copy --quiet "$@" "dir:$src" "dir:$dst"
}
shell_limit() {  # src dst
  rm -rf "$2"
  mkdir -p "$2"
  local f
  for f in $(blobs "$1"); do
    (cp "$f" "$2/" && sha256sum "$2/$(basename "$f")" >/dev/null) &
  done
  wait
}
shell_limit_sync() {  # src dst
  shell_limit "$1" "$2"
  sync -f "$2"
}
peer_recompress() {  # src dst
  rm -rf "$2"
  mkdir -p "$2"
  local f
  for f in $(layers_of "$1"); do
    (pigz -dc "$f" | zstd -q -T0 -3 -c >"$2/$(basename "$f").zst") &
  done
  wait
}
peer_recompress_serial() {  # src dst: one blob after the other
  rm -rf "$2"
  mkdir -p "$2"
  local f
  for f in $(layers_of "$1"); do
    pigz -dc "$f" | zstd -q -T0 -3 -c >"$2/$(basename "$f").zst"
  done
}

# Correctness first: the copies must produce what they claim.
ours_copy "$dir/small" "$dir/out"
for f in $(blobs "$dir/out"); do
  [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$(basename "$f")" ] || { echo "bad blob $f" >&2; exit 1; }
done
ours_copy "$dir/small" "$dir/out" --dest-compress --dest-compress-format zstd
for f in $(layers_of "$dir/out"); do zstd -q -t "$f"; done

load=$(cut -d" " -f1-3 /proc/loadavg)
t_ours="" t_limit="" t_sync="" t_zours="" t_zpeer="" t_zserial=""
for _ in $(seq "$runs"); do
  t_ours=$(min "$t_ours" "$(wall ours_copy "$dir/small" "$dir/out")")
  t_limit=$(min "$t_limit" "$(wall shell_limit "$dir/small" "$dir/out")")
  t_sync=$(min "$t_sync" "$(wall shell_limit_sync "$dir/small" "$dir/out")")
  t_zours=$(min "$t_zours" "$(wall ours_copy "$dir/small" "$dir/out" --dest-compress --dest-compress-format zstd)")
  t_zpeer=$(min "$t_zpeer" "$(wall peer_recompress "$dir/small" "$dir/out")")
  t_zserial=$(min "$t_zserial" "$(wall peer_recompress_serial "$dir/small" "$dir/out")")
done

# peak_kib <src> [flags...]: the maximum resident set size of one copy.
peak_kib() {
  local src=$1
  shift
  rm -rf "$dir/out"
  /usr/bin/time -v "$imgferry" --insecure-policy copy --quiet "$@" "dir:$src" "dir:$dir/out" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
rss_small=$(peak_kib "$dir/small")
rss_big=$(peak_kib "$dir/big")
rss_small_z=$(peak_kib "$dir/small" --dest-compress --dest-compress-format zstd)
rss_big_z=$(peak_kib "$dir/big" --dest-compress --dest-compress-format zstd)
rss_peer_z=$(pigz -dc "$(layers_of "$dir/big")" | /usr/bin/time -v zstd -q -T0 -3 -c 2>&1 >/dev/null |
  awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
rm -rf "$dir/out"

mib=$(awk -v b="$(bytes_of "$dir/small")" 'BEGIN { printf "%.1f", b / 1048576 }')
echo "work directory $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')), $cpus CPUs, load average before timing: $load"
echo "image: 8 layers of 16 MiB tar, $mib MiB gzip'd; best of $runs runs"
awk -v o="$t_ours" -v l="$t_limit" -v s="$t_sync" 'BEGIN {
  printf "copy dir:A dir:B        imgferry %6.3fs   cp + sha256sum (parallel) %6.3fs   ratio %4.2fx (target <= 1.3x)\n", o, l, o / l
  printf "                                           cp + sha256sum + sync     %6.3fs   ratio %4.2fx\n", s, o / s
}'
awk -v o="$t_zours" -v p="$t_zpeer" -v q="$t_zserial" -v m="$mib" 'BEGIN {
  printf "gzip -> zstd recompress imgferry %6.1f MiB/s   pigz -dc | zstd -T0 (parallel) %6.1f MiB/s   ratio %4.2fx (target >= 0.8x)\n", m / o, m / p, p / o
  printf "                                                 pigz -dc | zstd -T0 (one by one) %6.1f MiB/s   ratio %4.2fx\n", m / q, q / o
}'
awk -v s="$rss_small" -v b="$rss_big" -v sz="$rss_small_z" -v bz="$rss_big_z" -v pz="$rss_peer_z" 'BEGIN {
  printf "peak RSS, plain copy    8 x 16 MiB %6.1f MiB   1 x 512 MiB %6.1f MiB (target < 64 MiB)\n", s / 1024, b / 1024
  printf "peak RSS, to zstd       8 x 16 MiB %6.1f MiB   1 x 512 MiB %6.1f MiB   (zstd -T0 alone on the 512 MiB layer: %.1f MiB)\n", sz / 1024, bz / 1024, pz / 1024
}'
