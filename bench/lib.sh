# Shared by the benchmark scripts: finding the built programs, building
# images, timing. Sourced with $here set; make_image needs $gen (the path of
# imgferry_bench_compression) and $cpus.

# find_built <name>: the built program of that name, or nothing.
# The default build directory comes first: a glob alone would pick
# build-clang/ or build-fuzz/ before build/.
find_built() {
  for b in "$here"/../build/"$1" "$here"/../build/bench/"$1" "$here"/../build*/"$1" "$here"/../build*/bench/"$1"; do
    if [ -x "$b" ]; then echo "$b"; return; fi
  done
}

# need_built <path...>: each is an executable (the programs find_built found
# or the caller passed), or the script stops.
need_built() {
  local b
  for b in "$@"; do
    if [ -z "$b" ] || [ ! -x "$b" ]; then
      echo "imgferry or imgferry_bench_compression not found; build them or pass their paths" >&2
      exit 1
    fi
  done
}
# need_tools <command...>: each is on PATH, or the script stops.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# make_image <dir> <MiB per layer> <seeds...>: an OCI image in the layout of
# the dir transport, one gzip'd layer of generated tar data per seed; the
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
# The blobs of an image directory.
blobs() { find "$1" -maxdepth 1 -type f -regextype egrep -regex '.*/[0-9a-f]{64}'; }

now_ns() { date +%s%N; }
# wall <command...>: runs it and prints its wall time in seconds.
wall() {
  local s e
  s=$(now_ns)
  "$@" >/dev/null
  e=$(now_ns)
  awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b + 0 < a + 0) print b; else print a }'; }
