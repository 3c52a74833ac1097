# What the host tests (drive.sh, races.sh, layouts.sh, node_wine.sh) share,
# sourced once $platform (native or wine), the host's command line,
# host=(...), and $work are set: a fresh $work, the host's program made
# absolute (a probe runs the host from another folder), pass and fail, the
# platform's paths and settling, and the outcome as the host's helper reads
# it.
# shellcheck shell=bash
[[ ${host[0]} == */* ]] && host[0]=$(realpath "${host[0]}")
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if [ "$platform" = wine ]; then
  # WINEPREFIX and WINEARCH, the slot's own kind, come from
  # tests/e2e/wine_prefix.sh run.
  [ -n "${WINEPREFIX:-}" ] && [ -n "${WINEARCH:-}" ] && [ -n "${UPDATER_SLOT_RUN:-}" ] ||
    { echo "FAIL: no WINEPREFIX, WINEARCH or UPDATER_SLOT_RUN: run under tests/e2e/wine_prefix.sh run"; exit 1; }
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winebus.sys,wineusb.sys="
  unset DISPLAY WAYLAND_DISPLAY
  exe=.exe
  p() { local s=${1//\//\\}; echo "Z:$s"; }
  # Until every Windows program this test started has ended (the slot's
  # server and services stay up): the log is final, what was to start has.
  wine_prefix=$(cd "$(dirname "${BASH_SOURCE[0]}")/../e2e" && pwd)/wine_prefix.sh
  settle() { "$wine_prefix" settle 120 || fail "a program of this test still runs after 120 s"; }
else
  exe=
  p() { echo "$1"; }
  settle() { :; }
fi

# The host's readers, outcome and failed-before, by "ask": each in a start
# of the host of its own, or, once start_reader has run, in one process of
# the host kept for the test (its "serve" command), where each start costs
# a tenth of a second of CPU or more (Node.js for Windows under Wine: a
# second).  That process starts nothing: it lives outside the test's own
# (tests/e2e/wine_prefix.sh settle), and stop_reader ends it.
reader_dir=
start_reader() {
  reader_dir=$(mktemp -d)
  env -u UPDATER_SLOT_RUN HOST_READER_OF="$reader_dir" "${host[@]}" serve "$(p "$reader_dir")" \
    </dev/null >"$reader_dir/log" 2>&1 &
  echo $! >"$reader_dir/pid"
}
stop_reader() {
  [ -n "$reader_dir" ] || return 0
  local pid f
  pid=$(cat "$reader_dir/pid")
  : >"$reader_dir/stop"
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  # What is left of it (under Wine, start.exe and node.exe) by its mark.
  for f in $(grep -lzx -- "HOST_READER_OF=$reader_dir" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}
    kill "${f%/environ}" 2>/dev/null
  done
  wait "$pid" 2>/dev/null
  rm -rf "$reader_dir"
  reader_dir=
}
ask() {  # outcome|failed-before ARGS...
  [ -n "$reader_dir" ] || { "${host[@]}" "$@"; return; }
  local id=$BASHPID end rc
  printf '%s\0' "$@" >"$reader_dir/$id.new" && mv "$reader_dir/$id.new" "$reader_dir/$id.req"
  end=$(($(date +%s) + 120))
  until [ -e "$reader_dir/$id.rc" ]; do
    if ! kill -0 "$(cat "$reader_dir/pid")" 2>/dev/null || [ "$(date +%s)" -ge "$end" ]; then
      echo "the host's reader is gone or does not answer: $(head -c 500 "$reader_dir/log")" >&2
      return 2
    fi
    sleep 0.02
  done
  cat "$reader_dir/$id.out"
  cat "$reader_dir/$id.err" >&2
  rc=$(cat "$reader_dir/$id.rc")
  rm -f "$reader_dir/$id".*
  return "$rc"
}

# Prints "<name>|<line>" as the helper reads the log.
outcome() {
  ask outcome "$(p "$1")" | tr -d '\r' | { IFS= read -r n; IFS= read -r l; echo "$n|$l"; }
}

# Waits until the helper reads a run's outcome: something other than
# "still running", or than "no log" while the updater has yet to begin.
settled_outcome() {  # log
  local end=$(( $(date +%s) + 60 )) o
  settle
  while :; do
    o=$(outcome "$1")
    case ${o%%|*} in "still running"|"no log") ;; *) break ;; esac
    [ "$(date +%s)" -lt "$end" ] || break
    sleep 0.3
  done
  echo "$o"
}

wait_for() {  # file, pattern
  local end=$(( $(date +%s) + 20 ))
  until [ -f "$1" ] && grep -q -- "$2" "$1"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.2
  done
}

expect_outcome() {  # what, got, name, line pattern
  if [ "${2%%|*}" = "$3" ] && [[ "${2#*|}" =~ $4 ]]; then
    pass "$1: $2"
  else
    fail "$1: expected '$3' with a line matching '$4', read '$2'"
  fi
}
