#!/usr/bin/env bash
# Benchmark: mkaptrepo as a user runs it, against the repository tools a user
# would pick instead and the usual tools doing the same whole job, and
# against the floors of this design, on generated pools.
#   bench/run.sh [small|large|debian|scale|scale-memory|cache-small|cache-large|cache-scale|object-store|
#                 tiny|debian-tiny|cache-tiny ...]
# (default: all but tiny, debian-tiny and cache-tiny, which only check this
# script on 20 packages, and 125 copies of them)
# RUNS (default 5) measured rounds follow one warm-up round; within a round
# the commands alternate, so that drift of the machine hits all alike.
# TOOL (default BUILD_DIR/mkaptrepo) is the binary measured. PEER_TIMEOUT
# (default 600) bounds each run of another tool, in seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${BUILD_DIR:-$top/build}
cache=${BENCH_CACHE:-$build/bench-cache}
runs=${RUNS:-5}
peer_timeout=${PEER_TIMEOUT:-600}
pools=("$@")
[ ${#pools[@]} -gt 0 ] || pools=(small large debian scale scale-memory cache-small cache-large cache-scale object-store)

"$top/tools/setup.sh" bench

tool=${TOOL:-$build/mkaptrepo}
floor=$build/digest_floor
deb_floor=$build/dpkg_deb_floor
[ -x "$tool" ] && [ -x "$floor" ] && [ -x "$deb_floor" ] || { echo "build first: make" >&2; exit 1; }

scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$scratch"' EXIT
key=$("$top/demo/throwaway-key.sh" "$GNUPGHOME")
# mkaptrepo runs as a user runs it: no variable of its own, the key named in
# each repository's mkaptrepo.conf, the scan cache at its default place in
# the user's cache directory. That is a scratch home's, so that the real
# user's cache is never read nor written.
for variable in $(compgen -e); do
  case "$variable" in MKAPTREPO_*) unset "$variable" ;; esac
done
export HOME=$scratch/home
unset XDG_CACHE_HOME
mkdir -p "$HOME"
user_cache=$HOME/.cache/mkaptrepo

# The settings file of a repository the benchmark runs mkaptrepo in.
configure() { printf 'SignWith: %s\n' "$key" > "$1/mkaptrepo.conf"; }

# Package count, payload bytes and compression of each generated pool.
pool_args() {
  case "$1" in
    small) echo 2000 8192 xz ;;
    large) echo 24 41943040 none ;;
    tiny) echo 20 8192 xz ;;
  esac
}

# Makes a pool once; later runs find it in the bench cache.
prepare() {
  case "$1" in
    small|large|tiny)
      # shellcheck disable=SC2046
      "$here/make-pool.sh" "$cache/$1" $(pool_args "$1")
      # A package a pool table added, should that run have been cut short.
      rm -rf "$cache/$1/pool/extra" ;;
    small4|small10)
      local copies=${1#small}
      prepare small
      if [ ! -f "$cache/$1/.complete" ]; then
        rm -rf "${cache:?}/$1"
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
    debian|debian-tiny)
      # Debian's size: 125 copies of a pool under different directories,
      # hard-linked, so that the paths are new and the content is shared.
      local base=small
      [ "$1" = debian ] || base=tiny
      prepare "$base"
      if [ ! -f "$cache/$1/.complete" ]; then
        rm -rf "${cache:?}/$1"
        for ((copy = 1; copy <= 125; copy++)); do
          mkdir -p "$cache/$1/pool/copy$copy"
          cp -al "$cache/$base/pool/." "$cache/$1/pool/copy$copy/"
        done
        touch "$cache/$1/.complete"
      fi
      rm -rf "$cache/$1/pool/extra" ;;
  esac
}

# mkaptrepo's scan cache keeps no digests of a file changed within the
# second before it was read (it may still be written within the same time
# stamp). Links just made changed the change time of the pool's files: the
# first run after them waits that out, or it would leave the next run
# nothing to go on.
settle() { sleep 2; }

# Prints "wall cpu maxrss_kib" for one run of a command (a shell word list,
# quotes as in a shell) in a directory, or "dnf" when a run bounded to BOUND
# seconds did not finish in time.
measure() {
  local dir=$1 command=$2 bound=${3:-} status=0
  local -a words
  eval "words=($command)"
  [ -z "$bound" ] || words=(timeout -k 10 "$bound" "${words[@]}")
  # The wall time to the microsecond: time(1) gives hundredths, too coarse
  # for the floors of small pools.
  local started=$EPOCHREALTIME
  (cd "$dir" && /usr/bin/time -f '%U %S %M' -o "$scratch/time" "${words[@]}" >/dev/null 2>"$scratch/stderr") ||
    status=$?
  local ended=$EPOCHREALTIME
  if [ -n "$bound" ] && { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; }; then
    echo dnf
    return
  fi
  [ "$status" -eq 0 ] || { echo "failed: $command" >&2; cat "$scratch/stderr" >&2; exit 1; }
  tail -n 1 "$scratch/time" | awk -v started="$started" -v ended="$ended" '{ printf "%.4f %.2f %s\n", ended - started, $1 + $2, $3 }'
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
      result=$(measure "${dirs[$i]}" "${commands[$i]}")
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
  configure "$work/copy"
  cp "$work/base.cache" "$work/copy.cache"
}

# The scan cache (MKAPTREPO_CACHE) on one pool: warm against the
# apt-ftparchive --db job warm, then a fresh copy and an empty cache against
# a cold run with the cache off. Caches and copies live in $cache/POOL-cache.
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
  # The apt-ftparchive job writes its own dists/sid: it runs beside, so
  # that mkaptrepo's warm runs find the tree they published.
  mkdir -p "$work/jobs"
  cp -al "$dir/pool" "$work/jobs/pool"
  configure "$dir"
  configure "$work/added"
  settle
  echo "filling the caches of the $pool pool"
  (cd "$dir" && MKAPTREPO_CACHE=$work/base.cache "$tool" >/dev/null 2>&1) || { echo "failed: $tool in $dir" >&2; exit 1; }
  cp "$work/base.cache" "$work/added.base.cache"
  (cd "$work/added" && MKAPTREPO_CACHE=$work/added.base.cache "$tool" >/dev/null 2>&1) ||
    { echo "failed: $tool in $work/added" >&2; exit 1; }
  cp -a "$work/added/dists" "$work/added.base.dists"
  cp -r "$cache/$pool-extra/pool/main" "$work/added/pool/extra"
  cp "$work/base.cache" "$work/warm.cache"

  bench "$pool pool with the cache: warm, against the apt-ftparchive --db job warm" "this / first" \
    "apt-ftparchive --db job, warm" "$work/jobs" - "$here/peer-job.sh --db $work/ftparchive.db ftparchive $key" \
    "mkaptrepo, cache warm" "$dir" - "env MKAPTREPO_CACHE=$work/warm.cache $tool" \
    "mkaptrepo, cache warm, one package added" "$work/added" "restore_added $work" \
      "env MKAPTREPO_CACHE=$work/added.cache $tool"
  bench "$pool pool with the cache: a fresh copy and an empty cache, against a cold run" "this / first" \
    "mkaptrepo, cache off" "$dir" "rm -rf $dir/dists" "env MKAPTREPO_CACHE=off $tool" \
    "mkaptrepo, fresh copy, cache carried over" "$work/copy" "copy_repository $dir $work" \
      "env MKAPTREPO_CACHE=$work/copy.cache $tool" \
    "mkaptrepo, empty cache" "$dir" "rm -rf $work/cold.cache $dir/dists" "env MKAPTREPO_CACHE=$work/cold.cache $tool"
}

# The cells of a pool table: for each column (its label, and the bound of
# its runs in seconds, "" for none) and each job (cold, warm: nothing
# changed, added: one package added) the directory a run is in, its setup (a
# shell command, untimed; "-" for none) and its command.
declare -a columns=()
declare -A column_labels=() column_bounds=() cell_dir=() cell_setup=() cell_command=()
column() { columns+=("$1"); column_labels[$1]=$2; column_bounds[$1]=$3; }
cell() { cell_dir[$2.$1]=$3; cell_setup[$2.$1]=$4; cell_command[$2.$1]=$5; }
declare -A job_titles=([cold]="cold" [warm]="nothing changed" [added]="one package added")

# The median of one cell's results, or what kept it from having one.
cell_value() {
  local results=$scratch/result.$1
  if grep -qx dnf "$results"; then echo "did not finish within ${column_bounds[${1#*.}]} s"
  elif grep -qx 'not run' "$results"; then echo "not run: its cold run did not finish"
  else awk '{ print $1 }' "$results" | median; fi
}

# pool_table TITLE COUNT runs the cells round by round: in each, every
# column's cold run, then its run with nothing changed, then with one package
# added, each on the state its run before left. A column whose cold run did
# not finish in time has no state to go on from in that round. Then prints
# the table (medians of wall time), the ratios, and every run's wall time,
# CPU time and peak memory.
pool_table() {
  local title=$1 count=$2 job key c result round
  local -a jobs=(cold warm added)
  : > "$scratch/cache-size"
  for c in "${!cell_command[@]}"; do : > "$scratch/result.$c"; done
  for ((round = ${no_warmup:-0}; round <= runs; round++)); do
    local -A unfinished=()
    for job in "${jobs[@]}"; do
      for key in "${columns[@]}"; do
        c=$job.$key
        [ -n "${cell_command[$c]+set}" ] || continue
        if [ -n "${unfinished[$key]+set}" ]; then result="not run"
        else
          [ "${cell_setup[$c]}" = - ] || eval "${cell_setup[$c]}"
          result=$(measure "${cell_dir[$c]}" "${cell_command[$c]}" "${column_bounds[$key]}")
          [ "$result" != dnf ] || unfinished[$key]=1
        fi
        [ "$round" -eq 0 ] || echo "$result" >> "$scratch/result.$c"   # round 0 warms up
      done
      if [ "$job" = cold ] && [ -f "$user_cache/scan.db" ]; then
        stat -c %s "$user_cache/scan.db" > "$scratch/cache-size"
      fi
    done
  done

  echo
  if [ "$runs" -eq 1 ]; then echo "### $title (one run each)"; else echo "### $title ($runs runs each, medians)"; fi
  echo
  local header="| job |" rule="|---|" row value better better_name floor floor_name
  for key in "${columns[@]}"; do header="$header ${column_labels[$key]} |"; rule="$rule---:|"; done
  echo "$header mkaptrepo / better peer | mkaptrepo / floor |"
  echo "$rule---:|---:|"
  for job in "${jobs[@]}"; do
    row="| ${job_titles[$job]} |" better="" better_name="" floor="" floor_name=""
    for key in "${columns[@]}"; do
      c=$job.$key
      if [ -z "${cell_command[$c]+set}" ]; then row="$row — |"; continue; fi
      value=$(cell_value "$c")
      case "$value" in
        [0-9]*)
          row="$row $(printf '%.3f' "$value") |"
          case "$key" in
            reprepro|aptly)
              if [ -z "$better" ] || awk -v a="$value" -v b="$better" 'BEGIN { exit !(a < b) }'; then
                better=$value better_name=$key
              fi ;;
            deb-floor|walk-floor) floor=$value floor_name=${column_labels[$key]#floor: } ;;
          esac ;;
        *) row="$row $value |" ;;
      esac
    done
    value=$(cell_value "$job.mkaptrepo")
    if [ -n "$better" ]; then
      row="$row $(awk -v a="$value" -v b="$better" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }') ($better_name) |"
    else row="$row — |"; fi
    if [ -n "$floor" ]; then
      row="$row $(awk -v a="$value" -v b="$floor" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }') ($floor_name) |"
    else row="$row — |"; fi
    echo "$row"
  done
  echo
  echo "Wall seconds. mkaptrepo: the default configuration (the signing key in" \
       "mkaptrepo.conf, no MKAPTREPO_* variable), its scan cache at the default place" \
       "in a scratch home, \$HOME/.cache/mkaptrepo/scan.db, removed before each cold" \
       "run; the runs with nothing changed and with one package added use what the" \
       "cold run before them left. mkaptrepo, cache off: MKAPTREPO_CACHE=off." \
       "The better peer is the faster of reprepro and aptly."
  if [ -s "$scratch/cache-size" ]; then
    local bytes
    bytes=$(cat "$scratch/cache-size")
    echo "Scan cache after a cold run: $bytes bytes, $(awk -v b="$bytes" -v n="$count" 'BEGIN { printf "%.0f", b / n }')" \
         "bytes per package ($count packages)."
  fi
  echo
  echo "| job | command | wall s | CPU s | peak MiB |"
  echo "|---|---|---:|---:|---:|"
  for job in "${jobs[@]}"; do
    for key in "${columns[@]}"; do
      c=$job.$key
      [ -n "${cell_command[$c]+set}" ] || continue
      value=$(cell_value "$c")
      case "$value" in
        [0-9]*)
          printf '| %s | %s | %.3f | %.2f | %.1f |\n' "${job_titles[$job]}" "${column_labels[$key]}" "$value" \
            "$(awk '{ print $2 }' "$scratch/result.$c" | median)" \
            "$(awk '{ print $3 }' "$scratch/result.$c" | median | awk '{ print $1 / 1024 }')" ;;
        *) printf '| %s | %s | %s | | |\n' "${job_titles[$job]}" "${column_labels[$key]}" "$value" ;;
      esac
    done
  done
  columns=() column_labels=() column_bounds=() cell_dir=() cell_setup=() cell_command=()
}

# One pool's table: mkaptrepo as a user runs it, cold, with nothing changed
# and with one package added, against reprepro and aptly (bench/peer-repo.sh)
# doing the same, and the floors. POOL is the pool's name in the bench cache,
# EXTRA the pool whose arguments make the package added, TITLE the table's;
# FULL (full or short): full adds the columns of a cold run only: mkaptrepo with the cache off, the whole job
# done with apt-ftparchive and with dpkg-scanpackages (bench/peer-job.sh),
# and one digest pass. The others run in directories of their own in
# $cache/POOL-table: the peers each from their own copy of the pool (aptly
# hard-links the files it adds, which changes their change time and would
# spoil mkaptrepo's scan cache), the rest on hard links of it.
pool_rows() {
  local pool=$1 extra=$2 full=$3 title=$4 dir=$cache/$1 work=$cache/$1-table peers=$here/peer-repo.sh count first one
  count=$(find "$dir/pool" -name '*.deb' | wc -l)
  rm -rf "$work"
  mkdir -p "$work/off" "$work/jobs"
  configure "$dir"
  configure "$work/off"
  # A package the pool lacks, of an architecture that all three list (every
  # fifth package is i386, which reprepro would refuse).
  first=$count
  [ $((first % 5)) -ne 4 ] || first=$((first + 1))
  # shellcheck disable=SC2046
  set -- $(pool_args "$extra")
  "$here/make-pool.sh" "$work/extra" 1 "$2" "$3" "$first"
  one=$(find "$work/extra/pool" -name '*.deb')
  # The peers' own copy: the files copied once per pool, further copies of
  # the same pool as links to them.
  if [ "$pool" = debian ] || [ "$pool" = debian-tiny ]; then
    local base=small
    [ "$pool" = debian ] || base=tiny
    peer_pool "$base"
    if [ ! -f "$cache/$pool-peer-pool/.complete" ]; then
      rm -rf "$cache/$pool-peer-pool"
      for ((copy = 1; copy <= 125; copy++)); do
        mkdir -p "$cache/$pool-peer-pool/pool/copy$copy"
        cp -al "$cache/$base-peer-pool/pool/." "$cache/$pool-peer-pool/pool/copy$copy/"
      done
      touch "$cache/$pool-peer-pool/.complete"
    fi
  else
    peer_pool "$pool"
  fi
  local peer_pool=$cache/$pool-peer-pool/pool

  column mkaptrepo "mkaptrepo" ""
  cell mkaptrepo cold "$dir" "rm -rf $dir/dists $dir/pool/extra $user_cache" "$tool"
  cell mkaptrepo warm "$dir" - "$tool"
  cell mkaptrepo added "$dir" "cp -r $work/extra/pool/main $dir/pool/extra" "$tool"
  if [ "$full" = full ]; then
    cp -al "$dir/pool" "$work/off/pool"
    column off "mkaptrepo, cache off" ""
    cell off cold "$work/off" "rm -rf $work/off/dists" "env MKAPTREPO_CACHE=off $tool"
  fi
  column reprepro "reprepro" "$peer_timeout"
  cell reprepro cold "$work" "rm -rf $work/reprepro" "$peers reprepro-cold $work/reprepro $peer_pool $key"
  cell reprepro warm "$work" - "$peers reprepro-warm $work/reprepro"
  cell reprepro added "$work" - "$peers reprepro-add $work/reprepro $one"
  column aptly "aptly" "$peer_timeout"
  cell aptly cold "$work" "rm -rf $work/aptly" "$peers aptly-cold $work/aptly $peer_pool $key"
  cell aptly warm "$work" - "$peers aptly-warm $work/aptly $key"
  cell aptly added "$work" - "$peers aptly-add $work/aptly $one $key"
  if [ "$full" = full ]; then
    cp -al "$dir/pool" "$work/jobs/pool"
    column ftparchive "apt-ftparchive job" "$peer_timeout"
    cell ftparchive cold "$work/jobs" - "$here/peer-job.sh ftparchive $key"
    column scanpackages "dpkg-scanpackages job" "$peer_timeout"
    cell scanpackages cold "$work/jobs" - "$here/peer-job.sh scanpackages $key"
  fi
  column deb-floor "floor: dpkg-deb" ""
  cell deb-floor cold "$dir" - "$deb_floor pool"
  column walk-floor "floor: walk" ""
  cell walk-floor warm "$dir" - "find pool -name '*.deb' -printf '%s %T@\\n'"
  if [ "$full" = full ]; then
    column digest-floor "floor: digests" ""
    cell digest-floor cold "$dir" - "$floor pool"
  fi
  settle
  pool_table "$title: $count packages, $(du -sh "$dir/pool" | cut -f1)" "$count"
  rm -rf "$dir/pool/extra"
}

# The peers' copy of a generated pool, made once: a copy, not links, for
# the reason above.
peer_pool() {
  local copy=$cache/$1-peer-pool
  if [ ! -f "$copy/.complete" ] || [ "$(cat "$copy/.complete")" != "$(cat "$cache/$1/.complete")" ]; then
    rm -rf "$copy"
    mkdir -p "$copy"
    cp -r "$cache/$1/pool" "$copy/pool"
    cp "$cache/$1/.complete" "$copy/.complete"
  fi
}

echo "Machine: $(nproc --all) cores, $(nproc) of them for this run," \
     "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); $(date -u +%Y-%m-%d)"

for pool in "${pools[@]}"; do
  row_started=$SECONDS
  case "$pool" in
    small|large|tiny)
      prepare "$pool"
      pool_rows "$pool" "$pool" full "$pool pool"
      ;;
    debian|debian-tiny)
      # One round, no warm-up: a cold run takes minutes here.
      prepare "$pool"
      base=small
      [ "$pool" = debian ] || base=tiny
      runs=1 no_warmup=1 pool_rows "$pool" "$base" short "$pool: 125 copies of the $base pool, hard-linked"
      echo
      echo "reprepro and aptly keep one package of each name, version and architecture: they list" \
           "the packages of one copy, and their runs after the cold one are those of a repository" \
           "of $(find "$cache/$base/pool" -name '*.deb' | wc -l) packages. mkaptrepo lists every path."
      ;;
    scale)
      prepare small4
      configure "$cache/small"
      configure "$cache/small4"
      bench "scale: the small pool against four copies of it" "first / this" \
        "mkaptrepo, cache off, small" "$cache/small" - "env MKAPTREPO_CACHE=off $tool" \
        "mkaptrepo, cache off, 4 x small" "$cache/small4" - "env MKAPTREPO_CACHE=off $tool"
      ;;
    scale-memory)
      # Peak memory must not grow with the pool. One run each, no warm-up:
      # peak memory needs no median, and a run takes minutes here.
      prepare small25
      configure "$cache/small25"
      runs=1 no_warmup=1 bench "scale, memory: 25 copies of the small pool, $(find "$cache/small25/pool" -name '*.deb' | wc -l) packages" \
        "this / first" \
        "apt-ftparchive job" "$cache/small25" - "$here/peer-job.sh ftparchive $key" \
        "mkaptrepo, cache off" "$cache/small25" - "env MKAPTREPO_CACHE=off $tool"
      ;;
    cache-small|cache-large|cache-tiny)
      prepare "${pool#cache-}"
      cache_rows "${pool#cache-}"
      ;;
    cache-scale)
      # Ten copies of the small pool; the warm-up round fills both caches.
      prepare small10
      configure "$cache/small10"
      work=$cache/small10-cache
      rm -rf "$work" && mkdir -p "$work/jobs"
      cp -al "$cache/small10/pool" "$work/jobs/pool"   # as in cache_rows
      settle
      bench "scale with the cache: ten copies of the small pool, warm" "this / first" \
        "apt-ftparchive --db job, warm" "$work/jobs" - "$here/peer-job.sh --db $work/ftparchive.db ftparchive $key" \
        "mkaptrepo, cache warm" "$cache/small10" - "env MKAPTREPO_CACHE=$work/warm.cache $tool"
      ;;
    object-store) "$here/object-store.sh" small large ;;
    *) echo "unknown pool $pool" >&2; exit 2 ;;
  esac
  echo
  echo "($pool: $((SECONDS - row_started)) s in all, making its pools included)"
done
