#!/usr/bin/env bash
# Benchmark: mkaptrepo against the usual tools doing the same whole job, and
# against the two floors of this design, on generated pools.
#   bench/run.sh [small|large|scale|scale-memory|cache-small|cache-large|cache-scale|peers-small|peers-large|
#                 tiny|cache-tiny|peers-tiny ...]
# (default: all but tiny, cache-tiny and peers-tiny, which only check this
# script on 20 packages)
# RUNS (default 5) measured rounds follow one warm-up round; within a round
# the commands alternate, so that drift of the machine hits all alike.
# TOOL (default BUILD_DIR/mkaptrepo) is the binary measured.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${BUILD_DIR:-$top/build}
cache=${BENCH_CACHE:-$build/bench-cache}
runs=${RUNS:-5}
pools=("$@")
[ ${#pools[@]} -gt 0 ] || pools=(small large scale scale-memory cache-small cache-large cache-scale peers-small peers-large)

"$top/tools/setup.sh" bench

tool=${TOOL:-$build/mkaptrepo}
floor=$build/digest_floor
[ -x "$tool" ] && [ -x "$floor" ] || { echo "build first: make" >&2; exit 1; }

scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$scratch"' EXIT
key=$("$top/demo/throwaway-key.sh" "$GNUPGHOME")
export MKAPTREPO_SIGNING_KEY=$key
# The rows say which cache they use: the user's default one is no row's.
export MKAPTREPO_CACHE=off

# Package count, payload bytes and compression of each generated pool.
pool_args() {
  case "$1" in
    small) echo 2000 8192 xz ;;
    large) echo 24 41943040 none ;;
    tiny) echo 20 8192 xz ;;
  esac
}

prepare() {
  case "$1" in
    small|large|tiny)
      # shellcheck disable=SC2046
      "$here/make-pool.sh" "$cache/$1" $(pool_args "$1") ;;
    small4|small10)
      local copies=${1#small}
      prepare small
      if [ ! -f "$cache/$1/.complete" ]; then
        rm -rf "$cache/$1"
        for ((copy = 1; copy <= copies; copy++)); do
          mkdir -p "$cache/$1/pool/copy$copy"
          cp -r "$cache/small/pool/." "$cache/$1/pool/copy$copy/"
        done
        touch "$cache/$1/.complete"
      fi ;;
    small25)
      # Hard links: 50,000 packages without 600 MB more on the disk.
      prepare small
      if [ ! -f "$cache/small25/.complete" ]; then
        rm -rf "$cache/small25"
        for copy in $(seq -w 1 25); do
          mkdir -p "$cache/small25/pool/c$copy"
          cp -al "$cache/small/pool/." "$cache/small25/pool/c$copy/"
        done
        touch "$cache/small25/.complete"
      fi ;;
  esac
}

# Prints "wall cpu maxrss_kib" for one run of a command in a pool's directory.
measure() {
  local dir=$1; shift
  (cd "$dir" && /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$@" >/dev/null 2>"$scratch/stderr") || {
    echo "failed: $*" >&2; cat "$scratch/stderr" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$scratch/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Cold rows start without a published tree: a run takes over the index
# copies of the tree it replaces where they come out the same.
# bench TITLE RATIO LABEL DIR SETUP COMMAND [LABEL DIR SETUP COMMAND ...]
# runs the commands alternately, each in its DIR after its SETUP (a shell
# command, untimed; "-" for none). RATIO heads the last column: "first / this"
# (the first row's time over each row's) or "this / first" (the reverse).
bench() {
  local title=$1 ratio=$2; shift 2
  local -a labels=() dirs=() setups=() commands=()
  while [ $# -gt 0 ]; do
    labels+=("$1"); dirs+=("$2"); setups+=("$3"); commands+=("$4"); shift 4
  done
  local n=${#labels[@]}
  for ((i = 0; i < n; i++)); do : > "$scratch/result.$i"; done
  for ((round = ${no_warmup:-0}; round <= runs; round++)); do
    for ((i = 0; i < n; i++)); do
      [ "${setups[$i]}" = - ] || eval "${setups[$i]}"
      # shellcheck disable=SC2086
      result=$(measure "${dirs[$i]}" ${commands[$i]})
      [ "$round" -eq 0 ] || echo "$result" >> "$scratch/result.$i"   # round 0 warms up
    done
  done
  local first header
  first=$(awk '{ print $1 }' "$scratch/result.0" | median)
  case "$ratio" in
    "first / this") header="${labels[0]} / this" ;;
    "this / first") header="this / ${labels[0]}" ;;
    *) echo "unknown ratio $ratio" >&2; exit 2 ;;
  esac
  echo
  if [ "$runs" -eq 1 ]; then echo "### $title (one run each)"; else echo "### $title ($runs runs each, medians)"; fi
  echo
  echo "| command | wall s | CPU s | peak MiB | $header |"
  echo "|---|---:|---:|---:|---:|"
  for ((i = 0; i < n; i++)); do
    wall=$(awk '{ print $1 }' "$scratch/result.$i" | median)
    cpu=$(awk '{ print $2 }' "$scratch/result.$i" | median)
    rss=$(awk '{ print $3 }' "$scratch/result.$i" | median)
    if [ "$ratio" = "first / this" ]; then pair="$first $wall"; else pair="$wall $first"; fi
    printf '| %s | %.2f | %.2f | %.1f | %.2f |\n' "${labels[$i]}" "$wall" "$cpu" \
      "$(echo "$rss" | awk '{ print $1 / 1024 }')" "$(echo "$pair" | awk '{ print ($2 > 0) ? $1 / $2 : 0 }')"
  done
}

# Setup of the rows "one package added": the cache and the published tree
# as they were before the package came (a run reuses the index files of the
# tree it replaces where they come out the same).
restore_added() {
  local work=$1
  cp "$work/added.base.cache" "$work/added.cache"
  rm -rf "$work/added/dists"
  cp -a "$work/added.base.dists" "$work/added/dists"
}

# Setup of the row "fresh copy": the pool copied anew (new files, new
# identities) into WORK/copy, and the cache of the original carried along.
copy_repository() {
  local dir=$1 work=$2
  rm -rf "$work/copy"
  mkdir -p "$work/copy"
  cp -r "$dir/pool" "$work/copy/pool"
  cp "$work/base.cache" "$work/copy.cache"
}

# The scan cache (MKAPTREPO_CACHE) on one pool: warm against the
# apt-ftparchive --db job warm, then a fresh copy and an empty cache against
# a cold run without the cache. Caches and copies live in $cache/POOL-cache.
cache_rows() {
  local pool=$1 dir=$cache/$1 work=$cache/$1-cache count
  count=$(find "$dir/pool" -name '*.deb' | wc -l)
  rm -rf "$work"
  mkdir -p "$work/added"
  # A package the pool lacks, for the row that adds one.
  # shellcheck disable=SC2046
  set -- $(pool_args "$pool")
  "$here/make-pool.sh" "$cache/$pool-extra" 1 "$2" "$3" "$count"
  # The repository that gains it shares the pool's files (links made before
  # the base cache is filled: linking changes a file's change time).
  cp -al "$dir/pool" "$work/added/pool"
  echo "filling the caches of the $pool pool"
  (cd "$dir" && MKAPTREPO_CACHE=$work/base.cache "$tool" >/dev/null 2>&1) || { echo "failed: $tool in $dir" >&2; exit 1; }
  cp "$work/base.cache" "$work/added.base.cache"
  (cd "$work/added" && MKAPTREPO_CACHE=$work/added.base.cache "$tool" >/dev/null 2>&1) ||
    { echo "failed: $tool in $work/added" >&2; exit 1; }
  cp -a "$work/added/dists" "$work/added.base.dists"
  cp -r "$cache/$pool-extra/pool/main" "$work/added/pool/extra"
  cp "$work/base.cache" "$work/warm.cache"

  bench "$pool pool with the cache: warm, against the apt-ftparchive --db job warm" "this / first" \
    "apt-ftparchive --db job, warm" "$dir" - "$here/peer-job.sh --db $work/ftparchive.db ftparchive $key" \
    "mkaptrepo, cache warm" "$dir" - "env MKAPTREPO_CACHE=$work/warm.cache $tool" \
    "mkaptrepo, cache warm, one package added" "$work/added" "restore_added $work" \
      "env MKAPTREPO_CACHE=$work/added.cache $tool"
  bench "$pool pool with the cache: a fresh copy and an empty cache, against a cold run" "this / first" \
    "mkaptrepo, no cache" "$dir" "rm -rf $dir/dists" "$tool" \
    "mkaptrepo, fresh copy, cache carried over" "$work/copy" "copy_repository $dir $work" \
      "env MKAPTREPO_CACHE=$work/copy.cache $tool" \
    "mkaptrepo, empty cache" "$dir" "rm -rf $work/cold.cache $dir/dists" "env MKAPTREPO_CACHE=$work/cold.cache $tool"
}

# mkaptrepo against the repository tools a user would pick instead
# (bench/peer-repo.sh) on one pool: cold, warm with nothing changed, and one
# package added, each peer from its own state in $cache/POOL-peers. The peers
# read their own copy of the pool: aptly hard-links the files it adds, which
# changes their change time and would spoil the scan cache of mkaptrepo's
# rows. The state before a row is restored untimed, in its setup.
peer_rows() {
  local pool=$1 dir=$cache/$1 work=$cache/$1-peers peers=$here/peer-repo.sh count first one
  count=$(find "$dir/pool" -name '*.deb' | wc -l)
  rm -rf "$work"
  mkdir -p "$work/added"
  cp -r "$dir/pool" "$work/pool"
  # A package the pool lacks, of an architecture that all three list (every
  # fifth package is i386, which reprepro would refuse).
  first=$count
  [ $((first % 5)) -ne 4 ] || first=$((first + 1))
  # shellcheck disable=SC2046
  set -- $(pool_args "$pool")
  "$here/make-pool.sh" "$work/extra" 1 "$2" "$3" "$first"
  one=$(find "$work/extra/pool" -name '*.deb')
  # Linked before the caches are filled, as in cache_rows.
  cp -al "$dir/pool" "$work/added/pool"
  echo "filling the caches and the peers' states of the $pool pool"
  (cd "$dir" && MKAPTREPO_CACHE=$work/warm.cache "$tool" >/dev/null 2>&1) || { echo "failed: $tool in $dir" >&2; exit 1; }
  (cd "$work/added" && MKAPTREPO_CACHE=$work/added.base.cache "$tool" >/dev/null 2>&1) ||
    { echo "failed: $tool in $work/added" >&2; exit 1; }
  cp -a "$work/added/dists" "$work/added.base.dists"
  cp -r "$work/extra/pool/main" "$work/added/pool/extra"
  "$peers" reprepro-cold "$work/reprepro" "$work/pool" "$key" >/dev/null
  "$peers" aptly-cold "$work/aptly" "$work/pool" "$key" >/dev/null
  "$peers" restore "$work/reprepro" "$work/reprepro-warm"
  "$peers" restore "$work/aptly" "$work/aptly-warm"

  bench "$pool pool against reprepro and aptly: cold, from an empty state" "first / this" \
    "mkaptrepo, no cache" "$dir" "rm -rf $dir/dists" "$tool" \
    "reprepro, includedeb of the pool" "$work" "rm -rf $work/reprepro-cold" \
      "$peers reprepro-cold $work/reprepro-cold $work/pool $key" \
    "aptly, repo add of the pool, publish" "$work" "rm -rf $work/aptly-cold" \
      "$peers aptly-cold $work/aptly-cold $work/pool $key"
  bench "$pool pool against reprepro and aptly: warm, nothing changed" "first / this" \
    "mkaptrepo, cache warm" "$dir" - "env MKAPTREPO_CACHE=$work/warm.cache $tool" \
    "reprepro export" "$work" - "$peers reprepro-warm $work/reprepro-warm" \
    "aptly publish update" "$work" - "$peers aptly-warm $work/aptly-warm $key"
  bench "$pool pool against reprepro and aptly: one package added" "first / this" \
    "mkaptrepo, cache warm, one package added" "$work/added" "restore_added $work" \
      "env MKAPTREPO_CACHE=$work/added.cache $tool" \
    "reprepro includedeb of one package" "$work" "$peers restore $work/reprepro $work/reprepro-added" \
      "$peers reprepro-add $work/reprepro-added $one" \
    "aptly repo add of one package, publish update" "$work" "$peers restore $work/aptly $work/aptly-added" \
      "$peers aptly-add $work/aptly-added $one $key"
}

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); $(date -u +%Y-%m-%d)"

for pool in "${pools[@]}"; do
  case "$pool" in
    small|large|tiny)
      prepare "$pool"
      dir=$cache/$pool
      bench "$pool pool: $(find "$dir/pool" -name '*.deb' | wc -l) packages, $(du -sh "$dir/pool" | cut -f1)" \
        "first / this" \
        "mkaptrepo" "$dir" "rm -rf $dir/dists" "$tool" \
        "apt-ftparchive job" "$dir" - "$here/peer-job.sh ftparchive $key" \
        "dpkg-scanpackages job" "$dir" - "$here/peer-job.sh scanpackages $key" \
        "floor: dpkg-deb --ctrl-tarfile, one after another" "$dir" - "$here/dpkg-deb-floor.sh" \
        "floor: one digest pass" "$dir" - "$floor pool"
      ;;
    scale)
      prepare small4
      bench "scale: the small pool against four copies of it" "first / this" \
        "mkaptrepo, small" "$cache/small" - "$tool" \
        "mkaptrepo, 4 x small" "$cache/small4" - "$tool"
      ;;
    scale-memory)
      # Peak memory must not grow with the pool. One run each, no warm-up:
      # peak memory needs no median, and a run takes minutes here.
      prepare small25
      runs=1 no_warmup=1 bench "scale, memory: 25 copies of the small pool, $(find "$cache/small25/pool" -name '*.deb' | wc -l) packages" \
        "this / first" \
        "apt-ftparchive job" "$cache/small25" - "$here/peer-job.sh ftparchive $key" \
        "mkaptrepo" "$cache/small25" - "$tool"
      ;;
    cache-small|cache-large|cache-tiny)
      prepare "${pool#cache-}"
      cache_rows "${pool#cache-}"
      ;;
    peers-small|peers-large|peers-tiny)
      prepare "${pool#peers-}"
      peer_rows "${pool#peers-}"
      ;;
    cache-scale)
      # Ten copies of the small pool; the warm-up round fills both caches.
      prepare small10
      work=$cache/small10-cache
      rm -rf "$work" && mkdir -p "$work"
      bench "scale with the cache: ten copies of the small pool, warm" "this / first" \
        "apt-ftparchive --db job, warm" "$cache/small10" - "$here/peer-job.sh --db $work/ftparchive.db ftparchive $key" \
        "mkaptrepo, cache warm" "$cache/small10" - "env MKAPTREPO_CACHE=$work/warm.cache $tool"
      ;;
    object-store) "$here/object-store.sh" small large ;;
    *) echo "unknown pool $pool" >&2; exit 2 ;;
  esac
done
