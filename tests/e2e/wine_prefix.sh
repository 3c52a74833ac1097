#!/usr/bin/env bash
# Makes (setup) or releases (cleanup) the one 32-bit Wine prefix that the
# end-to-end tests under Wine share.  Usage: wine_prefix.sh setup|cleanup PREFIX
set -u
action=$1
export WINEPREFIX=$2 WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko: their install dialogs would wait for a user.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

case $action in
setup)
  # A server left over from an earlier run would serve the old prefix.
  timeout 30 wineserver -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
  start=$(date +%s%N)
  timeout 240 wineboot -i || { echo "wineboot -i failed ($?)"; exit 1; }
  timeout 120 wineserver -w || { echo "wineserver -w failed ($?)"; exit 1; }
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no prefix made at $WINEPREFIX"; exit 1; }
  [ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "prefix lacks system32"; exit 1; }
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "Wine prefix made in $((ms / 1000)).$((ms % 1000 / 100)) s: $WINEPREFIX"
  ;;
cleanup)
  timeout 30 wineserver -k >/dev/null 2>&1
  exit 0
  ;;
*)
  echo "usage: $0 setup|cleanup PREFIX" >&2
  exit 2
  ;;
esac
