#!/bin/sh
# Runs clang-tidy with the project's checks over every source under src/.
# Usage: clang_tidy.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
# Pinned: another version reads <expected> and the checks differently.
tidy=$(command -v clang-tidy-16 || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy-16 is not installed (Debian package clang-tidy-16; no other version is used)" >&2
  exit 1
fi
cd "$source"
# Clang 16 spells C++23 as c++2b and needs the concepts level that
# libstdc++'s <expected> asks for spelt out (tools/clang_concepts.h).
find src -name '*.cc' -print0 | sort -z | xargs -0 -n 4 -P "$(nproc)" "$tidy" -p "$build" --quiet \
  --extra-arg=-std=c++2b --extra-arg=-include --extra-arg="$source/tools/clang_concepts.h"
