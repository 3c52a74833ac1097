#!/usr/bin/env bash
# The Node helper's tests with Node.js for Windows under Wine:
#   node_wine.sh drive NODE_EXE DRIVE_ARGS...   checks NODE_EXE, then runs
#                                               drive.sh DRIVE_ARGS... with
#                                               this script's run mode as host,
#                                               its readers in one node.exe
#                                               (--serve) and its tables of
#                                               refusals in one each (--batch)
#   node_wine.sh run NODE_EXE ARGS...           host_node.js ARGS... in NODE_EXE
#   node_wine.sh layouts NODE_EXE UPDATER_DIR WORKDIR
#       a folder update of an application run by Node.js for Windows, whose
#       host quits right after its start call, in the two layouts the guide
#       shows: node.exe inside the app folder (the new folder holds its own),
#       and node.exe outside it; each time the new version must run, as node
#       with its script and arguments
#   node_wine.sh samples NODE_EXE HOST_SAMPLES WORKDIR
#       the reader over the shared sample logs (tests/host/samples.cpp), and
#       the log's own code page, which the helper must find as the updater
#       does, in the registry's ACP: 1252, then 932 (the log holding a
#       double-byte name whose second byte is a backslash) while the
#       process's own code page stays 1252.  In a slot of the tests' prefix
#       (tests/e2e/wine_prefix.sh run), whose ACP it puts back: the slot's
#       server, kept up for the next test, holds the registry.
# A node.exe missing (scripts/fetch-node-win fetches it) skips the test
# (77), and fails it under CI=true.  Started by Wine without a console,
# node.exe cannot write to a pipe: its output goes through files.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=$1 node=$2
shift 2

need_node() {
  if [ ! -f "$node" ]; then
    echo "no Node.js for Windows at $node: scripts/fetch-node-win fetches it (scripts/test-all does)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
}

samples() {  # HOST_SAMPLES WORKDIR
  local samples_tool=$1 work=$2
  failures=0
  fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
  pass() { echo "ok: $*"; }

  rm -rf "$work"
  mkdir -p "$work"
  "$samples_tool" "$work/samples" || { echo "FAIL: host_samples"; exit 1; }

  [ -n "${WINEPREFIX:-}" ] && [ -n "${WINEARCH:-}" ] && [ -n "${UPDATER_SLOT_RUN:-}" ] ||
    { echo "FAIL: no WINEPREFIX, WINEARCH or UPDATER_SLOT_RUN: run under tests/e2e/wine_prefix.sh run"; exit 1; }
  settle() { "$here/../e2e/wine_prefix.sh" settle 120 || fail "a program of this test still runs after 120 s"; }
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winebus.sys,wineusb.sys="
  unset DISPLAY WAYLAND_DISPLAY
  p() { local s=${1//\//\\}; echo "Z:$s"; }

  # The system's code page as Windows records it, which the updater reads
  # too.  Wine's process code page follows the Unix locale instead, and
  # stays 1252 here whatever the record says.
  key='HKLM\System\CurrentControlSet\Control\Nls\CodePage'
  acp() { timeout 60 wine reg query "$key" /v ACP 2>/dev/null | tr -d '\r' | sed -n 's/.*ACP *REG_SZ *//p'; }
  # The server takes the value at once; the next program reads it from there.
  set_acp() { timeout 60 wine reg add "$key" /v ACP /d "$1" /f >/dev/null 2>&1 && settle && [ "$(acp)" = "$1" ]; }
  LANG=C.UTF-8 LC_ALL=C.UTF-8
  export LANG LC_ALL
  unset LC_MESSAGES LOCPATH
  was=$(acp)
  [ -n "$was" ] || { echo "FAIL: no ACP in the slot's registry"; exit 1; }
  restore() { set_acp "$was" || { echo "FAIL: the slot's ACP is not put back to $was"; exit 1; }; }
  trap restore EXIT

  # Reads every sample into OUT (see outcome-all in host_node.js).
  read_all() {  # out, [own]
    rm -f "$1"
    timeout 120 wine "$node" "$(p "$here/host_node.js")" outcome-all "$(p "$work/samples")" "$(p "$1")" ${2:-} \
      >"$work/wine.txt" 2>&1
    settle
    [ -s "$1" ] || { fail "node.exe wrote nothing: $(head -c 500 "$work/wine.txt")"; return 1; }
  }

  # The row of OUT for one sample, as "field|field|...".
  row_of() { grep -a "^$2"$'\x1f' "$1" | cut -d$'\x1f' -f2- | tr $'\x1f' '|'; }
  expected_of() {  # name: the index's expectations, with the log's time
    local name want cp forced closed new target line kept kept_version why when
    IFS=$'\x1f' read -r name want cp forced closed new target line kept kept_version why < <(grep -a "^$1"$'\x1f' "$work/samples/index")
    if [ -e "$work/samples/$name" ]; then when=$(stat -c %Y "$work/samples/$name"); else when=none; fi
    echo "$want|$line|$new|$target|$forced|$closed|$when|$kept|$kept_version|$why"
  }

  # Every sample, each in the code page its row names.
  if read_all "$work/rows.txt"; then
    while IFS=$'\x1f' read -r name _; do
      got=$(row_of "$work/rows.txt" "$name") want=$(expected_of "$name")
      [ "$got" = "$want" ] && pass "reads $name" || fail "reads $name: expected [$want], read [$got]"
    done <"$work/samples/index"
  fi

  # The log's own code page, from the record: 1252, then 932.
  set_acp 1252 || fail "cannot set the ACP to 1252"
  if read_all "$work/own1252.txt" own; then
    got=$(row_of "$work/own1252.txt" cp1252_update) want=$(expected_of cp1252_update)
    [ "$got" = "$want" ] && pass "finds code page 1252 itself" || fail "code page 1252: expected [$want], read [$got]"
  fi
  set_acp 932 || fail "cannot set the ACP to 932"
  if read_all "$work/own932.txt" own; then
    got=$(row_of "$work/own932.txt" cp932_rolled_back) want=$(expected_of cp932_rolled_back)
    [ "$got" = "$want" ] && pass "finds code page 932 itself, not the process's 1252" ||
      fail "code page 932: expected [$want], read [$got]"
  fi

  if [ $failures -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all passed"
}

layouts() {  # UPDATER_DIR WORKDIR
  local updater_dir=$1 work=$2 layout f app new record o
  platform=wine
  host=("$here/node_wine.sh" run "$node")
  . "$here/lib.sh"
  module=$(p "$here/../../host/node/updater-host.js")
  for layout in inside outside; do
    f="$work/$layout"
    app="$f/My App" new="$f/My App.download"
    mkdir -p "$f/updater" "$app" "$new"
    cp "$updater_dir/updater.exe" "$f/updater/"
    cp "$here/host_node.js" "$app/"
    cp "$here/host_node.js" "$new/"
    echo 1 >"$app/version"
    echo 2 >"$new/version"
    program=$node
    if [ $layout = inside ]; then
      cp "$node" "$app/node.exe"
      cp "$node" "$new/node.exe"
      program=$app/node.exe
    fi
    record="$f/record"
    HOST_NODE_MODULE=$module HOST_RECORD=$(p "$record") HOST_LINGER_MS=0 timeout 120 \
      wine "$program" "$(p "$app/host_node.js")" start-folder-update "$(p "$f/updater/updater.exe")" \
      "$(p "$app")" "$(p "$new")" >"$f/wine.txt" 2>&1
    o=$(settled_outcome "$f/updater/updatelog.txt")
    expect_outcome "node.exe $layout the app folder" "$o" updated \
      ": SUCCESS: Renamed: .*My App\.download to: .*My App\$"
    starting=$(grep -a ' :  Starting: ' "$f/updater/updatelog.txt" | tr -d '\r')
    [[ "$starting" == *" :  Starting: $(p "$program") $(p "$app/host_node.js") start-folder-update "* ]] &&
      pass "node.exe $layout the app folder: node started with the script and its arguments" ||
      fail "node.exe $layout the app folder: $starting"
    settle
    if wait_for "$record" "^start|2|start-folder-update|"; then
      pass "node.exe $layout the app folder: version 2 runs"
    else
      fail "node.exe $layout the app folder: version 2 did not run: $(cat "$record" 2>/dev/null) $(head -c 300 "$f/wine.txt")"
    fi
  done
  if [ $failures -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "all passed"
}

case $mode in
layouts)
  need_node
  layouts "$@"
  ;;
drive)
  need_node
  # The readers in one node.exe for the whole test, and the tables of calls
  # that must start nothing in one each: each node.exe start costs a second.
  exec "$here/drive.sh" "$@" --serve --batch -- "$here/node_wine.sh" run "$node"
  ;;
run)
  out=$(mktemp) err=$(mktemp)
  wine "$node" "$here/host_node.js" "$@" >"$out" 2>"$err"
  rc=$?
  cat "$out"
  cat "$err" >&2
  rm -f "$out" "$err"
  exit $rc
  ;;
samples)
  need_node
  samples "$@"
  ;;
*)
  echo "usage: $0 drive|run|samples|layouts NODE_EXE ..." >&2
  exit 2
  ;;
esac
