#!/bin/sh
# `cmake --install` into a staging root puts the binary and its manual page
# where a packager expects them. Usage: install_test.sh BUILD_DIR
set -eu
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$1" --prefix /usr >/dev/null
test -x "$stage/usr/bin/mkaptrepo"
test -f "$stage/usr/share/man/man1/mkaptrepo.1"
# The installed binary runs: in an empty directory it stops for want of a
# pool, having made nothing there.
"$stage/usr/bin/mkaptrepo" --version | grep -qx "mkaptrepo [0-9.]*"
mkdir "$stage/empty"
cd "$stage/empty"
if "$stage/usr/bin/mkaptrepo" 2>"$stage/err"; then echo "expected a failure without pool/"; exit 1; fi
grep -q "No pool/ directory in " "$stage/err"
test -z "$(ls -A)"
