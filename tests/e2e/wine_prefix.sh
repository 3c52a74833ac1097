#!/usr/bin/env bash
# The Wine prefixes that the tests run Windows programs in.  One prefix is
# made afresh per test run (the template, a ctest fixture); each test that
# runs at the same time as others gets a slot of its own: a copy of the
# template with a server that stays up between tests, its services started,
# so that a run neither waits for another test's processes nor pays for a
# cold start.
#
#   wine_prefix.sh setup PREFIX [win64|win32]   make the template: win64 (the
#                       default) is the Windows users have, 64-bit and set
#                       to Windows 10, where the 32-bit updater runs under
#                       WoW64; win32 a Windows without WoW64, for the rows
#                       that need one
#   wine_prefix.sh run PREFIX COMMAND...
#                       run COMMAND in a free slot of PREFIX, with WINEPREFIX
#                       and WINEARCH set for that slot, and UPDATER_SLOT_RUN
#                       naming this run
#   wine_prefix.sh settle [SECONDS]             wait (120 s at most) until no
#                       Windows process that this run started, however far
#                       down, is left; fails, naming them, if some outlast
#                       the bound
#   wine_prefix.sh warm SLOT                    (re)start SLOT's server in the
#                                               current environment (locale)
#   wine_prefix.sh stop SLOT                    end SLOT's server, which saves
#                                               its registry
#   wine_prefix.sh cleanup PREFIX               end the servers of PREFIX and its slots
#
# The architecture is the template's own ("#arch=" in system.reg); WINEARCH
# is set per command, never taken from the caller: a 64-bit prefix run with
# WINEARCH=win32 fails without a word.
set -u

# No Mono or Gecko: their install dialogs would wait for a user.  No menu
# entries, and no HID or USB bus drivers: nothing here uses a device, and
# the bus driver's polling kept a few percent of a core busy for every
# server kept up.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winebus.sys,wineusb.sys="
unset DISPLAY WAYLAND_DISPLAY

say() { printf '%s\n' "$*" >&2; }

arch_of() {  # PREFIX -> win32|win64
  sed -n 's/^#arch=//p' "$1/system.reg" 2>/dev/null | head -n1
}

# Ends the server of a prefix (and every process in it) and waits until it
# is gone, so that the registry on disk is what the server held.
stop_server() {  # PREFIX
  WINEPREFIX=$1 WINEARCH=$(arch_of "$1") timeout 30 wineserver -k >/dev/null 2>&1 9>&-
  WINEPREFIX=$1 WINEARCH=$(arch_of "$1") timeout 30 wineserver -w >/dev/null 2>&1 9>&-
  rm -f "$1/.updater-server"
}

# The environment that decides the code page of a server and its services.
# (Wine takes the user's locale from LC_MESSAGES.)
signature() {
  printf 'LANG=%s LC_ALL=%s LC_CTYPE=%s LC_MESSAGES=%s LOCPATH=%s\n' "${LANG-}" "${LC_ALL-}" \
    "${LC_CTYPE-}" "${LC_MESSAGES-}" "${LOCPATH-}"
}

# Whether the services of SLOT's server run: services.exe, which starts
# and keeps the others, in that prefix.
services_up() {  # SLOT
  local f
  for f in $(grep -lzx -- "WINEPREFIX=$1" /proc/[0-9]*/environ 2>/dev/null); do
    [[ $(tr '\0' ' ' <"${f%environ}cmdline" 2>/dev/null) == *'\system32\services.exe'* ]] && return 0
  done
  return 1
}

# A server that stays up (ten minutes after its last program, should no
# cleanup come), and its services started by a first program whose output
# goes nowhere, outside any test's process tree: a test waits for what its
# own run started, not for Wine's services.  Once they run they stay as
# long as the server does, so a server found up with them needs no first
# program.
warm_server() {  # SLOT
  local slot=$1
  if [ -f "$slot/.updater-server" ] && [ "$(cat "$slot/.updater-server")" = "$(signature)" ]; then
    # Up already, or gone after its ten idle minutes: -p starts one only then.
    WINEPREFIX=$slot WINEARCH=$(arch_of "$slot") wineserver -p600 </dev/null >/dev/null 2>&1 9>&-
    services_up "$slot" && return 0
  else
    stop_server "$slot"
    WINEPREFIX=$slot WINEARCH=$(arch_of "$slot") wineserver -p600 </dev/null >/dev/null 2>&1 9>&- ||
      { say "wine_prefix.sh: cannot start a server for $slot"; return 1; }
  fi
  WINEPREFIX=$slot WINEARCH=$(arch_of "$slot") timeout 120 wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- ||
    { say "wine_prefix.sh: the first program in $slot failed"; return 1; }
  signature >"$slot/.updater-server"
}

# The Windows processes that carry this run's UPDATER_SLOT_RUN: every
# program started under it inherits the variable, Wine's services (started
# by the server's first program) do not.  The run's own Linux processes
# carry it too, and are left out by their executable.
own_processes() {
  local f pid exe
  for f in $(grep -lzx -- "UPDATER_SLOT_RUN=$UPDATER_SLOT_RUN" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/} pid=${pid%/environ}
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case ${exe##*/} in wineserver*) ;; wine*) echo "$pid" ;; esac
  done
}

# A slot is the template's copy: its folders and small files copied, the
# large folders of system DLLs, which nothing writes, linked.
make_slot() {  # TEMPLATE SLOT
  local template=$1 slot=$2 big=drive_c/windows/system32 wow=drive_c/windows/syswow64
  [ -f "$slot/.updater-template" ] && cmp -s "$template/.updater-made" "$slot/.updater-template" && return 0
  [ -d "$slot" ] && stop_server "$slot"
  rm -rf "$slot"
  mkdir -p "$slot" || return 1
  tar -C "$template" --exclude="./$big" --exclude="./$wow" -cf - . | tar -C "$slot" -xf - || return 1
  local d
  for d in "$big" "$wow"; do
    [ -d "$template/$d" ] && { cp -al "$template/$d" "$slot/$d" || return 1; }
  done
  cp "$template/.updater-made" "$slot/.updater-template"
}

action=${1:-}
case $action in
setup)
  prefix=$2 arch=${3:-win64}
  case $arch in win32 | win64) ;; *) say "usage: $0 setup PREFIX [win64|win32]"; exit 2 ;; esac
  # Servers left over from an earlier run would serve the old prefixes.
  for slot in "$prefix".slots/*/; do [ -d "$slot" ] && stop_server "${slot%/}"; done
  [ -d "$prefix" ] && stop_server "$prefix"
  rm -rf "$prefix" "$prefix.slots"
  start=$(date +%s%N)
  export WINEPREFIX=$prefix WINEARCH=$arch
  timeout 240 wineboot -i || { echo "wineboot -i failed ($?)"; exit 1; }
  if [ "$arch" = win64 ]; then
    # A new 64-bit prefix says Windows 7 until told otherwise.
    timeout 120 wine winecfg -v win10 || { echo "winecfg -v win10 failed ($?)"; exit 1; }
  fi
  timeout 120 wineserver -w || { echo "wineserver -w failed ($?)"; exit 1; }
  [ -f "$WINEPREFIX/system.reg" ] || { echo "no prefix made at $WINEPREFIX"; exit 1; }
  [ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "prefix lacks system32"; exit 1; }
  [ "$(arch_of "$prefix")" = "$arch" ] || { echo "prefix is $(arch_of "$prefix"), not $arch"; exit 1; }
  if [ "$arch" = win64 ]; then
    [ -d "$WINEPREFIX/drive_c/windows/syswow64" ] ||
      { echo "no syswow64: $WINEPREFIX is not a 64-bit prefix"; exit 1; }
    grep -q '^"ProductName"="Microsoft Windows 10"' "$WINEPREFIX/system.reg" ||
      { echo "$WINEPREFIX does not say Windows 10"; exit 1; }
  elif [ -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
    echo "$WINEPREFIX has syswow64: not a 32-bit prefix"
    exit 1
  fi
  date +%s%N >"$prefix/.updater-made"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "Wine prefix ($arch) made in $((ms / 1000)).$((ms % 1000 / 100)) s: $WINEPREFIX"
  ;;
run)
  shift
  template=${1:-}
  shift
  [ $# -gt 0 ] || { say "usage: $0 run PREFIX COMMAND..."; exit 2; }
  [ -f "$template/.updater-made" ] ||
    { say "no Wine prefix at $template; the prefix_setup fixture makes it"; exit 1; }
  slots=$template.slots
  mkdir -p "$slots"
  # The first slot no other test holds.  The lock is this shell's alone:
  # every command started here closes descriptor 9, or a server that
  # outlives the test would hold the slot for good.
  n=0
  while :; do
    exec 9>"$slots/$n.lock"
    flock -n 9 && break
    exec 9>&-
    n=$((n + 1))
    [ $n -lt 64 ] || { say "wine_prefix.sh: no free slot of 64"; exit 1; }
  done
  slot=$slots/$n
  make_slot "$template" "$slot" || { say "wine_prefix.sh: cannot make $slot"; exit 1; }
  warm_server "$slot" || exit 1
  export WINEPREFIX=$slot WINEARCH UPDATER_SLOT_RUN
  WINEARCH=$(arch_of "$slot")
  UPDATER_SLOT_RUN=$slot:$$:$(date +%s%N)
  "$@" 9>&-
  ;;
settle)
  [ -n "${UPDATER_SLOT_RUN:-}" ] || { say "wine_prefix.sh settle: not under wine_prefix.sh run"; exit 2; }
  end=$(( $(date +%s) + ${2:-120} ))
  while left=$(own_processes) && [ -n "$left" ]; do
    if [ "$(date +%s)" -ge "$end" ]; then
      for pid in $left; do say "still running: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
      exit 1
    fi
    sleep 0.2
  done
  ;;
warm)
  warm_server "$2"
  ;;
stop)
  stop_server "$2"
  ;;
cleanup)
  prefix=$2
  for slot in "$prefix".slots/*/; do [ -d "$slot" ] && stop_server "${slot%/}"; done
  [ -d "$prefix" ] && stop_server "$prefix"
  exit 0
  ;;
*)
  say "usage: $0 setup|run|settle|warm|stop|cleanup ..."
  exit 2
  ;;
esac
