#!/bin/sh
# Makes a passphrase-less signing key in a new GnuPG home and prints its
# fingerprint. For demos and tests only. Usage: throwaway-key.sh GNUPGHOME
# gpg's chatter is kept back on success and shown on failure.
set -eu
home=$1
command -v gpg >/dev/null || { echo "throwaway-key.sh: gpg is not installed (Debian package gnupg)" >&2; exit 1; }
mkdir -p "$home"
chmod 700 "$home"
if ! errors=$(GNUPGHOME=$home gpg --batch --quiet --passphrase '' \
    --quick-gen-key 'mkaptrepo throwaway key <throwaway@example.invalid>' ed25519 sign never 2>&1 >/dev/null); then
  printf 'throwaway-key.sh: gpg could not make a key in %s:\n%s\n' "$home" "$errors" >&2
  exit 1
fi
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
fingerprint=$(GNUPGHOME=$home gpg --batch --with-colons --list-secret-keys 2>"$errors" |
  awk -F: '$1 == "fpr" { print $10; exit }')
if [ -z "$fingerprint" ]; then
  echo "throwaway-key.sh: gpg lists no secret key in $home:" >&2
  cat "$errors" >&2
  exit 1
fi
echo "$fingerprint"
