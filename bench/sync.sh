#!/usr/bin/env bash
# Times `imgferry sync` of one registry repository with 50 tags whose layers
# largely overlap (four shared gzip'd layers of 64 MiB of tar data each, plus
# one layer of 1 MiB of its own per tag) from one Debian docker-registry to
# another, on loopback:
#
#   1. The time of each image after the first against the first one's (the
#      first moves every shared layer; the others must find them through
#      the destination and the blob info cache). Target: under 0.2x.
#      Beside it, the floor: the requests an image after the first cannot do
#      without (its manifest read, a check of each layer, its own layer and
#      configuration read and pushed, its manifest pushed), made by a Python
#      client over kept-alive connections in the same run.
#   2. The whole sync against 50 separate `imgferry copy` runs of the same
#      tags into another repository of the same destination registry (with
#      the same persistent blob info cache a user would have).
# Everything runs twice: on all CPUs and under `taskset -c 0,1`.
#
#   bench/sync.sh [path to imgferry] [path to imgferry_bench_compression]
#
# Environment: BENCH_DIR (work directory, default /tmp/imgferry-bench-sync;
# it needs about 1 GiB), BENCH_TAGS (default 50).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/registry_common.sh"
imgferry=${1:-$(find_built imgferry)}
gen=${2:-$(find_built imgferry_bench_compression)}
need_built "$imgferry" "$gen"
need_tools docker-registry curl pigz sha256sum awk python3 taskset

dir=${BENCH_DIR:-/tmp/imgferry-bench-sync}
ntags=${BENCH_TAGS:-50}
cpus=$(nproc)
mkdir -p "$dir"
trap bench_cleanup EXIT

# A gzip'd layer of generated tar data: its digest, size and diff ID go to
# <out>.desc as "digest size diffid".
make_layer() {  # out MiB seed
  local out=$1
  if [ -f "$out.desc" ]; then return; fi
  "$gen" generate "$2" "$3" >"$out.tar"
  local diff digest
  diff=$(sha256sum <"$out.tar" | cut -d' ' -f1)
  pigz -n -6 -p "$cpus" -c "$out.tar" >"$out"
  rm -f "$out.tar"
  digest=$(sha256sum <"$out" | cut -d' ' -f1)
  echo "$digest $(stat -c %s "$out") $diff" >"$out.desc"
}
mkdir -p "$dir/layers"
echo "generating layers" >&2
for i in 1 2 3 4; do make_layer "$dir/layers/base$i" 64 "$i"; done
for t in $(seq "$ntags"); do make_layer "$dir/layers/own$t" 1 $((1000 + t)); done

start_registry "$dir/src" src
start_registry "$dir/dst" dst
src_port=${src##*:}
dst_port=${dst##*:}

push_blob() {  # repo file digest
  local loc
  if curl -sf -I "$src/v2/$1/blobs/sha256:$3" >/dev/null; then return; fi
  loc=$(upload_location "$src" "$1")
  curl -sf -X PUT -H 'Content-Type: application/octet-stream' -T "$2" "${loc}digest=sha256:$3" -o /dev/null
}
echo "pushing $ntags tags with curl" >&2
for t in $(seq "$ntags"); do
  layers="" diffs="" sep=""
  for l in base1 base2 base3 base4 "own$t"; do
    read -r digest size diff <"$dir/layers/$l.desc"
    push_blob bench/app "$dir/layers/$l" "$digest"
    layers="$layers$sep{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$digest\",\"size\":$size}"
    diffs="$diffs$sep\"sha256:$diff\""
    sep=","
  done
  printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[%s]}}' "$diffs" >"$dir/config"
  cdigest=$(sha256sum <"$dir/config" | cut -d' ' -f1)
  push_blob bench/app "$dir/config" "$cdigest"
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' \
    "$cdigest" "$(stat -c %s "$dir/config")" "$layers" >"$dir/manifest.json"
  curl -sf -X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' \
    --data-binary @"$dir/manifest.json" "$src/v2/bench/app/manifests/tag$t" -o /dev/null
done

# Stamps each line of standard input with the seconds since the epoch.
stamp() { python3 -u -c 'import sys, time
for line in iter(sys.stdin.readline, ""):
    sys.stdout.write("%.6f %s" % (time.time(), line))'; }

now_ns() { date +%s%N; }
# Root's blob info cache lives in a system directory that outlasts a run;
# acting for another user keeps it in the run's own home, so that every run
# starts from nothing.
if [ "$(id -u)" = 0 ]; then export _STOWBOX_ROOTLESS_UID=1000; fi
# One sync into a fresh destination repository, with a fresh home (no blob
# info cache yet); prints "first others_mean others_median others_max total".
time_sync() {  # destination-repository [prefix...]
  local repo=$1
  shift
  rm -rf "$dir/home"
  mkdir -p "$dir/home"
  local s e
  s=$(now_ns)
  HOME=$dir/home "$@" "$imgferry" --insecure-policy sync --src docker --dest docker \
    --src-tls-verify=false --dest-tls-verify=false \
    "127.0.0.1:$src_port/bench/app" "127.0.0.1:$dst_port/$repo" 2>&1 >/dev/null | stamp >"$dir/sync.log"
  e=$(now_ns)
  if ! grep -q "Synced $ntags images" "$dir/sync.log"; then cat "$dir/sync.log" >&2; exit 1; fi
  # The image times: from one "Copying image ref" line to the next (the
  # last one to the summary line).
  awk '/msg="Copying image ref / { t[++n] = $1 } /msg="Synced / { t[n + 1] = $1 }
    END { for (i = 1; i <= n; i++) printf "%.6f\n", t[i + 1] - t[i] }' "$dir/sync.log" >"$dir/times"
  local first
  first=$(head -1 "$dir/times")
  tail -n +2 "$dir/times" | sort -g | awk -v f="$first" -v s="$s" -v e="$e" '
    { d[++m] = $1; sum += $1 }
    END {
      med = (m % 2) ? d[(m + 1) / 2] : (d[m / 2] + d[m / 2 + 1]) / 2
      printf "%.3f %.4f %.4f %.4f %.3f\n", f, sum / m, med, d[m], (e - s) / 1e9
    }'
}
# The same tags copied one by one, each by its own `imgferry copy`, sharing
# one home (and so one blob info cache); prints the total.
time_copies() {  # destination-repository [prefix...]
  local repo=$1
  shift
  rm -rf "$dir/home"
  mkdir -p "$dir/home"
  local s e t
  s=$(now_ns)
  for t in $(seq "$ntags"); do
    HOME=$dir/home "$@" "$imgferry" --insecure-policy copy --quiet --src-tls-verify=false --dest-tls-verify=false \
      "docker://127.0.0.1:$src_port/bench/app:tag$t" "docker://127.0.0.1:$dst_port/$repo/app:tag$t"
  done
  e=$(now_ns)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}

# The floor of an image after the first, per tag, over the tags 2..n into a
# repository that already holds the shared layers; prints seconds per tag.
time_floor() {  # destination-repository [prefix...]
  local repo=$1
  shift
  "$@" python3 - "$src_port" "$dst_port" "$repo" "$ntags" <<'PY'
import hashlib, http.client, json, sys, time
src_port, dst_port, repo, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
src = http.client.HTTPConnection("127.0.0.1", int(src_port))
dst = http.client.HTTPConnection("127.0.0.1", int(dst_port))
MT = "application/vnd.oci.image.manifest.v1+json"
def req(c, method, path, body=None, headers={}):
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    if r.status >= 300:
        sys.exit("%s %s: %d" % (method, path, r.status))
    return r, data
def push_blob(data, digest):
    r, _ = req(dst, "POST", "/v2/%s/blobs/uploads/" % repo)
    loc = r.getheader("Location")
    loc = loc[loc.index("/v2/"):] if "://" in loc else loc
    req(dst, "PUT", loc + ("&" if "?" in loc else "?") + "digest=" + digest, body=data,
        headers={"Content-Type": "application/octet-stream"})
def copy(tag, everything):
    _, m = req(src, "GET", "/v2/bench/app/manifests/" + tag, headers={"Accept": MT})
    doc = json.loads(m)
    for l in doc["layers"]:
        dst.request("HEAD", "/v2/%s/blobs/%s" % (repo, l["digest"]))
        r = dst.getresponse()
        r.read()
        if r.status == 200:
            continue
        _, data = req(src, "GET", "/v2/bench/app/blobs/" + l["digest"])
        push_blob(data, l["digest"])
    _, cfg = req(src, "GET", "/v2/bench/app/blobs/" + doc["config"]["digest"])
    push_blob(cfg, doc["config"]["digest"])
    req(dst, "PUT", "/v2/%s/manifests/%s" % (repo, tag), body=m, headers={"Content-Type": MT})
copy("tag1", True)
start = time.time()
for t in range(2, n + 1):
    copy("tag%d" % t, False)
print("%.4f" % ((time.time() - start) / (n - 1)))
PY
}

report() {  # label name prefix...: name keeps the destinations of each report apart
  local label=$1 name=$2
  shift 2
  echo "== $label"
  read -r first mean median max total < <(time_sync "sync-$name" "$@")
  copies=$(time_copies "copies-$name" "$@")
  floor=$(time_floor "floor-$name" "$@")
  awk -v f="$first" -v mean="$mean" -v med="$median" -v max="$max" -v tot="$total" -v c="$copies" -v n="$ntags" -v fl="$floor" 'BEGIN {
    printf "  first image %.3fs; images 2..%d: mean %.4fs (%.3fx of the first), median %.4fs (%.3fx), slowest %.4fs (%.3fx)  target < 0.2x\n", f, n, mean, mean / f, med, med / f, max, max / f
    printf "  floor of an image after the first (its unavoidable requests, kept-alive connections) %.4fs: mean %.2fx of it\n", fl, mean / fl
    printf "  whole sync %.3fs against %d separate copy runs %.3fs: %.2fx\n", tot, n, c, tot / c
  }'
}

load=$(cut -d" " -f1-3 /proc/loadavg)
echo "work directory $dir ($(df -T "$dir" | awk 'NR == 2 { print $2 }')), $cpus CPUs, load average before timing: $load; $ntags tags"
report "all $cpus CPUs" all
report "taskset -c 0,1" two taskset -c 0,1
rm -rf "$dir/home"
