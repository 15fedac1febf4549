#!/usr/bin/env bash
# Times imgferry's gzip and zstd streams against the stand-alone tools on
# 256 MiB of semi-compressible tar data and prints the throughput ratios.
#
#   bench/compression.sh [path to imgferry_bench_compression]
#
# Environment: BENCH_DIR (work directory, default /tmp/imgferry-bench),
# BENCH_MIB (data size, default 256), BENCH_RUNS (best of N, default 3),
# BENCH_SEED (data seed, default 1).
# The ratios compare wall-clock throughput (best of N runs); the CPU seconds
# beside them show the work done, which other load on the machine does not
# change. Targets: gzip compression >= 0.8x pigz, zstd >= 0.9x zstd -T0,
# gzip decompression >= 2x gzip -d.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench=${1:-$(find_built imgferry_bench_compression)}
need_built "$bench"
need_tools pigz zstd gzip awk cmp /usr/bin/time

dir=${BENCH_DIR:-/tmp/imgferry-bench}
mib=${BENCH_MIB:-256}
runs=${BENCH_RUNS:-3}
seed=${BENCH_SEED:-1}
cpus=$(nproc)
mkdir -p "$dir"
data="$dir/data-$mib-$seed.tar"

if [ ! -f "$data" ]; then
  echo "generating $mib MiB of tar data in $data" >&2
  "$bench" generate "$mib" "$seed" >"$data.tmp"
  mv "$data.tmp" "$data"
fi
size=$(stat -c %s "$data")

# time_once <input file> <command...>: prints "wall cpu" in seconds, cpu
# being user plus system time: the work done, whatever else the machine is
# busy with.
time_once() {
  local in=$1 out
  shift
  out=$( { /usr/bin/time -f '%e %U %S' "$@" <"$in" >/dev/null; } 2>&1 | tail -n 1)
  echo "$out" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }'
}
# faster <"wall cpu"> <"wall cpu">: the pair with the smaller wall time.
faster() {
  if [ -z "$1" ] || awk -v a="$2" -v b="$1" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[1] < y[1]) }'; then
    echo "$2"
  else
    echo "$1"
  fi
}
mbps() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.1f", s / 1048576 / t }'; }

# Correctness first: our output must pass the tools.
"$bench" compress gzip 6 <"$data" >"$dir/ours.gz"
gzip -t "$dir/ours.gz"
"$bench" compress zstd 3 <"$data" | zstd -q -t
pigz -p "$cpus" -6 -c "$data" >"$dir/data.gz"
"$bench" decompress gzip <"$dir/data.gz" | cmp - "$data"
echo "data: $size bytes, $cpus CPUs; gzip -6 gives $(stat -c %s "$dir/data.gz") bytes (ours $(stat -c %s "$dir/ours.gz"))"

load=$(cut -d" " -f1-3 /proc/loadavg)
# The peer and ours take turns, so that changing load hits both alike; the
# best of $runs runs counts for each.
t_pigz="" t_ourgz="" t_zstd="" t_ourzstd="" t_gunzip="" t_ourgunzip=""
for _ in $(seq "$runs"); do
  t_pigz=$(faster "$t_pigz" "$(time_once "$data" pigz -p "$cpus" -6 -c)")
  t_ourgz=$(faster "$t_ourgz" "$(time_once "$data" "$bench" compress gzip 6)")
  t_zstd=$(faster "$t_zstd" "$(time_once "$data" zstd -q -T0 -3 -c)")
  t_ourzstd=$(faster "$t_ourzstd" "$(time_once "$data" "$bench" compress zstd 3)")
  t_gunzip=$(faster "$t_gunzip" "$(time_once "$dir/data.gz" gzip -d -c)")
  t_ourgunzip=$(faster "$t_ourgunzip" "$(time_once "$dir/data.gz" "$bench" decompress gzip)")
done

report() {  # name, ours "wall cpu", theirs "wall cpu", peer, target
  local ow oc tw tc ratio
  read -r ow oc <<<"$2"
  read -r tw tc <<<"$3"
  ratio=$(awk -v a="$ow" -v b="$tw" 'BEGIN { printf "%.2f", b / a }')
  printf '%-20s ours %7s MiB/s (%6ss CPU)   %-12s %7s MiB/s (%6ss CPU)   ratio %5sx (target >= %sx)\n' \
    "$1" "$(mbps "$ow")" "$oc" "$4" "$(mbps "$tw")" "$tc" "$ratio" "$5"
}
echo "load average before timing: $load"
report "gzip -6 compression" "$t_ourgz" "$t_pigz" "pigz -p$cpus" 0.8
report "zstd compression" "$t_ourzstd" "$t_zstd" "zstd -T0 -3" 0.9
report "gzip decompression" "$t_ourgunzip" "$t_gunzip" "gzip -d" 2
