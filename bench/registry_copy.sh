#!/usr/bin/env bash
# Times `imgferry copy docker://... docker://...` between two of Debian's
# docker-registry servers on loopback, against what the machine can do with
# the same blobs, all in one run:
#
#   1. An image of 8 gzip'd layers of about 16 MiB each: imgferry copying it
#      from the first registry to a new repository of the second, against
#      the raw limit "6 parallel curl downloads from the first registry, each
#      piped into a curl upload (POST, then PUT with the digest) to the
#      second". Target: at most 1.3x the limit's wall time.
#   2. The same image copied again, to yet another repository of the second
#      registry: every layer is mounted from the repository the first copy
#      wrote (or found there), nothing is uploaded again. Target: under 0.2x
#      the first copy's time.
# Everything runs twice: on all CPUs and under `taskset -c 0,1`.
#
#   bench/registry_copy.sh [path to imgferry] [path to imgferry_bench_compression]
#
# Environment: BENCH_DIR (work directory, default
# /tmp/imgferry-bench-registry-copy; it needs about 2 GiB), BENCH_RUNS (best
# of N, default 3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/registry_common.sh"
imgferry=${1:-$(find_built imgferry)}
gen=${2:-$(find_built imgferry_bench_compression)}
for b in "$imgferry" "$gen"; do
  if [ -z "$b" ] || [ ! -x "$b" ]; then
    echo "imgferry or imgferry_bench_compression not found; build them or pass their paths" >&2
    exit 1
  fi
done
for tool in docker-registry curl pigz sha256sum awk python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

dir=${BENCH_DIR:-/tmp/imgferry-bench-registry-copy}
runs=${BENCH_RUNS:-3}
cpus=$(nproc)
mkdir -p "$dir"
trap bench_cleanup EXIT

make_image "$dir/small" 34 1 2 3 4 5 6 7 8
start_registry "$dir/from" from
start_registry "$dir/to" to
echo "pushing the image with curl" >&2
push_image "$dir/small" bench/small "$from"

# Each measured copy goes to a repository of its own, so the destination
# never finds the blobs in the target repository itself.
# (Sets `repo`; a counter cannot live in a command substitution's subshell.)
serial=0
next_repo() { serial=$((serial + 1)); repo="bench/copy-$serial"; }

# The blob info cache lives below HOME for any user but root, whose cache is
# the system's (/var/lib/stowbox/cache); the run counts as a user's so that
# its cache is the one fresh_home empties.
ours() {  # dest-repo [prefix...]: HOME (and so the blob info cache) is kept
  local dest=$1
  shift
  HOME=$dir/home XDG_DATA_HOME= _STOWBOX_ROOTLESS_UID=65534 "$@" "$imgferry" --insecure-policy copy --quiet --src-tls-verify=false --dest-tls-verify=false \
    "docker://${from#http://}/bench/small:v1" "docker://${to#http://}/$dest:v1"
}
fresh_home() { rm -rf "$dir/home"; mkdir -p "$dir/home"; }
raw_one() {  # digest dest-repo
  local loc
  loc=$(upload_location "$to" "$2")
  curl -sf "$from/v2/bench/small/blobs/sha256:$1" |
    curl -sf -X PUT -H 'Content-Type: application/octet-stream' -T - "${loc}digest=sha256:$1" -o /dev/null
}
export -f raw_one upload_location
raw_limit() {  # dest-repo [prefix...]
  local dest=$1
  shift
  blobs "$dir/small" | xargs -n1 basename | from=$from to=$to "$@" xargs -P6 -I{} bash -c "raw_one {} $dest"
}

# Make sure that both really move the right bytes before timing anything.
fresh_home
next_repo
check_repo=$repo
ours "$check_repo"
[ "$(curl -sf -H 'Accept: application/vnd.oci.image.manifest.v1+json' "$to/v2/$check_repo/manifests/v1" | sha256sum)" = \
  "$(sha256sum <"$dir/small/manifest.json")" ] || { echo "the copy's manifest differs" >&2; exit 1; }
for f in $(blobs "$dir/small"); do
  [ "$(curl -sf "$to/v2/$check_repo/blobs/sha256:$(basename "$f")" | sha256sum | cut -d' ' -f1)" = "$(basename "$f")" ] ||
    { echo "bad blob $f at the destination" >&2; exit 1; }
done
next_repo
check_repo=$repo
raw_limit "$check_repo"
for f in $(blobs "$dir/small"); do
  curl -sfI "$to/v2/$check_repo/blobs/sha256:$(basename "$f")" >/dev/null ||
    { echo "the raw limit did not store $f" >&2; exit 1; }
done

report() {  # label prefix...
  local label=$1
  shift
  local t_first="" t_second="" t_raw=""
  for _ in $(seq "$runs"); do
    fresh_home
    next_repo
    t_first=$(min "$t_first" "$(wall ours "$repo" "$@")")
    next_repo
    t_second=$(min "$t_second" "$(wall ours "$repo" "$@")")
    next_repo
    t_raw=$(min "$t_raw" "$(wall raw_limit "$repo" "$@")")
  done
  local gz
  gz=$(bytes_of "$dir/small")
  echo "== $label"
  awk -v f="$t_first" -v s="$t_second" -v r="$t_raw" -v gz="$gz" 'BEGIN {
    printf "8 layers, %5.1f MiB gzip, registry -> registry\n", gz / 1048576
    printf "  first copy  imgferry %6.3fs  raw limit (6 x curl | curl upload) %6.3fs  ratio %4.2fx (target <= 1.3x)\n", f, r, f / r
    printf "  second copy to another repository (mounts) %6.3fs  = %4.2fx the first (target < 0.2x)\n", s, s / f
  }'
}

load=$(cut -d" " -f1-3 /proc/loadavg)
echo "work directory $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')), $cpus CPUs, load average before timing: $load; best of $runs runs"
report "all $cpus CPUs"
report "taskset -c 0,1" taskset -c 0,1
rm -rf "$dir/home"
