#!/usr/bin/env bash
# Benchmark: mkaptrepo against the usual tools doing the same whole job, and
# against the two floors of this design, on generated pools.
#   bench/run.sh [small|large|scale ...]   (default: small large scale)
# RUNS (default 5) measured rounds follow one warm-up round; within a round
# the commands alternate, so that drift of the machine hits all alike.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${BUILD_DIR:-$top/build}
cache=${BENCH_CACHE:-$build/bench-cache}
runs=${RUNS:-5}
pools=("$@")
[ ${#pools[@]} -gt 0 ] || pools=(small large scale)

"$top/tools/setup.sh" bench

tool=$build/mkaptrepo
floor=$build/digest_floor
[ -x "$tool" ] && [ -x "$floor" ] || { echo "build first: make" >&2; exit 1; }

scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$scratch"' EXIT
key=$("$top/demo/throwaway-key.sh" "$GNUPGHOME")
export MKAPTREPO_SIGNING_KEY=$key

prepare() {
  case "$1" in
    small) "$here/make-pool.sh" "$cache/small" 2000 8192 xz ;;
    large) "$here/make-pool.sh" "$cache/large" 24 41943040 none ;;
    small4)
      prepare small
      if [ ! -f "$cache/small4/.complete" ]; then
        rm -rf "$cache/small4"
        for copy in 1 2 3 4; do
          mkdir -p "$cache/small4/pool/copy$copy"
          cp -r "$cache/small/pool/." "$cache/small4/pool/copy$copy/"
        done
        touch "$cache/small4/.complete"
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

# bench NAME DIR LABEL COMMAND... ; LABEL ... : runs all alternately.
bench() {
  local title=$1; shift
  local -a labels=() dirs=() commands=()
  while [ $# -gt 0 ]; do
    labels+=("$1"); dirs+=("$2"); commands+=("$3"); shift 3
  done
  local n=${#labels[@]}
  for ((i = 0; i < n; i++)); do : > "$scratch/result.$i"; done
  for ((round = 0; round <= runs; round++)); do
    for ((i = 0; i < n; i++)); do
      # shellcheck disable=SC2086
      result=$(measure "${dirs[$i]}" ${commands[$i]})
      [ "$round" -eq 0 ] || echo "$result" >> "$scratch/result.$i"   # round 0 warms up
    done
  done
  local ours
  ours=$(awk '{ print $1 }' "$scratch/result.0" | median)
  echo
  echo "### $title ($runs runs each, medians)"
  echo
  echo "| command | wall s | CPU s | peak MiB | mkaptrepo / this |"
  echo "|---|---:|---:|---:|---:|"
  for ((i = 0; i < n; i++)); do
    wall=$(awk '{ print $1 }' "$scratch/result.$i" | median)
    cpu=$(awk '{ print $2 }' "$scratch/result.$i" | median)
    rss=$(awk '{ print $3 }' "$scratch/result.$i" | median)
    printf '| %s | %.2f | %.2f | %.1f | %.2f |\n' "${labels[$i]}" "$wall" "$cpu" \
      "$(echo "$rss" | awk '{ print $1 / 1024 }')" "$(echo "$ours $wall" | awk '{ print $1 / $2 }')"
  done
}

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); $(date -u +%Y-%m-%d)"

for pool in "${pools[@]}"; do
  case "$pool" in
    small|large)
      prepare "$pool"
      dir=$cache/$pool
      bench "$pool pool: $(find "$dir/pool" -name '*.deb' | wc -l) packages, $(du -sh "$dir/pool" | cut -f1)" \
        "mkaptrepo" "$dir" "$tool" \
        "apt-ftparchive job" "$dir" "$here/peer-job.sh ftparchive $key" \
        "dpkg-scanpackages job" "$dir" "$here/peer-job.sh scanpackages $key" \
        "floor: dpkg-deb -I, one after another" "$dir" "$here/dpkg-deb-floor.sh" \
        "floor: one digest pass" "$dir" "$floor pool"
      ;;
    scale)
      prepare small4
      bench "scale: the small pool against four copies of it" \
        "mkaptrepo, small" "$cache/small" "$tool" \
        "mkaptrepo, 4 x small" "$cache/small4" "$tool"
      ;;
    *) echo "unknown pool $pool" >&2; exit 2 ;;
  esac
done
