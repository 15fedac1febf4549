#!/usr/bin/env bash
# Times `imgferry copy` between directories against what the shell and the
# stand-alone tools do with the same blobs, and measures its memory, all in
# one run, once on all CPUs and once on two (taskset -c 0,1):
#
#   1. dir:A -> dir:B of an image of 8 layers of 16 MiB (semi-compressible
#      tar data, gzip'd), against the shell limit "for each blob: cp +
#      sync + sha256sum, all blobs in parallel" (imgferry flushes every blob
#      to stable storage before it names it, so the limit syncs each file too).
#      Target: imgferry's wall time at most 1.3x the limit's. The limit
#      without sync is shown for reference.
#   2. The same image recompressed gzip -> zstd (--dest-compress
#      --dest-compress-format zstd), against `pigz -dc | zstd -T0` on the same
#      blobs (all blobs in parallel, as imgferry does). Target: at least 0.8x
#      their throughput.
#   3. zstd -> gzip (from the image that step 2 wrote) against
#      `zstd -dc | pigz`, and --dest-decompress against `pigz -dc`, all blobs in
#      parallel (reported).
#   4. Peak resident memory (/usr/bin/time -v): every job on an image with one
#      512 MiB layer at the default levels (target: under 64 MiB each), and
#      the 8-layer image to zstd at level 19 (target: under 256 MiB).
#   5. Start-up: 100 runs of `imgferry --version` and of `imgferry inspect`
#      of the small image, against 100 runs of an empty program (/bin/true).
#      Target: under 2 ms a run (the empty program's time shows what the
#      machine itself takes to start a process).
#
#   bench/copy.sh [path to imgferry] [path to imgferry_bench_compression]
#
# Environment: BENCH_DIR (work directory, default /tmp/imgferry-bench-copy;
# it needs about 3 GiB), BENCH_RUNS (runs of each timed job, default 5; the
# median counts, ours and the reference taking turns), BENCH_CPUSETS (the
# passes, default "all 0,1": all CPUs, then CPUs 0 and 1).
# The peers do not sync their output. The machine's load average is printed
# before each pass: other work on the machine moves the figures.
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
need_tools pigz zstd sha256sum awk sort taskset nproc /usr/bin/time
imgferry=$(realpath "$imgferry")
gen=$(realpath "$gen")

dir=${BENCH_DIR:-/tmp/imgferry-bench-copy}
runs=${BENCH_RUNS:-5}
cpusets=${BENCH_CPUSETS:-all 0,1}
cpus=$(nproc)
mkdir -p "$dir"

layers_of() {  # the layers: every blob but the (small) config
  find "$1" -maxdepth 1 -type f -size +1M -regextype egrep -regex '.*/[0-9a-f]{64}'
}
bytes_of() { layers_of "$1" | xargs stat -c %s | awk '{ s += $1 } END { print s }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_copy() {  # src dst [flags...]
  local src=$1 dst=$2
  shift 2
  rm -rf "$dst"
  "$imgferry" --insecure-policy copy --quiet "$@" "dir:$src" "dir:$dst"
}
# Each blob of $1 through "$3..." (a shell pipeline reading $f, writing
# $out), all blobs in parallel, into directory $2.
each_blob() {  # src dst pipeline
  rm -rf "$2"
  mkdir -p "$2"
  local f out
  for f in $(layers_of "$1"); do
    out="$2/$(basename "$f")"
    (eval "$3") &
  done
  wait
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
# As shell_limit, each copy flushed to stable storage (fsync, as imgferry
# does for each blob; not `sync -f`, which would also flush whatever else the
# machine has written to that file system), then the directory.
shell_limit_sync() {  # src dst
  rm -rf "$2"
  mkdir -p "$2"
  local f
  for f in $(blobs "$1"); do
    (cp "$f" "$2/" && sync "$2/$(basename "$f")" && sha256sum "$2/$(basename "$f")" >/dev/null) &
  done
  wait
  sync "$2"
}
peer_to_zstd() { each_blob "$1" "$2" 'pigz -dc "$f" | zstd -q -T0 -3 -c >"$out"'; }
peer_to_gzip() { each_blob "$1" "$2" 'zstd -q -dc "$f" | pigz -6 -c >"$out"'; }
peer_decompress() { each_blob "$1" "$2" 'pigz -dc "$f" >"$out"'; }

# runs100 <command...>: the command 100 times, one after the other.
runs100() {
  local _i
  for _i in $(seq 100); do "$@" >/dev/null; done
}

# peak_mib <src> [flags...]: the maximum resident set size of one copy.
peak_mib() {
  local src=$1
  shift
  rm -rf "$dir/out"
  /usr/bin/time -v "$imgferry" --insecure-policy copy --quiet "$@" "dir:$src" "dir:$dir/out" 2>&1 >/dev/null |
    awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); printf "%.1f", $2 / 1024 }'
}

make_image "$dir/small" 16 1 2 3 4 5 6 7 8
make_image "$dir/big" 512 100
# The uncompressed size of the small image's layers: what the recompressing
# jobs process.
tar_bytes=$(cat "$dir/small.tarbytes" 2>/dev/null || echo $((8 * 16 * 1048576)))
# The zstd forms, written by imgferry (checked below).
if [ ! -f "$dir/small-zstd/manifest.json" ]; then
  ours_copy "$dir/small" "$dir/small-zstd" --dest-compress --dest-compress-format zstd
fi
if [ ! -f "$dir/big-zstd/manifest.json" ]; then
  ours_copy "$dir/big" "$dir/big-zstd" --dest-compress --dest-compress-format zstd
fi

# Correctness first: the copies must produce what they claim.
ours_copy "$dir/small" "$dir/out"
for f in $(blobs "$dir/out"); do
  [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$(basename "$f")" ] || { echo "bad blob $f" >&2; exit 1; }
done
for f in $(layers_of "$dir/small-zstd"); do zstd -q -t "$f"; done
ours_copy "$dir/small-zstd" "$dir/out" --dest-compress --dest-compress-format gzip
for f in $(layers_of "$dir/out"); do pigz -t "$f"; done

# One pass on the CPUs this shell may use (see the end for the 2-CPU pass).
pass() {
  local ncpu load
  ncpu=$(nproc)
  load=$(cut -d" " -f1-3 /proc/loadavg)

  local t_ours="" t_limit="" t_sync="" t_zours="" t_zpeer="" t_gours="" t_gpeer="" t_dours="" t_dpeer=""
  for _ in $(seq "$runs"); do
    t_ours="$t_ours $(wall ours_copy "$dir/small" "$dir/out")"
    t_sync="$t_sync $(wall shell_limit_sync "$dir/small" "$dir/out")"
    t_limit="$t_limit $(wall shell_limit "$dir/small" "$dir/out")"
    t_zours="$t_zours $(wall ours_copy "$dir/small" "$dir/out" --dest-compress --dest-compress-format zstd)"
    t_zpeer="$t_zpeer $(wall peer_to_zstd "$dir/small" "$dir/out")"
    t_gours="$t_gours $(wall ours_copy "$dir/small-zstd" "$dir/out" --dest-compress --dest-compress-format gzip)"
    t_gpeer="$t_gpeer $(wall peer_to_gzip "$dir/small-zstd" "$dir/out")"
    t_dours="$t_dours $(wall ours_copy "$dir/small" "$dir/out" --dest-decompress)"
    t_dpeer="$t_dpeer $(wall peer_decompress "$dir/small" "$dir/out")"
  done

  local rss_plain rss_z rss_g rss_d rss_19
  rss_plain=$(peak_mib "$dir/big")
  rss_z=$(peak_mib "$dir/big" --dest-compress --dest-compress-format zstd)
  rss_g=$(peak_mib "$dir/big-zstd" --dest-compress --dest-compress-format gzip)
  rss_d=$(peak_mib "$dir/big" --dest-decompress)
  rss_19=$(peak_mib "$dir/small" --dest-compress --dest-compress-format zstd --dest-compress-level 19)
  rm -rf "$dir/out"

  # Start-up: 100 runs each, ours and the empty program taking turns.
  local s_version="" s_inspect="" s_empty=""
  for _ in $(seq "$runs"); do
    s_empty="$s_empty $(wall runs100 /bin/true)"
    s_version="$s_version $(wall runs100 "$imgferry" --version)"
    s_inspect="$s_inspect $(wall runs100 "$imgferry" inspect "dir:$dir/small")"
  done

  local mib tar_mib
  mib=$(awk -v b="$(bytes_of "$dir/small")" 'BEGIN { printf "%.1f", b / 1048576 }')
  tar_mib=$(awk -v b="$tar_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')
  echo
  echo "== $ncpu CPUs ($(taskset -pc $$ | sed 's/.*: //')); load average before the pass: $load"
  echo "work directory $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')); image: 8 layers of 16 MiB tar, $mib MiB gzip'd; medians of $runs runs"
  awk -v o="$(echo "$t_ours" | median)" -v l="$(echo "$t_limit" | median)" -v s="$(echo "$t_sync" | median)" 'BEGIN {
    printf "copy dir:A dir:B        imgferry %6.3fs   cp + sha256sum + sync (parallel)   %6.3fs   ratio %4.2fx (target <= 1.3x)\n", o, s, o / s
    printf "                                           cp + sha256sum (parallel, no sync) %6.3fs   ratio %4.2fx\n", l, o / l
  }'
  awk -v o="$(echo "$t_zours" | median)" -v p="$(echo "$t_zpeer" | median)" -v m="$tar_mib" 'BEGIN {
    printf "gzip -> zstd            imgferry %6.1f MiB/s   pigz -dc | zstd -T0 (parallel) %6.1f MiB/s   ratio %4.2fx (target >= 0.8x)\n", m / o, m / p, p / o
  }'
  awk -v o="$(echo "$t_gours" | median)" -v p="$(echo "$t_gpeer" | median)" -v m="$tar_mib" 'BEGIN {
    printf "zstd -> gzip            imgferry %6.1f MiB/s   zstd -dc | pigz (parallel)     %6.1f MiB/s   ratio %4.2fx (reported)\n", m / o, m / p, p / o
  }'
  awk -v o="$(echo "$t_dours" | median)" -v p="$(echo "$t_dpeer" | median)" -v m="$tar_mib" 'BEGIN {
    printf "--dest-decompress       imgferry %6.1f MiB/s   pigz -dc (parallel)            %6.1f MiB/s   ratio %4.2fx (reported)\n", m / o, m / p, p / o
  }'
  echo "peak RSS, 1 x 512 MiB layer (target < 64 MiB each): plain copy $rss_plain MiB, gzip -> zstd $rss_z MiB, zstd -> gzip $rss_g MiB, --dest-decompress $rss_d MiB"
  echo "peak RSS, 8 x 16 MiB to zstd level 19: $rss_19 MiB (target < 256 MiB)"
  awk -v v="$(echo "$s_version" | median)" -v i="$(echo "$s_inspect" | median)" -v e="$(echo "$s_empty" | median)" 'BEGIN {
    printf "start-up (a run)        --version %5.2f ms   inspect dir: %5.2f ms   empty program %5.2f ms (target < 2 ms; %4.2fx and %4.2fx the empty program)\n", v * 10, i * 10, e * 10, v / e, i / e
  }'
}

# A pass on fewer CPUs runs this script again under taskset, so that ours
# and the peers inherit the same CPUs in the same way.
for cpuset in $cpusets; do
  if [ "$cpuset" = all ]; then
    pass
  else
    BENCH_CPUSETS=all BENCH_DIR=$dir BENCH_RUNS=$runs taskset -c "$cpuset" bash "$0" "$imgferry" "$gen"
  fi
done
