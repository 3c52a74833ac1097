#!/usr/bin/env bash
# Drives one host helper through the real updater, natively or under Wine.
#   drive.sh native|wine WORKDIR UPDATER_DIR APPS_DIR [--no-session] [--jobs] [--wide]
#            [--no-reader] [--parent PROGRAM] -- HOST...
# HOST... is a command line that understands (see tools/host_c.cpp):
#   start-update UPDATER TARGET NEW | start-restart UPDATER FILE | outcome LOG
# UPDATER_DIR holds the updater (and natively handle.exe); APPS_DIR the demo
# app's two versions, which stand in for the host's application.
# Cases: the outcome reader over a table of logs; a real update; a real
# failed update (the new file is missing); a restart; refused paths; an
# updater that is missing or no program, which the helper must report as
# not started (2) before it returns; natively, what the updater's
# environment and session look like; under Wine with --wide, a restart in
# a folder whose name the ANSI code page lacks (the application a program
# that, like the updater, takes UTF-8 from its 8-bit calls).
set -u
platform=$1 work=$2 updater_dir=$3 apps_dir=$4
shift 4
session=yes jobs=no wide=no reader=yes parent=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    # The program that starts the updater (under Wine, where a host of
    # either bitness must be named): the update's log must name it.
    --parent) parent=$2; shift ;;
    --no-session) session=no ;;
    --jobs) jobs=yes ;;  # the host knows HOST_C_JOB (tools/host_c.cpp)
    --wide) wide=yes ;;  # the host passes its arguments on as Unicode
    # The table of logs is left out where the same reader's code is read
    # natively, and each start of the host costs seconds.
    --no-reader) reader=no ;;
  esac
  shift
done
[ "${1:-}" = -- ] && shift
host=("$@")
# The probe runs the host from another folder.
[[ ${host[0]} == */* ]] && host[0]=$(realpath "${host[0]}")

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if [ "$platform" = wine ]; then
  # WINEPREFIX and WINEARCH, the slot's own kind, come from
  # tests/e2e/wine_prefix.sh run.
  [ -n "${WINEPREFIX:-}" ] && [ -n "${WINEARCH:-}" ] ||
    { echo "FAIL: no WINEPREFIX or WINEARCH: run under tests/e2e/wine_prefix.sh run"; exit 1; }
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  exe=.exe
  p() { local s=${1//\//\\}; echo "Z:$s"; }
  settle() { timeout 90 wineserver -w; }
else
  exe=
  p() { echo "$1"; }
  settle() { :; }
fi

rm -rf "$work"
mkdir -p "$work"

# Prints "<name>|<line>" as the helper reads the log.
outcome() {
  "${host[@]}" outcome "$(p "$1")" | tr -d '\r' | { IFS= read -r n; IFS= read -r l; echo "$n|$l"; }
}

# Waits until the helper reads something other than "still running".
settled_outcome() {  # log
  local end=$(( $(date +%s) + 60 )) o
  settle
  while :; do
    o=$(outcome "$1")
    [ "${o%%|*}" != "still running" ] && break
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

# ---- the reader, over logs of every outcome --------------------------------
logs=$work/logs
mkdir -p "$logs"
write_log() {  # name, messages...
  local f=$logs/$1
  shift
  : >"$f"
  for m in "$@"; do printf '12/12/2026 6:30:01 PM : %s\r\n' "$m" >>"$f"; done
}
head=("RUNNING UPDATE" "SUCCESS: Got parent process filename: /a/app"
      "Parameters: Param(0) = /a/updater Param(1) = /a/app Param(2) = /a/new/app"
      "Waiting for process ppid: 42" "SUCCESS: Process 42 closed normally in 200 ms.")
write_log updated "${head[@]}" " Updating: /a/new/app, /a/app" "SUCCESS: Renamed: /a/app to /a/0001234.tmp" \
  "SUCCESS: Renamed: /a/new/app to: /a/app" "SUCCESS: Deleted old file: /a/0001234.tmp" \
  " Starting: /a/app" "SUCCESS: Update complete."
write_log updated_old_held "${head[@]}" " Updating: /a/new/app, /a/app" "SUCCESS: Renamed: /a/app to /a/0001234.tmp" \
  "SUCCESS: Renamed: /a/new/app to: /a/app" "ERROR: Cant delete old file: /a/0001234.tmp" \
  "ERROR: Processes owning this file:" $'app pid: 7 /a/0001234.tmp\r\n' \
  "DEBUG: Registering the file /a/0001234.tmp to be deleted when the system reboots" \
  " Starting: /a/app" "SUCCESS: Update complete."
write_log missing_new "${head[@]}" " Updating: /a/new/app, /a/app" " ERROR: /a/new/app does not exist." \
  " Update failed - attempting restart of original app." " Starting: /a/app" "SUCCESS: Update complete."
write_log held_target "${head[@]}" " Updating: /a/new/app, /a/app" "ERROR: Cant rename file: /a/app to /a/0001234.tmp" \
  "ERROR: Processes owning the target file:" $'app pid: 7 /a/app\r\n' \
  " Update failed - attempting restart of original app." " Starting: /a/app" "SUCCESS: Update complete."
write_log moved_back "${head[@]}" " Updating: /a/new/app, /a/app" "SUCCESS: Renamed: /a/app to /a/0001234.tmp" \
  "ERROR: Cant rename: /a/new/app to: /a/app" \
  " Update failed - attempting restart of original app." " Starting: /a/app" "SUCCESS: Update complete."
write_log stranded "${head[@]}" " Updating: /a/new/app, /a/app" "SUCCESS: Renamed: /a/app to /a/0001234.tmp" \
  "ERROR: Cant rename: /a/new/app to: /a/app" "ERROR: Cant rename: /a/0001234.tmp back to: /a/app" \
  " Update failed - attempting restart of original app." " Starting: /a/app" "SUCCESS: Update complete."
write_log invalid "RUNNING UPDATE" "ERROR: Unable to get parent process filename" \
  "ERROR: Invalid Parameters specified. Exiting."
write_log stubborn "${head[@]:0:4}" "15 seconds passed.. Application still running. Forcing Termination..." \
  "Terminating parent process: 42" "ERROR: Process 42 refuses to die after 10 seconds. Exiting !" \
  "ERROR: Update Failed."
write_log restarted "${head[@]}" " Restarting: /a/app" "SUCCESS: Update Complete."
write_log restart_failed "${head[@]}" " Restarting: /a/app" \
  "ERROR: ERROR_FILE_NOT_FOUND: The specified file was not found."
write_log swap_done_not_closed "${head[@]}" " Updating: /a/new/app, /a/app" "SUCCESS: Renamed: /a/app to /a/0001234.tmp" \
  "SUCCESS: Renamed: /a/new/app to: /a/app" "SUCCESS: Deleted old file: /a/0001234.tmp"
write_log waiting "${head[@]:0:4}"
: >"$logs/empty"
while IFS='|' read -r name want pattern; do
  [ -z "$name" ] || [ $reader = no ] && continue
  expect_outcome "reads $name" "$(outcome "$logs/$name")" "$want" "$pattern"
done <<'EOF'
updated|updated|: SUCCESS: Renamed: /a/new/app to: /a/app$
updated_old_held|updated|: SUCCESS: Renamed: /a/new/app to: /a/app$
missing_new|rolled back|:  ERROR: /a/new/app does not exist\.$
held_target|rolled back|: ERROR: Cant rename file: /a/app to /a/0001234\.tmp$
moved_back|rolled back|: ERROR: Cant rename: /a/new/app to: /a/app$
stranded|needs attention|: ERROR: Cant rename: /a/0001234\.tmp back to: /a/app$
invalid|not run|: ERROR: Invalid Parameters specified\. Exiting\.$
stubborn|not run|: ERROR: Process 42 refuses to die after 10 seconds\. Exiting !$
restarted|restarted|: SUCCESS: Update Complete\.$
restart_failed|restart failed|: ERROR: ERROR_FILE_NOT_FOUND: The specified file was not found\.$
swap_done_not_closed|still running|: SUCCESS: Deleted old file: /a/0001234\.tmp$
waiting|still running|: Waiting for process ppid: 42$
empty|still running|^$
absent|no log|^$
EOF

# ---- real runs -------------------------------------------------------------
d="$work/app folder"
mkdir -p "$d/update"
cp "$updater_dir/updater$exe" "$d/updater$exe"
[ -f "$updater_dir/handle.exe" ] && [ "$platform" = native ] && cp "$updater_dir/handle.exe" "$d/"
# By rename: the version started last may still be running (a busy text
# file cannot be written over).
install_v1() { cp "$apps_dir/demo_app_v1$exe" "$d/.app.new" && mv -f "$d/.app.new" "$d/app$exe"; }
install_v1
cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
log=$d/updatelog.txt

# With --parent the host stays until the updater has looked for it.
if [ -n "$parent" ]; then
  rm -f "$log"
  HOST_WAIT_FOR_LOG=$(p "$log") "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" \
    "$(p "$d/update/app$exe")"
else
  "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")"
fi
rc=$?
[ $rc -eq 0 ] || fail "update: the helper gave $rc"
o=$(settled_outcome "$log")
expect_outcome "update" "$o" updated ": SUCCESS: Renamed: .*update.app$exe to: .*app$exe\$"
cmp -s "$apps_dir/demo_app_v2$exe" "$d/app$exe" && pass "update: version 2 in place" ||
  fail "update: version 2 is not in place"
if [ -n "$parent" ]; then
  named=$(sed -n 2p "$log" | tr -d '\r')
  named=${named#* : }
  [ "$named" = "SUCCESS: Got parent process filename: $(p "$parent")" ] &&
    pass "update: names its host" || fail "update: the second line is '$named'"
fi
settle
wait_for "$d/versions.txt" "version 2 started" && pass "update: version 2 started" ||
  fail "update: version 2 did not start"

# The new file is missing: the old version stays and is started again.
install_v1
rm -f "$d/versions.txt"
"${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/gone$exe")"
rc=$?
[ $rc -eq 0 ] || fail "failed update: the helper gave $rc"
o=$(settled_outcome "$log")
expect_outcome "failed update" "$o" "rolled back" "ERROR: .*gone$exe does not exist\.\$"
cmp -s "$apps_dir/demo_app_v1$exe" "$d/app$exe" && pass "failed update: version 1 still in place" ||
  fail "failed update: version 1 is not in place"
settle
wait_for "$d/versions.txt" "version 1 started" && pass "failed update: version 1 started again" ||
  fail "failed update: version 1 was not started again"

rm -f "$d/versions.txt"
"${host[@]}" start-restart "$(p "$d/updater$exe")" "$(p "$d/app$exe")"
rc=$?
[ $rc -eq 0 ] || fail "restart: the helper gave $rc"
expect_outcome "restart" "$(settled_outcome "$log")" restarted ": SUCCESS: Update Complete\.$"
settle
wait_for "$d/versions.txt" "version 1 started" && pass "restart: the app started" ||
  fail "restart: the app did not start"

# Refused: nothing may start, so the log stays as it was.
before=$(cksum <"$log")
refuse() {  # what, arguments...
  local what=$1
  shift
  "${host[@]}" "$@" >/dev/null 2>&1
  local rc=$?
  settle
  if [ $rc -eq 1 ] && [ "$(cksum <"$log")" = "$before" ]; then pass "refuses $what"
  else fail "$what: expected refusal (1) and no run, got $rc"; fi
}
refuse "a double quote" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/a\"b$exe")"
refuse "an empty path" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" ""
refuse "the updater as the target" start-update "$(p "$d/updater$exe")" "$(p "$d/updater$exe")" "$(p "$d/update/app$exe")"
refuse "a 260-character path" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/$(printf 'x%.0s' $(seq 260))")"

# Not started: a missing updater, and a file that is no program.  The
# helper says so (2) as it returns, and nothing runs.
not_started() {  # what, updater
  local what=$1 start rc
  start=$(date +%s)
  "${host[@]}" start-restart "$(p "$2")" "$(p "$d/app$exe")" >/dev/null 2>&1
  rc=$?
  settle
  if [ $rc -eq 2 ] && [ "$(cksum <"$log")" = "$before" ]; then pass "reports $what as not started"
  else fail "$what: expected 2 (not started) and no run, got $rc"; fi
}
not_started "a missing updater" "$d/no such updater$exe"
printf 'not a program\n' >"$d/text updater$exe"
not_started "an updater that is no program" "$d/text updater$exe"

# ---- under Wine: a folder the ANSI code page cannot spell --------------------
if [ "$platform" = wine ] && [ $wide = yes ]; then
  w="$work/$(printf '\347\224\250\346\210\267') app"  # "用户 app"
  mkdir -p "$w"
  cp "$updater_dir/updater$exe" "$w/updater$exe"
  cp "$apps_dir/recorder_utf8$exe" "$w/app$exe"
  "${host[@]}" start-restart "$(p "$w/updater$exe")" "$(p "$w/app$exe")"
  rc=$?
  [ $rc -eq 0 ] || fail "outside the code page: the helper gave $rc"
  expect_outcome "outside the code page" "$(settled_outcome "$w/updatelog.txt")" restarted \
    ": SUCCESS: Update Complete\.$"
  settle
  [ -s "$w/app$exe.runs" ] && pass "outside the code page: the application started" ||
    fail "outside the code page: the application did not start"
fi

# ---- under Wine: a host inside a job that kills its processes on close ------
if [ "$platform" = wine ] && [ $jobs = yes ]; then
  # Breakaway allowed: the updater leaves the job and outlives the host.
  install_v1
  cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
  HOST_C_JOB=breakaway "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")"
  rc=$?
  [ $rc -eq 0 ] || fail "job with breakaway: the helper gave $rc"
  expect_outcome "job with breakaway" "$(settled_outcome "$log")" updated "SUCCESS: Renamed: "
  # Breakaway refused: the start is retried inside the job and succeeds;
  # the job then ends the updater with the host, as the guide warns.  How
  # far the updater got by then is the machine's affair: up to its wait, or
  # not even to its first line on a loaded machine.  It never gets past.
  rm -f "$log"
  HOST_C_JOB=locked "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")"
  rc=$?
  [ $rc -eq 0 ] && pass "job without breakaway: started inside the job" ||
    fail "job without breakaway: the helper gave $rc"
  # Every process of the prefix has ended once settle returns: the log is final.
  settle
  o=$(outcome "$log")
  case ${o%%|*} in
    "still running" | "no log") pass "job without breakaway: ended with the host: $o" ;;
    *) fail "job without breakaway: expected the run cut short (still running, no log), read '$o'" ;;
  esac
fi

# ---- natively: how the updater is started ----------------------------------
if [ "$platform" = native ]; then
  probe=$work/probe
  mkdir -p "$probe"
  # Stands in for the updater: records what it was given while its host
  # still lingers.
  cat >"$probe/updater" <<'EOF'
#!/bin/sh
here=$(dirname "$0")
start=$(sed 's/.*)//' "/proc/$PPID/stat" | awk '{print $20}')
leak=no
[ -e /proc/$$/fd/7 ] && leak=yes
{ echo "host=$UPDATER_HOST"; echo "parent=$PPID:$start"; echo "self=$$"; echo "sid=$(sed 's/.*)//' /proc/$$/stat | awk '{print $4}')"
  echo "leak=$leak"; echo "args=$#|$1|$2"; } >"$here/seen"
EOF
  chmod +x "$probe/updater"
    # Blanks and what a shell would expand or unescape must arrive as they are.
  odd='my $app`x\y'
  : >"$probe/$odd"
  # fd 7 is open, without close-on-exec, in the host: the updater must not get it.
  (cd "$probe" && exec 7>"$probe/held" && "${host[@]}" start-update updater "$odd" "new file") >/dev/null 2>&1
  wait_for "$probe/seen" "args=" || fail "probe: nothing recorded"
  seen() { sed -n "s/^$1=//p" "$probe/seen"; }
  [ -n "$(seen host)" ] && [ "$(seen host)" = "$(seen parent)" ] &&
    pass "names its host: UPDATER_HOST=$(seen host)" ||
    fail "UPDATER_HOST='$(seen host)', the parent is '$(seen parent)'"
  [ "$(seen args)" = "2|$probe/$odd|$probe/new file" ] && pass "passes absolute paths as two arguments" ||
    fail "arguments seen: '$(seen args)'"
  [ "$(seen leak)" = no ] && pass "no descriptor inherited" || fail "the host's fd 7 reached the updater"
  if [ $session = yes ]; then
    [ "$(seen sid)" = "$(seen self)" ] && pass "starts a new session" ||
      fail "session $(seen sid), updater $(seen self)"
  fi
fi

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
