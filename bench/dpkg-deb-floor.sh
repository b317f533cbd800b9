#!/bin/sh
# Floor: dpkg-deb --ctrl-tarfile on every package of pool/, one after another,
# as the scan asks it for each package's control archive.
find pool -name '*.deb' -print0 | sort -z | xargs -0 -n1 dpkg-deb --ctrl-tarfile >/dev/null
