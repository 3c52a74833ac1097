#!/usr/bin/env bash
# One host helper against the moments a real application meets, through
# the real updater, natively or under Wine:
#   races.sh native|wine WORKDIR UPDATER_DIR APPS_DIR [--twice] [--twice-folder]
#            [--at-once N] -- HOST...
# HOST... is a host command line as tests/host/drive.sh takes it; its last
# word is the program (or script) that a folder update copies into the app
# folder.  The host understands HOST_TWICE_MS, HOST_LINGER_MS and
# HOST_RECORD (see tools/host_c.cpp).
#   --twice         two start calls of one file update, 0, 10 and 100 ms
#                   apart: exactly one run does the update (the other call
#                   says "busy", or its run ends with its one line in
#                   updatelog.busy.txt), the log reads "updated", version 2
#                   starts once
#   --twice-folder  the same for a folder update, 0 ms apart
#   --at-once N     N folder updates whose host quits right after the start
#                   call: every one updated, and the new version started
#   --kill          (native) a run killed while it holds the lock leaves
#                   nothing that keeps the next run out
#   --late          a second run, started before the first, held
#                   stopped until the first has done the update and ended
#                   (as a slow start holds it): it counts as busy, starts
#                   nothing and leaves the first run's log
# Every case reads its outcome and counts version 2's starts only once
# every run of it, and what the runs started, has ended.
# No assertion is timed: the delays only space the calls, and a run is
# waited for until it has ended (settled), however slow the machine.
set -u
platform=$1 work=$2 updater_dir=$3 apps_dir=$4
shift 4
twice=no twice_folder=no at_once=0 kill=no late=no
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    --twice) twice=yes ;;
    --twice-folder) twice_folder=yes ;;
    --at-once) at_once=$2; shift ;;
    --kill) kill=yes ;;
    --late) late=yes ;;
  esac
  shift
done
[ "${1:-}" = -- ] && shift
host=("$@")
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

busy_line="ERROR: Another run of the updater is at work\. Exiting\. Param\(1\) = .* Param\(2\) = .*"

# Until no process runs a program from the folder or has a path in it
# among its arguments (the runs, and what they started), but the one
# named second: natively, where the host has quit and nothing else waits
# for them (under Wine, settle waits for every Windows program).  Two
# minutes at most.
# Two programs look through /proc each round, not a readlink per process:
# at a tenth of a second a round, that cost seconds of CPU per wait.
runs_ended() {  # folder [pid left out]
  [ "$platform" = native ] || { settle; return; }
  local end=$(( $(date +%s) + 120 )) pid running glob rx
  glob=$(printf '%s' "$1" | sed 's/[][*?\\]/\\&/g')
  rx=$(printf '%s' "$1" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
  while :; do
    running=
    for pid in $({ find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$glob/*" 2>/dev/null
                   grep -lzE "^$rx/" /proc/[0-9]*/cmdline 2>/dev/null; } | cut -d/ -f3); do
      [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] || [ "$pid" = "${2:-}" ] && continue
      running=$pid
      break
    done
    [ -z "$running" ] && return 0
    [ "$(date +%s)" -lt "$end" ] || { fail "process $running of $1 still runs after 120 s"; return 1; }
    sleep 0.1
  done
}

# The results of the two start calls the host recorded, "<first> <second>":
# the first two, for the host has ended before a new version (which may
# make calls of its own) starts.
calls() { grep -a '^call|' "$1" | head -n 2 | cut -d'|' -f2 | tr -d '\r' | tr '\n' ' ' | sed 's/ $//'; }

# Exactly one run did anything: either the second call said "busy" and
# started nothing, or both started and one run ended with its line.
one_run() {  # what, record, busy log
  local what=$1 got
  got=$(calls "$2")
  case $got in
    "0 4")
      [ ! -e "$3" ] && pass "$what: the second call said busy, nothing else ran" ||
        fail "$what: the second call said busy, yet a run left $(cat "$3")" ;;
    "0 0")
      settle
      if wait_for "$3" "Another run" && [ "$(grep -c '' "$3")" -eq 1 ] &&
         [[ "$(tr -d '\r' <"$3")" =~ ^.+\ :\ $busy_line$ ]]; then
        pass "$what: both calls started, one run ended with its line"
      else
        fail "$what: both calls started, and updatelog.busy.txt is '$(cat "$3" 2>/dev/null)'"
      fi ;;
    *) fail "$what: the calls gave '$got'" ;;
  esac
}

# A file update's layout in $1: the updater, version 1 as the app, version
# 2 in update/.
file_layout() {
  mkdir -p "$1/update"
  cp "$updater_dir/updater$exe" "$1/updater$exe"
  cp "$apps_dir/demo_app_v1$exe" "$1/app$exe"
  cp "$apps_dir/demo_app_v2$exe" "$1/update/app$exe"
}

# ---- two start calls of one file update ---------------------------------------
if [ $twice = yes ]; then
  for delay in 0 10 100; do
    d="$work/twice $delay"
    file_layout "$d"
    HOST_TWICE_MS=$delay HOST_RECORD=$(p "$d/record") \
      "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")" \
      >/dev/null 2>&1
    rc=$?
    [ $rc -eq 0 ] || fail "$delay ms apart: the host gave $rc"
    runs_ended "$d"
    expect_outcome "$delay ms apart" "$(settled_outcome "$d/updatelog.txt")" updated \
      ": SUCCESS: Renamed: .*update.app$exe to: .*app$exe\$"
    one_run "$delay ms apart" "$d/record" "$d/updatelog.busy.txt"
    cmp -s "$apps_dir/demo_app_v2$exe" "$d/app$exe" && pass "$delay ms apart: version 2 in place" ||
      fail "$delay ms apart: version 2 is not in place"
    settle
    if wait_for "$d/versions.txt" "version 2 started" && [ "$(grep -c 'version 2 started' "$d/versions.txt")" -eq 1 ]; then
      pass "$delay ms apart: version 2 started once"
    else
      fail "$delay ms apart: versions.txt holds '$(cat "$d/versions.txt" 2>/dev/null)'"
    fi
  done
fi

# ---- folder updates ---------------------------------------------------------------
prog=${host[${#host[@]}-1]}
name=$(basename "$prog")

# A fresh layout in $1: the updater outside, the app folder with the host's
# program as version 1, the new folder with it as version 2.
folders() {
  mkdir -p "$1/updater" "$1/My App/lib" "$1/My App.download/lib"
  cp "$updater_dir/updater$exe" "$1/updater/"
  cp "$prog" "$1/My App/$name"
  cp "$prog" "$1/My App.download/$name"
  echo 1 >"$1/My App/version"
  echo 2 >"$1/My App.download/version"
  echo new >"$1/My App.download/lib/data.txt"
  fhost=("${host[@]}")
  fhost[${#fhost[@]}-1]="$1/My App/$name"
}

# The host's folder update of the layout in $1, as the host in its app
# folder calls it.
start_folder() {
  "${fhost[@]}" start-folder-update "$(p "$1/updater/updater$exe")" "$(p "$1/My App")" \
    "$(p "$1/My App.download")" >/dev/null 2>&1
}

# Once the run has ended: the new tree in place and version 2 started.
folder_updated() {  # what, folder, record
  expect_outcome "$1" "$(settled_outcome "$2/updater/updatelog.txt")" updated \
    ": SUCCESS: Renamed: .*My App\\.download to: .*My App\$"
  [ "$(cat "$2/My App/lib/data.txt" 2>/dev/null)" = new ] && [ ! -e "$2/My App.download" ] ||
    fail "$1: the folders are $(ls "$2" | tr '\n' ' ')"
  settle
  if wait_for "$3" "^start|2" && [ "$(grep -c '^start|2' "$3")" -eq 1 ]; then
    pass "$1: version 2 started once"
  else
    fail "$1: version 2's starts: $(grep -c '^start|2' "$3" 2>/dev/null)"
  fi
}

if [ $twice_folder = yes ]; then
  f="$work/twice folder"
  folders "$f"
  HOST_TWICE_MS=0 HOST_RECORD=$(p "$f/record") start_folder "$f"
  rc=$?
  [ $rc -eq 0 ] || fail "folder, 0 ms apart: the host gave $rc"
  runs_ended "$f"
  folder_updated "folder, 0 ms apart" "$f" "$f/record"
  one_run "folder, 0 ms apart" "$f/record" "$f/updater/updatelog.busy.txt"
fi

# ---- a host that quits at once ------------------------------------------------
if [ "$at_once" -gt 0 ]; then
  updated=0
  before=$failures
  for i in $(seq "$at_once"); do
    f="$work/at once/$i"
    folders "$f"
    HOST_LINGER_MS=0 HOST_RECORD=$(p "$f/record") start_folder "$f"
    rc=$?
    [ $rc -eq 0 ] || fail "quit at once, run $i: the host gave $rc"
    was=$failures
    folder_updated "quit at once, run $i" "$f" "$f/record" >"$work/at-once.out"
    grep -v '^ok: ' "$work/at-once.out"
    [ $failures -eq $was ] && [ $rc -eq 0 ] && updated=$((updated + 1))
    [ $failures -eq $was ] && rm -rf "$f"  # a failed run's folders stay to be read
  done
  echo "quit at once: $updated of $at_once runs updated, version 2 started once each"
  [ $failures -eq "$before" ] && pass "quit at once: every run updated"
fi

# ---- a second run that reaches its lock after the first has ended -----------
# Its process is made first and held before it runs a line of its own, as
# a slow start holds it: natively by a shell that stops itself before it
# turns into the updater (a subshell that quits at once leaves it no
# parent to wait for); under Windows by a test host that creates it
# suspended, apart from the runs that settle waits for, and resumes it
# when told.  Once the host's run has done the update and ended, it goes
# on.
if [ $late = yes ]; then
  d="$work/late"
  file_layout "$d"
  second= late_host=
  if [ "$platform" = native ]; then
    # shellcheck disable=SC2016
    ( sh -c 'echo $$ >"$0.pid"; kill -STOP $$; exec "$0" "$@"' "$d/updater" "$d/app" "$d/update/app" & )
    for _ in $(seq 200); do
      second=$(cat "$d/updater.pid" 2>/dev/null)
      [ -n "$second" ] && [ "$(awk '{ print $3 }' "/proc/$second/stat" 2>/dev/null)" = T ] && break
      second=
      sleep 0.05
    done
  else
    UPDATER_SLOT_RUN=$UPDATER_SLOT_RUN:late wine "$apps_dir/testhost.exe" \
      --childpidfile "$(p "$d/second.pid")" --resume-when "$(p "$d/resume")" quit \
      "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")" >"$d/testhost.log" 2>&1 &
    late_host=$!
    wait_for "$d/second.pid" "[0-9]" && second=$(tr -d '\r\n' <"$d/second.pid")
  fi
  if [ -n "$second" ]; then
    HOST_RECORD=$(p "$d/record") \
      "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")" \
      >/dev/null 2>&1 || fail "late: the host gave $?"
    if [ "$platform" = native ]; then
      runs_ended "$d" "$second"
      kill -CONT "$second"
      runs_ended "$d"
    else
      settle
      : >"$d/resume"
      wait "$late_host" || fail "late: the test host that held the second run gave $?"
      late_host=
      UPDATER_SLOT_RUN=$UPDATER_SLOT_RUN:late "$wine_prefix" settle 120 ||
        fail "late: a program of the second run still runs after 120 s"
    fi
    expect_outcome "late: the first run's log" "$(settled_outcome "$d/updatelog.txt")" updated \
      ": SUCCESS: Renamed: .*update.app$exe to: .*app$exe\$"
    if [ "$(grep -c '' "$d/updatelog.busy.txt" 2>/dev/null)" = 1 ] &&
       [[ "$(tr -d '\r' <"$d/updatelog.busy.txt")" =~ ^.+\ :\ $busy_line$ ]]; then
      pass "late: the second run ended with its line"
    else
      fail "late: updatelog.busy.txt is '$(cat "$d/updatelog.busy.txt" 2>/dev/null)'"
    fi
    [ "$(grep -c 'version 2 started' "$d/versions.txt" 2>/dev/null)" = 1 ] &&
      pass "late: version 2 started once" ||
      fail "late: versions.txt holds '$(cat "$d/versions.txt" 2>/dev/null)'"
  else
    fail "late: the second run was not seen held ($(cat "$d/testhost.log" 2>/dev/null))"
  fi
  # Still held or running (a failure above): natively ended, if the id
  # is still the shell's or the run's; under Wine let go, and waited for.
  if [ "$platform" = native ]; then
    [ -n "$second" ] && tr '\0' '\n' <"/proc/$second/cmdline" 2>/dev/null | grep -qxF "$d/updater" &&
      kill -KILL "$second"
  elif [ -n "$late_host" ]; then
    : >"$d/resume"
    wait "$late_host"
  fi
fi

# ---- a run killed while it holds the lock ------------------------------------
# The lock dies with its process: no file left behind keeps the next run
# out.  The run is killed while it waits for its host; its pid is the
# holder that /proc/locks names for the lock.
if [ $kill = yes ] && [ "$platform" = native ]; then
  d="$work/killed"
  file_layout "$d"
  HOST_LINGER_MS=60000 "${host[@]}" start-update "$d/updater" "$d/app" "$d/update/app" >/dev/null 2>&1 &
  lingering=$!
  holder=
  if wait_for "$d/updatelog.txt" "Waiting for process"; then
    inode=$(stat -c %i "$d/updatelog.lock")
    holder=$(awk -v ino="$inode" '{ n = split($0, f, " "); for (i = 1; i <= n; i++) if (f[i] ~ ":" ino "$") print f[5 + ($2 == "->")] }' /proc/locks | head -n 1)
  fi
  if [ -n "$holder" ] && [ "$(readlink "/proc/$holder/exe")" = "$d/updater" ]; then
    kill -KILL "$holder"
    kill "$lingering" 2>/dev/null
    wait "$lingering" 2>/dev/null
    HOST_LINGER_MS=0 "${host[@]}" start-update "$d/updater" "$d/app" "$d/update/app" >/dev/null 2>&1 ||
      fail "after a kill: the host gave $?"
    expect_outcome "after a kill" "$(settled_outcome "$d/updatelog.txt")" updated "SUCCESS: Renamed: "
    [ ! -e "$d/updatelog.busy.txt" ] && pass "after a kill: the next run was not kept out" ||
      fail "after a kill: $(cat "$d/updatelog.busy.txt")"
  else
    fail "the waiting run and its lock were not found (holder '$holder')"
    kill "$lingering" 2>/dev/null
  fi
fi

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
