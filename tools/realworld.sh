#!/usr/bin/env bash
# The whole-system check: real Debian packages in, a bootable archive out.
#   tools/realworld.sh [path/to/mkaptrepo]   (default build/mkaptrepo)
# Fetches the minbase closure of this machine's release (and the rest of its
# required, important and standard closures, and a few dozen packages chosen
# for unusual control data) with `apt-get download` into a cache that later runs reuse,
# builds an archive from them with mkaptrepo signed by a throwaway key,
# compares every stanza with the package's own control file, then bootstraps
# a minimal system from the archive with the signature checked and runs
# `apt-get check` inside it. Needs root (debootstrap, chroot) and the Debian
# package registry.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=$(realpath -m "${BUILD_DIR:-$top/build}")
tool=$(realpath -m "${1:-$build/mkaptrepo}")
cache=${REALWORLD_CACHE:-$build/realworld-cache}
repo=${REALWORLD_REPO:-$build/realworld-repo}
mirror=${REALWORLD_MIRROR:-http://deb.debian.org/debian}
arch=$(dpkg --print-architecture)
# shellcheck source=/dev/null
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
started=$(date +%s)

# Packages picked for control data the closures lack: Built-Using and its
# Static-, Javascript- and X-Cargo- kin, language fields (Go, Ruby, Lua,
# Haskell, Python), GStreamer's long capability fields, command-not-found
# hints, Efi-Vendor, Build-Ids, Original-Maintainer, Enhances, a binNMU's
# versioned Source, a 5 KB line, long Provides lists, a UTF-8 Maintainer,
# conffiles and maintainer scripts, and large packages of both kinds (amd64
# and all, up to 70 MB).
extras=(
  ebnflint ripgrep lscolors restic node-buble golang-github-svent-go-nbreader-dev
  grub-efi-amd64-bin default-jre python3-yara python-dev-is-python3
  gstreamer1.0-plugins-base gstreamer1.0-libav csh g++ python3-whichcraft
  lua-dbi-common ruby-launchy-shim libghc-storable-complex-dev
  acpi-override-initramfs libkibi-dbg gdc-multilib tryton-modules-all
  librust-serde-dev task-lithuanian sudo openssh-server rsyslog busybox-static
  postgresql-15 libllvm15 golang-1.19-src openjdk-17-jdk-headless fonts-noto-cjk
)

die() { echo "realworld: $*" >&2; exit 1; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

[ -x "$tool" ] || die "no mkaptrepo binary at $tool (build it first: make build)"
[ -n "$release" ] || die "cannot tell this machine's Debian release from /etc/os-release"

# --- What this needs -------------------------------------------------------
"$here/setup.sh" realworld
[ "$(id -u)" = 0 ] || die "debootstrap and chroot need root"

mkdir -p "$build"
scratch=$(mktemp -d "$build/realworld-work.XXXXXX")
root=$scratch/root
export GNUPGHOME=$scratch/gnupg

# Unmounts whatever is left mounted below the new system (deepest first), then
# removes it without crossing into any other file system.
cleanup() {
  gpgconf --kill gpg-agent 2>/dev/null || true
  if [ -d "$root" ]; then
    findmnt -rn -o TARGET | awk -v r="$root/" 'index($0 "/", r) == 1' | sort -r |
      while read -r mounted; do umount "$mounted" || umount -l "$mounted"; done
  fi
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

# --- 1. Fetch --------------------------------------------------------------
mkdir -p "$cache/debs" "$cache/lists"
# debootstrap's own resolution, for the minbase variant and for the default
# one (required + important); kept, since it fetches the mirror's index.
for variant in minbase default; do
  list=$cache/lists/$release-$arch-$variant
  [ -s "$list" ] && continue
  echo "== Resolving the $variant closure of $release/$arch with debootstrap --print-debs"
  options=(--print-debs --arch="$arch")
  [ "$variant" = default ] || options+=(--variant="$variant")
  debootstrap "${options[@]}" "$release" "$scratch/resolve" "$mirror" >"$scratch/resolve.out" 2>"$scratch/resolve.log" ||
    { tail -n 20 "$scratch/resolve.log" >&2; die "debootstrap --print-debs failed for $variant"; }
  tr ' ' '\n' <"$scratch/resolve.out" | sed '/^$/d' | sort -u >"$list.new"
  mv "$list.new" "$list"
done
# The closure of Priority: standard, as apt resolves it for an empty system
# from this machine's package lists.
list=$cache/lists/$release-$arch-standard
if [ ! -s "$list" ]; then
  echo "== Resolving the closure of Priority: standard with apt-get install -s"
  standard=$(apt-cache dumpavail | awk '/^Package:/ { name = $2 } /^Priority: standard$/ { print name }' | sort -u)
  # shellcheck disable=SC2086
  apt-get -s -o Dir::State::status=/dev/null -o APT::Install-Recommends=0 install $standard >"$scratch/standard.log" 2>&1 ||
    { tail -n 20 "$scratch/standard.log" >&2; die "apt-get could not resolve the standard packages"; }
  awk '/^Inst / { print $2 }' "$scratch/standard.log" | sort -u >"$list.new"
  mv "$list.new" "$list"
fi
minbase_count=$(wc -l <"$cache/lists/$release-$arch-minbase")
# debootstrap's sid rules leave out usr-is-merged, on which bookworm's
# init-system-helpers depends: it is fetched and named to debootstrap.
include=()
[ "$release" != bookworm ] || include=(--include=usr-is-merged)
wanted=$(cat "$cache/lists/$release-$arch-"{minbase,default,standard} <(printf '%s\n' "${extras[@]}" "${include[@]#--include=}") | sort -u)

fetch=()
for name in $wanted; do
  compgen -G "$cache/debs/${name}_*.deb" >/dev/null || fetch+=("$name")
done
if [ ${#fetch[@]} -gt 0 ]; then
  echo "== Fetching ${#fetch[@]} packages with apt-get download into $cache/debs"
  (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "${fetch[@]}" >"$scratch/download.log" 2>&1) ||
    { tail -n 20 "$scratch/download.log" >&2; die "apt-get download failed"; }
fi

# --- 2. The archive --------------------------------------------------------
# Debian's pool layout and file names (no epoch: apt-get download spells it %3a).
rm -rf "$repo"
package_count=0
for name in $wanted; do
  files=("$cache"/debs/"${name}"_*.deb)
  [ -f "${files[0]}" ] || die "no package fetched for $name"
  file=${files[-1]}
  case $name in lib?*) prefix=${name:0:4} ;; *) prefix=${name:0:1} ;; esac
  mkdir -p "$repo/pool/main/$prefix/$name"
  base=$(basename "$file" | sed 's/_[0-9]*%3a/_/')
  ln "$file" "$repo/pool/main/$prefix/$name/$base" 2>/dev/null || cp "$file" "$repo/pool/main/$prefix/$name/$base"
  package_count=$((package_count + 1))
done
pool_size=$(du -sh --apparent-size "$repo/pool" | cut -f1)

key=$("$top/demo/throwaway-key.sh" "$GNUPGHOME")
export MKAPTREPO_SIGNING_KEY=$key
gpg --batch --quiet --export "$key" >"$scratch/archive-key.gpg"
cp "$scratch/archive-key.gpg" "$repo/archive-key.gpg"

echo "== Running mkaptrepo on $package_count packages ($pool_size)"
run_started=$(date +%s.%N)
status=0
(cd "$repo" && "$tool") 2>"$scratch/mkaptrepo.log" || status=$?
[ "$status" = 0 ] || { tail -n 5 "$scratch/mkaptrepo.log" >&2; die "mkaptrepo failed (exit status $status)"; }
run_seconds=$(seconds_since "$run_started")
echo "   done in ${run_seconds} s"

# --- 3. Stanzas against control files --------------------------------------
echo "== Comparing every stanza with its package's control file"
compare_output=$(python3 "$here/realworld_compare.py" "$repo") ||
  { echo "$compare_output" >&2; die "the archive does not describe its packages faithfully"; }
while IFS= read -r line; do echo "   $line"; done <<<"$compare_output"
stanzas=$(echo "$compare_output" | sed -n 's/.*stanzas compared: \([0-9]*\).*/\1/p')
trimmed=$(echo "$compare_output" | grep -c "^blanks after" || true)

# --- 4. A system from the archive ------------------------------------------
echo "== debootstrap --variant=minbase from file://$repo, its signature checked with the exported key"
boot_started=$(date +%s.%N)
if debootstrap --variant=minbase --keyring="$scratch/archive-key.gpg" "${include[@]}" \
     sid "$root" "file://$repo" >"$scratch/debootstrap.log" 2>&1; then
  boot_seconds=$(seconds_since "$boot_started")
else
  tail -n 20 "$scratch/debootstrap.log" >&2
  [ -f "$root/debootstrap/debootstrap.log" ] && tail -n 20 "$root/debootstrap/debootstrap.log" >&2
  die "debootstrap failed"
fi
grep -q "Valid Release signature" "$scratch/debootstrap.log" ||
  die "debootstrap did not report a valid Release signature"
# shellcheck disable=SC2016 # a dpkg-query format, not a shell expansion
installed=$(chroot "$root" dpkg-query -W -f '${db:Status-Abbrev}\n' | grep -c '^ii')
echo "   $installed packages installed in ${boot_seconds} s; Release signature valid"
echo "== apt-get check inside the new system"
chroot "$root" apt-get check || die "apt-get check failed inside the new system"
chroot "$root" dpkg --audit >"$scratch/audit" || die "dpkg --audit failed inside the new system"
[ ! -s "$scratch/audit" ] || { cat "$scratch/audit" >&2; die "dpkg --audit reports unfinished packages"; }

echo
echo "== Figures"
echo "packages fetched:        $package_count ($pool_size; minbase closure of $release/$arch: $minbase_count)"
echo "stanzas compared:        $stanzas, all equal to their control files ($trimmed fields with blanks after the first line trimmed)"
echo "mkaptrepo run:           $run_seconds s"
echo "debootstrap:             passed, signature verified, $installed packages installed in $boot_seconds s; apt-get check passed"
echo "whole check:             $(($(date +%s) - started)) s"
