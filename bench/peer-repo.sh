#!/bin/sh
# The repository tools a user would pick instead of mkaptrepo, set up as
# their users would: one distribution sid, component main, architectures
# amd64 riscv64 arm64 all, Packages with .gz and .bz2, signed with KEY
# (gpg, with the caller's GNUPGHOME). Each keeps its whole state in DIR.
# Usage:
#   peer-repo.sh reprepro-cold DIR POOL KEY   an empty repository in DIR, then
#                                             every .deb of POOL included, exported, signed
#   peer-repo.sh reprepro-warm DIR            export and sign again, nothing changed
#   peer-repo.sh reprepro-add DIR DEB         include one package, export, sign
#   peer-repo.sh aptly-cold DIR POOL KEY      create a local repository, add POOL, publish
#   peer-repo.sh aptly-warm DIR KEY           publish again, nothing changed
#   peer-repo.sh aptly-add DIR DEB KEY        add one package, publish again
#
# Where these jobs differ from mkaptrepo's:
# - reprepro 5.3 refuses "all" among a distribution's architectures, so its
#   distribution lists amd64 riscv64 arm64: the "all" packages stand in each
#   of the three Packages files and there is no binary-all. It writes a
#   Release file beside each index (DebIndices ... Release).
# - reprepro rejects a package of an architecture its distribution lacks and
#   then exports nothing, so it is given only the files named _amd64, _riscv64,
#   _arm64 and _all (mkaptrepo reads the pool's i386 packages and lists none).
#   It copies each package into its own pool and keeps one version per name
#   and architecture; the generated pools' names are all distinct, so none
#   is dropped.
# - aptly adds every .deb of the pool, i386 too, to its database, and the
#   publication (limited to the four architectures) leaves the i386 ones out.
#   Its pool takes the files as hard links when on the same file system, so
#   it copies no bytes, and the publication links them again under public/.
#   It refuses two different files of the same name; there are none here.
# - aptly would also write Contents indexes; -skip-contents keeps them out,
#   as mkaptrepo writes none. It writes a Release file beside each index.
# - After one added package, reprepro writes again only the indexes that
#   changed, and mkaptrepo compresses again only those (it takes over the
#   others' copies from the tree it replaces); aptly writes all of them.
# - Neither writes by-hash copies of the indexes, as mkaptrepo does: aptly
#   would with -acquire-by-hash, which is not its default; reprepro 5.3 cannot.
set -eu

usage() {
  echo "usage: $0 reprepro-cold|aptly-cold DIR POOL KEY | reprepro-warm DIR | aptly-warm DIR KEY |" \
       "reprepro-add DIR DEB | aptly-add DIR DEB KEY" >&2
  exit 2
}

# The aptly configuration of the state in $1, which must be an absolute path.
aptly_config() {
  cat > "$1/aptly.conf" <<CONFIG
{
  "rootDir": "$1",
  "architectures": ["amd64", "riscv64", "arm64", "all"],
  "gpgProvider": "gpg"
}
CONFIG
}

aptly_publish_update() {
  aptly -config="$1/aptly.conf" publish update -batch -gpg-key="$2" -skip-contents sid
}

[ $# -ge 2 ] || usage
command=$1 dir=$2
shift 2
case "$command" in
  reprepro-cold)
    [ $# -eq 2 ] || usage
    pool=$1 key=$2
    mkdir -p "$dir/conf"
    cat > "$dir/conf/distributions" <<CONF
Origin: Bench
Label: Bench
Suite: sid
Codename: sid
Architectures: amd64 riscv64 arm64
Components: main
DebIndices: Packages Release . .gz .bz2
SignWith: $key
CONF
    echo "gnupghome $GNUPGHOME" > "$dir/conf/options"
    find "$pool" -type f \( -name '*_amd64.deb' -o -name '*_riscv64.deb' -o -name '*_arm64.deb' -o -name '*_all.deb' \) \
      -exec reprepro -b "$dir" includedeb sid {} + ;;
  reprepro-warm)
    [ $# -eq 0 ] || usage
    reprepro -b "$dir" export sid ;;
  reprepro-add)
    [ $# -eq 1 ] || usage
    reprepro -b "$dir" includedeb sid "$1" ;;
  aptly-cold)
    [ $# -eq 2 ] || usage
    pool=$1 key=$2
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    aptly_config "$dir"
    aptly -config="$dir/aptly.conf" repo create -distribution=sid -component=main bench
    aptly -config="$dir/aptly.conf" repo add bench "$pool"
    aptly -config="$dir/aptly.conf" publish repo -batch -gpg-key="$key" -skip-contents \
      -architectures=amd64,riscv64,arm64,all -distribution=sid -component=main \
      -origin=Bench -label=Bench bench ;;
  aptly-warm)
    [ $# -eq 1 ] || usage
    aptly_publish_update "$dir" "$1" ;;
  aptly-add)
    [ $# -eq 2 ] || usage
    aptly -config="$dir/aptly.conf" repo add bench "$1"
    aptly_publish_update "$dir" "$2" ;;
  *) usage ;;
esac
