#!/bin/sh
# Makes a passphrase-less signing key in a new GnuPG home and prints its
# fingerprint. For demos and tests only. Usage: throwaway-key.sh GNUPGHOME
set -eu
home=$1
mkdir -p "$home"
chmod 700 "$home"
GNUPGHOME=$home gpg --batch --quiet --passphrase '' \
  --quick-gen-key 'mkaptrepo throwaway key <throwaway@example.invalid>' ed25519 sign never 2>/dev/null
GNUPGHOME=$home gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
