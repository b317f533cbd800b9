#!/bin/sh
# Builds a small repository from the bundled control files and runs the tool
# on it. Usage: demo/run-demo.sh path/to/mkaptrepo
set -eu

binary=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
repo=${DEMO_REPO:-$(dirname "$binary")/demo-repo}

rm -rf "$repo"
mkdir -p "$repo/pool/main"
staging=$(mktemp -d)
# A throwaway signing key in a GnuPG home of its own; its agent is stopped on exit.
export GNUPGHOME="$staging/gnupg"
trap 'gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$staging"' EXIT
MKAPTREPO_SIGNING_KEY=$("$here/throwaway-key.sh" "$GNUPGHOME")
export MKAPTREPO_SIGNING_KEY

for control in "$here"/packages/*.control; do
  name=$(basename "$control" .control)
  mkdir -p "$staging/$name/DEBIAN" "$staging/$name/usr/share/doc/$name"
  cp "$control" "$staging/$name/DEBIAN/control"
  echo "Payload of the $name demo package." > "$staging/$name/usr/share/doc/$name/README"
  package=$(sed -n 's/^Package: //p' "$control")
  version=$(sed -n 's/^Version: //p' "$control")
  arch=$(sed -n 's/^Architecture: //p' "$control")
  first=$(printf %.1s "$package")
  mkdir -p "$repo/pool/main/$first/$package"
  dpkg-deb --root-owner-group --build "$staging/$name" \
    "$repo/pool/main/$first/$package/${package}_${version}_${arch}.deb" >/dev/null
done

# A package of mkaptrepo itself, when `make deb` has built one: the tool serves itself.
for own in "$(dirname "$binary")"/package/mkaptrepo_*.deb; do
  [ -f "$own" ] || continue
  mkdir -p "$repo/pool/main/m/mkaptrepo"
  cp "$own" "$repo/pool/main/m/mkaptrepo/"
done

echo "== Running mkaptrepo in $repo"
(cd "$repo" && "$binary")

echo
echo "== The tree it wrote"
(cd "$repo" && find dists -type f | sort)

echo
echo "== The amd64 index (own packages first, then those of architecture all)"
cat "$repo/dists/sid/main/binary-amd64/Packages"

echo "== The Release file"
cat "$repo/dists/sid/Release"

echo
echo "== gpgv checks both signatures with the exported public key"
gpg --export "$MKAPTREPO_SIGNING_KEY" > "$repo/archive-key.gpg"
gpgv --keyring "$repo/archive-key.gpg" "$repo/dists/sid/InRelease"
gpgv --keyring "$repo/archive-key.gpg" "$repo/dists/sid/Release.gpg" "$repo/dists/sid/Release"

echo
if ! command -v apt-get >/dev/null 2>&1; then
  echo "== apt-get is not installed: skipping the client check"
  exit 0
fi
echo "== apt, configured apart from this machine's own sources, reads the repository"
client="$staging/apt"
mkdir -p "$client/etc/apt/apt.conf.d" "$client/etc/apt/preferences.d" "$client/etc/apt/sources.list.d" \
  "$client/lists/partial" "$client/cache/archives/partial" "$client/log"
: > "$client/status"
echo "deb [signed-by=$repo/archive-key.gpg] file:$repo sid main" > "$client/etc/apt/sources.list"
cat > "$client/apt.conf" <<CONF
Dir "$client/";
Dir::Etc "$client/etc/apt/";
Dir::State::Lists "$client/lists/";
Dir::State::status "$client/status";
Dir::Cache "$client/cache/";
Dir::Log "$client/log/";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
CONF
export APT_CONFIG="$client/apt.conf"
apt-get update
packages=$(cd "$repo" && find pool -name '*.deb' -exec dpkg-deb -f {} Package \; | sort -u)
# shellcheck disable=SC2086
apt-cache policy $packages
