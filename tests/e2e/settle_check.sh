#!/usr/bin/env bash
# wine_prefix.sh settle, in a warm slot (run under wine_prefix.sh run):
#   settle_check.sh WORKDIR
# A batch file started detached ("wine start" returns at once) writes a
# file only after a pause: the file must be there once settle returns,
# which settle owes to waiting for the programs a run started however they
# were started.  Its returning at all shows that it leaves the slot's
# services, which outlive every run, alone.
set -u
work=$1
[ -n "${UPDATER_SLOT_RUN:-}" ] || { echo "FAIL: run under tests/e2e/wine_prefix.sh run"; exit 1; }
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winebus.sys,wineusb.sys="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$work"
mkdir -p "$work"
printf '@echo off\r\nping -n 4 127.0.0.1 >nul\r\necho done>"%%~dp0done.txt"\r\n' >"$work/late.bat"
timeout 60 wine start /unix "$work/late.bat" || { echo "FAIL: wine start gave $?"; exit 1; }
if [ -e "$work/done.txt" ]; then
  echo "FAIL: the batch file was done before start returned: nothing left to wait for"
  exit 1
fi
"$(dirname "${BASH_SOURCE[0]}")/wine_prefix.sh" settle 120 || { echo "FAIL: settle gave $?"; exit 1; }
[ -e "$work/done.txt" ] || { echo "FAIL: settle returned while the batch file still ran"; exit 1; }
echo "ok: settle waited for a detached program and for nothing else"
