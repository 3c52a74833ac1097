#!/usr/bin/env bash
# The Node helper's test with Node.js for Windows under Wine:
#   node_wine.sh drive NODE_EXE DRIVE_ARGS...   checks NODE_EXE, then runs
#                                               drive.sh DRIVE_ARGS... with
#                                               this script's run mode as host
#   node_wine.sh run NODE_EXE ARGS...           host_node.js ARGS... in NODE_EXE
# A node.exe missing (scripts/fetch-node-win fetches it) skips the test
# (77), and fails it under CI=true.  Started by Wine without a console,
# node.exe cannot write to a pipe: its output goes through files.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=$1 node=$2
shift 2
case $mode in
drive)
  if [ ! -f "$node" ]; then
    echo "no Node.js for Windows at $node: scripts/fetch-node-win fetches it (scripts/test-all does)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
  exec "$here/drive.sh" "$@" -- "$here/node_wine.sh" run "$node"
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
*)
  echo "usage: $0 drive|run NODE_EXE ..." >&2
  exit 2
  ;;
esac
