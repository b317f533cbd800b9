#!/bin/sh
# Builds a benchmark pool, deterministically: the same arguments give the
# same packages, byte for byte. Usage:
#   make-pool.sh DIR COUNT PAYLOAD_BYTES COMPRESSION [FIRST]
# COUNT packages spread over amd64, riscv64, arm64, all and i386, each with
# PAYLOAD_BYTES of incompressible data made from its own seed; they are
# numbered from FIRST (default 0), so that FIRST = COUNT of another pool
# makes packages that pool lacks.
set -eu
dir=$1 count=$2 payload=$3 compression=$4 first=${5:-0}
marker="$count $payload $compression"
[ "$first" -eq 0 ] || marker="$marker $first"  # pools made before FIRST existed stay valid

if [ -f "$dir/.complete" ] && [ "$(cat "$dir/.complete")" = "$marker" ]; then
  exit 0  # already built with these arguments
fi
rm -rf "$dir"
mkdir -p "$dir/pool"
export SOURCE_DATE_EPOCH=1700000000

build_one() {
  i=$1
  set -- amd64 riscv64 arm64 all i386
  shift $((i % 5))
  arch=$1
  name=$(printf 'bench-%05d' "$i")
  stage=$(mktemp -d)
  mkdir -p "$stage/DEBIAN" "$stage/usr/share/$name"
  cat > "$stage/DEBIAN/control" <<CONTROL
Package: $name
Version: 1.$i-1
Architecture: $arch
Maintainer: Bench <bench@example.org>
Section: misc
Priority: optional
Depends: libc6 (>= 2.36)
Description: benchmark package $i
 Generated for the benchmark; its payload is incompressible data.
 .
 Version: 9.9 is only text here.
CONTROL
  # AES-CTR over zeros: fast, incompressible, and fixed by the key.
  key=$(printf '%032x' "$i")
  head -c "$payload" /dev/zero |
    openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 \
      > "$stage/usr/share/$name/payload"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage/usr/share/$name/payload"
  sub=$(printf '%s' "$name" | cut -c1-9)
  mkdir -p "$dir/pool/main/$sub"
  dpkg-deb --root-owner-group -Z"$compression" --build "$stage" \
    "$dir/pool/main/$sub/${name}_1.${i}-1_$arch.deb" >/dev/null
  rm -rf "$stage"
}

jobs=$(nproc)
i=0
while [ "$i" -lt "$count" ]; do
  build_one $((first + i)) &
  i=$((i + 1))
  if [ $((i % jobs)) -eq 0 ]; then wait; fi
done
wait
echo "$marker" > "$dir/.complete"
