#!/usr/bin/env bash
# Drives one host helper through the real updater, natively or under Wine.
#   drive.sh native|wine WORKDIR UPDATER_DIR APPS_DIR [--no-session] [--jobs] [--wide]
#            [--no-reader] [--parent PROGRAM] [--assemblies] [--folders] [--batch]
#            [--outcome-all] [--serve] [--main] --samples HOST_SAMPLES -- HOST...
# HOST... is a command line that understands (see tools/host_c.cpp):
#   start-update UPDATER TARGET NEW [VERSION] | start-restart UPDATER FILE
#   | outcome LOG [CODE_PAGE] | failed-before UPDATER NEW [VERSION]
#   | start-update-probation UPDATER TARGET NEW VERSION SECONDS | confirm UPDATER
# and exits 0, or 1 refused, 2 not started, 3 not started for want of a log;
# with --folders also start-folder-update UPDATER APP NEW: the host's last
# word is then a program that is copied into an app folder and run there;
# with --batch also batch CASES (tests/host/host_node.js), the tables of
# calls that must start nothing in one start of the host; with
# --outcome-all also outcome-all SAMPLES OUT, the reader over every sample
# log in one start; with --serve also serve FOLDER, the readers of the
# real runs in one process (tests/host/lib.sh).
# UPDATER_DIR holds the updater (and natively handle.exe); APPS_DIR the demo
# app's two versions, which stand in for the host's application.
# Cases: the outcome reader over the shared sample logs; a real update; a
# real failed update (the new file is missing) and the record of failed
# versions; a restart; refused paths; an updater that is missing or no
# program, which the helper must report as not started (2) before it
# returns, leaving the log as it was; the previous log moved aside, a busy
# log and an unwritable folder; natively, what the updater's environment
# and session look like; under Wine with --wide, a restart in a folder
# whose name the ANSI code page lacks (the application a program that,
# like the updater, takes UTF-8 from its 8-bit calls).
set -u
platform=$1 work=$2 updater_dir=$3 apps_dir=$4
shift 4
session=yes jobs=no wide=no reader=yes parent= samples_tool= assemblies=no folders=no batch=no all=no
main=no serve=no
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
    --samples) samples_tool=$2; shift ;;
    --assemblies) assemblies=yes ;;  # the host refuses .NET assemblies it cannot start
    --folders) folders=yes ;;
    # The host runs a table of calls in one process: where each start of
    # it costs seconds (Node.js for Windows under Wine).
    --batch) batch=yes ;;
    --outcome-all) all=yes ;;  # the host reads every sample in one start
    --serve) serve=yes ;;  # the host answers the readers in one process
    # The helper's main cases alone, for a host of another bitness beside
    # the whole table: the update that names its host, the failed update,
    # the restart, the refusals, the code page, the jobs and the folder
    # update; not the record of versions, the probation, the key, the logs
    # of other runs or the unwritable folder, which the helper decides
    # whatever its bitness.
    --main) main=yes ;;
  esac
  shift
done
[ "${1:-}" = -- ] && shift
host=("$@")
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
trap stop_reader EXIT
trap 'exit 143' TERM INT

# ---- the reader, over the shared sample logs (tests/host/samples.cpp) -------
# Each row names what the helper must give: the outcome, the deciding line,
# the paths of the run, forced, closed, the log's last-write time, the
# kept old folder, the kept new version that did not start, and why the
# publisher's check refused the new version.
samples=$work/samples
if [ $reader = no ]; then
  echo "skipped: the reader over the sample logs (--no-reader: read natively by the same code)"
elif [ -z "$samples_tool" ]; then
  fail "no --samples tool given"
elif ! "$samples_tool" "$samples"; then
  fail "host_samples could not write the samples"
else
  # With --outcome-all, the host's rows, each "name" and the ten fields
  # (tests/host/host_node.js), a byte 1F apart; the line breaks of a field
  # would cut its row.
  if [ $all = yes ]; then
    "${host[@]}" outcome-all "$(p "$samples")" "$(p "$work/rows")" 2>"$work/stderr" ||
      fail "outcome-all gave $?: $(head -c 300 "$work/stderr")"
    tr -d '\r' <"$work/rows" >"$work/rows.bare" 2>/dev/null
  fi
  while IFS=$'\x1f' read -r name want cp forced closed new target line kept kept_version why; do
    log=$samples/$name
    if [ -e "$log" ]; then when=$(stat -c %Y "$log"); else when=none; fi
    if [ $all = yes ]; then
      row=$(grep -a -m1 "^$name"$'\x1f' "$work/rows.bare")
      mapfile -t got < <(printf '%s\n' "${row#*$'\x1f'}" | tr '\037' '\n')
    else
      args=(outcome "$(p "$log")")
      [ "$cp" = 0 ] || args+=("$cp")
      mapfile -t got < <("${host[@]}" "${args[@]}" 2>"$work/stderr" | tr -d '\r')
    fi
    expected=("$want" "$line" "$new" "$target" "$forced" "$closed" "$when" "$kept" "$kept_version" "$why")
    same=$([ ${#got[@]} -eq 10 ] && echo yes)
    for i in 0 1 2 3 4 5 6 7 8 9; do [ "${got[$i]:-}" = "${expected[$i]}" ] || same=; done
    if [ -n "$same" ]; then
      pass "reads $name: $want"
    else
      fail "reads $name: expected [$(printf '%s|' "${expected[@]}")], read [$(printf '%s|' "${got[@]}")] $(head -c 300 "$work/stderr")"
    fi
  done <"$samples/index"
fi

# ---- real runs -------------------------------------------------------------
[ $serve = yes ] && start_reader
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

# ---- tables of calls that must start nothing ---------------------------------
# Each case: what it is, the key given to the host ('' for none) and the
# call's arguments.  The host runs once per case, or with --batch once for
# the whole table; the log's and the application's checksums are noted
# after each case (after the table with --batch): a call that started a
# run shows there, whichever way it ran.
new_table() {  # name
  cases=$work/cases.$1
  rm -rf "$cases"
  mkdir -p "$cases"
}
add_case() {  # what, key, arguments...: the case's folder in $c
  c=$cases/$(printf '%02d' $(($(find "$cases" -mindepth 1 -maxdepth 1 -type d | wc -l) + 1)))
  mkdir "$c"
  printf '%s' "$1" >"$c/what"
  [ -z "$2" ] || printf '%s' "$2" >"$c/key"
  shift 2
  printf '%s\0' "$@" >"$c/args"
}
note_after() {  # case
  cksum <"$log" >"$1/log"
  cksum <"$d/app$exe" >"$1/app"
}
run_table() {
  local c args key
  if [ $batch = yes ]; then
    "${host[@]}" batch "$(p "$cases")" >"$cases/batch.out" 2>&1
    settle
    for c in "$cases"/*/; do note_after "$c"; done
    return
  fi
  for c in "$cases"/*/; do
    mapfile -d '' -t args <"$c/args"
    if [ -f "$c/key" ]; then
      IFS= read -r -d '' key <"$c/key"
      HOST_PUBLIC_KEY=$key "${host[@]}" "${args[@]}" >/dev/null 2>"$c/err"
    else
      "${host[@]}" "${args[@]}" >/dev/null 2>"$c/err"
    fi
    echo $? >"$c/rc"
    settle
    note_after "$c"
  done
}
# The case's exit code, the log as it was, and its error (head -c 300).
rc_of() { cat "$1/rc" 2>/dev/null || echo "none: $(head -c 300 "$cases/batch.out" 2>/dev/null)"; }
log_kept() { [ "$(cat "$1/log")" = "$before" ]; }
err_of() { head -c 300 "$1/err" 2>/dev/null; }
log_said() { if log_kept "$1"; then echo "the log as it was"; else echo "the log changed"; fi; }

# Refused: nothing may start, so the log stays as it was, and the helper
# says why.  Not started: a missing updater, and a file that is no
# program; the helper says so (2) as it returns, and nothing runs.
before=$(cksum <"$log")
new_table refusals
refuse() {  # what, what the refusal says (an extended regex), arguments...
  add_case "$1" "" "${@:3}"
  printf '%s' "$2" >"$c/why"
}
refuse "a double quote" 'cannot be passed to the updater: .*a\\?"b' \
  start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/a\"b$exe")"
refuse "an empty path" "empty path|cannot be passed to the updater: (\"\"|'')?\$" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" ""
refuse "the updater as the target" "cannot replace or restart itself" \
  start-update "$(p "$d/updater$exe")" "$(p "$d/updater$exe")" "$(p "$d/update/app$exe")"
refuse "a 260-character path" "260 characters or longer" \
  start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/$(printf 'x%.0s' $(seq 260))")"
not_started() {  # what, updater
  add_case "$1" "" start-restart "$(p "$2")" "$(p "$d/app$exe")"
}
not_started "a missing updater" "$d/no such updater$exe"
printf 'not a program\n' >"$d/text updater$exe"
not_started "an updater that is no program" "$d/text updater$exe"
run_table
for c in "$cases"/*/; do
  what=$(cat "$c/what") rc=$(rc_of "$c")
  if [ -f "$c/why" ]; then
    why=$(cat "$c/why")
    if [ "$rc" = 1 ] && log_kept "$c" && grep -qE -- "$why" "$c/err"; then
      pass "refuses $what: $(head -n1 "$c/err")"
    else fail "$what: expected refusal (1) saying '$why' and no run, got $rc, $(log_said "$c"): $(err_of "$c")"; fi
  elif [ "$rc" = 2 ] && log_kept "$c"; then pass "reports $what as not started"
  else fail "$what: expected 2 (not started) and no run, got $rc, $(log_said "$c")"; fi
done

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

# A key line of the right form for the refusals, where minisign is missing.
form=RWT$(printf 'A%.0s' $(seq 53))

if [ $main = no ]; then  # up to the jobs' cases
# ---- failed versions --------------------------------------------------------
# Reading the failed update above put its new file on record; the good
# update's file is not.  With a version the application names, the version
# is what counts.
said() { ask failed-before "$@" 2>/dev/null | tr -d '\r'; }
[ "$(said "$(p "$d/updater$exe")" "$(p "$d/update/gone$exe")")" = yes ] &&
  pass "the failed update's file is on record" || fail "the failed update's file is not on record"
cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
[ "$(said "$(p "$d/updater$exe")" "$(p "$d/update/app$exe")")" = no ] &&
  pass "the good update's file is not on record" || fail "the good update's file is on record"
install_v1
"${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/gone$exe")" v7
expect_outcome "failed update of v7" "$(settled_outcome "$log")" "rolled back" "does not exist"
[ "$(said "$(p "$d/updater$exe")" "$(p "$d/update/app$exe")" v7)" = yes ] &&
  [ "$(said "$(p "$d/updater$exe")" "$(p "$d/update/app$exe")" v8)" = no ] &&
  pass "v7 is on record, v8 is not" || fail "the record of versions: v7 and v8 misread"
# A run refused for a reason of its own (the host's program, the key it was
# given, the user's record of versions) says nothing of the version: it is
# not put on record; one refused for what the new folder lacks, for a bad
# signature or as older than what was installed is.
refused_run() {  # why, version[, the refusal's whole message]
  printf '%s\r\n' "12/12/2026 6:30:01 PM : RUNNING UPDATE" \
    "12/12/2026 6:30:01 PM :  Updating: $(p "$d/update"), $(p "$d")" \
    "12/12/2026 6:30:01 PM : ${3:-ERROR: Cant update folder: $(p "$d"), $1}" \
    "12/12/2026 6:30:01 PM :  Update failed - attempting restart of original app." \
    "12/12/2026 6:30:01 PM : SUCCESS: Update complete." >"$log"
  printf '%s\n' "$2" >"$d/updatelog.attempt.txt"
  said "$(p "$d/updater$exe")" "$(p "$d/update/app$exe")" "$2"
}
[ "$(refused_run "the host's program is not known" v9)" = no ] &&
  [ "$(refused_run "the new folder has no app$exe" v10)" = yes ] &&
  pass "a refusal of the run's own is not on record, one of the new folder's is" ||
  fail "the record of refused folder runs: v9 and v10 misread"
while IFS='|' read -r what version recorded message; do
  got=$(refused_run "" "$version" "${message//@/$(p "$d/update")}")
  [ "$got" = "$recorded" ] && pass "record: $what: $got" || fail "record: $what: failed_before said '$got'"
done <<EOF4
not signed|v12|yes|ERROR: Not signed by the publisher: @, the file is not the one signed
an older version|v13|yes|ERROR: Older than the version installed: @, version 1.0.0 below 2.0.0
a key that is not one|v14|no|ERROR: Not signed by the publisher: @, UPDATER_PUBLIC_KEY is not a minisign public key
the record of versions unreadable|v15|no|ERROR: The versions installed before cannot be read: @
EOF4

# ---- a probation: a new version that does not start is undone ---------------
# A cut download: Windows refuses the image, Linux runs what it can of it,
# which dies.  The helper hands the updater the probation, reads the new
# outcome, and puts the version on record; then the new version's word
# through the helper stands beside the updater.
install_v1
rm -f "$d/versions.txt" "$d"/000*
head -c 1000 "$apps_dir/demo_app_v2$exe" >"$d/update/cut$exe"
chmod +x "$d/update/cut$exe"
"${host[@]}" start-update-probation "$(p "$d/updater$exe")" "$(p "$d/app$exe")" \
  "$(p "$d/update/cut$exe")" v11 60
rc=$?
[ $rc -eq 0 ] || fail "probation: the helper gave $rc"
expect_outcome "probation" "$(settled_outcome "$log")" "rolled back: the new version did not start" \
  ": ERROR: The new version did not start: .*app$exe, "
cmp -s "$apps_dir/demo_app_v1$exe" "$d/app$exe" && pass "probation: version 1 is back" ||
  fail "probation: version 1 is not back"
# The helper names the kept version, which holds the cut download.
kept=$(ask outcome "$(p "$log")" | tr -d '\r' | sed -n 9p)
kept_name=""
for f in "$d"/000*; do
  cmp -s <(head -c 1000 "$apps_dir/demo_app_v2$exe") "$f" && kept_name=$f
done
# The reader shows a backslash as two.
[ -n "$kept_name" ] && [ "$kept" = "$(p "$kept_name" | sed 's/\\/\\\\/g')" ] &&
  pass "probation: the kept version named: $kept" ||
  fail "probation: the kept version read as '$kept', the cut download is at '${kept_name:-nowhere}'"
settle
wait_for "$d/versions.txt" "version 1 started" && pass "probation: version 1 started again" ||
  fail "probation: version 1 was not started again"
[ "$(said "$(p "$d/updater$exe")" "$(p "$d/update/cut$exe")" v11)" = yes ] &&
  pass "probation: v11 is on record" || fail "probation: v11 is not on record"
rm -f "$d"/000* "$d/update/cut$exe" "$d/updatelog.confirmed.txt"
"${host[@]}" confirm "$(p "$d/updater$exe")" && [ -e "$d/updatelog.confirmed.txt" ] &&
  pass "confirm: the word stands beside the updater" || fail "confirm: no word beside the updater"
rm -f "$d/updatelog.confirmed.txt"

# ---- the publisher's key ----------------------------------------------------
# The helper takes the key as an option of its update call (the host passes
# HOST_PUBLIC_KEY on) and refuses, starting nothing, what is not minisign's
# key line: the updater would refuse every version with it.  With keys and
# signatures made by minisign: a signed v2 goes in; a changed file is
# refused, as is an older signed version, and the helper reads why.
keys=$work/keys
mkdir -p "$keys"
key_line=
if command -v minisign >/dev/null; then
  minisign -G -W -p "$keys/pub" -s "$keys/sec" >/dev/null 2>&1 && key_line=$(sed -n 2p "$keys/pub")
  [ -n "$key_line" ] || fail "minisign made no key"
elif [ "${CI:-}" = true ]; then
  fail "minisign is missing (Debian: apt-get install minisign)"
else
  echo "skipped: the signed runs (no minisign here)"
fi
install_v1
before=$(cksum <"$log")
v1=$(cksum <"$apps_dir/demo_app_v1$exe")
new_table keys
while IFS='|' read -r what value; do
  # The escapes made bytes, a trailing line break kept.
  value=$(printf '%b.' "$value")
  add_case "$what" "${value%.}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")"
done <<EOF3
a key line cut short|${form:0:55}
a key line and its line break|$form\n
the key file whole|untrusted comment: minisign public key 0\n$form
a blank inside|${form:0:20} ${form:21}
a signature's line, not a key's|RUT${form:3}
EOF3
run_table
for c in "$cases"/*/; do
  what=$(cat "$c/what") rc=$(rc_of "$c")
  if [ "$rc" = 1 ] && log_kept "$c" && grep -q "not minisign's public key line" "$c/err" &&
     [ "$(cat "$c/app")" = "$v1" ]; then
    pass "key: refuses $what"
  else
    fail "key: $what: expected refusal (1) and no run, got $rc, $(log_said "$c"): $(err_of "$c")"
  fi
done
if [ -n "$key_line" ]; then
  sign() {  # file, version
    rm -f "$1.minisig"
    minisign -S -s "$keys/sec" -m "$1" -t "version=$2" </dev/null >/dev/null 2>&1 ||
      fail "minisign could not sign $1"
  }
  signed_run() {  # what, new file, outcome, line pattern, why, version that must stand
    install_v1
    [ "$6" = 2 ] && cp "$apps_dir/demo_app_v2$exe" "$d/.app.new" && mv -f "$d/.app.new" "$d/app$exe"
    rm -f "$d/versions.txt"
    HOST_PUBLIC_KEY=$key_line "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" \
      "$(p "$2")" 2>"$work/stderr"
    rc=$?
    [ $rc -eq 0 ] || fail "$1: the helper gave $rc: $(head -c 300 "$work/stderr")"
    expect_outcome "$1" "$(settled_outcome "$log")" "$3" "$4"
    why=$(ask outcome "$(p "$log")" | tr -d '\r' | sed -n 10p)
    [ "$why" = "$5" ] && pass "$1: why read as '$why'" || fail "$1: why read as '$why', not '$5'"
  }
  cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
  sign "$d/update/app$exe" 2.0.0
  signed_run "key: a signed v2" "$d/update/app$exe" updated "SUCCESS: Renamed: " "" 1
  cmp -s "$apps_dir/demo_app_v2$exe" "$d/app$exe" && pass "key: version 2 in place" ||
    fail "key: version 2 is not in place"
  # One byte more after signing: refused, v1 kept and started again.
  cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
  sign "$d/update/app$exe" 2.0.1
  printf x >>"$d/update/app$exe"
  signed_run "key: a file changed after signing" "$d/update/app$exe" \
    "refused: not signed by the publisher" "ERROR: Not signed by the publisher: .*app$exe, the file is not the one signed\$" \
    "the file is not the one signed" 1
  cmp -s "$apps_dir/demo_app_v1$exe" "$d/app$exe" && pass "key: the changed file refused, version 1 in place" ||
    fail "key: the changed file went in"
  settle
  wait_for "$d/versions.txt" "version 1 started" && pass "key: version 1 started again" ||
    fail "key: version 1 was not started again"
  # No signature beside it.
  cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
  rm -f "$d/update/app$exe.minisig"
  signed_run "key: no signature" "$d/update/app$exe" "refused: not signed by the publisher" \
    "ERROR: Not signed by the publisher: " "its signature is missing" 1
  # Version 1's bytes signed as 1.0.0, below the 2.0.0 that went in above.
  cp "$apps_dir/demo_app_v1$exe" "$d/update/old$exe"
  sign "$d/update/old$exe" 1.0.0
  signed_run "key: an older signed version" "$d/update/old$exe" "refused: downgrade" \
    "ERROR: Older than the version installed: .*old$exe, version 1.0.0 below 2.0.0\$" \
    "version 1.0.0 below 2.0.0" 2
  cmp -s "$apps_dir/demo_app_v2$exe" "$d/app$exe" && pass "key: the older version refused, version 2 in place" ||
    fail "key: the older version went in"
  rm -f "$d/update/old$exe" "$d/update/old$exe.minisig" "$d/update/app$exe.minisig"
  cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
fi

# ---- a run at work, and a log that may still be growing --------------------
# Natively: the lock held by another process (as a run holds it), so
# nothing starts and the log stays.
install_v1
if [ "$platform" = native ] && command -v flock >/dev/null; then
  before=$(cksum <"$log")
  # The holder is the process that holds the lock: killed, it lets go.
  (exec 9<>"$d/updatelog.lock" && flock -x 9 && exec sleep 60) &
  holder=$!
  for _ in $(seq 100); do flock -n -s "$d/updatelog.lock" true || break; sleep 0.1; done
  "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")" 2>"$work/stderr"
  rc=$?
  kill "$holder"
  wait "$holder" 2>/dev/null
  if [ $rc -eq 3 ] && grep -q "updatelog.lock" "$work/stderr" && [ "$(cksum <"$log")" = "$before" ] &&
     cmp -s "$apps_dir/demo_app_v1$exe" "$d/app$exe"; then pass "a run holding the lock: busy, nothing started"
  else fail "a run holding the lock: expected 3 and no run, got $rc: $(cat "$work/stderr")"; fi
fi
# No closing line, written just now, and no lock beside it (an updater that
# takes none): a run may still be at work, so nothing starts and the log
# stays.  A minute later it is an interrupted run's, and the update goes
# ahead; its old text is kept as the previous run's.  (Where the lock is
# there and free, such a log is a killed run's at once: races.sh --kill.)
rm -f "$d/updatelog.lock"
printf '12/12/2026 6:30:01 PM : RUNNING UPDATE\r\n12/12/2026 6:30:01 PM : Waiting for process ppid: 42\r\n' >"$log"
before=$(cksum <"$log")
rm -f "$d/updatelog.previous.txt"
"${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")" 2>"$work/stderr"
rc=$?
settle
if [ $rc -eq 3 ] && grep -q "still" "$work/stderr" && [ "$(cksum <"$log")" = "$before" ] &&
   cmp -s "$apps_dir/demo_app_v1$exe" "$d/app$exe"; then pass "a fresh unfinished log: nothing started"
else fail "a fresh unfinished log: expected 3 and no run, got $rc: $(cat "$work/stderr")"; fi
touch -d '-2 minutes' "$log"
"${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")"
rc=$?
expect_outcome "an interrupted run's log" "$(settled_outcome "$log")" updated "SUCCESS: Renamed: "
[ "$(cksum <"$d/updatelog.previous.txt")" = "$before" ] && pass "the interrupted run's log kept aside" ||
  fail "the interrupted run's log was not kept as updatelog.previous.txt"

# ---- a folder where no log can be written -----------------------------------
# The updater's folder locked against new names (an immutable folder as
# root, a read-only one otherwise): the helper starts nothing and says why,
# and the last run's log is not passed off as this one's.
install_v1
cp "$apps_dir/demo_app_v2$exe" "$d/update/app$exe"
before=$(cksum <"$log")
lock() {
  if [ "$(id -u)" -eq 0 ]; then chattr +i "$d" 2>/dev/null; else chmod 555 "$d"; fi
}
unlock() { chattr -i "$d" 2>/dev/null; chmod 755 "$d"; }
if lock; then
  trap 'unlock; stop_reader' EXIT
  "${host[@]}" start-update "$(p "$d/updater$exe")" "$(p "$d/app$exe")" "$(p "$d/update/app$exe")" 2>"$work/stderr"
  rc=$?
  settle
  unlock
  trap stop_reader EXIT
  if [ $rc -eq 3 ] && grep -q "not writable" "$work/stderr" && [ "$(cksum <"$log")" = "$before" ] &&
     cmp -s "$apps_dir/demo_app_v1$exe" "$d/app$exe"; then pass "a folder that cannot be written: nothing started"
  else fail "a folder that cannot be written: expected 3 and no run, got $rc: $(cat "$work/stderr")"; fi
elif [ "${CI:-}" = true ]; then
  fail "the updater's folder could not be locked (chattr +i as root)"
else
  echo "skipped: the updater's folder could not be locked (chattr +i as root, chmod otherwise)"
fi
fi  # --main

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
  # Every program of this test has ended once settle returns: the log is
  # final, and its last line is one of those before the mode.
  settle
  o=$(outcome "$log")
  if [ "$o" = "no log|" ]; then
    pass "job without breakaway: ended with the host before its first line"
  else
    expect_outcome "job without breakaway" "$o" "still running" \
      ": (RUNNING UPDATE|SUCCESS: Got parent process filename: .*|ERROR: Unable to get parent process filename|Parameters: .*|Waiting for process ppid: [0-9]+|SUCCESS: Process [0-9]+ (closed normally in [0-9]+ ms|already dead)\.)$"
  fi
fi

# ---- natively: a run that writes no log -------------------------------------
# The previous log is moved aside before the start, so a run that writes
# none reads as "no log", never as the run before it.  The stand-in updater
# writes nothing.
if [ "$platform" = native ]; then
  mute=$work/mute
  mkdir -p "$mute"
  printf '#!/bin/sh\nexit 0\n' >"$mute/updater"
  chmod +x "$mute/updater"
  : >"$mute/app"
  : >"$mute/new"
  cp "$log" "$mute/updatelog.txt"
  "${host[@]}" start-update "$mute/updater" "$mute/app" "$mute/new"
  rc=$?
  [ $rc -eq 0 ] || fail "a run without a log: the helper gave $rc"
  expect_outcome "a run without a log" "$(outcome "$mute/updatelog.txt")" "no log" "^$"
  cmp -s "$log" "$mute/updatelog.previous.txt" && pass "the previous log kept as updatelog.previous.txt" ||
    fail "the previous log was not kept as updatelog.previous.txt"
fi

# ---- natively, as root: a log another user cannot read ----------------------
if [ "$platform" = native ] && [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  locked=$work/locked
  mkdir -p "$locked"
  chmod 755 "$locked"
  cp "$log" "$locked/updatelog.txt"
  chmod 000 "$locked/updatelog.txt"
  as_other() { HOME=/tmp setpriv --reuid=2001 --regid=2001 --clear-groups "$@"; }
  # An interpreter found through root's own PATH (a pyenv shim under /root)
  # is out of another user's reach: that user gets the same program as the
  # system's PATH gives it, which runs the same helper.
  other_host=("${host[@]}")
  if ! as_other test -x "${host[0]}"; then
    system_program=$(as_other env PATH=/usr/local/bin:/usr/bin:/bin sh -c \
      'command -v "$1"' sh "$(basename "${host[0]}")") && other_host[0]=$system_program
  fi
  if as_other "${other_host[@]}" outcome "$locked/none" >/dev/null 2>&1; then
    got=$(as_other "${other_host[@]}" outcome "$locked/updatelog.txt" 2>&1 | head -n1 | tr -d '\r')
    [ "$got" = unreadable ] && pass "a log it may not read: unreadable" ||
      fail "a log it may not read: read '$got'"
  elif [ "${CI:-}" = true ]; then
    fail "the helper cannot run as uid 2001 (${other_host[0]})"
  else
    echo "skipped: the helper cannot run as uid 2001 here (${other_host[0]})"
  fi
fi

# ---- natively: a .NET assembly as the target --------------------------------
# The updater starts its target as a program; an assembly runs so only
# through a binfmt_misc handler for "MZ" files, as Mono's.  Without one the
# helper refuses, and says why, rather than leave an application that never
# comes back.
if [ "$platform" = native ] && [ $assemblies = yes ]; then
  asm=$work/assembly
  mkdir -p "$asm"
  cp "$updater_dir/updater" "$asm/updater"
  printf 'MZ\x90\x00' >"$asm/app.exe"
  cp "$asm/app.exe" "$asm/new.exe"
  handler=no
  [ "$(cat /proc/sys/fs/binfmt_misc/status 2>/dev/null)" = enabled ] &&
    grep -ls '^magic 4d5a' /proc/sys/fs/binfmt_misc/* 2>/dev/null | xargs -r grep -l '^enabled' >/dev/null && handler=yes
  "${host[@]}" start-update "$asm/updater" "$asm/app.exe" "$asm/new.exe" 2>"$work/stderr"
  rc=$?
  if [ $handler = no ]; then
    [ $rc -eq 1 ] && grep -q binfmt "$work/stderr" && [ ! -e "$asm/updatelog.txt" ] &&
      pass "an assembly without a binfmt handler: refused" ||
      fail "an assembly without a binfmt handler: expected refusal (1), got $rc: $(cat "$work/stderr")"
  else
    [ $rc -eq 0 ] && pass "an assembly with a binfmt handler: started" ||
      fail "an assembly with a binfmt handler: got $rc"
  fi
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
  echo "key=${UPDATER_PUBLIC_KEY-unset}"; echo "leak=$leak"; echo "args=$#|$1|$2"; } >"$here/seen"
EOF
  chmod +x "$probe/updater"
    # Blanks and what a shell would expand or unescape must arrive as they are.
  odd='my $app`x\y'
  : >"$probe/$odd"
  # fd 7 is open, without close-on-exec, in the host: the updater must not get it.
  # The host stays until the stand-in has read what it needs of it.
  (cd "$probe" && exec 7>"$probe/held" &&
    HOST_WAIT_FOR_LOG="$probe/seen" "${host[@]}" start-update updater "$odd" "new file") >/dev/null 2>&1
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
  [ "$(seen key)" = unset ] && pass "no key asked, none passed" || fail "UPDATER_PUBLIC_KEY='$(seen key)' without a key"
  # With the key: the updater's environment holds it, as given.
  rm -f "$probe/seen"
  (cd "$probe" && HOST_PUBLIC_KEY=$form HOST_WAIT_FOR_LOG="$probe/seen" "${host[@]}" start-update updater \
    "$odd" "new file") >/dev/null 2>&1
  wait_for "$probe/seen" "args=" || fail "probe with a key: nothing recorded"
  [ "$(seen key)" = "$form" ] && pass "passes the key as UPDATER_PUBLIC_KEY" ||
    fail "UPDATER_PUBLIC_KEY='$(seen key)', the key given is '$form'"
fi

# ---- a whole folder ----------------------------------------------------------
# The host's program runs from the app folder, the updater from outside it.
# What the helper can see is refused before anything starts (no log); then
# a real run puts the new folder in place.
if [ $folders = yes ]; then
  f="$work/folder run"
  prog=${host[${#host[@]}-1]}
  name=$(basename "$prog")
  app="$f/My App" new="$f/My App.download" bare="$f/Bare.download"
  mkdir -p "$f/updater" "$app/lib" "$new/lib" "$bare/lib"
  cp "$updater_dir/updater$exe" "$f/updater/"
  cp "$prog" "$app/$name"
  cp "$prog" "$new/$name"
  echo old >"$app/lib/data.txt"
  echo new >"$new/lib/data.txt"
  echo extra >"$new/lib/extra.txt"
  echo new >"$bare/lib/data.txt"
  fhost=("${host[@]}")
  fhost[${#fhost[@]}-1]="$app/$name"
  flog=$f/updater/updatelog.txt
  while IFS='|' read -r what why who updater_at app_at new_at; do
    [ -z "$what" ] && continue
    [ "$who" = outside ] && h=("${host[@]}") || h=("${fhost[@]}")
    "${h[@]}" start-folder-update "$(p "$updater_at")" "$(p "$app_at")" "$(p "$new_at")" >/dev/null \
      2>"$work/stderr"
    rc=$?
    settle
    if [ $rc -eq 1 ] && [ ! -e "$flog" ] && [ ! -e "$app/updatelog.txt" ] &&
       [ "$(cat "$app/lib/data.txt")" = old ] && grep -qE -- "$why" "$work/stderr"; then
      pass "folder: refuses $what: $(head -n1 "$work/stderr")"
    else
      fail "folder: $what: the helper gave $rc, or something started, or it did not say '$why': $(head -c 300 "$work/stderr")"
    fi
  done <<EOF2
a new folder inside the app folder|one folder lies inside the other|in|$f/updater/updater$exe|$app|$app/lib
an app folder inside the new folder|one folder lies inside the other|in|$f/updater/updater$exe|$app/lib|$app
the updater inside the app folder|the updater lies inside the app folder|in|$app/$name|$app|$new
a host that runs from elsewhere|file is not inside the app folder|outside|$f/updater/updater$exe|$app|$new
a new folder without the host's program|the new folder has no .*$name|in|$f/updater/updater$exe|$app|$bare
a file for a folder|not a folder|in|$f/updater/updater$exe|$app|$new/lib/data.txt
EOF2
  # An assembly host starts again through its runtime, which the helper
  # names: no binfmt_misc handler is needed for that.
  # The user's data in the app folder, which the new folder has not: the
  # old folder is kept, and the helper names it.  Natively its name holds
  # a line break and a failure line behind it, which the log must not
  # take for a line of its own.
  if [ "$platform" = native ]; then
    user=$'settings\r\n12.12.2026 18:30:01 :  Update failed - attempting restart of original app.'
  else
    user=settings.ini
  fi
  echo "the user's" >"$app/$user"
  HOST_WAIT_FOR_LOG=$(p "$flog") "${fhost[@]}" start-folder-update "$(p "$f/updater/updater$exe")" \
    "$(p "$app")" "$(p "$new")"
  rc=$?
  [ $rc -eq 0 ] || fail "folder update: the helper gave $rc"
  o=$(settled_outcome "$flog")
  expect_outcome "folder update" "$o" updated ": SUCCESS: Renamed: .*My App\.download to: .*My App\$"
  kept_name=$(ls "$f" | grep '^000')
  if [ "$(cat "$app/lib/data.txt")" = new ] && [ "$(cat "$app/lib/extra.txt" 2>/dev/null)" = extra ] &&
     [ ! -e "$new" ] && [ ! -e "$app/$user" ] && [ "$(echo "$kept_name" | wc -l)" = 1 ] &&
     [ "$(cat "$f/$kept_name/$user" 2>/dev/null)" = "the user's" ]; then
    pass "folder update: the new tree in place, the old one kept beside it with the user's file"
  else
    fail "folder update: the folders are: $(ls "$f" | tr '\n' ' ')"
  fi
  # As the host prints a path (tools/host_c.cpp): backslashes doubled.
  kept=$(ask outcome "$(p "$flog")" | tr -d '\r' | sed -n 8p)
  want=$(p "$f/$kept_name")
  want=${want//\\/\\\\}
  [ -n "$kept_name" ] && [ "$kept" = "$want" ] && pass "folder update: the kept folder named: $kept" ||
    fail "folder update: the kept folder read as '$kept', not '$want'"

  if [ $main = no ]; then  # to the folder's end
  # Failed folder updates are on record each by its own folder, or by the
  # version the application names: one failure blocks no other folder.
  # The updater refuses an app folder that is the user's home, a check
  # the helpers leave to it: a real run, read as rolled back.  (Wine sets
  # USERPROFILE in every program's environment: the C host sets it anew.)
  one="$f/One.download" two="$f/Two.download"
  for x in "$one" "$two"; do mkdir -p "$x" && cp "$prog" "$x/$name"; done
  home_run() {  # what, new folder, [version]
    if [ "$platform" = wine ]; then home=(HOST_C_USERPROFILE="$(p "$app")"); else home=(USERPROFILE="$app"); fi
    env "${home[@]}" HOST_WAIT_FOR_LOG="$(p "$flog")" "${fhost[@]}" start-folder-update \
      "$(p "$f/updater/updater$exe")" "$(p "$app")" "$(p "$2")" ${3:+"$3"} >/dev/null 2>&1
    rc=$?
    [ $rc -eq 0 ] || fail "$1: the helper gave $rc"
    expect_outcome "$1" "$(settled_outcome "$flog")" "rolled back" "Cant update folder: .*home folder\$"
  }
  home_run "a folder update the updater refuses" "$one"
  [ "$(said "$(p "$f/updater/updater$exe")" "$(p "$one")")" = yes ] &&
    [ "$(said "$(p "$f/updater/updater$exe")" "$(p "$two")")" = no ] &&
    pass "folder: the failed folder is on record, another is not" ||
    fail "folder: the record of failed folders misread the failed one or another"
  home_run "a folder update of f7 the updater refuses" "$two" f7
  [ "$(said "$(p "$f/updater/updater$exe")" "$(p "$one")" f7)" = yes ] &&
    [ "$(said "$(p "$f/updater/updater$exe")" "$(p "$two")" f8)" = no ] &&
    [ "$(said "$(p "$f/updater/updater$exe")" "$(p "$two")")" = no ] &&
    pass "folder: f7 is on record, f8 and the folder without a version are not" ||
    fail "folder: the record of folder versions: f7, f8 or the folder misread"

  # Natively: the folder call passes the key as the update call does (a
  # stand-in updater records it).
  if [ "$platform" = native ]; then
    mkdir -p "$f/probe" "$f/Probe.download"
    cp "$prog" "$f/Probe.download/$name"
    printf '#!/bin/sh\n{ echo "key=${UPDATER_PUBLIC_KEY-unset}"; echo "args=$#"; } >"$(dirname "$0")/seen"\n' \
      >"$f/probe/updater"
    chmod +x "$f/probe/updater"
    HOST_PUBLIC_KEY=$form HOST_WAIT_FOR_LOG="$f/probe/seen" "${fhost[@]}" start-folder-update \
      "$f/probe/updater" "$app" "$f/Probe.download" >/dev/null 2>"$work/stderr"
    wait_for "$f/probe/seen" "args=" || fail "folder probe: nothing recorded: $(head -c 300 "$work/stderr")"
    [ "$(sed -n 's/^key=//p' "$f/probe/seen")" = "$form" ] && pass "folder: passes the key as UPDATER_PUBLIC_KEY" ||
      fail "folder: UPDATER_PUBLIC_KEY='$(sed -n 's/^key=//p' "$f/probe/seen")', the key given is '$form'"
  fi

  # With the publisher's key: the manifest written by the shipped tool and
  # signed by minisign.  A file put in after signing refuses the run and
  # the helper reads why; without it the signed folder goes in.
  if [ -n "$key_line" ]; then
    signed="$f/Signed.download"
    mkdir -p "$signed/lib"
    cp "$prog" "$signed/$name"
    echo signed >"$signed/lib/data.txt"
    if [ "$platform" = wine ]; then
      wine "$apps_dir/updater-manifest.exe" "$(p "$signed")" >"$work/manifest.txt" 2>&1
    else
      "$apps_dir/updater-manifest" "$signed" >"$work/manifest.txt" 2>&1
    fi
    rc=$?
    settle
    if [ $rc -ne 0 ] || [ ! -f "$signed/updater-manifest.txt" ]; then
      fail "folder key: updater-manifest gave $rc: $(head -c 300 "$work/manifest.txt")"
    else
      sign "$signed/updater-manifest.txt" 3.0.0
      echo late >"$signed/late.txt"
      signed_folder_run() {  # what, outcome, line pattern, why
        HOST_PUBLIC_KEY=$key_line HOST_WAIT_FOR_LOG=$(p "$flog") "${fhost[@]}" start-folder-update \
          "$(p "$f/updater/updater$exe")" "$(p "$app")" "$(p "$signed")" >/dev/null 2>"$work/stderr"
        rc=$?
        [ $rc -eq 0 ] || fail "$1: the helper gave $rc: $(head -c 300 "$work/stderr")"
        expect_outcome "$1" "$(settled_outcome "$flog")" "$2" "$3"
        why=$(ask outcome "$(p "$flog")" | tr -d '\r' | sed -n 10p)
        [ "$why" = "$4" ] && pass "$1: why read as '$why'" || fail "$1: why read as '$why', not '$4'"
      }
      signed_folder_run "folder key: a file put in after signing" "refused: not signed by the publisher" \
        "ERROR: Not signed by the publisher: .*Signed\.download, an entry is not listed: late\.txt\$" \
        "an entry is not listed: late.txt"
      [ "$(cat "$app/lib/data.txt")" = new ] && [ -d "$signed" ] &&
        pass "folder key: refused, the app folder as it was" || fail "folder key: the unlisted folder went in"
      rm -f "$signed/late.txt"
      signed_folder_run "folder key: a signed folder" updated \
        ": SUCCESS: Renamed: .*Signed\.download to: .*My App\$" ""
      [ "$(cat "$app/lib/data.txt")" = signed ] && pass "folder key: the signed folder in place" ||
        fail "folder key: the signed folder is not in place"
    fi
  fi
  fi  # --main
fi

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
