#!/bin/sh
# Floor: dpkg-deb -I on every package of pool/, one after another.
find pool -name '*.deb' -print0 | sort -z | xargs -0 -n1 dpkg-deb -I >/dev/null
