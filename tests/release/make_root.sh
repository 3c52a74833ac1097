#!/usr/bin/env bash
# The Debian 11 root that the release checks build in, made once per build
# tree by scripts/build-root (from Debian's registry: minutes, the first
# time).
#   make_root.sh SOURCE_DIR ROOT
set -u
src=$1 rootfs=$2
. "$(dirname "$0")/lib.sh"
need_root
"$src/scripts/build-root" "$rootfs" || { echo "FAIL: scripts/build-root $rootfs"; exit 1; }
glibc=$("$src/scripts/in-root" "$rootfs" "$(dirname "$rootfs")" dpkg-query -W -f='${Version}' libc6)
echo "root ready at $rootfs: libc6 $glibc"
case $glibc in
  2.31-*) ;;
  *) echo "FAIL: the root's glibc is $glibc, not 2.31"; exit 1 ;;
esac
