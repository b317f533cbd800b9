#!/bin/sh
# Runs clang-tidy with the project's checks over every source under src/,
# one file a process, as many at a time as there are cores.
#
# A file found clean is noted in BUILD_DIR/clang-tidy-cache under a digest of
# all its result depends on: clang-tidy itself, .clang-tidy, the header forced
# on it, its compile command, and the contents of every file its last build
# read (the compiler's dependency list, as ninja keeps it). A later run checks
# again only the files whose digest changed; a file without an up-to-date
# dependency list is always checked. Only clean results are noted, so a
# failing file fails every run until it is fixed.
# --full checks every file and neither reads nor writes the notes (make lint).
# Usage: clang_tidy.sh [--full] BUILD_DIR SOURCE_DIR
set -eu
full=no
if [ "${1:-}" = --full ]; then
  full=yes
  shift
fi
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
# Pinned: another version reads <expected> and the checks differently.
tidy=$(command -v clang-tidy-16 || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy-16 is not installed (Debian package clang-tidy-16; no other version is used)" >&2
  exit 1
fi
cd "$source"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
find src -name '*.cc' | LC_ALL=C sort > "$work/sources"

cache=$build/clang-tidy-cache
# Each line: a source, then the digest it is noted under ("-": never noted).
if [ "$full" = yes ] || ! command -v ninja > /dev/null 2>&1; then
  sed 's/$/ -/' "$work/sources" > "$work/jobs"
else
  mkdir -p "$cache"
  { "$tidy" --version; cat .clang-tidy tools/clang_concepts.h; } | sha256sum | cut -d' ' -f1 > "$work/common"
  # The compile command of each source, and the object it writes.
  awk -v top="$source/" '
    /^  "command": / { command = substr($0, 15, length($0) - 16) }
    /^  "file": / {
      file = substr($0, 12, length($0) - 12); sub("^" top, "", file)
      output = command; sub(/.* -o /, "", output); sub(/ .*/, "", output)
      print file "\t" output "\t" command
    }' "$build/compile_commands.json" > "$work/commands"
  # The files each object's last build read, for the objects whose list is
  # up to date; then the digest of each of those files, once.
  (cd "$build" && ninja -t deps 2> /dev/null) | awk '
    /^[^ ].*: #deps .*\(VALID\)$/ { object = $1; sub(/:$/, "", object); next }
    /^[^ ]/ { object = ""; next }
    object != "" && NF == 1 { print object "\t" $1 }' > "$work/deps"
  cut -f2 "$work/deps" | LC_ALL=C sort -u | (cd "$build" && xargs -r -d '\n' sha256sum 2> /dev/null) > "$work/digests" || true
  awk -v common="$(cat "$work/common")" -v out="$work/manifests" '
    FILENAME == ARGV[1] { digest[substr($0, 67)] = substr($0, 1, 64); next }
    FILENAME == ARGV[2] { split($0, f, "\t"); reads[f[1]] = reads[f[1]] "\n" f[2] " " digest[f[2]]; next }
    FILENAME == ARGV[3] { split($0, f, "\t"); object[f[1]] = f[2]; command[f[1]] = f[3]; next }
    {
      o = object[$0]
      if (o == "" || reads[o] == "" || index(reads[o], " \n") > 0 || substr(reads[o], length(reads[o])) == " ") {
        print $0 " -"
      } else {
        n++; printf "%s\n%s%s\n", common, command[$0], reads[o] > (out "." n)
        close(out "." n)
        print $0 " " out "." n
      }
    }' "$work/digests" "$work/deps" "$work/commands" "$work/sources" > "$work/pending"
  while read -r file manifest; do
    if [ "$manifest" = - ]; then
      echo "$file -"
    else
      key=$(sha256sum < "$manifest" | cut -d' ' -f1)
      # A note used is touched; one unused for a week goes (a branch
      # switched back to within that time is not checked again).
      touch -c "$cache/$key"
      [ -e "$cache/$key" ] || echo "$file $key"
    fi
  done < "$work/pending" > "$work/jobs"
  find "$cache" -type f -mtime +7 -delete
fi

# The largest files first, as they take longest: no long one starts last.
while read -r file key; do
  echo "$(stat -c %s "$file") $file $key"
done < "$work/jobs" | sort -rn | cut -d' ' -f2- > "$work/ordered"
checked=$(wc -l < "$work/ordered")
total=$(wc -l < "$work/sources")
echo "clang-tidy: checking $checked of $total files ($((total - checked)) unchanged since found clean)"
[ "$checked" -gt 0 ] || exit 0
# Clang 16 spells C++23 as c++2b and needs the concepts level that
# libstdc++'s <expected> asks for spelt out (tools/clang_concepts.h).
xargs -d '\n' -n 1 -P "$(nproc)" sh -c '
  file=${4% *} key=${4##* }
  "$0" -p "$1" --quiet --extra-arg=-std=c++2b --extra-arg=-include --extra-arg="$2/tools/clang_concepts.h" "$file" ||
    exit 1
  [ "$key" = - ] || : > "$3/$key"' "$tidy" "$build" "$source" "$cache" < "$work/ordered" ||
  { echo "clang-tidy found problems (above)" >&2; exit 1; }
