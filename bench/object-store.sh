#!/usr/bin/env bash
# Benchmark row "object-store": mkaptrepo publishing into S3-compatible
# object storage (the tests' gateway on loopback, behind the proxy that
# counts the requests) against the same runs publishing locally only, on
# generated pools: cold, nothing changed, one package added; and the floor,
# the same bytes as the cold upload sent by curl with the same parallelism.
#   bench/object-store.sh [small|large|tiny ...]   (default: small large)
# RUNS (default 5) measured rounds follow one warm-up round; within a round
# the commands alternate. TOOL (default BUILD_DIR/mkaptrepo) is measured;
# UPLOADS (default 16) is both the tool's Uploads and curl's parallelism.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${BUILD_DIR:-$top/build}
cache=${BENCH_CACHE:-$build/bench-cache}
runs=${RUNS:-5}
uploads=${UPLOADS:-16}
pools=("$@")
[ ${#pools[@]} -gt 0 ] || pools=(small large)

"$top/tools/setup.sh" bench test

tool=${TOOL:-$build/mkaptrepo}
gateway=$build/object_store_gateway
[ -x "$tool" ] && [ -x "$gateway" ] || { echo "build first, with the tests: make" >&2; exit 1; }

scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
key=$("$top/demo/throwaway-key.sh" "$GNUPGHOME")
export MKAPTREPO_SIGNING_KEY=$key

# The gateway and its proxy, driven over a pipe; ended with the script.
coproc STORE { exec "$gateway"; }
store_pid=$STORE_PID
trap 'exec {STORE[1]}>&- 2>/dev/null || true; wait "$store_pid" 2>/dev/null || true;
      gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM HUP
endpoint= access= secret=
while read -r line <&"${STORE[0]}"; do
  case "$line" in
    endpoint=*) endpoint=${line#endpoint=} ;;
    access_key=*) access=${line#access_key=} ;;
    secret_key=*) secret=${line#secret_key=} ;;
    ready) break ;;
  esac
done
[ -n "$endpoint" ] || { echo "the object store did not start" >&2; exit 1; }
export AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret
export AWS_SHARED_CREDENTIALS_FILE=$scratch/no-credentials

# store COMMAND: one request to the gateway's driver, its one-line answer printed.
store() {
  echo "$*" >&"${STORE[1]}"
  local reply
  read -r reply <&"${STORE[0]}"
  echo "$reply"
}

pool_args() {
  case "$1" in
    small) echo 2000 8192 xz ;;
    large) echo 24 41943040 none ;;
    tiny) echo 20 8192 xz ;;
  esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Prints "wall cpu" for one run of a command in a directory, then the
# requests the proxy saw meanwhile.
measure() {
  local dir=$1; shift
  store counts >/dev/null
  (cd "$dir" && /usr/bin/time -f '%e %U %S' -o "$scratch/time" "$@" >/dev/null 2>"$scratch/stderr") || {
    echo "failed: $*" >&2; cat "$scratch/stderr" >&2; exit 1; }
  awk '{ printf "%s %.2f ", $1, $2 + $3 }' "$scratch/time"
  store counts
}

# bench TITLE LABEL DIR SETUP COMMAND [...]: as bench/run.sh's, the
# commands alternately, each after its untimed SETUP ("-" for none); the
# request counts are the last round's, the ratio each row's time over the
# first row's.
bench() {
  local title=$1; shift
  local -a labels=() dirs=() setups=() commands=()
  while [ $# -gt 0 ]; do
    labels+=("$1"); dirs+=("$2"); setups+=("$3"); commands+=("$4"); shift 4
  done
  local n=${#labels[@]} i round
  for ((i = 0; i < n; i++)); do : > "$scratch/result.$i"; done
  for ((round = 0; round <= runs; round++)); do
    for ((i = 0; i < n; i++)); do
      [ "${setups[$i]}" = - ] || eval "${setups[$i]}"
      # shellcheck disable=SC2086
      result=$(measure "${dirs[$i]}" ${commands[$i]})
      [ "$round" -eq 0 ] || echo "$result" >> "$scratch/result.$i"
    done
  done
  local first wall cpu requests
  first=$(awk '{ print $1 }' "$scratch/result.0" | median)
  echo
  echo "### $title ($runs runs each, medians)"
  echo
  echo "| command | wall s | CPU s | requests | this / ${labels[0]} |"
  echo "|---|---:|---:|---|---:|"
  for ((i = 0; i < n; i++)); do
    wall=$(awk '{ print $1 }' "$scratch/result.$i" | median)
    cpu=$(awk '{ print $2 }' "$scratch/result.$i" | median)
    requests=$(tail -n 1 "$scratch/result.$i" | cut -d' ' -f3- | sed 's/=/ /g; s/ \([a-z]\)/, \1/g')
    [ "${labels[$i]}" = "${labels[$i]#mkaptrepo, local}" ] || requests=-
    printf '| %s | %.2f | %.2f | %s | %.2f |\n' "${labels[$i]}" "$wall" "$cpu" "$requests" \
      "$(echo "$wall $first" | awk '{ print ($2 > 0) ? $1 / $2 : 0 }')"
  done
}

# The repositories of one pool, in $cache/POOL-s3: "local" publishes its
# tree only, "s3" the same and then into the bucket bench-POOL; both share
# the pool's files (linked) and gain the same extra package each "+1" round.
s3_rows() {
  local pool=$1 dir=$cache/$1 work=$cache/$1-s3 count bucket=bench-$1
  count=$(find "$dir/pool" -name '*.deb' | wc -l)
  rm -rf "$work"
  mkdir -p "$work"
  # shellcheck disable=SC2046
  set -- $(pool_args "$pool")
  "$here/make-pool.sh" "$work/extra" $((runs + 1)) "$2" "$3" "$count"
  for repo in local s3; do
    mkdir -p "$work/$repo"
    cp -al "$dir/pool" "$work/$repo/pool"
  done
  store bucket "$bucket" >/dev/null
  store bucket "$bucket-floor" >/dev/null
  printf 'Publish: s3://%s/repo\nEndpoint: %s\nPathStyle: yes\nUploads: %s\n' "$bucket" "$endpoint" "$uploads" \
    > "$work/s3/mkaptrepo.conf"
  # Cold: no tree, no cache, an empty bucket and no record of it.
  cold_local="rm -rf $work/local/dists $work/local.cache $work/local.xdg"
  cold_s3="rm -rf $work/s3/dists $work/s3.cache $work/s3.xdg; store empty $bucket >/dev/null"
  local_run="env MKAPTREPO_CACHE=$work/local.cache XDG_CACHE_HOME=$work/local.xdg $tool"
  s3_run="env MKAPTREPO_CACHE=$work/s3.cache XDG_CACHE_HOME=$work/s3.xdg $tool"
  floor="$here/s3-put-floor.sh $endpoint/$bucket-floor/repo $uploads"

  bench "$pool pool into object storage: cold, $count packages, $(du -sh "$dir/pool" | cut -f1)" \
    "mkaptrepo, local" "$work/local" "$cold_local" "$local_run" \
    "mkaptrepo, into the bucket" "$work/s3" "$cold_s3" "$s3_run" \
    "floor: curl, the same files, $uploads at a time" "$work/s3" "store empty $bucket-floor >/dev/null" "$floor"
  bench "$pool pool into object storage: nothing changed" \
    "mkaptrepo, local" "$work/local" - "$local_run" \
    "mkaptrepo, into the bucket" "$work/s3" - "$s3_run"
  # Each round adds a package of its own: every run is one package added.
  extras=$(find "$work/extra/pool" -name '*.deb' | sort)
  add_next() { # add_next REPO: the next extra package into REPO's pool
    local next
    next=$(echo "$extras" | sed -n "$(( $(find "$work/$1/pool/extra" -name '*.deb' 2>/dev/null | wc -l) + 1 ))p")
    mkdir -p "$work/$1/pool/extra"
    cp "$next" "$work/$1/pool/extra/"
  }
  bench "$pool pool into object storage: one package added" \
    "mkaptrepo, local" "$work/local" "add_next local" "$local_run" \
    "mkaptrepo, into the bucket" "$work/s3" "add_next s3" "$s3_run"
  store empty "$bucket" >/dev/null
  store empty "$bucket-floor" >/dev/null
}

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); $(date -u +%Y-%m-%d)"
for pool in "${pools[@]}"; do
  case "$pool" in
    small|large|tiny)
      # shellcheck disable=SC2046
      "$here/make-pool.sh" "$cache/$pool" $(pool_args "$pool")
      s3_rows "$pool" ;;
    *) echo "unknown pool $pool" >&2; exit 2 ;;
  esac
done
