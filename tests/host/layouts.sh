#!/usr/bin/env bash
# Linux: folder updates of hosts that run inside an interpreter shipped in
# the app folder, through the real updater:
#   layouts.sh WORKDIR UPDATER_DIR PYTHON
# - Python shipped in the app folder (a copy of PYTHON's program), through
#   the Python helper, which names the interpreter, its script and its
#   arguments; the host quits at once;
# - a shell shipped in the app folder (bin/sh, a copy of /bin/sh) running
#   run.sh, with no helper: the updater reads its start from the host while
#   the host waits for the updater's first lines;
# - the same when the new folder lacks bin/sh: refused, and the old
#   version started again as it was started.
# Each time the version that must run records its start, with the
# arguments it was given.
set -u
work=$1 updater_dir=$2 python=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
platform=native
host=("$python" "$here/host_py.py")
export PYTHONPATH=$here/../../host/python
. "$here/lib.sh"

# A fresh layout in $1: the updater outside, the app folder as version 1,
# the new folder as version 2.
folders() {
  mkdir -p "$1/updater" "$1/My App" "$1/My App.download"
  cp "$updater_dir/updater" "$1/updater/"
  echo 1 >"$1/My App/version"
  echo 2 >"$1/My App.download/version"
}

# ---- Python shipped in the app folder, through the helper -------------------
f="$work/python inside"
folders "$f"
real=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
for d in "My App" "My App.download"; do
  cp "$real" "$f/$d/python3"
  cp "$here/host_py.py" "$f/$d/"
done
HOST_LINGER_MS=0 HOST_RECORD="$f/record" "$f/My App/python3" "$f/My App/host_py.py" \
  start-folder-update "$f/updater/updater" "$f/My App" "$f/My App.download" >"$f/out.txt" 2>&1 ||
  fail "python inside: the host gave $?: $(cat "$f/out.txt")"
expect_outcome "python inside" "$(settled_outcome "$f/updater/updatelog.txt")" updated \
  ": SUCCESS: Renamed: .*My App\\.download to: .*My App\$"
grep -aq " :  Starting: $f/My App/python3 $f/My App/host_py.py start-folder-update $f/updater/updater $f/My App $f/My App.download"$'\r'\$ \
  "$f/updater/updatelog.txt" && pass "python inside: its own python started with the script and its arguments" ||
  fail "python inside: $(grep -a Starting "$f/updater/updatelog.txt")"
wait_for "$f/record" "^start|2|start-folder-update|" && pass "python inside: version 2 runs" ||
  fail "python inside: version 2 did not run: $(cat "$f/record")"

# ---- a shell shipped in the app folder, no helper ---------------------------
# run.sh records each start; told to (a file "go" beside it, taken away at
# once, so that no start it makes again does it twice), it starts the
# updater on its own folder and waits until the updater has looked for it.
run_sh='#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
printf "start|%s|%s\n" "$(cat "$here/version")" "$*" >>"$RECORD"
[ -e "$here/go" ] || exit 0
rm -f "$here/go"
"$UPDATER" "$here" "$NEW" &
for i in $(seq 300); do
  [ "$(grep -c "" "$LOG" 2>/dev/null || echo 0)" -ge 2 ] && exit 0
  sleep 0.1
done
'
shell() {  # what, whether the new folder has bin/sh
  local what=$1 f="$work/$1"
  folders "$f"
  for d in "My App" "My App.download"; do
    printf '%s' "$run_sh" >"$f/$d/run.sh"
    if [ "$d" = "My App" ] || [ "$2" = yes ]; then
      mkdir -p "$f/$d/bin"
      cp "$(readlink -f /bin/sh)" "$f/$d/bin/sh"
    fi
  done
  touch "$f/My App/go"
  (cd "$f" && RECORD="$f/record" UPDATER="$f/updater/updater" NEW="$f/My App.download" \
     LOG="$f/updater/updatelog.txt" "My App/bin/sh" "My App/run.sh" one "two words")
}

shell "sh inside" yes
f="$work/sh inside"
expect_outcome "sh inside" "$(settled_outcome "$f/updater/updatelog.txt")" updated \
  ": SUCCESS: Renamed: .*My App\\.download to: .*My App\$"
grep -aq " :  Starting: $f/My App/bin/sh $f/My App/run.sh one two words"$'\r'\$ "$f/updater/updatelog.txt" &&
  pass "sh inside: its own sh started with the script and its arguments" ||
  fail "sh inside: $(grep -a Starting "$f/updater/updatelog.txt")"
wait_for "$f/record" "^start|2|one two words\$" && pass "sh inside: version 2 runs, with its arguments" ||
  fail "sh inside: version 2 did not run: $(cat "$f/record")"

shell "sh inside, none in the new folder" no
f="$work/sh inside, none in the new folder"
expect_outcome "sh inside, none in the new folder" "$(settled_outcome "$f/updater/updatelog.txt")" \
  "rolled back" ": ERROR: Cant update folder: .*My App, the new folder has no bin/sh\$"
wait_for "$f/record" "^start|1|one two words\$" && [ "$(grep -c '^start|1|' "$f/record")" -eq 2 ] &&
  pass "sh inside, none in the new folder: version 1 started again as it was started" ||
  fail "sh inside, none in the new folder: $(cat "$f/record")"

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
