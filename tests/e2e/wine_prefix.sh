#!/usr/bin/env bash
# Makes (setup) or releases (cleanup) a Wine prefix that tests share.
#   wine_prefix.sh setup|cleanup PREFIX [win64|win32]
# win64 (the default) is the Windows users have: 64-bit, set to Windows 10,
# where the 32-bit updater runs under WoW64.  win32 is a Windows without
# WoW64, for the rows that need one.  WINEARCH is set here for this prefix
# alone: exported for a prefix of the other kind, every run fails silently.
set -u
action=$1
arch=${3:-win64}
case $arch in
win32 | win64) ;;
*)
  echo "usage: $0 setup|cleanup PREFIX [win64|win32]" >&2
  exit 2
  ;;
esac
export WINEPREFIX=$2 WINEARCH=$arch WINEDEBUG=-all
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
  if [ "$arch" = win64 ]; then
    # A new 64-bit prefix says Windows 7 until told otherwise.
    timeout 120 wine winecfg -v win10 || { echo "winecfg -v win10 failed ($?)"; exit 1; }
  fi
  timeout 120 wineserver -w || { echo "wineserver -w failed ($?)"; exit 1; }
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no prefix made at $WINEPREFIX"; exit 1; }
  [ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "prefix lacks system32"; exit 1; }
  if [ "$arch" = win64 ]; then
    [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] ||
      { echo "no syswow64: $WINEPREFIX is not a 64-bit prefix"; exit 1; }
    grep -q '^"ProductName"="Microsoft Windows 10"' "$WINEPREFIX/system.reg" ||
      { echo "$WINEPREFIX does not say Windows 10"; exit 1; }
  elif [ -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    echo "$WINEPREFIX has syswow64: not a 32-bit prefix"
    exit 1
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "Wine prefix ($arch) made in $((ms / 1000)).$((ms % 1000 / 100)) s: $WINEPREFIX"
  ;;
cleanup)
  timeout 30 wineserver -k >/dev/null 2>&1
  exit 0
  ;;
*)
  echo "usage: $0 setup|cleanup PREFIX [win64|win32]" >&2
  exit 2
  ;;
esac
