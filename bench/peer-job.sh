#!/bin/sh
# The whole job done with the usual tools, for comparison: scan the pool,
# split the stanzas per architecture (adding those of "all"), compress each
# index with gzip -6 -n and bzip2, write Release with apt-ftparchive, and
# sign it twice with gpg. Runs in the repository directory.
# Usage: peer-job.sh [--db FILE] ftparchive|scanpackages KEY
# With --db, apt-ftparchive keeps what it read of each package in FILE
# (its cache) and reads only new or changed packages on later runs.
set -eu
db=
if [ "$1" = --db ]; then
  db=$2
  shift 2
fi
scanner=$1 key=$2
if [ -n "$db" ] && [ "$scanner" != ftparchive ]; then
  echo "--db is for ftparchive only" >&2
  exit 2
fi

rm -rf dists/sid
mkdir -p dists/sid
case "$scanner" in
  ftparchive) apt-ftparchive ${db:+--db "$db"} packages pool > dists/sid/.all 2>/dev/null ;;
  scanpackages) dpkg-scanpackages -m pool /dev/null > dists/sid/.all 2>/dev/null ;;
  *) echo "unknown scanner $scanner" >&2; exit 2 ;;
esac

for arch in amd64 riscv64 arm64 all; do
  bin=dists/sid/main/binary-$arch
  mkdir -p "$bin"
  awk -v arch="$arch" '
    BEGIN { RS = ""; ORS = "" }
    { stanza = $0 "\n\n" }
    $0 ~ ("(^|\n)Architecture: " arch "(\n|$)") { own = own stanza; next }
    $0 ~ /(^|\n)Architecture: all(\n|$)/ { shared = shared stanza }
    END { printf "%s%s", own, (arch == "all" ? "" : shared) }
  ' dists/sid/.all > "$bin/Packages"
  gzip -6 -n -c "$bin/Packages" > "$bin/Packages.gz"
  bzip2 -c "$bin/Packages" > "$bin/Packages.bz2"
done
rm dists/sid/.all

apt-ftparchive \
  -o APT::FTPArchive::Release::Origin="Bench" -o APT::FTPArchive::Release::Label="Bench" \
  -o APT::FTPArchive::Release::Suite=sid -o APT::FTPArchive::Release::Codename=sid \
  -o APT::FTPArchive::Release::Architectures="amd64 riscv64 arm64 all" \
  -o APT::FTPArchive::Release::Components=main \
  release dists/sid > dists/sid/Release.tmp
mv dists/sid/Release.tmp dists/sid/Release
gpg --batch --yes --default-key "$key" --clearsign -o dists/sid/InRelease dists/sid/Release 2>/dev/null
gpg --batch --yes --default-key "$key" -abs -o dists/sid/Release.gpg dists/sid/Release 2>/dev/null
