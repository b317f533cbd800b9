#!/bin/sh
# Makes sure the Debian packages that the named groups of tools/packages.txt
# need are installed, before anything is configured or built.
# As root, installs the missing ones; otherwise names them and the command
# that installs them, in one line, and fails.
# Usage: tools/setup.sh GROUP...   (build, test, package)
set -eu
list="$(dirname "$0")/packages.txt"
[ $# -gt 0 ] || { echo "usage: $0 GROUP... (build, test, package)" >&2; exit 2; }
wanted=$(awk -v groups=" $* " '$1 !~ /^#/ && NF >= 2 && index(groups, " " $1 " ") { print $2 }' "$list" | sort -u)
missing=
for package in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing="$missing $package"
done
[ -n "$missing" ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages:$missing; install them with: sudo apt-get install --no-install-recommends$missing" >&2
  exit 1
fi
echo "Installing the missing Debian packages:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
