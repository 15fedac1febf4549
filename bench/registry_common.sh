# Shared by the registry benchmarks, sourced after lib.sh: throw-away
# docker-registry servers on loopback and pushing to them with curl. Every
# process started here is appended to `pids`, which `bench_cleanup` stops.

pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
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

