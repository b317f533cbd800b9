#!/bin/sh
# `cmake --install` into a staging root puts the binary and its manual page
# where a packager expects them. Usage: install_test.sh BUILD_DIR
set -eu
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$1" --prefix /usr >/dev/null
test -x "$stage/usr/bin/mkaptrepo"
test -f "$stage/usr/share/man/man1/mkaptrepo.1"
# The installed binary runs: in an empty directory it stops for want of a pool.
cd "$stage"
if "$stage/usr/bin/mkaptrepo" 2>err; then echo "expected a failure without pool/"; exit 1; fi
grep -q "Failed to scan .deb files: lstat pool: no such file or directory" err
